/*
 * Answers CSS and XPath locator queries over a parsed HTML text. Every document and element
 * reaches that parse through an html::SlotPtr obtained from html::slot_for. All queries go through
 * DocumentAccess: it parses the locator, runs a compiled selector or an XPathQuery on the slot's
 * tree, and wraps tree indices as DocumentElement values. Each of these holds the slot, a 1-based
 * node id, the base URL and the config handle. Element operations first resolve the id back to a
 * tree index and fail with "snapshot node no longer exists" when it is not an element. Fragment
 * snapshots parse their HTML inside a marker div; scoped queries, css_path and base-URL lookup
 * treat that wrapper as the fragment's boundary.
 */
#include "session/html/document.h"

#include <algorithm>
#include <utility>

#include "locator/locator.h"
#include "session/html/selector.h"
#include "session/html/serialize.h"
#include "session/html/xpath.h"
#include "settings/settings.h"
#include "settings/text.h"
#include "url/url.h"

namespace tarnwick {

using html::HtmlTree;
using html::kNoNode;

namespace {

// fragment_wrapper later looks for the first element, outside template contents, whose
// html::kFragmentRootAttribute value is "1".
constexpr std::string_view kFragmentPrefix = "<!doctype html><html><body><div data-tarnwick-fragment-root=\"1\">";
constexpr std::string_view kFragmentSuffix = "</div></body></html>";

TarnwickError node_gone() {
  return TarnwickError::element_not_found(settings::localized_message("snapshot node no longer exists", "快照节点已不存在"));
}

TarnwickError wrapper_not_found() {
  return TarnwickError::element_not_found(
      settings::localized_message("snapshot fragment wrapper not found", "未找到快照片段 wrapper"));
}

// A scoped or fragment query reads "/x" and "//x" from the context node, and
// "/" alone as the context node itself.
std::string scoped_query(std::string_view query) {
  // Examples after trimming: "/a" gives "./a", "//a" gives ".//a", "/" gives "." and "a" or "(/a)"
  // stay as they are.
  std::string_view q = text::trim(query);
  if (q == "/") return ".";
  if (!q.empty() && q.front() == '/') return "." + std::string(q);
  return std::string(q);
}

// Inside a fragment wrapper: the element or an element ancestor carries the
// wrapper attribute. The wrapper itself counts, so queries from it stay in
// the fragment too.
bool in_fragment(const HtmlTree& tree, std::uint32_t e) {
  // Walks from `e` up through parent elements until parent_element returns kNoNode.
  for (std::uint32_t x = e; x != kNoNode; x = tree.parent_element(x))
    if (tree.has_attribute(x, html::kFragmentRootAttribute)) return true;
  return false;
}

// The href of the document's first <base href>. One inside a fragment
// wrapper does not count: a fragment's base URL is the one its snapshot was
// given.
std::optional<std::string_view> document_base_href(const HtmlTree& tree) {
  // Only the first <base href> is looked at: if it lies in a fragment wrapper, the result is none
  // even when a later one lies outside.
  std::uint32_t b = tree.first_base_with_href();
  if (b == kNoNode || in_fragment(tree, b)) return std::nullopt;
  return tree.attribute(b, "href");
}

// What src and href values resolve against: the document's URL, or its
// <base href> read against that URL; null when the result does not parse.
std::shared_ptr<const url::Url> document_base(const HtmlTree& tree, std::string_view document_url) {
  // A null result makes resolve_src_attr and resolve_href_attr return attribute values unresolved.
  auto base = url::Url::parse(session::snapshot::document_base_url(document_url, document_base_href(tree)));
  if (!base) return nullptr;
  return std::make_shared<const url::Url>(std::move(*base));
}

Result<std::uint32_t> fragment_wrapper(const HtmlTree& tree) {
  // Index 0, the document node, is skipped. For a template the index jumps to n.end, so a marker
  // attribute inside template contents is never taken as the wrapper.
  for (std::uint32_t i = 1; i < tree.size(); ++i) {
    const html::Node& n = tree.node(i);
    if (n.kind == html::NodeKind::Element && tree.attribute(i, html::kFragmentRootAttribute) == "1") return i;
    if (n.is_template) i = n.end - 1;
  }
  return fail(wrapper_not_found());
}

// Node identifiers are 1-based store positions. Identifiers that cannot name
// a node map to an index that is never an element (kNoNode means "the whole
// document" to the finds).
std::uint32_t index_of_id(std::size_t node_id) {
  // Id 0 and ids past the 32-bit range map to kNoNode - 1 rather than kNoNode, so a bad scope id
  // fails as a gone node instead of widening the search to the whole document. Id 1 maps to index
  // 0, the document node, which is not an element either.
  if (node_id == 0 || node_id - 1 >= kNoNode) return kNoNode - 1;
  return static_cast<std::uint32_t>(node_id - 1);
}

// No base URL becomes a null pointer, which attr treats as "do not resolve".
SharedText share(std::optional<std::string> s) {
  if (!s) return nullptr;
  return std::make_shared<const std::string>(std::move(*s));
}

}  // namespace

// The private element constructor and the query plumbing shared by
// documents, elements and the snapshot functions.
struct DocumentAccess {
  // The only way to reach DocumentElement's private index constructor, which DocumentAccess gets
  // through friendship.
  static DocumentElement element(const html::SlotPtr& slot, std::uint32_t index, const SharedText& base,
                                 const ElementsOneConfigHandle& config) {
    return DocumentElement(slot, index, base, config);
  }

  // Node items become plain values, and element items become DocumentElement values on the same
  // slot. Only the kinds in this switch are produced, so the Doctype, Integer, QName and Function
  // alternatives are never filled here.
  static SessionXPathResult convert(html::XPathItem&& item, const html::SlotPtr& slot, const SharedText& base,
                                    const ElementsOneConfigHandle& config) {
    using K = html::XPathItem::Kind;
    SessionXPathResult r;
    switch (item.kind) {
      case K::Document: r.value = XPathDocumentNode{}; break;
      case K::Element: r.value = element(slot, item.node, base, config); break;
      case K::Text: r.value = XPathText{std::move(item.text)}; break;
      case K::Comment: r.value = XPathComment{std::move(item.text)}; break;
      case K::Attribute: r.value = XPathAttribute{std::move(item.name), std::move(item.text)}; break;
      case K::ProcessingInstruction:
        r.value = XPathProcessingInstruction{std::move(item.name), std::move(item.text)};
        break;
      case K::Boolean: r.value = item.boolean; break;
      case K::Number: r.value = item.number; break;
      case K::String: r.value = XPathString{std::move(item.text)}; break;
    }
    return r;
  }

  // Finds by locator below `scope` (kNoNode: the whole document).
  static Result<std::vector<DocumentElement>> find(const html::SlotPtr& slot, std::uint32_t scope,
                                                   std::string_view locator_text, const SharedText& base,
                                                   const ElementsOneConfigHandle& config, bool first_only) {
    // The locator is parsed before the scope is checked, so a malformed locator reports its own
    // error even when the scope element is gone.
    auto locator = Locator::parse(locator_text);
    if (!locator) return fail(std::move(locator.error()));
    const HtmlTree& tree = *slot->tree();
    if (scope != kNoNode && !tree.is_element(scope)) return fail(node_gone());
    std::vector<DocumentElement> out;
    if (locator->kind == LocatorKind::Css) {
      auto selector = html::Selector::compile(locator->query);
      if (!selector) return fail(std::move(selector.error()));
      // select receives first_only and may stop at the first match; results come in the order it
      // returns them.
      for (std::uint32_t i : selector->select(tree, scope, first_only)) out.push_back(element(slot, i, base, config));
    } else {
      std::string expression;
      html::XPathQuery q;
      q.shown = locator->query;
      q.elements_only = true;
      // Over the whole document the expression is only trimmed and evaluated from node 0, so an
      // absolute path reads from the document root.
      if (scope == kNoNode) {
        expression = std::string(text::trim(locator->query));
        q.context = 0;
      } else {
        expression = scoped_query(locator->query);
        q.context = scope;
        // q.fragment is set when the scope lies inside a wrapper, so evaluation keeps to the
        // fragment.
        q.fragment = in_fragment(tree, scope);
      }
      q.expression = expression;
      auto items = html::evaluate_xpath(tree, q);
      if (!items) return fail(std::move(items.error()));
      // With elements_only set, every item is an element and item.node is its tree index.
      for (auto& item : *items) {
        out.push_back(element(slot, item.node, base, config));
        if (first_only) break;
      }
    }
    // Only first-only finds fail on no match; find_all returns an empty vector. The error names
    // the locator's raw text.
    if (first_only && out.empty()) return fail(TarnwickError::element_not_found(locator->raw));
    return out;
  }

  static Result<std::vector<SessionXPathResult>> xpath(const html::SlotPtr& slot, std::uint32_t scope,
                                                       std::string_view query, const SharedText& base,
                                                       const ElementsOneConfigHandle& config) {
    // Unlike find, the whole-document case does no scope check and sets no context, and
    // elements_only stays unset, so items of every kind come back.
    const HtmlTree& tree = *slot->tree();
    std::string expression;
    html::XPathQuery q;
    q.shown = query;
    if (scope == kNoNode) {
      expression = std::string(text::trim(query));
    } else {
      if (!tree.is_element(scope)) return fail(node_gone());
      expression = scoped_query(query);
      q.context = scope;
      q.fragment = in_fragment(tree, scope);
    }
    q.expression = expression;
    auto items = html::evaluate_xpath(tree, q);
    if (!items) return fail(std::move(items.error()));
    std::vector<SessionXPathResult> out;
    out.reserve(items->size());
    for (auto& item : *items) out.push_back(convert(std::move(item), slot, base, config));
    return out;
  }

  // Inverts the id that the index constructor stored.
  static std::uint32_t index_of(const DocumentElement& e) { return index_of_id(e.node_id_); }
};

// ---------------------------------------------------------------------------
// Document
// ---------------------------------------------------------------------------

Document::Document(SharedHtml html, std::optional<std::string> base_url)
    : base_url_(std::move(base_url)), html_(html ? std::move(html) : html::empty_html()), slot_(html::slot_for(html_)) {}

// The text is moved into a new shared string, so this document gets its own parse.
Document::Document(std::string html, std::optional<std::string> base_url)
    : Document(std::make_shared<const std::string>(std::move(html)), std::move(base_url)) {}

// share() allocates a fresh shared copy of the base URL on every call. When first_only is set,
// DocumentAccess::find fails on no match, so front() always has an element here.
Result<DocumentElement> Document::find(std::string_view locator) const {
  auto found = DocumentAccess::find(slot_, kNoNode, locator, share(base_url_), nullptr, true);
  if (!found) return fail(std::move(found.error()));
  return std::move(found->front());
}

// Scope kNoNode searches the whole document.
Result<std::vector<DocumentElement>> Document::find_all(std::string_view locator) const {
  return DocumentAccess::find(slot_, kNoNode, locator, share(base_url_), nullptr, false);
}

Result<std::vector<SessionXPathResult>> Document::xpath(std::string_view query) const {
  return DocumentAccess::xpath(slot_, kNoNode, query, share(base_url_), nullptr);
}

// ---------------------------------------------------------------------------
// DocumentElement
// ---------------------------------------------------------------------------

DocumentElement::DocumentElement(SharedHtml html, std::size_t node_id, SharedText base_url,
                                 ElementsOneConfigHandle config)
    : slot_(html::slot_for(html)), node_id_(node_id), base_url_(std::move(base_url)), config_(std::move(config)) {}

// Stores index + 1, the inverse of index_of_id, so the ids handed out match the public node_id
// numbering.
DocumentElement::DocumentElement(html::SlotPtr slot, std::uint32_t index, SharedText base_url,
                                 ElementsOneConfigHandle config)
    : slot_(std::move(slot)), node_id_(std::size_t{index} + 1), base_url_(std::move(base_url)), config_(std::move(config)) {}

// Every element operation starts here. The tree comes from the slot, so elements of the same
// shared text share one parse, and an id that is not an element fails here.
Result<std::pair<const HtmlTree*, std::uint32_t>> DocumentElement::resolve() const {
  const HtmlTree& tree = *slot_->tree();
  std::uint32_t i = DocumentAccess::index_of(*this);
  if (!tree.is_element(i)) return fail(node_gone());
  return std::pair{&tree, i};
}

Result<DocumentElement> DocumentElement::find(std::string_view locator) const {
  // The element's index is passed unchecked; DocumentAccess::find fails with node_gone when it is
  // not an element.
  auto found = DocumentAccess::find(slot_, DocumentAccess::index_of(*this), locator, base_url_, config_, true);
  if (!found) return fail(std::move(found.error()));
  return std::move(found->front());
}

Result<std::vector<DocumentElement>> DocumentElement::find_all(std::string_view locator) const {
  return DocumentAccess::find(slot_, DocumentAccess::index_of(*this), locator, base_url_, config_, false);
}

Result<std::vector<SessionXPathResult>> DocumentElement::xpath(std::string_view query) const {
  return DocumentAccess::xpath(slot_, DocumentAccess::index_of(*this), query, base_url_, config_);
}

// Returns none only when there is no descendant text at all; whitespace-only text comes back as it
// is.
Result<std::optional<std::string>> DocumentElement::raw_text() const {
  auto r = resolve();
  if (!r) return fail(std::move(r.error()));
  std::string t = html::descendant_text(*r->first, r->second);
  if (t.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(t));
}

// Whitespace is trimmed first: "  hi \n" gives "hi", and whitespace-only text gives none.
Result<std::optional<std::string>> DocumentElement::text() const {
  auto r = resolve();
  if (!r) return fail(std::move(r.error()));
  std::string t = html::descendant_text(*r->first, r->second);
  std::string_view trimmed = text::trim(t);
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

Result<std::string> DocumentElement::html() const {
  auto r = resolve();
  if (!r) return fail(std::move(r.error()));
  std::string out;
  html::serialize_outer(*r->first, r->second, out);
  return out;
}

Result<std::string> DocumentElement::inner_html() const {
  auto r = resolve();
  if (!r) return fail(std::move(r.error()));
  std::string out;
  html::serialize_inner(*r->first, r->second, out);
  return out;
}

Result<std::string> DocumentElement::tag_name() const {
  auto r = resolve();
  if (!r) return fail(std::move(r.error()));
  return std::string(r->first->node(r->second).name);
}

Result<std::optional<std::string>> DocumentElement::attr(std::string_view name) const {
  auto r = resolve();
  if (!r) return fail(std::move(r.error()));
  const HtmlTree& tree = *r->first;
  std::uint32_t i = r->second;
  // src and href are resolved. A missing attribute gives none rather than a resolved empty value.
  if (name == "src" || name == "href") {
    auto v = tree.attribute(i, name);
    if (!v) return std::optional<std::string>();
    // Parsed once per document, not per read.
    std::shared_ptr<const url::Url> base;
    // cached_base_url runs document_base once per tree for this base URL, so a <base href> outside
    // any wrapper is applied. Without base_url_ the base stays null and values come back
    // unresolved.
    if (base_url_) base = tree.cached_base_url(*base_url_, &document_base);
    return std::optional<std::string>(name == "src" ? session::snapshot::resolve_src_attr(*v, base.get())
                                                    : session::snapshot::resolve_href_attr(*v, base.get()));
  }
  // The pseudo names are checked before real attributes, so an attribute actually called "text" or
  // "innerHTML" cannot be read through attr.
  if (name == "text") return text();
  if (name == "html" || name == "outerHTML") {
    auto h = html();
    if (!h) return fail(std::move(h.error()));
    return std::optional<std::string>(std::move(*h));
  }
  if (name == "innerText") return raw_text();
  if (name == "innerHTML") {
    auto h = inner_html();
    if (!h) return fail(std::move(h.error()));
    return std::optional<std::string>(std::move(*h));
  }
  // Foreign elements keep mixed-case attribute names (SVG viewBox), so the
  // exact name is tried before its lower case.
  if (auto v = tree.attribute(i, name)) return std::optional<std::string>(std::string(*v));
  // "ID" finds an attribute stored as "id"; an exact-case match such as "viewBox" was already
  // returned above.
  if (auto v = tree.attribute(i, text::ascii_lower(name))) return std::optional<std::string>(std::string(*v));
  return std::optional<std::string>();
}

Result<std::string> DocumentElement::css_path() const {
  auto r = resolve();
  if (!r) return fail(std::move(r.error()));
  const HtmlTree& tree = *r->first;
  std::vector<std::string> steps;
  // Steps are collected from this element upward and reversed when joined.
  for (std::uint32_t x = r->second; x != kNoNode; x = tree.parent_element(x)) {
    // The walk stops at a wrapper without a step for it, so fragment paths start at the fragment's
    // top element and the wrapper itself gets the empty path.
    if (tree.has_attribute(x, html::kFragmentRootAttribute)) break;
    const html::Node& n = tree.node(x);
    std::string step = locator::css_escape_ident(n.name);
    auto id = tree.attribute(x, "id");
    // An escaped id keeps the path a valid selector. An empty id cannot be
    // written as #..., and an id that several elements share would lead the
    // path to the first of them, so such elements are located by position.
    if (id && !id->empty() && tree.id_is_unique(*id)) {
      step += '#';
      step += locator::css_escape_ident(*id);
    } else {
      // n.element_index is written as the nth-child position.
      step += ":nth-child(" + std::to_string(n.element_index) + ")";
    }
    steps.push_back(std::move(step));
  }
  std::string out;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    // Joins the reversed steps with the child combinator: [a#x, body:nth-child(2),
    // html:nth-child(1)] becomes "html:nth-child(1)>body:nth-child(2)>a#x".
    if (!out.empty()) out += '>';
    out += *it;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Snapshot functions
// ---------------------------------------------------------------------------

namespace session::snapshot {

SharedHtml wrap_fragment_html(std::string_view fragment) {
  std::string s;
  // Reserves the exact final length so the three appends do not reallocate.
  s.reserve(kFragmentPrefix.size() + fragment.size() + kFragmentSuffix.size());
  s += kFragmentPrefix;
  s += fragment;
  s += kFragmentSuffix;
  return std::make_shared<const std::string>(std::move(s));
}

Result<DocumentElement> snapshot_fragment_root_arc(const SharedHtml& fragment, const SharedText& base_url) {
  // A null fragment is wrapped as the empty text. Every call builds a new wrapper string, so it
  // gets its own parse.
  SharedHtml doc = wrap_fragment_html(fragment ? std::string_view(*fragment) : std::string_view());
  html::SlotPtr slot = html::slot_for(doc);
  const HtmlTree& tree = *slot->tree();
  auto wrapper = fragment_wrapper(tree);
  if (!wrapper) return fail(std::move(wrapper.error()));
  std::uint32_t cur = *wrapper;
  // Descends while the current element carries the marker attribute, so a fragment that itself
  // starts with a wrapper div resolves to the first element inside it. An element with no element
  // child ends the search with the error below.
  while (tree.has_attribute(cur, html::kFragmentRootAttribute)) {
    cur = tree.first_element_child(cur);
    if (cur == kNoNode)
      return fail(TarnwickError::element_not_found(
          settings::localized_message("snapshot fragment root not found", "未找到快照片段 root")));
  }
  // The config handle is always null for fragment roots.
  return DocumentAccess::element(slot, cur, base_url, nullptr);
}

Result<DocumentElement> snapshot_fragment_root_with_base_url(std::string_view fragment,
                                                             std::optional<std::string> base_url) {
  return snapshot_fragment_root_arc(std::make_shared<const std::string>(fragment), share(std::move(base_url)));
}

Result<DocumentElement> snapshot_fragment_wrapper_with_base_url(std::string_view fragment,
                                                                std::optional<std::string> base_url) {
  SharedHtml doc = wrap_fragment_html(fragment);
  html::SlotPtr slot = html::slot_for(doc);
  auto wrapper = fragment_wrapper(*slot->tree());
  if (!wrapper) return fail(std::move(wrapper.error()));
  // The wrapper is returned even when the fragment is empty or holds only text.
  return DocumentAccess::element(slot, *wrapper, share(std::move(base_url)), nullptr);
}

Result<std::vector<SessionXPathResult>> snapshot_fragment_query_xpath_arc(const SharedHtml& fragment,
                                                                          std::string_view query,
                                                                          const SharedText& base_url) {
  SharedHtml doc = wrap_fragment_html(fragment ? std::string_view(*fragment) : std::string_view());
  html::SlotPtr slot = html::slot_for(doc);
  auto wrapper = fragment_wrapper(*slot->tree());
  if (!wrapper) return fail(std::move(wrapper.error()));
  // Scoped to the wrapper, so "/x" is read as "./x" from it and in_fragment marks the query as a
  // fragment query.
  return DocumentAccess::xpath(slot, *wrapper, query, base_url, nullptr);
}

Result<std::vector<SessionXPathResult>> snapshot_fragment_query_xpath_with_base_url(
    std::string_view fragment, std::string_view query, std::optional<std::string> base_url) {
  return snapshot_fragment_query_xpath_arc(std::make_shared<const std::string>(fragment), query,
                                           share(std::move(base_url)));
}

Result<DocumentElement> snapshot_find_arc(const SharedHtml& html, std::string_view locator,
                                          const SharedText& base_url, const ElementsOneConfigHandle& config) {
  // slot_for is called on each find, and the header has every holder of the same shared text use
  // one parse.
  auto found = DocumentAccess::find(html::slot_for(html), kNoNode, locator, base_url, config, true);
  if (!found) return fail(std::move(found.error()));
  return std::move(found->front());
}

Result<std::vector<DocumentElement>> snapshot_find_all_arc(const SharedHtml& html, std::string_view locator,
                                                           const SharedText& base_url,
                                                           const ElementsOneConfigHandle& config) {
  return DocumentAccess::find(html::slot_for(html), kNoNode, locator, base_url, config, false);
}

Result<DocumentElement> find_in_scope(const SharedHtml& html, std::size_t scope_node_id, std::string_view locator,
                                      const SharedText& base_url, const ElementsOneConfigHandle& config) {
  // A bad id makes the find fail with node_gone; it never turns into a whole-document search.
  std::uint32_t scope = index_of_id(scope_node_id);
  auto slot = html::slot_for(html);
  auto found = DocumentAccess::find(slot, scope, locator, base_url, config, true);
  if (!found) return fail(std::move(found.error()));
  return std::move(found->front());
}

Result<std::vector<DocumentElement>> find_all_in_scope(const SharedHtml& html, std::size_t scope_node_id,
                                                       std::string_view locator, const SharedText& base_url,
                                                       const ElementsOneConfigHandle& config) {
  std::uint32_t scope = index_of_id(scope_node_id);
  auto slot = html::slot_for(html);
  return DocumentAccess::find(slot, scope, locator, base_url, config, false);
}

// Only compiles the selector and reports its error; nothing is matched.
Status parse_selector_query(std::string_view selector) {
  auto s = html::Selector::compile(selector);
  if (!s) return fail(std::move(s.error()));
  return {};
}

}  // namespace session::snapshot
}  // namespace tarnwick
