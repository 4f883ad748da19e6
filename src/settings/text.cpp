/*
 * Tests for Unicode white space, trimming of UTF-8 text that walks code points in from both ends
 * with decode_utf8_at, and ASCII lowercasing. trim returns a view into the caller's text, so the
 * result is valid only while that text is.
 */
#include "settings/text.h"

#include "support/utf8.h"

#include <cstdint>

namespace tarnwick::text {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Besides the listed code points, the run U+2000 to U+200A (the typographic spaces) counts
      // as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Utf8CodePoint c = decode_utf8_at(s, begin);
    if (!is_unicode_space(c.value)) break;
    begin += c.length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const Utf8CodePoint c = decode_utf8_at(s, start);
    // A back step that does not decode to exactly the bytes up to `end`, such as a cut or
    // malformed sequence, ends the trim and leaves those bytes in the result.
    if (start + c.length != end || !is_unicode_space(c.value)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace tarnwick::text
