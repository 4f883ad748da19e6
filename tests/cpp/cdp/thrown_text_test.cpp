/*
 * Checks how thrown_text renders the exception details of a thrown error in each ThrownForm, and
 * how quote_json and quote_json_lossy turn text into a quoted JSON string. Each case is one input
 * and its expected output.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cdp/domain_runtime.h"
#include "cdp/json_text.h"

namespace tarnwick::cdp::runtime {
namespace {

using nlohmann::json;

// The four inputs have a description, a plain value, only text, and nothing at all. Description
// falls back to the text when there is no description. DescriptionOrValue appends the value after
// the text, as in "Uncaught 42". FirstLine cuts at the first newline. With no text either, every
// form gives the compact JSON dump of the details.
TEST(ThrownText, ReadsEachFormOfTheDetails) {
  const json described = {{"text", "Uncaught"}, {"exception", {{"description", "Error: boom\n    at <anonymous>:1:7"}}}};
  const json valued = {{"text", "Uncaught"}, {"exception", {{"value", 42}}}};
  const json text_only = {{"text", "Uncaught\nmore"}, {"exceptionId", 1}};
  const json bare = {{"exceptionId", 3}};
  struct Case {
    const json* details;
    ThrownForm form;
    std::string want;
  } cases[] = {
      {&described, ThrownForm::Description, "Error: boom\n    at <anonymous>:1:7"},
      {&described, ThrownForm::DescriptionOrValue, "Error: boom\n    at <anonymous>:1:7"},
      {&described, ThrownForm::FirstLine, "Error: boom"},
      {&valued, ThrownForm::Description, "Uncaught"},
      {&valued, ThrownForm::DescriptionOrValue, "Uncaught 42"},
      {&valued, ThrownForm::FirstLine, "Uncaught"},
      {&text_only, ThrownForm::FirstLine, "Uncaught"},
      {&bare, ThrownForm::Description, R"({"exceptionId":3})"},
      {&bare, ThrownForm::DescriptionOrValue, R"({"exceptionId":3})"},
      {&bare, ThrownForm::FirstLine, R"({"exceptionId":3})"},
  };
  // The dump in the failure message shows which input a wrong answer came from.
  for (const Case& c : cases) EXPECT_EQ(thrown_text(*c.details, c.form), c.want) << c.details->dump();
}

TEST(QuoteJson, StrictRefusesInvalidUtf8WhereLossyReplacesIt) {
  EXPECT_EQ(*quote_json("a\"b\\\n\x01é"), "\"a\\\"b\\\\\\n\\u0001é\"");
  EXPECT_FALSE(quote_json("\xff").has_value());
  EXPECT_EQ(quote_json_lossy("a\xff"), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace tarnwick::cdp::runtime
