// The WHATWG Encoding Standard's indexes that its decoders read, generated
// into encoding_indexes.cpp by scripts/gen_encoding_indexes.py. Each array
// runs over its index's pointers and holds the code point, or 0 where the
// pointer has none (no index maps to U+0000).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::net::indexes {

// A single-byte encoding's code points for bytes 0x80 to 0xFF.
struct SingleByteIndex {
  const char* encoding;
  const char16_t* high;
};
extern const SingleByteIndex kSingleByte[];
extern const std::size_t kSingleByteCount;

extern const char16_t kJis0208[11280];
extern const char16_t kJis0212[8836];
extern const char16_t kEucKr[23940];
extern const char16_t kGb18030[23940];
extern const char32_t kBig5[19782];  // with code points past the BMP

// Where each run of the gb18030 four-byte ranges starts, by pointer.
struct Gb18030Range {
  std::uint32_t pointer;
  char32_t code_point;
};
extern const Gb18030Range kGb18030Ranges[207];

}  // namespace tarnwick::net::indexes
