/*
 * Reads a launch-options configuration written in INI form and turns its text values into typed
 * settings. parse_ini_document splits the text into sections of trimmed key/value pairs,
 * IniDocument::given looks up one non-empty value, and the parse_ini_* helpers convert it, each
 * failure becoming a BrowserOperation error. List, object and flag values go through
 * parse_ini_json_like_value, which tries strict JSON first and only then rewrites Python-style
 * literals before a second JSON parse. Numbers are checked against hand-written grammars: integers
 * against a caller's maximum, floats then converted in the "C" locale.
 */
#include "browser/ini.h"

#include <cstdlib>  // strtod_l
#include <limits>
#include <locale.h>

#include <fmt/format.h>

#include "browser/launch_options.h"
#include "cdp/json_text.h"
#include "settings/settings.h"
#include "settings/text.h"

namespace tarnwick {

namespace {

TarnwickError field_error(std::string_view field, std::string_view detail) {
  return TarnwickError::browser_operation(settings::invalid_launch_options_ini_field_message(field, detail));
}

TarnwickError expected_error(std::string_view field, std::string_view expected) {
  return TarnwickError::browser_operation(settings::invalid_launch_options_ini_field_expected_message(field, expected));
}

// Plain ASCII range tests, so the result never depends on the host's locale the way the <cctype>
// classifiers can.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The reader's message without its "[json.exception.parse_error.101] " tag,
// which means nothing to someone editing a configuration file.
std::string json_error_text(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

std::optional<nlohmann::json> strict_json(std::string_view value) {
  // With exceptions off, invalid text yields a discarded value instead of a throw, so the common
  // valid-JSON case costs no exception.
  nlohmann::json parsed = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Rewrites a Python literal into JSON text: quoted strings of either kind
// become JSON strings, True/False/None become true/false/null, everything
// else passes through for the JSON reader to judge.
Result<std::string> python_literal_to_json(std::string_view value) {
  // Worked example: ['a', True] becomes ["a", true]: the bracket, comma and space pass through,
  // the quoted a becomes a JSON string and True becomes true.
  std::string out;
  out.reserve(value.size() + 8);
  std::size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    // A string ends only at the quote kind that opened it, so "it's" keeps its apostrophe as text.
    if (c == '"' || c == '\'') {
      std::string collected;
      bool closed = false;
      ++i;
      while (i < value.size()) {
        const char d = value[i];
        if (d == c) {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\') {
          // A backslash as the last character has nothing to escape and fails the whole value.
          if (i + 1 >= value.size()) {
            return fail(TarnwickError::browser_operation(settings::localized_message(
                "invalid Python-style string in launch options ini", "launch options ini 中的 Python 风格字符串无效")));
          }
          const char e = value[i + 1];
          switch (e) {
            case 'n': collected += '\n'; break;
            case 'r': collected += '\r'; break;
            case 't': collected += '\t'; break;
            // Unknown escapes keep only the escaped character: \x41 yields x, and 41 then follows
            // as plain text.
            default: collected += e;  // quotes, backslash, and any other character alone
          }
          i += 2;
          continue;
        }
        collected += d;
        ++i;
      }
      if (!closed) {
        return fail(TarnwickError::browser_operation(settings::localized_message(
            "unterminated Python-style string in launch options ini", "launch options ini 中的 Python 风格字符串未闭合")));
      }
      out += cdp::quote_json_lossy(collected);
      continue;
    }
    // Only the exact words True, False and None are replaced; "true" passes unchanged, and "TrueX"
    // is one word left as it is. An exponent such as e5 in 1e5 is also read as a word and passes
    // through.
    if (is_ascii_letter(c)) {
      std::size_t end = i;
      while (end < value.size() && (is_ascii_letter(value[end]) || is_ascii_digit(value[end]) || value[end] == '_')) ++end;
      std::string_view word = value.substr(i, end - i);
      if (word == "True") {
        out += "true";
      } else if (word == "False") {
        out += "false";
      } else if (word == "None") {
        out += "null";
      } else {
        out += word;
      }
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

std::optional<std::string_view> IniDocument::given(std::string_view section, std::string_view key) const {
  auto s = sections.find(section);
  if (s == sections.end()) return std::nullopt;
  auto k = s->second.find(std::string(key));
  // A missing section, a missing key and an empty value ("key =") all read as not given.
  if (k == s->second.end() || k->second.empty()) return std::nullopt;
  return std::string_view(k->second);
}

IniDocument parse_ini_document(std::string_view text) {
  IniDocument doc;
  std::map<std::string, std::string>* current = nullptr;
  std::size_t pos = 0;
  // The <= lets a last line without a trailing newline be read; setting pos past the end stops the
  // loop. Empty text reads one empty line and yields no sections.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

    std::string_view line = text::trim(raw);
    // Comments are whole lines only: "a = 1 ; note" keeps "1 ; note" as the value.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string name(text::trim(line.substr(1, line.size() - 2)));
      // A repeated section header reopens the same map, so a later duplicate key overwrites the
      // earlier one.
      current = &doc.sections[name];
      continue;
    }
    // Pairs before any section header and lines without '=' are dropped. Only the first '='
    // splits, so "a = b=c" gives "b=c".
    if (current == nullptr) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    (*current)[std::string(text::trim(line.substr(0, eq)))] = std::string(text::trim(line.substr(eq + 1)));
  }
  return doc;
}

Result<bool> parse_ini_bool(std::string_view value) {
  // Matching is case-insensitive but untrimmed: " yes" fails, though values from
  // parse_ini_document arrive trimmed.
  const std::string lower = text::ascii_lower(value);
  if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return true;
  if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return false;
  return fail(TarnwickError::browser_operation(fmt::format(
      fmt::runtime(settings::localized_message("invalid boolean in launch options ini: {}", "launch options ini 中的 boolean 无效: {}")),
      value)));
}

std::expected<std::uint64_t, std::string> parse_unsigned_decimal(std::string_view value, std::uint64_t max) {
  if (value.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t n = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::unexpected(std::string("invalid digit found in string"));
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Overflow is caught before it happens. With max 255 and n 25: digit 6 gives (255-6)/10 = 24 <
    // 25 and fails; digit 5 gives 25, not above, and n becomes 255.
    if (n > (max - d) / 10) return std::unexpected(std::string("number too large to fit in target type"));
    n = n * 10 + d;
  }
  return n;
}

std::expected<double, std::string> parse_float_literal(std::string_view value) {
  if (value.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  const auto invalid = [] { return std::unexpected(std::string("invalid float literal")); };
  std::string_view rest = value;
  bool negative = false;
  // One sign at most; the sign is dropped for nan, so "-nan" is accepted and gives a quiet NaN.
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const std::string word = text::ascii_lower(rest);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();

  // digits* [ "." digits* ] [ (e|E) [sign] digits+ ], with at least one
  // mantissa digit.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++mantissa_digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++mantissa_digits;
  }
  // "5." and ".5" pass, but "." or ".e5" have no mantissa digit and fail.
  if (mantissa_digits == 0) return invalid();
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < rest.size() && is_ascii_digit(rest[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return invalid();
  }
  // Trailing text such as the s in "1.5s" fails the value.
  if (i != rest.size()) return invalid();

  // The grammar is checked; strtod in the "C" locale does the correctly
  // rounded conversion whatever locale the host process chose (overflow gives
  // infinity, underflow zero, as wanted).
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string owned(value);
  // The whole value, sign included, is converted, so strtod_l sees exactly the text the grammar
  // accepted.
  return strtod_l(owned.c_str(), nullptr, c_locale);
}

Result<std::uint64_t> parse_ini_seconds_millis(std::string_view field, std::string_view value) {
  auto secs = parse_float_literal(value);
  if (!secs) return fail(field_error(field, secs.error()));
  return timeout_secs_to_millis(*secs);
}

Result<nlohmann::json> parse_ini_json_like_value(std::string_view field, std::string_view value) {
  // Valid JSON always wins; the Python rewrite runs only when strict parsing fails. Rewrite errors
  // return without the field name.
  if (auto parsed = strict_json(value)) return std::move(*parsed);
  auto rewritten = python_literal_to_json(value);
  if (!rewritten) return fail(std::move(rewritten.error()));
  try {
    // This parse throws on error; its message is stripped of the reader's tag and labelled
    // "{field} value".
    return nlohmann::json::parse(*rewritten);
  } catch (const nlohmann::json::exception& e) {
    return fail(field_error(fmt::format("{} value", field), json_error_text(e)));
  }
}

Result<std::vector<std::string>> parse_ini_string_list(std::string_view field, std::string_view value) {
  auto parsed = parse_ini_json_like_value(field, value);
  if (!parsed) return fail(std::move(parsed.error()));
  const std::string label = fmt::format("{} list", field);
  // Both failures name the field as "{field} list", e.g. "args list".
  if (!parsed->is_array()) return fail(expected_error(label, "list"));
  std::vector<std::string> out;
  out.reserve(parsed->size());
  for (const auto& item : *parsed) {
    if (!item.is_string()) return fail(expected_error(label, "string items"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::map<std::string, nlohmann::json>> parse_ini_preferences(std::string_view value) {
  auto parsed = parse_ini_json_like_value("prefs", value);
  if (!parsed) return fail(std::move(parsed.error()));
  if (!parsed->is_object()) return fail(expected_error("prefs object", "object"));
  std::map<std::string, nlohmann::json> out;
  for (auto& [key, v] : parsed->items()) out.emplace(key, v);
  return out;
}

Result<std::vector<std::string>> parse_ini_flags(std::string_view value) {
  auto parsed = parse_ini_json_like_value("flags", value);
  if (!parsed) return fail(std::move(parsed.error()));
  std::vector<std::string> out;
  if (parsed->is_array()) {
    for (const auto& item : *parsed) {
      if (!item.is_string()) return fail(expected_error("flags list", "string items"));
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  // Any JSON other than an array or an object, such as a bare string, is rejected.
  if (!parsed->is_object()) return fail(expected_error("flags", "list or object"));
  // nlohmann's object is a std::map: iteration is already in byte order.
  for (const auto& [key, v] : parsed->items()) {
    if (v.is_null()) {
      out.push_back(key);
    } else if (v.is_string()) {
      // Worked example: {"a": null, "b": "x", "c": 1} gives "a", "b@x" and "c@1".
      out.push_back(fmt::format("{}@{}", key, v.get<std::string>()));
    } else if (v.is_boolean() || v.is_number()) {
      out.push_back(fmt::format("{}@{}", key, v.dump()));
    } else {
      return fail(expected_error("flags object", "scalar values"));
    }
  }
  return out;
}

}  // namespace tarnwick
