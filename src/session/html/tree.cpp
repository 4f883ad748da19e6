#include "session/html/tree.h"

#include <array>
#include <unordered_map>
#include <utility>

#include "session/html/tree_builder.h"
#include "session/html/xpath.h"
#include "settings/text.h"

namespace tarnwick::html {

HtmlTree::~HtmlTree() = default;

std::shared_ptr<const HtmlTree> HtmlTree::parse(SharedHtml html) {
  if (!html) html = empty_html();
  std::shared_ptr<HtmlTree> tree(new HtmlTree());
  tree->source_ = std::move(html);
  tree->arena_ = std::make_unique<Arena>();
  BuildResult built = build_tree(*tree->source_, *tree->arena_);
  tree->nodes_ = std::move(built.nodes);
  tree->attrs_ = std::move(built.attrs);
  tree->quirks_ = built.quirks;
  const auto& nodes = tree->nodes_;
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
  auto key = [this](std::string_view v) { return quirks_ ? text::ascii_lower(v) : std::string(v); };
  std::call_once(ids_once_, [&] {
    // A count that ran out of memory left part of its tally: the next call
    // counts again from nothing.
    id_counts_.clear();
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

std::shared_ptr<const url::Url> HtmlTree::cached_base_url(std::string_view document_url,
                                                          BaseUrlResolver resolve) const {
  std::lock_guard lock(base_url_mutex_);
  if (!base_url_known_ || base_url_key_ != document_url) {
    base_url_ = resolve(*this, document_url);
    base_url_key_.assign(document_url);
    base_url_known_ = true;
  }
  return base_url_;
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
