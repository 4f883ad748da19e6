#include "session/net/decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "session/net/encoding_indexes.h"
#include "support/utf8.h"

namespace tarnwick::net {
namespace {

using decoding::Kind;
using decoding::State;
using decoding::Width;
using Byte = std::uint8_t;

// Input is decoded a block at a time, with room made beforehand for the
// most text a block can give: no step writes more than 4 bytes of UTF-8 per
// byte it takes, and what a sequence carried in from the block before or
// the end of the stream adds stays within the slack.
constexpr std::size_t kBlock = 16 * 1024;
constexpr std::size_t kMaxPerByte = 4;
constexpr std::size_t kSlack = 32;

inline void put(char*& w, char32_t cp) {
  if (cp < 0x80) {
    *w++ = char(cp);
  } else if (cp < 0x800) {
    w[0] = char(0xC0 | (cp >> 6));
    w[1] = char(0x80 | (cp & 0x3F));
    w += 2;
  } else if (cp < 0x10000) {
    w[0] = char(0xE0 | (cp >> 12));
    w[1] = char(0x80 | ((cp >> 6) & 0x3F));
    w[2] = char(0x80 | (cp & 0x3F));
    w += 3;
  } else {
    w[0] = char(0xF0 | (cp >> 18));
    w[1] = char(0x80 | ((cp >> 12) & 0x3F));
    w[2] = char(0x80 | ((cp >> 6) & 0x3F));
    w[3] = char(0x80 | (cp & 0x3F));
    w += 4;
  }
}

inline void put_error(char*& w) {
  w[0] = char(0xEF);
  w[1] = char(0xBF);
  w[2] = char(0xBD);
  w += 3;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

inline bool in(Byte b, Byte lo, Byte hi) { return b >= lo && b <= hi; }

// Copies the ASCII bytes at the start of p[0, n) as UTF-8 or as code units
// and says how many there were; markup is mostly such runs.
template <class Unit>
inline std::size_t copy_ascii(const Byte* p, std::size_t n, Unit*& w) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & kHighBits) break;
    if constexpr (sizeof(Unit) == 1) std::memcpy(w + i, &word, 8);
    else
      for (std::size_t k = 0; k < 8; ++k) w[i + k] = Unit(p[i + k]);
  }
  while (i < n && p[i] < 0x80) {
    w[i] = Unit(p[i]);
    ++i;
  }
  w += i;
  return i;
}

inline bool all_ascii(const Byte* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return !(word & kHighBits);
}

}  // namespace

// A single-byte encoding: bytes 0x80..0xFF as their UTF-8, up to three bytes
// in the low bytes of each entry and the length in the top byte, and every
// byte's code point, for text written in code units; U+FFFD where the index
// has no code point.
struct decoding::SingleByte {
  std::array<std::uint32_t, 128> utf8;
  std::array<char16_t, 256> code_points;
};
static_assert(std::endian::native == std::endian::little, "entries are stored to memory as they stand");

namespace {

using decoding::SingleByte;

struct SingleByteTables {
  std::vector<SingleByte> tables{indexes::kSingleByteCount};
  SingleByteTables() {
    for (std::size_t e = 0; e < tables.size(); ++e) {
      SingleByte& t = tables[e];
      for (std::size_t i = 0; i < 128; ++i) {
        const char16_t index_cp = indexes::kSingleByte[e].high[i];
        const char16_t cp = index_cp ? index_cp : u'\uFFFD';
        t.code_points[i] = char16_t(i);
        t.code_points[i + 128] = cp;
        char bytes[4] = {};
        char* w = bytes;
        put(w, cp);
        std::uint32_t entry = std::uint32_t(w - bytes) << 24;
        for (int k = 0; k < w - bytes; ++k) entry |= std::uint32_t(Byte(bytes[k])) << (8 * k);
        t.utf8[i] = entry;
      }
    }
  }
};
const SingleByteTables& single_byte_tables() {
  static const SingleByteTables tables;
  return tables;
}

void single_byte(const SingleByte& table, const Byte* p, std::size_t n, char*& w) {
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      i += copy_ascii(p + i, n - i, w);
      continue;
    }
    const std::uint32_t entry = table.utf8[p[i++] - 0x80];
    std::memcpy(w, &entry, 4);  // the length byte is overwritten next
    w += entry >> 24;
  }
}

// The text is as long as the input; its width is set by the first byte whose
// code point needs 16 bits, else by whether any byte is above ASCII.
decoding::Measure single_byte_measure(const SingleByte& table, const Byte* p, std::size_t n) {
  decoding::Measure m{n, Width::Ascii};
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && all_ascii(p + i)) {
      i += 8;
      continue;
    }
    const Byte b = p[i++];
    if (b < 0x80) continue;
    if (table.code_points[b] > 0xFF) return {n, Width::Bmp};
    m.width = Width::Latin1;
  }
  return m;
}

// Eight bytes at a time: words of ASCII are widened as they are (markup is
// mostly such runs), others go through the table.
template <class Unit>
void single_byte_units(const SingleByte& table, const Byte* p, std::size_t n, Unit* w) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (all_ascii(p + i)) {
      for (std::size_t k = 0; k < 8; ++k) w[i + k] = Unit(p[i + k]);
    } else {
      for (std::size_t k = 0; k < 8; ++k) w[i + k] = Unit(table.code_points[p[i + k]]);
    }
  }
  for (; i < n; ++i) w[i] = Unit(table.code_points[p[i]]);
}

void user_defined(const Byte* p, std::size_t n, char*& w) {
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      i += copy_ascii(p + i, n - i, w);
      continue;
    }
    put(w, 0xF780 + p[i++] - 0x80);
  }
}

void replacement(State& s, std::size_t n, char*& w) {
  if (n > 0 && !s.flag) {
    s.flag = true;
    put_error(w);
  }
}

// UTF-8. Whole sequences inside a block are copied as they are; one cut by the
// block's end goes through the Standard's steps byte by byte.
void utf8_step(State& s, const Byte* p, std::size_t& i, char*& w) {
  const Byte b = p[i];
  if (s.needed == 0) {
    ++i;
    if (b < 0x80) {
      *w++ = char(b);
    } else if (in(b, 0xC2, 0xDF)) {
      s.needed = 1;
      s.value = b & 0x1F;
    } else if (in(b, 0xE0, 0xEF)) {
      if (b == 0xE0) s.lower = 0xA0;
      if (b == 0xED) s.upper = 0x9F;
      s.needed = 2;
      s.value = b & 0xF;
    } else if (in(b, 0xF0, 0xF4)) {
      if (b == 0xF0) s.lower = 0x90;
      if (b == 0xF4) s.upper = 0x8F;
      s.needed = 3;
      s.value = b & 0x7;
    } else {
      put_error(w);
    }
    return;
  }
  if (!in(b, s.lower, s.upper)) {
    s = State{};
    put_error(w);  // the byte is read again
    return;
  }
  ++i;
  s.lower = 0x80;
  s.upper = 0xBF;
  s.value = (s.value << 6) | (b & 0x3F);
  if (++s.seen != s.needed) return;
  put(w, s.value);
  s = State{};
}

void utf8(State& s, const Byte* p, std::size_t n, char*& w) {
  std::size_t i = 0;
  while (i < n) {
    if (s.needed != 0) {
      utf8_step(s, p, i, w);
      continue;
    }
    i += copy_ascii(p + i, n - i, w);
    if (i == n) break;
    std::size_t invalid = 0;
    if (const std::size_t len = utf8_sequence_length(p + i, n - i, &invalid)) {
      std::memcpy(w, p + i, len);
      w += len;
      i += len;
    } else if (i + invalid == n && in(p[i], 0xC2, 0xF4)) {
      while (i < n) utf8_step(s, p, i, w);  // a sequence the next block may end
    } else {
      put_error(w);
      i += invalid;
    }
  }
}

// UTF-8 sized as if it were valid: a code point for each byte that
// continues none, as wide as the largest byte can lead to.
decoding::Measure utf8_measure(const Byte* p, std::size_t n) {
  std::size_t continuing = 0;
  Byte max = 0;
  for (std::size_t i = 0; i < n; ++i) {
    continuing += (p[i] & 0xC0) == 0x80;
    max = std::max(max, p[i]);
  }
  const Width width = max < 0x80 ? Width::Ascii : max < 0xC4 ? Width::Latin1 : max < 0xF0 ? Width::Bmp : Width::Astral;
  return {n - continuing, width};
}

// False at the first sequence that is not valid: the measure was wrong. Up
// to there each unit written took one byte that continues none, and is no
// wider than its leading byte, so nothing is written past the measure.
// Each sequence is checked by its leading byte and the value it decodes to
// (no overlong form, surrogate or code point past U+10FFFF), quicker than
// checking byte by byte: an invalid one need only be found, not measured.
template <class Unit>
bool utf8_units(const Byte* p, std::size_t n, Unit* w) {
  auto continues = [p](std::size_t at) { return (p[at] & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < n;) {
    const Byte b = p[i];
    if (b < 0x80) {
      i += copy_ascii(p + i, n - i, w);
      continue;
    }
    char32_t cp;
    std::size_t len;
    if (b < 0xE0) {
      if (b < 0xC2 || i + 1 >= n || !continues(i + 1)) return false;
      cp = char32_t(b & 0x1F) << 6 | (p[i + 1] & 0x3F);
      len = 2;
    } else if (b < 0xF0) {
      if (i + 2 >= n || !continues(i + 1) || !continues(i + 2)) return false;
      cp = char32_t(b & 0x0F) << 12 | char32_t(p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F);
      len = 3;
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    } else {
      if (b > 0xF4 || i + 3 >= n || !continues(i + 1) || !continues(i + 2) || !continues(i + 3)) return false;
      cp = char32_t(b & 0x07) << 18 | char32_t(p[i + 1] & 0x3F) << 12 | char32_t(p[i + 2] & 0x3F) << 6 | (p[i + 3] & 0x3F);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) return false;
    }
    *w++ = Unit(cp);
    i += len;
  }
  return true;
}

// UTF-16, whose code points go to a sink: UTF-8 text, code units of one
// width, or a measure.
struct Utf8Sink {
  char*& w;
  void operator()(char32_t cp) { put(w, cp); }
};
template <class Unit>
struct UnitSink {
  Unit* w;
  void operator()(char32_t cp) { *w++ = Unit(cp); }
};
struct MeasureSink {
  std::size_t length = 0;
  char32_t max = 0;
  void operator()(char32_t cp) {
    ++length;
    max = std::max(max, cp);
  }
};

template <class Sink>
void utf16_unit(State& s, char16_t unit, Sink& sink) {
  if (s.value) {
    const char32_t leading = s.value;
    s.value = 0;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      sink(0x10000 + ((leading - 0xD800) << 10) + (unit - 0xDC00));
      return;
    }
    sink(0xFFFD);  // the unit is read again
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) s.value = unit;
  else if (unit >= 0xDC00 && unit <= 0xDFFF) sink(0xFFFD);
  else sink(unit);
}

inline char16_t utf16_code_unit(bool big_endian, Byte a, Byte b) {
  return big_endian ? char16_t(a << 8 | b) : char16_t(b << 8 | a);
}

template <class Sink>
void utf16(State& s, bool big_endian, const Byte* p, std::size_t n, Sink& sink) {
  std::size_t i = 0;
  if (s.flag && n > 0) {
    s.flag = false;
    utf16_unit(s, utf16_code_unit(big_endian, s.first, p[i++]), sink);
  }
  for (; i + 1 < n; i += 2) utf16_unit(s, utf16_code_unit(big_endian, p[i], p[i + 1]), sink);
  if (i < n) {
    s.flag = true;
    s.first = p[i];
  }
}

// The end of the stream: a byte or a leading surrogate left over is one error.
template <class Sink>
void utf16_end(State& s, Sink& sink) {
  if (s.flag || s.value) sink(0xFFFD);
  s = State{};
}

template <bool BigEndian>
inline char16_t load_code_unit(const Byte* p) {
  std::uint16_t unit;
  std::memcpy(&unit, p, 2);
  return BigEndian ? std::byteswap(unit) : unit;
}

// Text without surrogates, the usual case, is sized by one look at its code
// units; any other is decoded to count.
template <bool BigEndian>
decoding::Measure utf16_measure(const Byte* p, std::size_t n) {
  std::uint16_t all = 0, surrogates = 0;
  for (std::size_t k = 0; k < n / 2; ++k) {
    const std::uint16_t unit = load_code_unit<BigEndian>(p + 2 * k);
    all |= unit;
    surrogates |= std::uint16_t((unit & 0xF800) == 0xD800);
  }
  char32_t max = all;
  std::size_t length = n / 2;
  if (surrogates) {
    State s;
    MeasureSink sink;
    utf16(s, BigEndian, p, n, sink);
    utf16_end(s, sink);
    length = sink.length;
    max = sink.max;
  } else if (n % 2) {
    ++length;
    max |= 0xFFFD;
  }
  const Width width = max < 0x80 ? Width::Ascii : max < 0x100 ? Width::Latin1 : max < 0x10000 ? Width::Bmp : Width::Astral;
  return {length, width};
}

// How many of the code units at `p` come before a surrogate, four at a
// time: a run that is its text unit for unit. A lane of `y` is zero where
// its unit is a surrogate.
template <bool BigEndian>
std::size_t units_before_surrogate(const Byte* p, std::size_t units) {
  constexpr std::uint64_t kMask = BigEndian ? 0x00F800F800F800F8ull : 0xF800F800F800F800ull;
  constexpr std::uint64_t kSurrogate = BigEndian ? 0x00D800D800D800D8ull : 0xD800D800D800D800ull;
  std::size_t k = 0;
  for (; k + 4 <= units; k += 4) {
    std::uint64_t word;
    std::memcpy(&word, p + 2 * k, 8);
    const std::uint64_t y = (word & kMask) ^ kSurrogate;
    if ((y - 0x0001000100010001ull) & ~y & 0x8000800080008000ull) break;
  }
  return k;
}

// Runs without a surrogate, while none waits for its trailing one, are
// copied unit for unit; the rest goes through the steps.
template <bool BigEndian, class Unit>
void utf16_units(const Byte* p, std::size_t n, Unit* w) {
  State s;
  UnitSink<Unit> sink{w};
  std::size_t i = 0;
  while (i < n) {
    if (!s.value) {
      const std::size_t run = units_before_surrogate<BigEndian>(p + i, (n - i) / 2);
      for (std::size_t k = 0; k < run; ++k) sink.w[k] = Unit(load_code_unit<BigEndian>(p + i + 2 * k));
      sink.w += run;
      i += 2 * run;
      if (i == n) break;
    }
    const std::size_t step = std::min<std::size_t>(n - i, 2);
    utf16(s, BigEndian, p + i, step, sink);
    i += step;
  }
  utf16_end(s, sink);
}

// The decoders of one leading byte and one trailing byte: a leading byte
// waits in `first`; a trailing byte that makes no code point is an error,
// and an ASCII one is read again on its own.
template <class Encoding>
void double_byte(State& s, const Byte* p, std::size_t n, char*& w) {
  std::size_t i = 0;
  while (i < n) {
    if (s.first == 0) {
      if (p[i] < 0x80) {
        i += copy_ascii(p + i, n - i, w);
        if (i == n) break;
      }
      const Byte b = p[i++];
      if (!Encoding::leading(b)) {
        Encoding::single(b, w);
        continue;
      }
      s.first = b;
      if (i == n) break;
    }
    const Byte leading = s.first, b = p[i];
    s.first = 0;
    if (Encoding::pair(leading, b, w)) {
      ++i;
      continue;
    }
    put_error(w);
    if (b >= 0x80) ++i;
  }
}

// What a trailing byte adds to its leading byte's pointer, or kNoTrail
// where it cannot trail: tables, since the ranges are two and text hits
// either at random.
constexpr Byte kNoTrail = 0xFF;
using TrailTable = std::array<Byte, 256>;

constexpr TrailTable trail_table(Byte lo1, Byte hi1, Byte lo2, Byte hi2) {
  TrailTable t{};
  for (int b = 0; b < 256; ++b) t[b] = kNoTrail;
  for (int b = lo1; b <= hi1; ++b) t[b] = Byte(b - lo1);
  for (int b = lo2; b <= hi2; ++b) t[b] = Byte(b - lo2 + (hi1 - lo1 + 1));
  return t;
}

constexpr TrailTable kBig5Trail = trail_table(0x40, 0x7E, 0xA1, 0xFE);
constexpr TrailTable kShiftJisTrail = trail_table(0x40, 0x7E, 0x80, 0xFC);
constexpr TrailTable kGb18030Trail = trail_table(0x40, 0x7E, 0x80, 0xFE);

struct Big5 {
  static bool leading(Byte b) { return in(b, 0x81, 0xFE); }
  static void single(Byte, char*& w) { put_error(w); }
  static bool pair(Byte leading, Byte b, char*& w) {
    const unsigned trail = kBig5Trail[b];
    if (trail == kNoTrail) return false;
    const unsigned pointer = (leading - 0x81) * 157 + trail;
    // Four pointers stand for two code points each, which no index entry holds.
    if (pointer - 1133 <= 1166 - 1133) [[unlikely]] {
      switch (pointer) {
        case 1133: put(w, 0x00CA); put(w, 0x0304); return true;
        case 1135: put(w, 0x00CA); put(w, 0x030C); return true;
        case 1164: put(w, 0x00EA); put(w, 0x0304); return true;
        case 1166: put(w, 0x00EA); put(w, 0x030C); return true;
      }
    }
    const char32_t cp = indexes::kBig5[pointer];
    if (!cp) return false;
    put(w, cp);
    return true;
  }
};

struct EucKr {
  static bool leading(Byte b) { return in(b, 0x81, 0xFE); }
  static void single(Byte, char*& w) { put_error(w); }
  static bool pair(Byte leading, Byte b, char*& w) {
    if (!in(b, 0x41, 0xFE)) return false;
    const char32_t cp = indexes::kEucKr[(leading - 0x81) * 190 + (b - 0x41)];
    if (!cp) return false;
    put(w, cp);
    return true;
  }
};

struct ShiftJis {
  static bool leading(Byte b) { return in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC); }
  static void single(Byte b, char*& w) {
    if (b == 0x80) put(w, 0x80);
    else if (in(b, 0xA1, 0xDF)) put(w, 0xFF61 - 0xA1 + b);  // halfwidth katakana
    else put_error(w);
  }
  static bool pair(Byte leading, Byte b, char*& w) {
    const unsigned trail = kShiftJisTrail[b];
    if (trail == kNoTrail) return false;
    const unsigned pointer = (leading - (leading < 0xA0 ? 0x81 : 0xC1)) * 188 + trail;
    if (pointer - 8836 <= 10715 - 8836) [[unlikely]] {  // user-defined characters, to the Private Use Area
      put(w, 0xE000 - 8836 + pointer);
      return true;
    }
    const char32_t cp = indexes::kJis0208[pointer];
    if (!cp) return false;
    put(w, cp);
    return true;
  }
};

char32_t gb18030_range_code_point(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  const auto* after = std::upper_bound(std::begin(indexes::kGb18030Ranges), std::end(indexes::kGb18030Ranges),
                                       pointer, [](std::uint32_t p, const auto& r) { return p < r.pointer; });
  const auto& range = after[-1];
  return range.code_point + (pointer - range.pointer);
}

// gb18030 (and GBK): two bytes, or four (leading, digit, leading, digit)
// through the ranges. A sequence that breaks after its digit gives the
// digit back as ASCII and reads the bytes after it again.
void gb18030(State& s, const Byte* p, std::size_t n, char*& w) {
  std::size_t i = 0;
  while (i < n) {
    if (s.first == 0) {
      if (p[i] < 0x80) {
        i += copy_ascii(p + i, n - i, w);
        if (i == n) break;
      }
      const Byte b = p[i++];
      if (b == 0x80) {
        put(w, 0x20AC);
      } else if (b == 0xFF) {
        put_error(w);
      } else if (const unsigned trail = i < n ? kGb18030Trail[p[i]] : kNoTrail; trail != kNoTrail) {
        put(w, indexes::kGb18030[(b - 0x81) * 190 + trail]);  // two bytes, the common case
        ++i;
      } else {
        s.first = b;
      }
      continue;
    }
    const Byte b = p[i];
    if (s.third) {
      if (!in(b, 0x30, 0x39)) {
        put_error(w);
        *w++ = char(s.second);
        s.first = s.third;
        s.second = s.third = 0;
        continue;
      }
      ++i;
      const char32_t cp = gb18030_range_code_point((s.first - 0x81) * (10 * 126 * 10) + (s.second - 0x30) * (10 * 126) +
                                                   (s.third - 0x81) * 10 + (b - 0x30));
      s.first = s.second = s.third = 0;
      if (cp) put(w, cp);
      else put_error(w);
      continue;
    }
    if (s.second) {
      if (in(b, 0x81, 0xFE)) {
        s.third = b;
        ++i;
        continue;
      }
      put_error(w);
      *w++ = char(s.second);
      s.first = s.second = 0;
      continue;
    }
    if (in(b, 0x30, 0x39)) {
      s.second = b;
      ++i;
      continue;
    }
    const Byte leading = s.first;
    s.first = 0;
    if (const unsigned trail = kGb18030Trail[b]; trail != kNoTrail) {
      const char32_t cp = indexes::kGb18030[(leading - 0x81) * 190 + trail];
      if (cp) {  // every pointer has one
        put(w, cp);
        ++i;
        continue;
      }
    }
    put_error(w);
    if (b >= 0x80) ++i;
  }
}

// EUC-JP.
void euc_jp(State& s, const Byte* p, std::size_t n, char*& w) {
  std::size_t i = 0;
  while (i < n) {
    if (s.first == 0) {
      if (p[i] < 0x80) {
        i += copy_ascii(p + i, n - i, w);
        if (i == n) break;
      }
      const Byte b = p[i++];
      if (in(b, 0xA1, 0xFE) && i < n && in(p[i], 0xA1, 0xFE)) {  // JIS X 0208, the common case
        if (const char32_t cp = indexes::kJis0208[(b - 0xA1) * 94 + p[i] - 0xA1]) {
          put(w, cp);
          ++i;
          continue;
        }
      }
      if (b == 0x8E || b == 0x8F || in(b, 0xA1, 0xFE)) s.first = b;
      else put_error(w);
      continue;
    }
    const Byte b = p[i];
    if (s.first == 0x8E && in(b, 0xA1, 0xDF)) {  // halfwidth katakana
      s.first = 0;
      put(w, 0xFF61 - 0xA1 + b);
      ++i;
      continue;
    }
    if (s.first == 0x8F && in(b, 0xA1, 0xFE)) {
      s.flag = true;
      s.first = b;
      ++i;
      continue;
    }
    const Byte leading = s.first;
    s.first = 0;
    char32_t cp = 0;
    if (in(leading, 0xA1, 0xFE) && in(b, 0xA1, 0xFE))
      cp = (s.flag ? indexes::kJis0212 : indexes::kJis0208)[(leading - 0xA1) * 94 + b - 0xA1];
    s.flag = false;
    if (cp) {
      put(w, cp);
      ++i;
      continue;
    }
    put_error(w);
    if (b >= 0x80) ++i;
  }
}

// ISO-2022-JP: `first` holds the leading byte of a pair or of an escape;
// two escape sequences in a row are an error.
enum Iso2022JpMode : Byte { Ascii, Roman, Katakana, LeadingByte, TrailingByte, EscapeStart, Escape };

// One byte; false when the byte is to be read again.
bool iso_2022_jp_step(State& s, Byte b, char*& w) {
  switch (s.mode) {
    case Ascii:
    case Roman:
      if (b == 0x1B) break;
      s.flag = false;
      if (b >= 0x80 || b == 0x0E || b == 0x0F) put_error(w);
      else if (s.mode == Roman && b == 0x5C) put(w, 0x00A5);
      else if (s.mode == Roman && b == 0x7E) put(w, 0x203E);
      else *w++ = char(b);
      return true;
    case Katakana:
      if (b == 0x1B) break;
      s.flag = false;
      if (in(b, 0x21, 0x5F)) put(w, 0xFF61 - 0x21 + b);
      else put_error(w);
      return true;
    case LeadingByte:
      if (b == 0x1B) break;
      s.flag = false;
      if (in(b, 0x21, 0x7E)) {
        s.first = b;
        s.mode = TrailingByte;
      } else {
        put_error(w);
      }
      return true;
    case TrailingByte: {
      if (b == 0x1B) {
        s.mode = EscapeStart;
        put_error(w);
        return true;
      }
      s.mode = LeadingByte;
      const char32_t cp = in(b, 0x21, 0x7E) ? indexes::kJis0208[(s.first - 0x21) * 94 + b - 0x21] : 0;
      if (cp) put(w, cp);
      else put_error(w);
      return true;
    }
    case EscapeStart:
      if (b == 0x24 || b == 0x28) {
        s.first = b;
        s.mode = Escape;
        return true;
      }
      s.flag = false;
      s.mode = s.output_mode;
      put_error(w);
      return false;
    case Escape: {
      const Byte leading = s.first;
      s.first = 0;
      int mode = -1;
      if (leading == 0x28 && b == 0x42) mode = Ascii;
      else if (leading == 0x28 && b == 0x4A) mode = Roman;
      else if (leading == 0x28 && b == 0x49) mode = Katakana;
      else if (leading == 0x24 && (b == 0x40 || b == 0x42)) mode = LeadingByte;
      if (mode >= 0) {
        s.mode = s.output_mode = Byte(mode);
        if (s.flag) put_error(w);
        s.flag = true;
        return true;
      }
      // Not an escape: "$" or "(" is read in the mode before it, then the byte.
      s.flag = false;
      s.mode = s.output_mode;
      put_error(w);
      iso_2022_jp_step(s, leading, w);
      return false;
    }
  }
  s.mode = EscapeStart;  // 0x1B
  return true;
}

void iso_2022_jp(State& s, const Byte* p, std::size_t n, char*& w) {
  std::size_t i = 0;
  while (i < n) {
    if (s.mode == Ascii) {
      std::size_t run = 0;
      while (i + run < n && p[i + run] < 0x80 && p[i + run] != 0x1B && p[i + run] != 0x0E && p[i + run] != 0x0F) ++run;
      if (run) {
        std::memcpy(w, p + i, run);
        w += run;
        i += run;
        s.flag = false;
        continue;
      }
    }
    if (iso_2022_jp_step(s, p[i], w)) ++i;
  }
}

void iso_2022_jp_end(State& s, char*& w) {
  while (true) {
    if (s.mode == TrailingByte) {
      s.mode = LeadingByte;
      put_error(w);
    } else if (s.mode == EscapeStart) {
      s.flag = false;
      s.mode = s.output_mode;
      put_error(w);
    } else if (s.mode == Escape) {
      const Byte leading = s.first;
      s.flag = false;
      s.mode = s.output_mode;
      put_error(w);
      iso_2022_jp_step(s, leading, w);
    } else {
      return;
    }
  }
}

// The end of the stream: whatever sequence is open is an error.
void end(Kind kind, State& s, char*& w) {
  switch (kind) {
    case Kind::Iso2022Jp:
      iso_2022_jp_end(s, w);
      break;
    case Kind::Utf8:
      if (s.needed) put_error(w);
      break;
    case Kind::Utf16Be:
    case Kind::Utf16Le: {
      Utf8Sink sink{w};
      utf16_end(s, sink);
      break;
    }
    case Kind::Gb18030:
    case Kind::Big5:
    case Kind::EucJp:
    case Kind::ShiftJis:
    case Kind::EucKr:
      if (s.first) put_error(w);
      break;
    case Kind::SingleByte:
    case Kind::Replacement:
    case Kind::UserDefined:
      break;
  }
  s = State{};
}

}  // namespace

std::optional<Decoder> Decoder::of(std::string_view encoding) {
  struct Row {
    std::string_view name;
    Kind kind;
  };
  static constexpr Row kRows[] = {
      {"utf-8", Kind::Utf8},         {"gbk", Kind::Gb18030},         {"gb18030", Kind::Gb18030},
      {"big5", Kind::Big5},          {"euc-jp", Kind::EucJp},        {"iso-2022-jp", Kind::Iso2022Jp},
      {"shift_jis", Kind::ShiftJis}, {"euc-kr", Kind::EucKr},        {"utf-16be", Kind::Utf16Be},
      {"utf-16le", Kind::Utf16Le},   {"replacement", Kind::Replacement}, {"x-user-defined", Kind::UserDefined},
  };
  for (const auto& row : kRows)
    if (row.name == encoding) return Decoder(row.kind, nullptr);
  for (std::size_t e = 0; e < indexes::kSingleByteCount; ++e)
    if (encoding == indexes::kSingleByte[e].encoding)
      return Decoder(Kind::SingleByte, &single_byte_tables().tables[e]);
  return std::nullopt;
}

void Decoder::decode(std::string_view bytes, bool last, std::string& out) {
  const auto* p = reinterpret_cast<const Byte*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t used = out.size();
  // Room for one block at its worst and, past one block, for the text as
  // long as it mostly comes out, so that the string seldom grows: a letter
  // of a single-byte script takes two bytes, of x-user-defined three, and
  // two bytes of CJK or UTF-16 three.
  const std::size_t expected = n <= kBlock                   ? 0
                               : kind_ == Kind::SingleByte  ? 2 * n
                               : kind_ == Kind::UserDefined ? 3 * n
                                                            : n + n / 2;
  out.resize(used + expected + std::min(n, kBlock) * kMaxPerByte + kSlack);
  for (std::size_t at = 0;; at += kBlock) {
    const std::size_t len = at < n ? std::min(kBlock, n - at) : 0;
    const std::size_t room = len * kMaxPerByte + kSlack;
    if (out.size() - used < room) out.resize(std::max(out.size() * 2, used + room));
    char* const start = out.data() + used;
    char* w = start;
    const Byte* block = p + at;
    switch (kind_) {
      case Kind::Utf8: utf8(state_, block, len, w); break;
      case Kind::SingleByte: single_byte(*single_byte_, block, len, w); break;
      case Kind::Gb18030: gb18030(state_, block, len, w); break;
      case Kind::Big5: double_byte<Big5>(state_, block, len, w); break;
      case Kind::EucJp: euc_jp(state_, block, len, w); break;
      case Kind::Iso2022Jp: iso_2022_jp(state_, block, len, w); break;
      case Kind::ShiftJis: double_byte<ShiftJis>(state_, block, len, w); break;
      case Kind::EucKr: double_byte<EucKr>(state_, block, len, w); break;
      case Kind::Utf16Be:
      case Kind::Utf16Le: {
        Utf8Sink sink{w};
        utf16(state_, kind_ == Kind::Utf16Be, block, len, sink);
        break;
      }
      case Kind::Replacement: replacement(state_, len, w); break;
      case Kind::UserDefined: user_defined(block, len, w); break;
    }
    if (last && at + len >= n) end(kind_, state_, w);
    used += std::size_t(w - start);
    if (at + len >= n) break;
  }
  out.resize(used);
}

std::optional<decoding::Measure> Decoder::measure(std::string_view bytes) const {
  const auto* p = reinterpret_cast<const Byte*>(bytes.data());
  switch (kind_) {
    case Kind::Utf8: return utf8_measure(p, bytes.size());
    case Kind::SingleByte: return single_byte_measure(*single_byte_, p, bytes.size());
    case Kind::Utf16Be: return utf16_measure<true>(p, bytes.size());
    case Kind::Utf16Le: return utf16_measure<false>(p, bytes.size());
    default: return std::nullopt;
  }
}

template <class Unit>
bool Decoder::write_units(std::string_view bytes, Unit* out) const {
  const auto* p = reinterpret_cast<const Byte*>(bytes.data());
  switch (kind_) {
    case Kind::Utf8: return utf8_units(p, bytes.size(), out);
    case Kind::SingleByte: single_byte_units(*single_byte_, p, bytes.size(), out); return true;
    case Kind::Utf16Be: utf16_units<true>(p, bytes.size(), out); return true;
    case Kind::Utf16Le: utf16_units<false>(p, bytes.size(), out); return true;
    default: return false;  // measure() gave none
  }
}

bool Decoder::write(std::string_view bytes, std::uint8_t* out) const { return write_units(bytes, out); }
bool Decoder::write(std::string_view bytes, std::uint16_t* out) const { return write_units(bytes, out); }
bool Decoder::write(std::string_view bytes, std::uint32_t* out) const { return write_units(bytes, out); }

}  // namespace tarnwick::net
