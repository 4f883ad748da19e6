// Small text helpers shared across the library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::text {

// True for the code points Unicode classes as White_Space.
bool is_unicode_space(char32_t c);
// Removes Unicode white space from both ends of UTF-8 text.
std::string_view trim(std::string_view s);
// True when `s` is empty or only white space.
inline bool is_blank(std::string_view s) { return trim(s).empty(); }
// Removes spaces and tabs from both ends: the optional white space of HTTP
// header fields (RFC 9110) and of cookie lines (RFC 6265).
inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
// Lowercases ASCII A-Z only.
std::string ascii_lower(std::string_view s);
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Equal when ASCII A-Z are read as lower case.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace tarnwick::text
