// Small text helpers shared across the library.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::text {

// True for the code points Unicode classes as White_Space.
bool is_unicode_space(char32_t c);
// Removes Unicode white space from both ends of UTF-8 text.
std::string_view trim(std::string_view s);
// True when `s` is empty or only white space.
inline bool is_blank(std::string_view s) { return trim(s).empty(); }
// Lowercases ASCII A-Z only.
std::string ascii_lower(std::string_view s);

}  // namespace tarnwick::text
