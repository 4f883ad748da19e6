/*
 * Checks base64 encoding against the standard vectors, where one or two leftover bytes get
 * padding, plus bytes with the high bit set, and checks that strict decoding gives each input
 * back.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/base64.h"

namespace tarnwick {
namespace {

TEST(Base64, EncodesTheStandardVectorsAndDecodesThemBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(encode_base64(bytes), text);
    auto back = decode_base64_strict(text);
    // An empty decode result stops this case and prints the text that failed.
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, bytes);
  }
}

}  // namespace
}  // namespace tarnwick
