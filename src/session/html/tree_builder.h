// The HTML tree builder: drives the tokenizer and builds the flat node store
// of one text, as a whole document or as a fragment with a context element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session/html/tree.h"

namespace tarnwick::html {

// Owns every name, value and text of one parse. Strings are NUL-terminated
// and never move. Blocks are recycled between parses: fresh memory for every
// parse costs a page fault per page touched, a sizeable share of a parse.
struct HtmlTree::Arena {
  static constexpr std::size_t kBlock = 256 * 1024;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  void* allocate(std::size_t n);
  // A NUL-terminated copy of `s`.
  std::string_view copy(std::string_view s);
  // Grows `p`, `old_n` bytes long, to `new_n` bytes where it lies, when it
  // is the latest allocation and its block has room; false otherwise.
  bool grow_last(void* p, std::size_t old_n, std::size_t new_n);

  std::vector<void*> blocks;  // pooled blocks
  std::vector<void*> large;   // oversized allocations
  char* cur = nullptr;
  std::size_t left = 0;
  void* last = nullptr;  // latest allocation from a block
};

struct ParsedDoctype {
  bool present = false;
  std::string name;
  std::string public_id;
  std::string system_id;
  // How many children the document had when the doctype was inserted: the
  // store keeps no doctype node, so this places it among the document's
  // children for readers that want it.
  std::uint32_t position = 0;
};

struct BuildResult {
  // Pre-order store; index 0 is the document (for a fragment: the node that
  // holds the fragment's top-level nodes).
  PodVector<Node> nodes;
  PodVector<Attribute> attrs;
  bool quirks = false;
  ParsedDoctype doctype;
};

// The context element of the fragment parsing algorithm.
struct FragmentContext {
  std::string_view name;  // local name as the DOM gives it ("td", "foreignObject")
  Namespace ns = Namespace::Html;
};

// Parses `input` (UTF-8) as a whole document, or as the children of
// `context` when given. Never fails. Scripting is off: noscript content is
// parsed as markup.
BuildResult build_tree(std::string_view input, HtmlTree::Arena& arena, const FragmentContext* context = nullptr);

}  // namespace tarnwick::html
