// Label lookup and decoding of response text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "session/net/encoding.h"

namespace net = tarnwick::net;

TEST(Encoding, LabelTableMatchesTheStandardsData) {
  // shared/ sits beside the repository checkout.
  std::filesystem::path json = std::filesystem::path(TARNWICK_RESOURCE_DIR) / ".." / ".." / "shared" / "data" / "encodings.json";
  std::ifstream in(json);
  if (!in) GTEST_SKIP() << "no " << json;
  auto data = nlohmann::json::parse(in);
  std::size_t labels = 0;
  for (const auto& group : data)
    for (const auto& enc : group["encodings"])
      for (const auto& label : enc["labels"]) {
        ++labels;
        EXPECT_EQ(net::encoding_for_label(label.get<std::string>()), enc["name"].get<std::string>()) << label;
      }
  EXPECT_EQ(labels, net::kEncodingLabelCount);
}

TEST(Encoding, LabelLookupTrimsAndIgnoresCase) {
  EXPECT_EQ(net::encoding_for_label("  UTF8\t"), "utf-8");
  EXPECT_EQ(net::encoding_for_label("Latin1"), "windows-1252");
  EXPECT_EQ(net::encoding_for_label("GB2312"), "gbk");
  EXPECT_EQ(net::encoding_for_label("x-sjis"), "shift_jis");
  EXPECT_EQ(net::encoding_for_label("utf-8x"), std::nullopt);
  EXPECT_EQ(net::encoding_for_label(""), std::nullopt);
}

TEST(Encoding, DecodesByLabel) {
  struct {
    const char* label;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"utf-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"utf-8", "a\xFF" "b\xE2\x82", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"utf-8", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three invalid bytes
      // latin1 and friends decode as windows-1252: 0x80 is the euro sign, 0x81 passes through.
      {"iso-8859-1", "\x80\x81\xE9", "\xE2\x82\xAC\xC2\x81\xC3\xA9"},
      {"windows-1252", "\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},
      // gbk decodes as gb18030, which includes four-byte sequences.
      {"gbk", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"gb2312", "\x81\x30\x81\x30", "\xC2\x80"},
      {"shift_jis", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"euc-jp", "\xC6\xFC\xCB\xDC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"euc-kr", "\xC7\xD1", "\xED\x95\x9C"},
      {"big5", "\xA4\xA4", "\xE4\xB8\xAD"},
      {"koi8-r", "\xC1", "\xD0\xB0"},
      {"iso-8859-16", "\xA4\xAA", "\xE2\x82\xAC\xC8\x98"},
      {"utf-16le", std::string("h\0i\0", 4), "hi"},
      {"utf-16be", std::string("\0h\xD8\x3D\xDE\x00", 6), "h\xF0\x9F\x98\x80"},
      {"utf-16le", std::string("\x00\xD8h", 3), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
      {"iso-2022-kr", "anything", "\xEF\xBF\xBD"},  // the replacement encoding
      {"hz-gb-2312", "", ""},
      {"no-such-label", "ok\xFF", "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::decode_body(c.label, c.bytes), c.text) << c.label;
}

TEST(Encoding, ByteOrderMarkWinsOverKnownLabel) {
  EXPECT_EQ(net::decode_body("utf-8", std::string("\xFF\xFEh\0i\0", 6)), "hi");
  EXPECT_EQ(net::decode_body("windows-1252", "\xEF\xBB\xBF\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(net::decode_body("shift_jis", std::string("\xFE\xFF\0A", 4)), "A");
  // An unknown label ignores marks and decodes lossily.
  EXPECT_EQ(net::decode_body("bogus", "\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
}

TEST(Encoding, Utf8Validity) {
  EXPECT_TRUE(net::is_valid_utf8(""));
  EXPECT_TRUE(net::is_valid_utf8("\xF0\x9F\x98\x80 ok"));
  EXPECT_FALSE(net::is_valid_utf8("\xC0\xAF"));
  EXPECT_FALSE(net::is_valid_utf8("\xF4\x90\x80\x80"));
  EXPECT_FALSE(net::is_valid_utf8("\xE2\x82"));
}

TEST(Encoding, EveryEncodingHasAWorkingDecoder) {
  // 0xE1 is a letter in every single-byte encoding; a missing converter would
  // fall back to UTF-8 and give U+FFFD.
  const char* single_byte[] = {"ibm866",      "iso-8859-2",  "iso-8859-3",   "iso-8859-4",   "iso-8859-5",   "iso-8859-6",
                               "iso-8859-7",  "iso-8859-8",  "iso-8859-8-i", "iso-8859-10",  "iso-8859-13",  "iso-8859-14",
                               "iso-8859-15", "iso-8859-16", "koi8-r",       "koi8-u",       "macintosh",    "windows-874",
                               "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254", "windows-1255",
                               "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic"};
  for (const char* enc : single_byte) {
    std::string out = net::decode_with_encoding(enc, "a\xE1");
    EXPECT_TRUE(out.starts_with("a") && out.size() > 1 && out != "a\xEF\xBF\xBD") << enc;
  }
  EXPECT_EQ(net::decode_with_encoding("gb18030", "\xD6\xD0"), "\xE4\xB8\xAD");
  EXPECT_EQ(net::decode_with_encoding("iso-2022-jp", "\x1B$B;z\x1B(B!"), "\xE5\xAD\x97!");
}
