#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarnwick {

// Standard base64 with padding (RFC 4648, section 4).
std::string encode_base64(std::string_view bytes);

// Standard base64 (RFC 4648 alphabet, padding required, no stray trailing
// bits). The error is the decoder's own text.
std::expected<std::string, std::string> decode_base64_strict(std::string_view text);

}  // namespace tarnwick
