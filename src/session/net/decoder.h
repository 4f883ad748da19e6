// The decoders of the WHATWG Encoding Standard: every encoding it names,
// from its own indexes (encoding_indexes.h), bytes in and UTF-8 out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::net {

namespace decoding {

// What a decoder carries from one call to the next.
struct State {
  // The bytes of a sequence begun and not yet ended; UTF-16: the first byte
  // of a code unit.
  std::uint8_t first = 0, second = 0, third = 0;
  // EUC-JP: the sequence began with 0x8F (JIS X 0212). ISO-2022-JP: the
  // last thing read was an escape sequence. UTF-16: `first` holds a byte.
  // Replacement: its one error is out.
  bool flag = false;
  // ISO-2022-JP: the decoder's state and the state it outputs in.
  std::uint8_t mode = 0, output_mode = 0;
  // UTF-8: the bytes the sequence needs and has, and the range the next
  // byte must be in.
  std::uint8_t needed = 0, seen = 0, lower = 0x80, upper = 0xBF;
  // UTF-8: the code point so far. UTF-16: a leading surrogate waiting.
  char32_t value = 0;
};

enum class Kind : std::uint8_t {
  Utf8,
  SingleByte,
  Gb18030,
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  Utf16Be,
  Utf16Le,
  Replacement,
  UserDefined,
};

// The narrowest fixed width of code unit that holds every code point of a
// text, as strings that are arrays of one width (Python's str) choose it.
enum class Width : std::uint8_t { Ascii, Latin1, Bmp, Astral };

// A text's length in code points and its width.
struct Measure {
  std::size_t length = 0;
  Width width = Width::Ascii;
};

struct SingleByte;  // a single-byte encoding's tables (decoder.cpp)

}  // namespace decoding

// One encoding's decoder with the Standard's error handling: each error
// becomes one U+FFFD, and a byte that cannot continue a sequence is read
// again on its own where the Standard says so, so no ASCII is lost. The
// decoder keeps its state between calls: a body may come in pieces split
// anywhere and decodes as if whole. A byte-order mark is the caller's.
class Decoder {
 public:
  // The decoder of a WHATWG encoding name ("gbk", "utf-16le"; not a
  // label), or none for a name that is no encoding's.
  static std::optional<Decoder> of(std::string_view encoding);

  // Decodes `bytes`, which follow the ones given before, appending the text
  // to `out`. `last` ends the stream: a sequence left incomplete becomes
  // U+FFFD and the decoder is as new.
  void decode(std::string_view bytes, bool last, std::string& out);

  // A whole stream decoded straight into code units of one width, with no
  // UTF-8 in between, for the encodings whose text a look at the bytes can
  // size: the single-byte ones, UTF-16 and valid UTF-8. `measure` gives the
  // text's length and width (for UTF-8, those it has if valid), or none
  // for any other encoding; `write` then writes that many units of that
  // width (8 bits for Ascii and Latin1, 16 for Bmp, 32 for Astral) to `out`
  // and says true, or false for UTF-8 that is not valid, whose text it
  // leaves to `decode` (what it wrote is then no text). Neither reads or
  // changes the state `decode` keeps.
  std::optional<decoding::Measure> measure(std::string_view bytes) const;
  [[nodiscard]] bool write(std::string_view bytes, std::uint8_t* out) const;
  [[nodiscard]] bool write(std::string_view bytes, std::uint16_t* out) const;
  [[nodiscard]] bool write(std::string_view bytes, std::uint32_t* out) const;

 private:
  Decoder(decoding::Kind kind, const decoding::SingleByte* single_byte) : kind_(kind), single_byte_(single_byte) {}
  template <class Unit>
  bool write_units(std::string_view bytes, Unit* out) const;

  decoding::Kind kind_;
  const decoding::SingleByte* single_byte_;
  decoding::State state_;
};

}  // namespace tarnwick::net
