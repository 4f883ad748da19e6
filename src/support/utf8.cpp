#include "support/utf8.h"

#include <cstdint>
#include <cstring>

namespace tarnwick {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Walks UTF-8 the way the Encoding Standard's decoder does: each maximal
// invalid subpart becomes one U+FFFD. Returns false at the first error when
// `out` is null.
bool walk_utf8(std::string_view s, std::string* out) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      // Copy ASCII runs in one go, scanning eight bytes at a time: bodies
      // are mostly ASCII and every response is checked.
      std::size_t j = i + 1;
      while (j + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + j, 8);
        if (word & 0x8080808080808080ull) break;
        j += 8;
      }
      while (j < n && static_cast<unsigned char>(s[j]) < 0x80) ++j;
      if (out) out->append(s.substr(i, j - i));
      i = j;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      if (!out) return false;
      append_utf8(*out, kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    bool bad = false;
    while (got < need) {
      if (j >= n) {
        bad = true;
        break;
      }
      unsigned char c = s[j];
      if (c < lo || c > hi) {
        bad = true;
        break;
      }
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (bad) {
      if (!out) return false;
      append_utf8(*out, kReplacement);
      i = j;  // the offending byte is looked at again
      continue;
    }
    if (out) out->append(s.substr(i, j - i));
    i = j;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return walk_utf8(bytes, nullptr); }

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  walk_utf8(bytes, &out);
  return out;
}

}  // namespace tarnwick
