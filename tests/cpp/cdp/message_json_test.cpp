// Messages with long strings give exactly what the general JSON parser gives:
// the same value, or a discarded value where it refuses the text.
#include "cdp/message_json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tarnwick::cdp {
namespace {

using nlohmann::json;

// With a null callback and exceptions off, `json::parse` returns a discarded value instead of
// throwing on bad text.
json reference(const std::string& text) { return json::parse(text, nullptr, false); }

// Whether the text was refused is compared first; the values are compared only when the reference
// accepted the text.
void expect_same(const std::string& text, const std::string& name) {
  json want = reference(text);
  json got = parse_message(text);
  ASSERT_EQ(got.is_discarded(), want.is_discarded()) << name;
  if (!want.is_discarded()) EXPECT_TRUE(got == want) << name;
}

// Appends whole units until the length reaches `at_least`, so the result may overshoot by part of
// a unit. For the 48-byte unit below that is 417 copies, or 20016 bytes.
std::string longish(std::string_view unit, std::size_t at_least = 20000) {
  std::string s;
  while (s.size() < at_least) s += unit;
  return s;
}

TEST(MessageJson, LongStringsParseAsTheGeneralParserDoes) {
  // The refused cases put their fault after this long valid run, so the bad byte sits past a long
  // stretch of plain string.
  const std::string b64 = longish("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3ODkrLw==");
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"base64 answer", R"({"id":7,"result":{"data":")" + b64 + R"("}})"},
      {"escapes", R"({"id":1,"result":{"body":")" + longish(R"(<p class=\"a\">x\\y\/z\n\r\t\b\f</p>)") + R"("}})"},
      {"unicode escapes and pairs", R"({"a":")" + longish(R"(\u00e9\u4e2d\ud83d\ude00\u0000 )") + R"("})"},
      {"raw UTF-8", R"({"a":")" + longish("é中😀 ") + R"("})"},
      {"two long strings and short ones", R"({"a":")" + b64 + R"(","b":[1,"x",")" + b64 + R"("],"c":null})"},
      {"a long key", R"({")" + b64 + R"(":1})"},
      {"a long string beside a marker-like short one", R"({"a":"\u0000tw0:0","b":")" + b64 + R"("})"},
      {"short message", R"({"id":1,"result":{}})"},
      // Refused by the general parser: refused here too.
      {"raw control character", R"({"a":")" + b64 + "\x01" + R"("})"},
      {"lone high surrogate", R"({"a":")" + b64 + R"(\ud83d"})"},
      {"lone low surrogate", R"({"a":")" + b64 + R"(\ude00"})"},
      {"unknown escape", R"({"a":")" + b64 + R"(\x41"})"},
      {"short unicode escape", R"({"a":")" + b64 + R"(\u12"})"},
      {"malformed UTF-8", R"({"a":")" + b64 + "\xC0\x80" + R"("})"},
      {"surrogate in UTF-8", R"({"a":")" + b64 + "\xED\xA0\x80" + R"("})"},
      {"truncated", R"({"a":")" + b64},
      {"broken outside the string", R"({"a":")" + b64 + R"(",})"},
      {"trailing backslash", R"({"a":")" + b64 + "\\"},
  };
  for (const Case& c : cases) expect_same(c.text, c.name);
}

// Random messages built from pieces that each trip a different branch.
TEST(MessageJson, RandomMessagesAgreeWithTheGeneralParser) {
  // Indexes 0 to 7 are valid pieces. Indexes 8 to 11 (a lone surrogate escape, a raw control byte,
  // a lone UTF-8 lead byte and an unknown escape) are refused. "/" and " " are valid but are only
  // drawn in spoiled rounds.
  const std::vector<std::string> pieces = {"a", "\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00", "é", "😀",
                                           "\\ud83d", "\x01", "\xC3", "\\q", "/", " "};
  // A fixed seed makes a failing round reproducible.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    std::string text = R"({"id":)" + std::to_string(round) + R"(,"result":{"v":")";
    // `n` falls between 4000 and 7999, so the string's length varies from round to round.
    const std::size_t n = 4000 + rng() % 4000;
    // Mostly valid pieces; now and then one the parser refuses.
    const bool spoil = round % 3 == 0;
    // The text grows past 16384 + `n` bytes, ending on a whole piece.
    while (text.size() < 16384 + n) {
      std::size_t k = rng() % (spoil ? pieces.size() : 8);
      text += pieces[k];
      // Each "a" is followed by up to 199 'b's, which gives long plain runs between the escapes.
      if (k == 0) text.append(rng() % 200, 'b');
    }
    // A short string after the long one closes the message.
    text += R"(","w":"short"}})";
    expect_same(text, "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace tarnwick::cdp
