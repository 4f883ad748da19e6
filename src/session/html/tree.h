// One parsed HTML text: an immutable node store built once from the HTML5
// parser's output and shared by every document and element of that text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "session/html/pod_vector.h"

namespace tarnwick::url {
class Url;
}

namespace tarnwick::html {

using SharedHtml = std::shared_ptr<const std::string>;

inline constexpr std::uint32_t kNoNode = UINT32_MAX;

// Marks the wrapper element that fragment snapshots parse their HTML inside.
inline constexpr std::string_view kFragmentRootAttribute = "data-tarnwick-fragment-root";

enum class NodeKind : std::uint8_t { Document, Element, Text, Comment };
enum class Namespace : std::uint8_t { Html, Svg, MathMl };

struct Attribute {
  // Qualified name as the DOM reports it ("class", "viewBox", "xlink:href").
  // Both views stay valid and NUL-terminated for the tree's lifetime.
  std::string_view name;
  std::string_view value;
};

// Nodes are numbered in pre-order, so a subtree is the contiguous index range
// [index, end) and document order is index order. Index 0 is the document.
struct Node {
  NodeKind kind = NodeKind::Document;
  Namespace ns = Namespace::Html;
  // Inside a template's contents: not part of the document tree for queries
  // and text, but still serialised as the template's contents.
  bool inert = false;
  bool is_template = false;
  std::uint32_t parent = kNoNode;
  std::uint32_t first_child = kNoNode;
  std::uint32_t last_child = kNoNode;
  std::uint32_t prev_sibling = kNoNode;
  std::uint32_t next_sibling = kNoNode;
  std::uint32_t end = 0;
  // 1-based position among the parent's element children (elements only).
  std::uint32_t element_index = 0;
  // Number of element children.
  std::uint32_t element_count = 0;
  std::uint32_t attr_begin = 0;
  std::uint32_t attr_count = 0;
  // Element: local name as the DOM gives it (lower case for HTML elements,
  // adjusted case for SVG). NUL-terminated.
  std::string_view name;
  // Text and comment data. NUL-terminated.
  std::string_view data;
};

struct XmlMirror;

class HtmlTree {
 public:
  // Parses `html` as a full document. Never fails: HTML5 parsing recovers
  // from every input.
  static std::shared_ptr<const HtmlTree> parse(SharedHtml html);

  HtmlTree(const HtmlTree&) = delete;
  HtmlTree& operator=(const HtmlTree&) = delete;
  ~HtmlTree();

  const SharedHtml& source() const { return source_; }
  std::size_t size() const { return nodes_.size(); }
  const Node& node(std::uint32_t i) const { return nodes_[i]; }
  bool is_element(std::size_t i) const { return i < nodes_.size() && nodes_[i].kind == NodeKind::Element; }
  std::span<const Attribute> attributes(const Node& n) const {
    return {attrs_.data() + n.attr_begin, n.attr_count};
  }
  // The attribute named exactly `name`, if present.
  std::optional<std::string_view> attribute(std::uint32_t i, std::string_view name) const;
  bool has_attribute(std::uint32_t i, std::string_view name) const { return attribute(i, name).has_value(); }
  bool quirks() const { return quirks_; }
  // The first element child of the document (the html element).
  std::uint32_t root_element() const { return root_element_; }
  // Nearest element ancestor, or kNoNode.
  std::uint32_t parent_element(std::uint32_t i) const;
  std::uint32_t prev_element_sibling(std::uint32_t i) const;
  std::uint32_t next_element_sibling(std::uint32_t i) const;
  std::uint32_t first_element_child(std::uint32_t i) const;

  // True when exactly one element of the tree has this id (ASCII
  // case-insensitively in quirks mode, as id selectors match there).
  bool id_is_unique(std::string_view id) const;
  // The first base element with an href attribute, in document order (the
  // one that sets the document's base URL), or kNoNode.
  std::uint32_t first_base_with_href() const;
  // The URL that src and href values of a document of this text resolve
  // against when the document's own URL is `document_url`, as `resolve`
  // works it out (null: none usable). Every such read needs it, so it is
  // worked out once and kept for the last document URL asked about (the
  // documents of one text nearly always share one).
  using BaseUrlResolver = std::shared_ptr<const url::Url> (*)(const HtmlTree&, std::string_view document_url);
  std::shared_ptr<const url::Url> cached_base_url(std::string_view document_url, BaseUrlResolver resolve) const;

  // The libxml2 copy of this tree that answers XPath, built on first use;
  // concurrent first users wait for one build.
  const XmlMirror& xml() const;

  // Owns the parser's output and the names derived from it.
  struct Arena;

 private:
  HtmlTree() = default;

  SharedHtml source_;
  std::unique_ptr<Arena> arena_;
  PodVector<Node> nodes_;
  PodVector<Attribute> attrs_;
  bool quirks_ = false;
  std::uint32_t root_element_ = kNoNode;

  mutable std::once_flag ids_once_;
  mutable std::unordered_map<std::string, std::uint32_t> id_counts_;
  mutable std::once_flag base_once_;
  mutable std::uint32_t base_ = kNoNode;
  mutable std::mutex base_url_mutex_;
  mutable bool base_url_known_ = false;
  mutable std::string base_url_key_;
  mutable std::shared_ptr<const url::Url> base_url_;
  mutable std::once_flag xml_once_;
  mutable std::unique_ptr<XmlMirror> xml_;
};

using TreePtr = std::shared_ptr<const HtmlTree>;

// The parse of one shared text, built lazily exactly once. Documents and
// elements of the same text share one slot.
class ParseSlot {
 public:
  explicit ParseSlot(SharedHtml html) : html_(std::move(html)) {}
  const SharedHtml& html() const { return html_; }
  const TreePtr& tree() const;

 private:
  SharedHtml html_;
  mutable std::once_flag once_;
  mutable TreePtr tree_;
};

using SlotPtr = std::shared_ptr<const ParseSlot>;

// The slot of a shared text. Texts are keyed by identity, not content, so
// the lookup costs no hashing of the text; a slot lives while any document,
// element or the small recently-used list holds it.
SlotPtr slot_for(const SharedHtml& html);

// Shared empty text, used where a null text is given.
const SharedHtml& empty_html();

}  // namespace tarnwick::html
