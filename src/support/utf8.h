// UTF-8: encoding one code point, checking and repairing text.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// Appends `cp` (at most U+10FFFF; surrogates are the caller's to refuse) as
// UTF-8.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// True when `bytes` is well-formed UTF-8: no overlong forms, surrogates or
// code points past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal invalid subpart replaced by one U+FFFD, as the
// Encoding Standard's UTF-8 decoder does; valid text comes back unchanged.
std::string repair_utf8(std::string_view bytes);

}  // namespace tarnwick
