// JSON string literals of UTF-8 text, for scripts and messages sent to the
// browser.
#pragma once

#include <string>
#include <string_view>

#include "error/error.h"

namespace tarnwick::cdp {

// `text` as a JSON string literal, quotes included, UTF-8 kept as is and
// control characters escaped. Invalid UTF-8 is a Serialization error.
Result<std::string> quote_json(std::string_view text);

// The same for texts that only go into messages: invalid UTF-8 becomes
// U+FFFD rather than an error.
std::string quote_json_lossy(std::string_view text);

}  // namespace tarnwick::cdp
