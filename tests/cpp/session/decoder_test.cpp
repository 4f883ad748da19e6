// The decoders against the Encoding Standard's own data: every pointer of
// every index, each encoding's malformed and edge inputs, and input that
// comes in pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "session/net/decoder.h"
#include "session/net/encoding.h"
#include "settings/text.h"
#include "support/utf8.h"
#include "test_data.h"

namespace net = tarnwick::net;

namespace {

nlohmann::json read_json(const std::filesystem::path& relative) {
  const std::filesystem::path path = tarnwick::testing_data::dir() / relative;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("no " + path.string());
  return nlohmann::json::parse(in);
}

// The malformed and edge inputs, by encoding.
const nlohmann::json& cases() {
  static const nlohmann::json data = read_json("decoding/cases.json");
  return data;
}

const nlohmann::json& indexes() {
  static const nlohmann::json data = read_json("encoding-standard/indexes.json");
  return data;
}

std::string utf8(char32_t cp) {
  std::string out;
  tarnwick::append_utf8(out, cp);
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string decode_whole(std::string_view encoding, std::string_view bytes) {
  auto decoder = net::Decoder::of(encoding);
  if (!decoder) return "(no decoder)";
  std::string out;
  decoder->decode(bytes, true, out);
  return out;
}

// Decodes in pieces of the given sizes, taken in turn.
std::string decode_in_pieces(std::string_view encoding, std::string_view bytes, const std::vector<std::size_t>& sizes) {
  auto decoder = net::Decoder::of(encoding);
  if (!decoder) return "(no decoder)";
  std::string out;
  std::size_t at = 0;
  for (std::size_t k = 0; at < bytes.size(); ++k) {
    const std::size_t n = std::min(sizes[k % sizes.size()], bytes.size() - at);
    decoder->decode(bytes.substr(at, n), false, out);
    at += n;
  }
  decoder->decode({}, true, out);
  return out;
}

// The text `measure` and `write` give, as UTF-8, or none for an encoding
// they do not serve or UTF-8 that is not valid. The width must be the
// narrowest that holds the text, and `write` must write no unit past the
// measured length, valid or not.
std::optional<std::string> decode_to_units(std::string_view encoding, std::string_view bytes) {
  auto decoder = net::Decoder::of(encoding);
  if (!decoder) return "(no decoder)";
  const auto measure = decoder->measure(bytes);
  if (!measure) return std::nullopt;
  std::string out;
  auto run = [&]<class Unit>(Unit) {
    constexpr Unit kGuard = Unit(0xA5);
    std::vector<Unit> units(measure->length + 1, kGuard);
    const bool written = decoder->write(bytes, units.data());
    if (units.back() != kGuard) ADD_FAILURE() << encoding << ": written past the measured length";
    if (!written) return false;
    units.pop_back();
    char32_t max = 0;
    for (const Unit u : units) {
      tarnwick::append_utf8(out, u);
      max = std::max<char32_t>(max, u);
    }
    using net::decoding::Width;
    const Width narrowest = max < 0x80 ? Width::Ascii : max < 0x100 ? Width::Latin1 : max < 0x10000 ? Width::Bmp : Width::Astral;
    if (narrowest != measure->width) ADD_FAILURE() << encoding << ": not the narrowest width";
    return true;
  };
  bool written = false;
  switch (measure->width) {
    case net::decoding::Width::Ascii:
    case net::decoding::Width::Latin1: written = run(std::uint8_t{}); break;
    case net::decoding::Width::Bmp: written = run(std::uint16_t{}); break;
    case net::decoding::Width::Astral: written = run(std::uint32_t{}); break;
  }
  if (!written && encoding != "utf-8") ADD_FAILURE() << encoding << ": not written";
  return written ? std::optional(out) : std::nullopt;
}

// Each pointer of an index that has a code point, as the bytes that name it,
// must decode to that code point alone. Failures are counted, the first few
// shown.
void expect_every_pointer(std::string_view encoding, const nlohmann::json& index, std::size_t pointers,
                          const std::function<std::string(std::size_t)>& bytes_of) {
  std::size_t tried = 0, failed = 0;
  for (std::size_t pointer = 0; pointer < pointers; ++pointer) {
    if (index[pointer].is_null()) continue;
    ++tried;
    const std::string bytes = bytes_of(pointer);
    const std::string text = net::decode_with_encoding(encoding, bytes);
    const std::string expected = utf8(index[pointer].get<char32_t>());
    if (text != expected && ++failed <= 5) ADD_FAILURE() << encoding << " pointer " << pointer;
  }
  EXPECT_EQ(failed, 0u) << encoding << ": " << failed << " of " << tried << " pointers";
  EXPECT_GT(tried, 0u) << encoding;
}

}  // namespace

TEST(Decoder, EveryEncodingOfTheStandardHasOne) {
  for (const auto& group : read_json("encoding-standard/encodings.json"))
    for (const auto& encoding : group["encodings"]) {
      const std::string name = tarnwick::text::ascii_lower(encoding["name"].get<std::string>());
      EXPECT_TRUE(net::Decoder::of(name).has_value()) << name;
    }
  EXPECT_FALSE(net::Decoder::of("utf-7").has_value());
  EXPECT_FALSE(net::Decoder::of("GBK").has_value()) << "names, not labels";
}

TEST(Decoder, SingleByteEncodingsDecodeEveryByteByTheirIndex) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(char(b));
  std::size_t encodings = 0;
  for (const auto& group : read_json("encoding-standard/encodings.json")) {
    if (group["heading"] != "Legacy single-byte encodings") continue;
    for (const auto& encoding : group["encodings"]) {
      const std::string name = tarnwick::text::ascii_lower(encoding["name"].get<std::string>());
      // ISO-8859-8-I shares ISO-8859-8's index.
      const auto& index = indexes()[name == "iso-8859-8-i" ? "iso-8859-8" : name];
      ASSERT_EQ(index.size(), 128u) << name;
      std::string expected = all.substr(0, 128);
      for (const auto& cp : index) expected += utf8(cp.is_null() ? 0xFFFD : cp.get<char32_t>());
      EXPECT_EQ(net::decode_with_encoding(name, all), expected) << name;
      EXPECT_EQ(decode_to_units(name, all), expected) << name;
      // Single-byte text is as narrow as its code points, not its bytes.
      EXPECT_EQ(decode_to_units(name, all.substr(0, 128)), all.substr(0, 128)) << name;
      std::string within_latin1;
      for (int b = 0x80; b < 0x100; ++b)
        if (const auto& cp = index[b - 0x80]; !cp.is_null() && cp.get<char32_t>() < 0x100) within_latin1.push_back(char(b));
      EXPECT_EQ(decode_to_units(name, within_latin1), net::decode_with_encoding(name, within_latin1)) << name;
      const std::string mixed = all.substr(100, 60) + all.substr(30, 13) + all;  // words of both kinds, and a tail
      EXPECT_EQ(decode_to_units(name, mixed), net::decode_with_encoding(name, mixed)) << name;
      ++encodings;
    }
  }
  EXPECT_EQ(encodings, 28u);
}

TEST(Decoder, EveryPointerOfTheDoubleByteIndexesDecodesToItsCodePoint) {
  const auto& jis0208 = indexes()["jis0208"];
  expect_every_pointer("shift_jis", jis0208, jis0208.size(), [](std::size_t p) {
    const std::size_t leading = p / 188, trailing = p % 188;
    return std::string{char(leading + (leading < 0x1F ? 0x81 : 0xC1)), char(trailing + (trailing < 0x3F ? 0x40 : 0x41))};
  });
  // EUC-JP and ISO-2022-JP reach the 94 x 94 rows only.
  expect_every_pointer("euc-jp", jis0208, 94 * 94,
                       [](std::size_t p) { return std::string{char(p / 94 + 0xA1), char(p % 94 + 0xA1)}; });
  expect_every_pointer("iso-2022-jp", jis0208, 94 * 94, [](std::size_t p) {
    return "\x1B$B" + std::string{char(p / 94 + 0x21), char(p % 94 + 0x21)} + "\x1B(B";
  });
  const auto& jis0212 = indexes()["jis0212"];
  expect_every_pointer("euc-jp", jis0212, jis0212.size(),
                       [](std::size_t p) { return std::string{'\x8F', char(p / 94 + 0xA1), char(p % 94 + 0xA1)}; });
  const auto& euc_kr = indexes()["euc-kr"];
  expect_every_pointer("euc-kr", euc_kr, euc_kr.size(),
                       [](std::size_t p) { return std::string{char(p / 190 + 0x81), char(p % 190 + 0x41)}; });
  const auto& gb18030 = indexes()["gb18030"];
  for (const char* encoding : {"gb18030", "gbk"})
    expect_every_pointer(encoding, gb18030, gb18030.size(), [](std::size_t p) {
      const std::size_t trailing = p % 190;
      return std::string{char(p / 190 + 0x81), char(trailing + (trailing < 0x3F ? 0x40 : 0x41))};
    });
  const auto& big5 = indexes()["big5"];
  expect_every_pointer("big5", big5, big5.size(), [](std::size_t p) {
    const std::size_t trailing = p % 157;
    return std::string{char(p / 157 + 0x81), char(trailing + (trailing < 0x3F ? 0x40 : 0x62))};
  });
}

// Every four-byte pointer that has a code point: the BMP through the
// ranges, then U+10000 on from pointer 189000.
TEST(Decoder, EveryGb18030FourBytePointerDecodesToItsCodePoint) {
  const auto& ranges = indexes()["gb18030-ranges"];
  auto bytes_of = [](std::uint32_t p) {
    return std::string{char(p / 12600 + 0x81), char(p / 1260 % 10 + 0x30), char(p / 10 % 126 + 0x81),
                       char(p % 10 + 0x30)};
  };
  std::string bytes, expected;
  std::size_t range = 0;
  for (std::uint32_t p = 0; p <= 39419; ++p) {
    while (range + 1 < ranges.size() && ranges[range + 1][0].get<std::uint32_t>() <= p) ++range;
    const char32_t cp = p == 7457 ? 0xE7C7 : ranges[range][1].get<char32_t>() + (p - ranges[range][0].get<std::uint32_t>());
    bytes += bytes_of(p);
    expected += utf8(cp);
  }
  for (std::uint32_t p = 189000; p <= 1237575; ++p) {
    bytes += bytes_of(p);
    expected += utf8(0x10000 + (p - 189000));
  }
  for (const char* encoding : {"gb18030", "gbk"}) {
    const std::string text = net::decode_with_encoding(encoding, bytes);
    EXPECT_TRUE(text == expected) << encoding;
    if (text == expected) continue;
    std::size_t at = 0;
    while (at < text.size() && at < expected.size() && text[at] == expected[at]) ++at;
    ADD_FAILURE() << encoding << ": first difference at text byte " << at;
  }
}

// The table holds each multi-byte encoding's malformed and edge inputs with
// the text the Standard's algorithm gives.
TEST(Decoder, MalformedAndEdgeInputs) {
  std::size_t rows = 0;
  for (const auto& [encoding, cases] : cases().items())
    for (const auto& c : cases) {
      const std::string bytes = from_hex(c["bytes"].get<std::string>());
      EXPECT_EQ(net::decode_with_encoding(encoding, bytes), c["text"].get<std::string>())
          << encoding << " " << c["bytes"].get<std::string>() << ": " << c["why"].get<std::string>();
      if (auto units = decode_to_units(encoding, bytes)) {
        EXPECT_EQ(*units, c["text"].get<std::string>()) << "in code units: " << encoding << " " << c["bytes"].get<std::string>();
      }
      ++rows;
    }
  EXPECT_GT(rows, 50u);
  // The mark is the caller's to take off.
  EXPECT_EQ(net::decode_with_encoding("utf-16le", std::string("\xFF\xFE" "A\0", 4)), "\xEF\xBB\xBF" "A");
}

// A body may arrive in pieces cut anywhere, even inside a sequence or an
// escape, and must read as the Standard reads it whole (the table's text, not
// the decoder's own whole reading, which may share a slip); so must one long
// enough to cross the decoder's own blocks.
TEST(Decoder, PiecesDecodeAsTheWhole) {
  for (const auto& [encoding, cases] : cases().items()) {
    std::string all;
    for (const auto& c : cases) {
      const std::string bytes = from_hex(c["bytes"].get<std::string>());
      all += bytes;
      const std::string expected = c["text"].get<std::string>();
      for (std::size_t cut = 0; cut <= bytes.size(); ++cut)
        EXPECT_EQ(decode_in_pieces(encoding, bytes, {cut, bytes.size()}), expected)
            << encoding << " " << c["bytes"].get<std::string>() << " cut at " << cut;
      EXPECT_EQ(decode_in_pieces(encoding, bytes, {1}), expected) << encoding << " " << c["bytes"].get<std::string>();
    }
    std::string long_input;
    while (long_input.size() < 40000) long_input += all + "text ";
    EXPECT_EQ(decode_whole(encoding, long_input), decode_in_pieces(encoding, long_input, {1, 2, 3, 5, 7}))
        << encoding;
    if (auto units = decode_to_units(encoding, long_input)) {
      EXPECT_EQ(*units, decode_whole(encoding, long_input)) << encoding;
    }
  }
}

// UTF-8 is written in code units only when valid: text of each width, and
// every malformed input of the table (which `decode` repairs) refused.
TEST(Decoder, ValidUtf8IsWrittenInCodeUnits) {
  std::string long_text;
  while (long_text.size() < 40000) long_text += "<p class=\"x\">caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD</p>\n";
  for (const std::string& text : {std::string(), std::string("plain ascii text, longer than a word"),
                                 std::string("caf\xC3\xA9 \xC2\x80\xC3\xBF"), std::string("\xC4\x80 \xE2\x82\xAC a"),
                                 std::string("a\xF0\x9F\x98\x80"), long_text})
    EXPECT_EQ(decode_to_units("utf-8", text), text);
  std::size_t rows = 0;
  for (const auto& c : cases()["utf-8"]) {
    const std::string bytes = from_hex(c["bytes"].get<std::string>());
    EXPECT_EQ(decode_to_units("utf-8", bytes), std::nullopt) << c["bytes"].get<std::string>();
    EXPECT_EQ(decode_to_units("utf-8", long_text + bytes + long_text), std::nullopt) << c["bytes"].get<std::string>();
    ++rows;
  }
  EXPECT_GT(rows, 0u);
  // Written exactly when valid: every sequence of one and two bytes, and of
  // three and four under each leading byte from 0xE0 and 0xF0 with every
  // second byte and, after it, bytes at each end of the continuing range and
  // just past it; each after ASCII.
  std::size_t wrong = 0;
  auto check = [&](std::string bytes) {
    bytes.insert(0, "abcdefgh");
    const auto units = decode_to_units("utf-8", bytes);
    const bool valid = tarnwick::is_valid_utf8(bytes);
    if ((units.has_value() != valid || (valid && *units != bytes)) && ++wrong <= 5)
      ADD_FAILURE() << "utf-8 sequence of " << bytes.size() - 8 << " bytes from " << int(static_cast<unsigned char>(bytes[8]));
  };
  for (int a = 0; a < 256; ++a) {
    check({char(a)});
    for (int b = 0; b < 256; ++b) {
      check({char(a), char(b)});
      if (a < 0xE0) continue;
      for (const int c : {0x41, 0x7F, 0x80, 0xBF, 0xC0}) {
        check({char(a), char(b), char(c)});
        if (a >= 0xF0)
          for (const int d : {0x41, 0x7F, 0x80, 0xBF, 0xC0}) check({char(a), char(b), char(c), char(d)});
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(Decoder, EndsAStreamAndStartsAfresh) {
  auto decoder = net::Decoder::of("shift_jis");
  ASSERT_TRUE(decoder);
  std::string out;
  decoder->decode("a\x81", true, out);  // the open sequence ends as an error
  decoder->decode("\x40", true, out);   // and does not reach into the next stream
  EXPECT_EQ(out, "a\xEF\xBF\xBD@");
}
