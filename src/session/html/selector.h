// CSS selectors over a parsed HTML text: Selectors Level 3 plus :scope, :is,
// :where, :not with selector lists, :has, "of S" in :nth-child and the i/s
// attribute flags, with HTML's case rules (quirks-mode ids and classes,
// case-insensitive type selectors and legacy attribute values on HTML
// elements).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "session/html/tree.h"

namespace tarnwick::html {

struct SelectorList;

class Selector {
 public:
  // Compiles `query`. Errors: ElementNotFound "invalid css selector `{}`: {}".
  static Result<Selector> compile(std::string_view query);

  // True when element `e` matches. `scope` is the :scope element; kNoNode
  // makes :scope the root element.
  bool matches(const HtmlTree& tree, std::uint32_t e, std::uint32_t scope = kNoNode) const;

  // Matching elements in document order: below `scope` (never `scope`
  // itself), or in the whole document when `scope` is kNoNode. Template
  // contents are not searched.
  std::vector<std::uint32_t> select(const HtmlTree& tree, std::uint32_t scope, bool first_only = false) const;

 private:
  std::shared_ptr<const SelectorList> list_;
};

}  // namespace tarnwick::html
