// UTF-8: encoding one code point, checking and repairing text.
#pragma once

#include <cstddef>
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

// The length of the well-formed UTF-8 sequence at `b` (`n` >= 1 bytes
// available, b[0] >= 0x80), or 0 when there is none; then `*invalid` is the
// length of the maximal invalid subpart there, which one U+FFFD replaces.
inline std::size_t utf8_sequence_length(const unsigned char* b, std::size_t n, std::size_t* invalid) {
  const unsigned char c = b[0];
  std::size_t need;
  unsigned char lower = 0x80, upper = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lower = 0xA0;
    if (c == 0xED) upper = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lower = 0x90;
    if (c == 0xF4) upper = 0x8F;
  } else {
    *invalid = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= n || b[i] < lower || b[i] > upper) {
      *invalid = i;
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return need + 1;
}

// One code point of UTF-8 text and the bytes it takes.
struct Utf8CodePoint {
  char32_t value;
  std::size_t length;
};

// The code point at `text[at]` (at < text.size()): a well-formed sequence
// decodes; a maximal invalid subpart reads as U+FFFD and is skipped whole.
inline Utf8CodePoint decode_utf8_at(std::string_view text, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data()) + at;
  if (b[0] < 0x80) return {b[0], 1};
  std::size_t invalid = 0;
  const std::size_t n = utf8_sequence_length(b, text.size() - at, &invalid);
  if (n == 0) return {0xFFFD, invalid};
  char32_t cp = b[0] & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (b[i] & 0x3F);
  return {cp, n};
}

// True when `bytes` is well-formed UTF-8: no overlong forms, surrogates or
// code points past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal invalid subpart replaced by one U+FFFD, as the
// Encoding Standard's UTF-8 decoder does; valid text comes back unchanged.
std::string repair_utf8(std::string_view bytes);

}  // namespace tarnwick
