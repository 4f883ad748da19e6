/*
 * Parses the compact locator syntax into a Locator that holds either a CSS selector or an XPath
 * expression. Locator::parse trims the text and tries its forms in a fixed order: css:, xpath:,
 * tag:, t:, text=, role=, placeholder=, testid=, label= and @. Anything else is taken as a raw CSS
 * selector. from_by rewrites a classic (by, value) pair into such a text and parses that, so both
 * inputs obey the same rules. The helpers in namespace locator escape values into CSS or XPath
 * literals and refuse CSS selectors that nest too deep.
 */
#include "locator/locator.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "settings/settings.h"
#include "settings/text.h"

namespace tarnwick {

namespace {

// Implicit ARIA roles of the common native controls, so that "role=button"
// also finds a <button> or an <input type=submit> without a role attribute.
constexpr std::string_view kRolePredicate =
    "@role={0} or (not(@role) and ((self::button and {0}='button') or (self::a and @href and {0}='link') or "
    "(self::input and (@type='button' or @type='submit' or @type='reset') and {0}='button') or "
    "(self::input and @type='checkbox' and {0}='checkbox') or (self::input and @type='radio' and {0}='radio') or "
    "(self::select and {0}='combobox') or (self::textarea and {0}='textbox') or "
    "(self::input and (not(@type) or @type='text' or @type='email' or @type='search' or @type='tel' or "
    "@type='url' or @type='password') and {0}='textbox')))";

// substr clamps to the string's size, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// What follows `prefix`, trimmed.
std::string rest_after(std::string_view s, std::string_view prefix) {
  // Precondition: s starts with prefix; every caller checks starts_with first, since substr throws
  // when prefix is longer than s.
  return std::string(text::trim(s.substr(prefix.size())));
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Every syntax error raised by these helpers has the UnsupportedLocator kind.
TarnwickError locator_error(std::string message) { return TarnwickError::unsupported_locator(std::move(message)); }

Locator text_locator(std::string raw, std::string_view value) {
  // The literal is built once and fills both {0} slots. Example: "text=Save" on
  // <div><span>Save</span></div> finds only the span, because the div has a descendant that also
  // contains "Save". normalize-space collapses runs of whitespace before comparing.
  std::string lit = locator::xpath_string_literal(value);
  // Only the deepest matches: an ancestor's text contains its children's too.
  std::string query = fmt::format(
      ".//*[contains(normalize-space(.), {0}) and not(.//*[contains(normalize-space(.), {0})])]", lit);
  return Locator(std::move(raw), LocatorKind::XPath, std::move(query));
}

Result<Locator> role_locator(std::string raw, std::string_view rest) {
  auto role = locator::parse_role_locator(raw, rest);
  if (!role) return fail(std::move(role.error()));
  // kRolePredicate goes through fmt::runtime, and the role literal fills every one of its {0}
  // slots.
  std::string predicate = fmt::format(fmt::runtime(kRolePredicate), locator::xpath_string_literal(role->role));
  std::string query;
  if (!role->name) {
    query = fmt::format(".//*[{}]", predicate);
  } else {
    // The role predicate is wrapped in parentheses so that its top-level or does not absorb the
    // and. Example: "role=button[name=Save]" finds <input type=submit value="Save">, which has no
    // role attribute but passes the implicit-button test and the @value test.
    query = fmt::format(
        ".//*[({0}) and (normalize-space(@aria-label)={1} or normalize-space(@placeholder)={1} or "
        "normalize-space(@title)={1} or normalize-space(@alt)={1} or normalize-space(@name)={1} or "
        "normalize-space(.)={1} or normalize-space(@value)={1})]",
        predicate, locator::xpath_string_literal(*role->name));
  }
  return Locator(std::move(raw), LocatorKind::XPath, std::move(query));
}

Locator label_locator(std::string raw, std::string_view value) {
  // The first branch finds controls nested inside a label with this text. The second finds, after
  // each such label, the first control whose id equals the for of the nearest preceding matching
  // label. The [1] on the reverse preceding axis picks the closest one.
  std::string lit = locator::xpath_string_literal(value);
  constexpr std::string_view control = "self::input or self::textarea or self::select or self::button";
  // The control test is an `or` chain, so it needs its own parentheses before
  // `and @id=...`; without them any control after the label would match.
  std::string query = fmt::format(
      ".//label[normalize-space(.)={0}]//*[{1}] | "
      ".//label[normalize-space(.)={0}]/following::*[({1}) and @id=preceding::label[normalize-space(.)={0}][1]/@for][1]",
      lit, control);
  return Locator(std::move(raw), LocatorKind::XPath, std::move(query));
}

Locator attribute_selector(std::string raw, std::string_view name, std::string_view value) {
  // The attribute name is inserted as given; only the value is escaped for the double quotes.
  std::string query = fmt::format("[{}=\"{}\"]", name, locator::css_escape_string(value));
  return Locator(std::move(raw), LocatorKind::Css, std::move(query));
}

Result<Locator> at_locator(std::string raw) {
  // The leading "@" is dropped; raw is already trimmed, and the caller only gets here when raw
  // starts with "@".
  std::string_view a = text::trim(std::string_view(raw).substr(1));
  // "@e<digits>" addresses nodes by a reference attribute that page scripts
  // may set; the library itself never writes it.
  if (a.size() >= 2 && a[0] == 'e' && std::all_of(a.begin() + 1, a.end(), is_ascii_digit)) {
    // Example: "@e12" gives [data-tw-ref="e12"]. "@e" alone and "@e1x" fail the test and fall
    // through to the key=value form.
    std::string query = fmt::format("[data-tw-ref=\"{}\"]", a);
    return Locator(std::move(raw), LocatorKind::Css, std::move(query));
  }
  // The split is at the first '=', so the value may hold more: "@href=a=b" gives key "href" and
  // value "a=b".
  auto eq = a.find('=');
  if (eq == std::string_view::npos) return fail(locator_error(settings::attribute_locator_requires_assignment_message(raw)));
  std::string_view key = text::trim(a.substr(0, eq));
  std::string_view value = text::trim(a.substr(eq + 1));
  // The key is compared exactly, so "@ID=x" becomes the attribute selector [ID="x"], not an id
  // selector.
  if (key == "id") {
    // Example: "@id=1a" gives "#\31 a", because an identifier may not start with a digit.
    std::string query = fmt::format("#{}", locator::css_escape_ident(value));
    return Locator(std::move(raw), LocatorKind::Css, std::move(query));
  }
  if (key == "class") {
    std::string query = fmt::format(".{}", locator::css_escape_ident(value));
    return Locator(std::move(raw), LocatorKind::Css, std::move(query));
  }
  // Example: "@name=q" gives [name="q"].
  return attribute_selector(std::move(raw), key, value);
}

}  // namespace

Result<Locator> Locator::parse(std::string_view text) {
  // The trimmed text serves both as Locator::raw and in error messages.
  std::string raw(text::trim(text));
  std::string_view t = raw;
  if (t.empty()) return fail(locator_error(settings::empty_locator_not_allowed_message()));

  // Prefixes are case-sensitive; "CSS:div" is an (invalid) CSS selector.
  for (auto [prefix, kind] : {std::pair{std::string_view("css:"), LocatorKind::Css},
                              std::pair{std::string_view("xpath:"), LocatorKind::XPath},
                              std::pair{std::string_view("tag:"), LocatorKind::Css},
                              std::pair{std::string_view("t:"), LocatorKind::Css}}) {
    // "tag:div" and "t:div" give the CSS type selector "div". The prefix order does not matter,
    // because no prefix in the list starts another.
    if (starts_with(t, prefix)) {
      std::string query = rest_after(t, prefix);
      // XPath queries are not nesting-checked.
      if (kind == LocatorKind::Css) {
        if (Status nested = locator::check_css_nesting(query); !nested) return fail(std::move(nested.error()));
      }
      return Locator(std::move(raw), kind, std::move(query));
    }
  }
  if (starts_with(t, "text=")) {
    std::string value = rest_after(t, "text=");
    // A value that is empty after trimming fails with a message of its own for text=.
    if (value.empty()) return fail(locator_error(settings::text_locator_requires_non_empty_text_message()));
    return text_locator(std::move(raw), value);
  }
  if (starts_with(t, "role=")) {
    // The part after "role=" is passed untrimmed; parse_role_locator trims it.
    std::string rest(t.substr(5));
    return role_locator(std::move(raw), rest);
  }
  if (starts_with(t, "placeholder=")) {
    // 12, 7 and 6 below are the lengths of "placeholder=", "testid=" and "label=".
    auto value = locator::require_semantic_value("placeholder", t.substr(12));
    if (!value) return fail(std::move(value.error()));
    return attribute_selector(std::move(raw), "placeholder", *value);
  }
  if (starts_with(t, "testid=")) {
    auto value = locator::require_semantic_value("testid", t.substr(7));
    if (!value) return fail(std::move(value.error()));
    // testid= searches the data-testid attribute.
    return attribute_selector(std::move(raw), "data-testid", *value);
  }
  if (starts_with(t, "label=")) {
    auto value = locator::require_semantic_value("label", t.substr(6));
    if (!value) return fail(std::move(value.error()));
    return label_locator(std::move(raw), *value);
  }
  if (starts_with(t, "@")) return at_locator(std::move(raw));

  // The fallback is a raw CSS selector, which still gets the nesting check.
  if (Status nested = locator::check_css_nesting(raw); !nested) return fail(std::move(nested.error()));
  // A separate copy is needed, because raw is moved into the same constructor call.
  std::string query = raw;
  return Locator(std::move(raw), LocatorKind::Css, std::move(query));
}

Result<Locator> Locator::from_by(std::string_view by, std::string_view value) {
  // Only the by name is trimmed and lower-cased; the value passes into the built text untouched.
  std::string name = text::ascii_lower(text::trim(by));
  std::string built;
  if (name == "css selector") {
    built = fmt::format("css:{}", value);
  } else if (name == "xpath") {
    built = fmt::format("xpath:{}", value);
  } else if (name == "id") {
    // id, name and class name become @ forms, so at_locator trims and escapes the value. Example:
    // ("id", "main") gives "@id=main", then "#main".
    built = fmt::format("@id={}", value);
  } else if (name == "name") {
    built = fmt::format("@name={}", value);
  } else if (name == "class name") {
    built = fmt::format("@class={}", value);
  } else if (name == "tag name") {
    built = fmt::format("tag:{}", value);
  } else if (name == "link text") {
    // The value is turned into an XPath literal, so quotes in link text survive. In XPath 1.0,
    // text()= is true when any direct text node of the <a> equals it.
    built = fmt::format("xpath://a[text()={}]", locator::xpath_string_literal(value));
  } else if (name == "partial link text") {
    built = fmt::format("xpath://a[contains(text(), {})]", locator::xpath_string_literal(value));
  } else {
    return fail(locator_error(settings::unsupported_by_locator_message(name)));
  }
  // The rebuilt text goes through parse, so its prefix rules apply, including trimming of the css:
  // value and the nesting check.
  return parse(built);
}

Result<Locator> Locator::from_input(LocatorInput input) {
  if (auto* text = std::get_if<std::string>(&input)) return parse(*text);
  // The first alternative was ruled out above, so std::get here always finds the pair.
  auto& [by, value] = std::get<std::pair<std::string, std::string>>(input);
  return from_by(by, value);
}

namespace locator {

Status check_css_nesting(std::string_view s) {
  // depth counts open parentheses outside strings, comments and escapes. A ')' at depth 0 is
  // ignored, not counted below zero.
  std::size_t depth = 0;
  std::size_t i = 0;
  auto newline = [](char c) { return c == '\n' || c == '\r' || c == '\f'; };
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      // A backslash skips the character after it, unless that is a line break or the end. So "\("
      // does not count as an open.
      i += (i + 1 < s.size() && !newline(s[i + 1])) ? 2 : 1;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      std::size_t close = s.find("*/", i + 2);
      // An unterminated comment runs to the end of the text.
      i = close == std::string_view::npos ? s.size() : close + 2;
    } else if (c == '"' || c == '\'') {
      // A string ends at its quote or, unterminated, at a line break.
      for (++i; i < s.size() && s[i] != c && !newline(s[i]); ++i) {
        // Inside a string, this step skips the escaped byte, and the loop's ++i steps past it, so
        // an escaped quote does not end the string.
        if (s[i] == '\\') ++i;
      }
      // The closing quote is consumed only when the string ended at it, not at a line break.
      if (i < s.size() && s[i] == c) ++i;
    } else {
      // Example: 256 nested opens pass, and the 257th makes depth exceed kMaxCssNesting and fails.
      if (c == '(' && ++depth > kMaxCssNesting) {
        return fail(TarnwickError::element_not_found(
            settings::invalid_css_selector_message(s, settings::css_selector_nested_too_deep_message(kMaxCssNesting))));
      }
      if (c == ')' && depth > 0) --depth;
      ++i;
    }
  }
  return {};
}

std::string css_escape_ident(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  // The escape is lowercase hex followed by a space that ends it. Example: byte 0x1 gives "\1 ".
  auto hex_escape = [&out](unsigned c) { out += fmt::format("\\{:x} ", c); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else if (c < 0x20 || c == 0x7F) {
      hex_escape(c);
    } else if (is_ascii_digit(static_cast<char>(c)) && (i == 0 || (i == 1 && text[0] == '-'))) {
      // An identifier cannot start with a digit or with a hyphen and a digit.
      hex_escape(c);
    } else if (c == '-' && i == 0 && text.size() == 1) {
      // A lone "-" becomes "\-".
      out += "\\-";
    } else if (c >= 0x80 || c == '-' || c == '_' || is_ascii_digit(static_cast<char>(c)) ||
               (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      // Bytes of multi-byte UTF-8 sequences are all >= 0x80 and pass unchanged.
      out += static_cast<char>(c);
    } else {
      // Any remaining ASCII byte, such as punctuation or a space, gets a backslash. Example: "a.b"
      // gives "a\.b".
      out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string css_escape_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    // Only backslash and double quote are escaped; every other byte passes unchanged.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string xpath_string_literal(std::string_view text) {
  // Example: He said "hi" contains no single quote, so it becomes 'He said "hi"'.
  if (text.find('"') == std::string_view::npos) return fmt::format("\"{}\"", text);
  if (text.find('\'') == std::string_view::npos) return fmt::format("'{}'", text);
  // XPath 1.0 literals cannot escape quotes: join double-quoted pieces with
  // single-quoted double quotes.
  std::vector<std::string> items;
  std::size_t start = 0;
  // Example: a"b'c gives concat("a", '"', "b'c"). Empty pieces are skipped, e.g. before a leading
  // quote. A text with both quote kinds always yields at least two items, so concat gets the two
  // arguments XPath 1.0 requires.
  while (true) {
    std::size_t quote = text.find('"', start);
    std::string_view piece = text.substr(start, quote == std::string_view::npos ? std::string_view::npos : quote - start);
    if (!piece.empty()) items.push_back(fmt::format("\"{}\"", piece));
    if (quote == std::string_view::npos) break;
    items.emplace_back("'\"'");
    start = quote + 1;
  }
  return fmt::format("concat({})", fmt::join(items, ", "));
}

Result<RoleLocator> parse_role_locator(std::string_view locator, std::string_view rest) {
  constexpr std::string_view marker = "[name=";
  std::string_view r = text::trim(rest);
  // The first "[name=" found anywhere splits the role from the name part.
  auto at = r.find(marker);
  if (at == std::string_view::npos) {
    if (r.empty()) return fail(locator_error(settings::semantic_locator_requires_non_empty_value_message("role")));
    return RoleLocator{std::string(r), std::nullopt};
  }
  std::string_view after = r.substr(at + marker.size());
  // The trimmed rest must end with ']'. Example: "button[name=Save" fails.
  if (after.empty() || after.back() != ']') return fail(locator_error(settings::role_locator_invalid_message(locator)));
  // Everything between the marker and the final ']' is the name, so "b[name=a]c]" gives the name
  // "a]c".
  std::string_view name = text::trim(after.substr(0, after.size() - 1));
  if (name.size() >= 2 && name.front() == name.back() && (name.front() == '"' || name.front() == '\'')) {
    // One matching pair of quotes is stripped, then the name is trimmed again: [name=" Save "]
    // gives "Save".
    name = text::trim(name.substr(1, name.size() - 2));
  }
  if (name.empty()) return fail(locator_error(settings::semantic_locator_requires_non_empty_value_message("role name")));
  std::string_view role = text::trim(r.substr(0, at));
  // Example: "role=[name=x]" fails here with an empty role.
  if (role.empty()) return fail(locator_error(settings::semantic_locator_requires_non_empty_value_message("role")));
  return RoleLocator{std::string(role), std::string(name)};
}

Result<std::string> require_semantic_value(std::string_view form, std::string_view value) {
  std::string_view v = text::trim(value);
  // Example: "placeholder=  " fails, since the value is empty after trimming.
  if (v.empty()) return fail(locator_error(settings::semantic_locator_requires_non_empty_value_message(form)));
  return std::string(v);
}

}  // namespace locator
}  // namespace tarnwick
