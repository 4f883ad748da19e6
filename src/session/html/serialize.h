// The HTML serialisation algorithm (WHATWG) and text extraction over a
// parsed HTML text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "session/html/tree.h"
#include "session/html/tree_builder.h"

namespace tarnwick::html {

// Appends the node itself with its contents (outer HTML).
void serialize_outer(const HtmlTree& tree, std::uint32_t node, std::string& out);
// Appends the node's children (inner HTML); a template gives its contents.
void serialize_inner(const HtmlTree& tree, std::uint32_t node, std::string& out);
// The same over a bare node store as the tree builder produces it. When
// `node` is the store's root (index 0) and `doctype` is given and present,
// the doctype is written in its place among the root's children.
void serialize_inner(std::span<const Node> nodes, std::span<const Attribute> attrs, std::uint32_t node,
                     std::string& out, const ParsedDoctype* doctype = nullptr);
// The data of every text node below `node`, in document order, nothing
// trimmed or inserted; template contents are not part of it.
std::string descendant_text(const HtmlTree& tree, std::uint32_t node);

}  // namespace tarnwick::html
