// JSON string literals of UTF-8 text, for scripts and messages sent to the
// browser.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/error.h"

namespace tarnwick::cdp {

// `text` as a JSON string literal, quotes included, UTF-8 kept as is and
// control characters escaped. Invalid UTF-8 is a Serialization error.
Result<std::string> quote_json(std::string_view text);

// The same for texts that only go into messages: invalid UTF-8 becomes
// U+FFFD rather than an error.
std::string quote_json_lossy(std::string_view text);

// Appends quote_json_lossy(text) to `out`; plain ASCII text is copied as it
// stands (method names and session ids, on every message).
void append_json_string(std::string& out, std::string_view text);

// `value` as compact JSON text (no spaces), invalid UTF-8 in its strings
// written as U+FFFD: what messages carry and what errors quote.
std::string compact_json(const nlohmann::json& value);

// The same, but invalid UTF-8 is a Serialization error: what scripts carry.
Result<std::string> strict_json(const nlohmann::json& value);

}  // namespace tarnwick::cdp
