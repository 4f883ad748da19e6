// XPath 1.0 over a parsed HTML text, answered by libxml2 on a copy of the
// node store. Every copied node carries its node-store index, so results map
// back to the parse exactly, without re-parsing or path walking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "session/html/tree.h"

typedef struct _xmlDoc xmlDoc;
typedef struct _xmlNode xmlNode;

namespace tarnwick::html {

// The nodes are laid out by us in an arena, not allocated by libxml2: names
// and text point into the parse (which outlives the mirror), so building it
// copies no text. libxml2 only reads the nodes; the document keeps its own
// allocations (the id table), which xmlFreeDoc releases.
struct XmlMirror {
  xmlDoc* doc = nullptr;
  // libxml2 node of each node-store index; null for nodes not copied
  // (template contents) and for text and comment nodes.
  std::vector<xmlNode*> by_index;
  std::vector<std::unique_ptr<char[]>> blocks;

  XmlMirror() = default;
  XmlMirror(const XmlMirror&) = delete;
  XmlMirror& operator=(const XmlMirror&) = delete;
  ~XmlMirror();
};

std::unique_ptr<XmlMirror> build_xml_mirror(const HtmlTree& tree);

// One XPath result item, before it becomes a public result.
struct XPathItem {
  enum class Kind : std::uint8_t { Document, Element, Text, Comment, Attribute, ProcessingInstruction, Boolean, Number, String };
  Kind kind = Kind::Document;
  std::uint32_t node = kNoNode;  // Element: node-store index
  std::string name;              // Attribute name, PI target
  std::string text;              // text, comment data, attribute value, PI content, string
  bool boolean = false;
  double number = 0;
};

struct XPathQuery {
  // The expression to compile, already prepared (trimmed, "."-prefixed).
  std::string_view expression;
  // The expression as the caller gave it, for error messages.
  std::string_view shown;
  // Context node (node-store index of an element or the document).
  std::uint32_t context = 0;
  // Drop node items outside a fragment wrapper.
  bool fragment = false;
  bool elements_only = false;
};

// Compiles and evaluates. Errors: UnsupportedLocator "invalid xpath `{}`: {}".
// Safe on any thread with 64 KB of stack or more (support/stack.h).
Result<std::vector<XPathItem>> evaluate_xpath(const HtmlTree& tree, const XPathQuery& query);

// Compiles only, as evaluate_xpath would (`expression` prepared the same way,
// `shown` for the message), with the same error and the same stack safety.
Result<void> check_xpath(std::string_view expression, std::string_view shown);

}  // namespace tarnwick::html
