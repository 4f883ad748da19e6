// XPath on a thread with a 64 KB stack: libxml2 recurses as deep as its own
// limits allow, which takes up to about 800 KB. Every query at those limits
// is answered, and one step past them refused, as on a normal stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "html_test_util.h"
#include "session/html/xpath.h"
#include "settings/text.h"
#include "support/on_stack.h"

namespace tarnwick {
namespace {

using testing_html::labels;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string nots(int n) { return repeat("not(", n) + "1" + repeat(")", n); }
std::string ands(int n) { return "1" + repeat(" and 1", n); }

struct Case {
  std::string query;
  std::string labels;     // of the answer
  std::string error = {};  // the end of the error text of a refusal
};

std::vector<Case> limit_cases() {
  const std::string limit = "stopped at the XPath engine's limit (recursion limit exceeded): its answer would be incomplete";
  return {
      // The depths reported to crash small stacks, then libxml2's own limits:
      // its compiler's (nesting) and its evaluator's (chains).
      {"//p[" + nots(120) + "]", "a b"},
      {"//p[" + nots(255) + "]", ""},
      {"//p[" + nots(256) + "]", "a b"},
      {"//p[" + nots(498) + "]", "a b"},
      {"//p[" + nots(499) + "]", "", "recursion limit exceeded at offset 2000"},
      {"//p[" + ands(2000) + "]", "a b"},
      {"//p[" + ands(4997) + "]", "a b"},
      {"//p[" + ands(4998) + "]", "", limit},
      {repeat("(", 499) + "//p" + repeat(")", 499), "a b"},
      {repeat("(", 500) + "//p" + repeat(")", 500), "", "recursion limit exceeded at offset 500"},
      {"//" + repeat("*[", 499) + "1" + repeat("]", 499), ""},
      {"//" + repeat("*[", 500) + "1" + repeat("]", 500), "", "recursion limit exceeded at offset 1002"},
      {"/" + repeat("/..", 4997), ""},
      {"/" + repeat("/..", 4998), "", limit},
      {"//p" + repeat("[1]", 4000), "a"},
      {"//p" + repeat("|//p", 10000), "a b"},
  };
}

TEST(XPathSmallStack, QueriesAtTheEngineLimitsAreAnsweredOrRefusedNotCrashed) {
  const Document doc{std::string("<p id=a>x</p><p id=b>y</p>")};
  const std::vector<Case> cases = limit_cases();
  std::vector<std::string> small(cases.size()), normal(cases.size());
  testing::run_on_stack(64 * 1024, [&] {
    for (std::size_t i = 0; i < cases.size(); ++i) small[i] = labels(doc, "xpath:" + cases[i].query);
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    normal[i] = labels(doc, "xpath:" + cases[i].query);
    const Case& c = cases[i];
    const std::string shown = c.query.substr(0, 40);
    if (c.error.empty()) {
      EXPECT_EQ(small[i], c.labels) << shown;
    } else {
      EXPECT_TRUE(small[i].starts_with("ERR: ") && small[i].ends_with(c.error)) << shown << ": " << small[i];
    }
    EXPECT_EQ(small[i], normal[i]) << shown;
  }
}

// The compile-only entry refuses what a lookup refuses, with the same text,
// and is as safe on a small stack; what only evaluation can find out (an
// unknown function, an unbound prefix) passes it.
TEST(XPathSmallStack, CheckingRefusesWhatALookupRefusesWithItsText) {
  const Document doc{std::string("<p id=a>x</p>")};
  struct Check {
    std::string query;
    bool compiles;
  };
  const std::vector<Check> checks = {
      {"//p", true},           {"  //p[@id='a']  ", true},   {"nosuch()", true},
      {"//x:a", true},         {"//p[" + nots(498) + "]", true}, {"//p[" + ands(4998) + "]", true},
      {"//[", false},          {"1 +", false},                {"//p[" + nots(499) + "]", false},
      {repeat("(", 500) + "1" + repeat(")", 500), false},
  };
  testing::run_on_stack(64 * 1024, [&] {
    for (const Check& c : checks) {
      const std::string prepared(text::trim(c.query));
      Result<void> checked = html::check_xpath(prepared, c.query);
      const std::string shown = c.query.substr(0, 40);
      ASSERT_EQ(checked.has_value(), c.compiles) << shown;
      if (c.compiles) continue;
      EXPECT_EQ(checked.error().variant(), ErrorVariant::UnsupportedLocator) << shown;
      EXPECT_EQ("ERR: " + checked.error().text(), labels(doc, "xpath:" + c.query)) << shown;
    }
  });
}

}  // namespace
}  // namespace tarnwick
