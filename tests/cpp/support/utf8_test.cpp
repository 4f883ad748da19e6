#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/utf8.h"

namespace tarnwick {
namespace {

// Each maximal invalid subpart is one U+FFFD; what follows it is read afresh.
TEST(Utf8, RepairReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii text, long enough for the word scan", "plain ascii text, long enough for the word scan"},
      {"\xF0\x9F\x98\x80 \xC3\xA9", "\xF0\x9F\x98\x80 \xC3\xA9"},
      {"a\xE2\x82" "b", "a" + r + "b"},              // truncated three-byte form
      {"\xC0\xAF", r + r},                           // overlong lead, then a lone continuation
      {"\xED\xA0\x80", r + r + r},                   // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},           // past U+10FFFF
      {"\xF0\x9F\x98", r},                           // truncated at the end
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},  // the breaking byte starts the next sequence
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(repair_utf8(in), want);
    EXPECT_EQ(is_valid_utf8(in), in == want);
  }
}

}  // namespace
}  // namespace tarnwick
