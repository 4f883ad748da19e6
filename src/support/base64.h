#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarnwick {

// Standard base64 (RFC 4648 alphabet, padding required, no stray trailing
// bits). The error is the decoder's own text.
std::expected<std::string, std::string> decode_base64_strict(std::string_view text);

}  // namespace tarnwick
