// Parsing of DevTools messages.
//
// A message may carry one very long string (a screenshot, a response body, a
// page's HTML). The general JSON parser reads strings a character at a time,
// at a few tens of MB/s, which made such messages cost milliseconds per
// hundred KB. Long strings are therefore lifted out first, decoded by a tight
// loop and put back into the parsed tree; the rest of the message, small, goes
// through the general parser. The result is the same value the general parser
// gives, or its discarded value for text it would refuse.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::cdp {

nlohmann::json parse_message(std::string_view text);

}  // namespace tarnwick::cdp
