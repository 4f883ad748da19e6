#include "session/html/serialize.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwick::html {

namespace {

constexpr std::array<std::string_view, 18> kVoid = {"area",  "base", "basefont", "bgsound", "br",     "col",
                                                     "embed", "frame", "hr",      "img",     "input",  "keygen",
                                                     "link",  "meta", "param",    "source",  "track",  "wbr"};

// Text inside these elements is written as is.
constexpr std::array<std::string_view, 7> kRawText = {"style",   "script",   "xmp",      "iframe",
                                                      "noembed", "noframes", "plaintext"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

void escape(std::string_view s, bool attribute, std::string& out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* rep = nullptr;
    std::size_t skip = 0;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"':
        if (attribute) rep = "&quot;";
        break;
      case '\xC2':
        if (i + 1 < s.size() && s[i + 1] == '\xA0') {
          rep = "&nbsp;";
          skip = 1;
        }
        break;
      default:
        break;
    }
    if (rep) {
      out.append(s.data() + run, i - run);
      out += rep;
      i += skip;
      run = i + 1;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

// A bare store as the tree builder hands it over, read through the same two
// accessors as a parsed tree.
struct SpanStore {
  std::span<const Node> nodes;
  std::span<const Attribute> attrs;
  const Node& node(std::uint32_t i) const { return nodes[i]; }
  std::span<const Attribute> attributes(const Node& n) const { return attrs.subspan(n.attr_begin, n.attr_count); }
};

// Attribute names are stored qualified as the DOM reports them ("xlink:href",
// "xml:lang", "xmlns:xlink"), which is already the serialised name.
template <class Store>
void start_tag(const Store& store, const Node& n, std::string& out) {
  out += '<';
  out += n.name;
  for (const Attribute& a : store.attributes(n)) {
    out += ' ';
    out += a.name;
    out += "=\"";
    escape(a.value, true, out);
    out += '"';
  }
  out += '>';
}

// Also the legacy elements (basefont, bgsound, frame, keygen, param) that the
// parser treats as void: they can never have children, so no end tag.
bool serializes_as_void(const Node& n) {
  return n.kind == NodeKind::Element && n.ns == Namespace::Html && in(kVoid, n.name);
}

void doctype(const ParsedDoctype& d, std::string& out) {
  // Only the name: public and system identifiers are not written.
  out += "<!DOCTYPE ";
  out += d.name;
  out += '>';
}

// Serialises the nodes [from, to), which must be whole sibling subtrees.
// The store is in pre-order, so a linear pass with a stack of open elements
// closes each element when the pass leaves its subtree; deep documents need
// no recursion. `dt`, when given, is written before the top-level node with
// that ordinal among [from, to), or at the end.
template <class Store>
void serialize_range(const Store& store, std::uint32_t from, std::uint32_t to, std::string& out,
                     const ParsedDoctype* dt = nullptr) {
  std::vector<std::uint32_t> open;
  auto close_until = [&](std::uint32_t i) {
    while (!open.empty() && i >= store.node(open.back()).end) {
      out += "</";
      out += store.node(open.back()).name;
      out += '>';
      open.pop_back();
    }
  };
  std::uint32_t top = 0;
  for (std::uint32_t i = from; i < to; ++i) {
    close_until(i);
    if (dt && open.empty() && top++ == dt->position) {
      doctype(*dt, out);
      dt = nullptr;
    }
    const Node& n = store.node(i);
    switch (n.kind) {
      case NodeKind::Element:
        start_tag(store, n, out);
        if (serializes_as_void(n)) {
          i = n.end - 1;
        } else {
          open.push_back(i);
        }
        break;
      case NodeKind::Text: {
        // Raw text only under the HTML elements of that name: an SVG style
        // or script escapes its text. Scripting is off, so noscript escapes.
        const Node* p = n.parent != kNoNode ? &store.node(n.parent) : nullptr;
        if (p && p->kind == NodeKind::Element && p->ns == Namespace::Html && in(kRawText, p->name)) {
          out += n.data;
        } else {
          escape(n.data, false, out);
        }
        break;
      }
      case NodeKind::Comment:
        out += "<!--";
        out += n.data;
        out += "-->";
        break;
      case NodeKind::Document:
        break;
    }
  }
  close_until(to);
  if (dt) doctype(*dt, out);
}

}  // namespace

void serialize_outer(const HtmlTree& tree, std::uint32_t node, std::string& out) {
  serialize_range(tree, node, tree.node(node).end, out);
}

void serialize_inner(const HtmlTree& tree, std::uint32_t node, std::string& out) {
  const Node& n = tree.node(node);
  if (serializes_as_void(n)) return;
  serialize_range(tree, node + 1, n.end, out);
}

void serialize_inner(std::span<const Node> nodes, std::span<const Attribute> attrs, std::uint32_t node,
                     std::string& out, const ParsedDoctype* doctype) {
  const Node& n = nodes[node];
  if (serializes_as_void(n)) return;
  const ParsedDoctype* dt = node == 0 && doctype && doctype->present ? doctype : nullptr;
  serialize_range(SpanStore{nodes, attrs}, node + 1, n.end, out, dt);
}

std::string descendant_text(const HtmlTree& tree, std::uint32_t node) {
  std::string out;
  const Node& root = tree.node(node);
  if (root.is_template) return out;
  for (std::uint32_t i = node + 1; i < root.end; ++i) {
    const Node& n = tree.node(i);
    if (n.kind == NodeKind::Text) {
      out += n.data;
    } else if (n.is_template) {
      i = n.end - 1;
    }
  }
  return out;
}

}  // namespace tarnwick::html
