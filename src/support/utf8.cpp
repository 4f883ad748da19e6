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
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (b[i] < 0x80) {
      // Copy ASCII runs in one go, scanning eight bytes at a time: bodies
      // are mostly ASCII and every response is checked.
      std::size_t j = i + 1;
      while (j + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + j, 8);
        if (word & 0x8080808080808080ull) break;
        j += 8;
      }
      while (j < n && b[j] < 0x80) ++j;
      if (out) out->append(s.substr(i, j - i));
      i = j;
      continue;
    }
    std::size_t invalid = 0;
    if (const std::size_t len = utf8_sequence_length(b + i, n - i, &invalid)) {
      if (out) out->append(s.substr(i, len));
      i += len;
    } else {
      if (!out) return false;
      append_utf8(*out, kReplacement);
      i += invalid;  // the byte that broke the sequence is looked at again
    }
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
