// The launch-configuration file: its INI grammar and the value forms its keys
// take. Turning a read file into LaunchOptions lives in launch_options.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.h"

namespace tarnwick {

// A read INI file: section name -> key -> value, every name and value
// trimmed. A section named twice is one section; a later key replaces an
// earlier one.
struct IniDocument {
  std::map<std::string, std::map<std::string, std::string>, std::less<>> sections;

  // The value of `key` in `section` when it is there and not empty: an empty
  // value counts as not given, so the default stays in force.
  std::optional<std::string_view> given(std::string_view section, std::string_view key) const;
};

// Line-oriented reader: "[name]" opens a section, "#" and ";" start comment
// lines, "key = value" splits at the first "=", everything else is skipped.
IniDocument parse_ini_document(std::string_view text);

// "1", "on", "yes", "true" / "0", "no", "off", "false", in any ASCII case.
Result<bool> parse_ini_bool(std::string_view value);

// Decimal digits with an optional leading "+", at most `max`. The error is the
// bare parse text ("cannot parse integer from empty string", "invalid digit
// found in string", "number too large to fit in target type") so callers can
// name their field around it.
std::expected<std::uint64_t, std::string> parse_unsigned_decimal(std::string_view value, std::uint64_t max);

// A decimal floating-point number (optional sign and exponent; inf, infinity
// and nan in any case). The error is the bare parse text ("cannot parse float
// from empty string" or "invalid float literal").
std::expected<double, std::string> parse_float_literal(std::string_view value);

// Seconds given in the file, as milliseconds (see timeout_secs_to_millis);
// `field` labels the error when the value is not a number.
Result<std::uint64_t> parse_ini_seconds_millis(std::string_view field, std::string_view value);

// Strict JSON, or else a Python literal (single-quoted strings, True, False,
// None) rewritten into JSON. `field` names the value in errors.
Result<nlohmann::json> parse_ini_json_like_value(std::string_view field, std::string_view value);

// An array of strings (the "arguments" and "extensions" keys).
Result<std::vector<std::string>> parse_ini_string_list(std::string_view field, std::string_view value);

// An object; its entries become the preference map.
Result<std::map<std::string, nlohmann::json>> parse_ini_preferences(std::string_view value);

// An array of strings, or an object whose entries become "key" (null value)
// or "key@value" (scalar value), in ascending byte order of the keys.
Result<std::vector<std::string>> parse_ini_flags(std::string_view value);

}  // namespace tarnwick
