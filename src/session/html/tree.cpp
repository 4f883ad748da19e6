#include "session/html/tree.h"

#include <gumbo.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <utility>

#include "session/html/xpath.h"

namespace tarnwick::html {

namespace {

// Arena blocks are recycled between parses: fresh memory for every parse
// costs a page fault per page touched, a sizeable share of a parse.
class BlockPool {
 public:
  static constexpr std::size_t kBlock = 256 * 1024;
  static constexpr std::size_t kKeep = 64;  // blocks kept at most (16 MB)

  static BlockPool& instance() {
    static BlockPool* pool = new BlockPool();  // used until exit
    return *pool;
  }

  void* take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        void* b = free_.back();
        free_.pop_back();
        return b;
      }
    }
    return std::malloc(kBlock);
  }

  void give_back(std::vector<void*>& blocks) {
    std::lock_guard lock(mutex_);
    for (void* b : blocks) {
      if (free_.size() < kKeep) free_.push_back(b);
      else std::free(b);
    }
    blocks.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<void*> free_;
};

}  // namespace

// The parser allocates many small blocks and frees them all together; a bump
// arena makes the parse markedly faster and releases everything at once.
struct HtmlTree::Arena {
  static constexpr std::size_t kBlock = BlockPool::kBlock;
  std::vector<void*> blocks;  // pooled blocks
  std::vector<void*> large;   // oversized allocations
  char* cur = nullptr;
  std::size_t left = 0;
  GumboOutput* output = nullptr;
  // Names derived while building the node store (lower-cased unknown tags,
  // prefixed attribute names). A deque never moves its strings.
  std::deque<std::string> strings;

  void* allocate(std::size_t n) {
    n = (n + 15) & ~std::size_t{15};
    if (n == 0) n = 16;
    if (n > kBlock / 4) {
      void* p = std::malloc(n);
      large.push_back(p);
      return p;
    }
    if (n > left) {
      cur = static_cast<char*>(BlockPool::instance().take());
      blocks.push_back(cur);
      left = kBlock;
    }
    void* p = cur;
    cur += n;
    left -= n;
    return p;
  }

  std::string_view keep(std::string s) { return strings.emplace_back(std::move(s)); }

  ~Arena() {
    for (void* b : large) std::free(b);
    BlockPool::instance().give_back(blocks);
  }
};

namespace {

void* arena_allocate(void* userdata, std::size_t size) { return static_cast<HtmlTree::Arena*>(userdata)->allocate(size); }
void arena_deallocate(void*, void*) {}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

HtmlTree::~HtmlTree() = default;

std::shared_ptr<const HtmlTree> HtmlTree::parse(SharedHtml html) {
  if (!html) html = empty_html();
  std::shared_ptr<HtmlTree> tree(new HtmlTree());
  tree->source_ = std::move(html);
  tree->arena_ = std::make_unique<Arena>();
  Arena& arena = *tree->arena_;

  GumboOptions options = kGumboDefaultOptions;
  options.allocator = arena_allocate;
  options.deallocator = arena_deallocate;
  options.userdata = &arena;
  options.max_errors = 0;  // parse errors are never reported; skip recording them
  const std::string& text = *tree->source_;
  GumboOutput* out = gumbo_parse_with_options(&options, text.data(), text.size());
  arena.output = out;
  tree->quirks_ = out->document->v.document.doc_type_quirks_mode == GUMBO_DOCTYPE_QUIRKS;

  auto& nodes = tree->nodes_;
  auto& attrs = tree->attrs_;
  nodes.reserve(text.size() / 24 + 16);

  auto element_name = [&](const GumboElement& el) -> std::string_view {
    GumboStringPiece piece = el.original_tag;
    if (el.tag_namespace == GUMBO_NAMESPACE_SVG && piece.data != nullptr) {
      gumbo_tag_from_original_text(&piece);
      if (const char* svg = gumbo_normalize_svg_tagname(&piece)) return svg;
    }
    if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
    if (piece.data == el.original_tag.data) gumbo_tag_from_original_text(&piece);
    if (piece.data == nullptr) return arena.keep("");
    return arena.keep(ascii_lower(std::string_view(piece.data, piece.length)));
  };

  auto add_node = [&](const GumboNode* g, std::uint32_t parent) -> std::uint32_t {
    std::uint32_t idx = static_cast<std::uint32_t>(nodes.size());
    Node& n = nodes.emplace_back();
    n.parent = parent;
    n.end = idx + 1;
    switch (g->type) {
      case GUMBO_NODE_DOCUMENT:
        n.kind = NodeKind::Document;
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& el = g->v.element;
        n.kind = NodeKind::Element;
        n.is_template = g->type == GUMBO_NODE_TEMPLATE;
        n.ns = el.tag_namespace == GUMBO_NAMESPACE_SVG      ? Namespace::Svg
               : el.tag_namespace == GUMBO_NAMESPACE_MATHML ? Namespace::MathMl
                                                            : Namespace::Html;
        n.name = element_name(el);
        n.attr_begin = static_cast<std::uint32_t>(attrs.size());
        for (unsigned i = 0; i < el.attributes.length; ++i) {
          auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
          std::string_view name = a->name;
          switch (a->attr_namespace) {
            case GUMBO_ATTR_NAMESPACE_XLINK:
              name = arena.keep("xlink:" + std::string(name));
              break;
            case GUMBO_ATTR_NAMESPACE_XML:
              name = arena.keep("xml:" + std::string(name));
              break;
            case GUMBO_ATTR_NAMESPACE_XMLNS:
              if (name != "xmlns") name = arena.keep("xmlns:" + std::string(name));
              break;
            default:
              break;
          }
          attrs.push_back({name, a->value});
        }
        n.attr_count = static_cast<std::uint32_t>(attrs.size()) - n.attr_begin;
        break;
      }
      case GUMBO_NODE_COMMENT:
        n.kind = NodeKind::Comment;
        n.data = g->v.text.text;
        break;
      default:  // text, CDATA and white space
        n.kind = NodeKind::Text;
        n.data = g->v.text.text;
        break;
    }
    if (parent != kNoNode) {
      Node& p = nodes[parent];
      n.inert = p.inert || p.is_template;
      if (p.last_child == kNoNode) {
        p.first_child = idx;
      } else {
        nodes[p.last_child].next_sibling = idx;
        n.prev_sibling = p.last_child;
      }
      p.last_child = idx;
      if (n.kind == NodeKind::Element) n.element_index = ++p.element_count;
    }
    return idx;
  };

  // Iterative pre-order walk: real pages nest deeply enough to make recursion
  // a risk.
  struct Frame {
    const GumboNode* g;
    std::uint32_t idx;
    unsigned next;
  };
  std::vector<Frame> stack;
  stack.push_back({out->document, add_node(out->document, kNoNode), 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboVector& children =
        f.g->type == GUMBO_NODE_DOCUMENT ? f.g->v.document.children : f.g->v.element.children;
    if (f.next >= children.length) {
      nodes[f.idx].end = static_cast<std::uint32_t>(nodes.size());
      stack.pop_back();
      continue;
    }
    auto* child = static_cast<const GumboNode*>(children.data[f.next++]);
    std::uint32_t parent = f.idx;
    std::uint32_t ci = add_node(child, parent);
    if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE) stack.push_back({child, ci, 0});
  }
  tree->root_element_ = nodes[0].first_child;
  while (tree->root_element_ != kNoNode && nodes[tree->root_element_].kind != NodeKind::Element)
    tree->root_element_ = nodes[tree->root_element_].next_sibling;
  return tree;
}

std::optional<std::string_view> HtmlTree::attribute(std::uint32_t i, std::string_view name) const {
  const Node& n = nodes_[i];
  for (std::uint32_t a = n.attr_begin, e = n.attr_begin + n.attr_count; a < e; ++a)
    if (attrs_[a].name == name) return attrs_[a].value;
  return std::nullopt;
}

std::uint32_t HtmlTree::parent_element(std::uint32_t i) const {
  std::uint32_t p = nodes_[i].parent;
  while (p != kNoNode && nodes_[p].kind != NodeKind::Element) p = nodes_[p].parent;
  return p;
}

std::uint32_t HtmlTree::prev_element_sibling(std::uint32_t i) const {
  std::uint32_t s = nodes_[i].prev_sibling;
  while (s != kNoNode && nodes_[s].kind != NodeKind::Element) s = nodes_[s].prev_sibling;
  return s;
}

std::uint32_t HtmlTree::next_element_sibling(std::uint32_t i) const {
  std::uint32_t s = nodes_[i].next_sibling;
  while (s != kNoNode && nodes_[s].kind != NodeKind::Element) s = nodes_[s].next_sibling;
  return s;
}

std::uint32_t HtmlTree::first_element_child(std::uint32_t i) const {
  std::uint32_t c = nodes_[i].first_child;
  while (c != kNoNode && nodes_[c].kind != NodeKind::Element) c = nodes_[c].next_sibling;
  return c;
}

bool HtmlTree::id_is_unique(std::string_view id) const {
  auto key = [this](std::string_view v) { return quirks_ ? ascii_lower(v) : std::string(v); };
  std::call_once(ids_once_, [&] {
    for (std::uint32_t i = 1; i < nodes_.size(); ++i) {
      const Node& n = nodes_[i];
      if (n.kind == NodeKind::Element)
        if (auto v = attribute(i, "id")) ++id_counts_[key(*v)];
      if (n.is_template) i = n.end - 1;
    }
  });
  auto it = id_counts_.find(key(id));
  return it != id_counts_.end() && it->second == 1;
}

std::uint32_t HtmlTree::first_base_with_href() const {
  std::call_once(base_once_, [this] {
    for (std::uint32_t i = 1; i < nodes_.size(); ++i) {
      const Node& n = nodes_[i];
      if (n.is_template) {
        i = n.end - 1;  // template contents are not in the document
        continue;
      }
      if (n.kind == NodeKind::Element && n.ns == Namespace::Html && n.name == "base" && attribute(i, "href")) {
        base_ = i;
        return;
      }
    }
  });
  return base_;
}

const XmlMirror& HtmlTree::xml() const {
  std::call_once(xml_once_, [this] { xml_ = build_xml_mirror(*this); });
  return *xml_;
}

const TreePtr& ParseSlot::tree() const {
  std::call_once(once_, [this] { tree_ = HtmlTree::parse(html_); });
  return tree_;
}

const SharedHtml& empty_html() {
  static const SharedHtml empty = std::make_shared<const std::string>();
  return empty;
}

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<const std::string*, std::weak_ptr<const ParseSlot>> slots;
  std::size_t sweep_at = 64;
  // The last few texts looked up stay parsed even when no document holds
  // them, so `response.document.find(...)` twice does not parse twice.
  std::array<SlotPtr, 2> recent;
  std::size_t next_recent = 0;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: used until exit
  return *r;
}

}  // namespace

SlotPtr slot_for(const SharedHtml& html_in) {
  const SharedHtml& html = html_in ? html_in : empty_html();
  Registry& r = registry();
  // A slot pushed out of the recent list may be the last owner of its parse
  // tree (a large page's tree takes a while to free). Declared before the
  // lock, it is released after the lock is, so no other lookup waits on it.
  SlotPtr evicted;
  std::lock_guard lock(r.mutex);
  auto it = r.slots.find(html.get());
  if (it != r.slots.end()) {
    // A live slot holds its text, so the address cannot have been reused.
    if (SlotPtr live = it->second.lock()) {
      if (r.recent[(r.next_recent + r.recent.size() - 1) % r.recent.size()] != live) {
        evicted = std::exchange(r.recent[r.next_recent], live);
        r.next_recent = (r.next_recent + 1) % r.recent.size();
      }
      return live;
    }
  }
  auto slot = std::make_shared<const ParseSlot>(html);
  r.slots[html.get()] = slot;
  evicted = std::exchange(r.recent[r.next_recent], slot);
  r.next_recent = (r.next_recent + 1) % r.recent.size();
  if (r.slots.size() >= r.sweep_at) {
    std::erase_if(r.slots, [](const auto& kv) { return kv.second.expired(); });
    r.sweep_at = std::max<std::size_t>(64, r.slots.size() * 2);
  }
  return slot;
}

}  // namespace tarnwick::html
