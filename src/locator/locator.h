// The compact locator syntax. Every form is translated here into either a CSS
// selector or an XPath expression, so lookup code only ever runs those two.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error/error.h"

namespace tarnwick {

enum class LocatorKind { Css, XPath };

// A locator text, or a classic (by, value) pair such as {"id", "main"}.
using LocatorInput = std::variant<std::string, std::pair<std::string, std::string>>;

struct Locator {
  // The locator text as given, trimmed; for (by, value) pairs the rewritten text.
  std::string raw;
  // The selector or expression to run, in the language named by `kind`.
  std::string query;
  LocatorKind kind = LocatorKind::Css;

  Locator() = default;
  Locator(std::string raw, LocatorKind kind, std::string query)
      : raw(std::move(raw)), query(std::move(query)), kind(kind) {}

  // Fails with UnsupportedLocator errors, and with the ElementNotFound error
  // of check_css_nesting for a CSS selector nested too deep. Other malformed
  // CSS or XPath is not detected here; the lookup that runs the query
  // reports it.
  static Result<Locator> parse(std::string_view text);
  // Accepts "css selector", "xpath", "id", "name", "class name", "tag name",
  // "link text" and "partial link text" (trimmed, ASCII case-insensitive).
  static Result<Locator> from_by(std::string_view by, std::string_view value);
  static Result<Locator> from_input(LocatorInput input);

  bool operator==(const Locator&) const = default;
};

namespace locator {

// An ARIA role with the accessible name it must have, if any.
struct RoleLocator {
  std::string role;
  std::optional<std::string> name;

  bool operator==(const RoleLocator&) const = default;
};

// Parsing and matching a selector recurse once per level of parentheses, so
// deeper selectors are refused before either starts; no real selector comes
// near this.
inline constexpr std::size_t kMaxCssNesting = 256;
// ElementNotFound "invalid css selector `{}`: selector nests deeper than {}
// levels" when parentheses (functional pseudo-classes) in `selector` nest
// deeper than kMaxCssNesting. One pass; parentheses inside strings, comments
// and escapes do not count.
Status check_css_nesting(std::string_view selector);

// Serialises `text` as a CSS identifier (for `#id` and `.class`), escaping the
// way CSS.escape does.
std::string css_escape_ident(std::string_view text);
// Escapes `text` for use between double quotes in an attribute selector.
std::string css_escape_string(std::string_view text);
// An XPath 1.0 string literal denoting exactly `text`; uses concat() when the
// text holds both quote kinds.
std::string xpath_string_literal(std::string_view text);
// Parses the part of a "role=" locator after the prefix: "button" or
// "button[name=Save]" (the name may be quoted). `locator` is the whole
// locator text, shown in errors.
Result<RoleLocator> parse_role_locator(std::string_view locator, std::string_view rest);
// The trimmed value of a "<form>=" locator, which must not be empty.
Result<std::string> require_semantic_value(std::string_view form, std::string_view value);

}  // namespace locator
}  // namespace tarnwick
