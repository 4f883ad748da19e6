// Deep and wide documents: every read, query and serialisation walks the
// store without recursion, selector matching stays polynomial, and XPath
// answers are complete.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <string>

#include "html_test_util.h"
#include "support/on_stack.h"

namespace tarnwick {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::size_t count(const Document& doc, std::string_view locator) {
  auto found = doc.find_all(locator);
  EXPECT_TRUE(found) << locator << ": " << found.error().text();
  return found ? found->size() : 0;
}

TEST(DeepDocument, MillionNestedDivsAreQueriedSerialisedAndReadOnASmallStack) {
  constexpr std::size_t kDepth = 1'000'000;
  std::string html = repeat("<div>", kDepth) + "<span id=leaf>deep</span>";
  // A 256 KB stack: a walk that recursed once per level of the document
  // would overflow it.
  testing::run_on_stack(256 * 1024, [&] {
    Document doc{html};
    EXPECT_EQ(count(doc, "css:div"), kDepth);
    EXPECT_EQ(count(doc, "xpath://div"), kDepth);
    EXPECT_EQ(count(doc, "css:div div div span"), 1u);
    EXPECT_EQ(count(doc, "css:div:has(span)"), count(doc, "xpath://span/ancestor::div"));
    auto leaf = doc.find("css:#leaf");
    ASSERT_TRUE(leaf);
    auto path = leaf->css_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(count(doc, "css:" + *path), 1u);
    auto body = doc.find("css:body");
    ASSERT_TRUE(body);
    EXPECT_EQ(body->text().value_or(std::nullopt), "deep");
    auto outer = body->html();
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->size(), std::string_view("<body></body>").size() + (5 + 6) * kDepth +
                                 std::string_view("<span id=\"leaf\">deep</span>").size());
    auto inner = body->inner_html();
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->size() + 13, outer->size());
  });
}

// Each case would take minutes or hours with naive backtracking over the
// ancestors or siblings; memoised, each is linear or close to it.
TEST(DeepDocument, CombinatorChainsAndHasStayPolynomial) {
  struct Case {
    std::string_view locator;
    std::size_t expected;
  };
  const std::string nested = repeat("<div>", 100'000);
  const std::string siblings = "<body>" + repeat("<p></p>", 100'000) + "<span></span>";
  Document deep{nested};
  Document wide{siblings};
  auto started = std::chrono::steady_clock::now();
  for (const Case& c : {Case{"css:p div div div div", 0}, Case{"css:div div div div div", 100'000 - 4},
                        Case{"css:div:has(p)", 0}, Case{"css:div:has(> p)", 0},
                        Case{"css:div:has(div div div p)", 0}, Case{"css:body div:not(div p div) > div", 99'999}})
    EXPECT_EQ(count(deep, c.locator), c.expected) << c.locator;
  for (const Case& c : {Case{"css:p ~ p ~ p ~ div", 0}, Case{"css:p ~ p ~ p ~ span", 1},
                        Case{"css:p:has(~ div)", 0}, Case{"css:p:has(~ span)", 100'000},
                        Case{"css:p:has(+ p + p + div)", 0}, Case{"css:p:has(~ p ~ span)", 99'999}})
    EXPECT_EQ(count(wide, c.locator), c.expected) << c.locator;
  // Generous for sanitizer builds; the cases above take well under a second.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

// Remembered answers are shared between elements that reach the same
// ancestors or siblings; they must stay right for each of them, and :has
// answers must not leak from one anchor to the next.
TEST(DeepDocument, RememberedCombinatorAnswersMatchPerElement) {
  Document doc{std::string(
      "<div id=a class=x><section id=s1><p id=p1></p></section>"
      "<div id=b><p id=p2></p><span id=sp></span><p id=p3></p></div></div><p id=p4></p>")};
  for (auto [locator, expected] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"css:.x section p", "p1"},
           {"css:.x div p", "p2 p3"},
           {"css:div p", "p1 p2 p3"},
           {"css:section ~ div p", "p2 p3"},
           {"css:p ~ p", "p3"},
           {"css:p ~ span", "sp"},
           {"css::not(div) > p", "p1 p4"},
           {"css:div:has(section p)", "a"},
           {"css:div:has(> p + span)", "b"},
           {"css:div:has(span ~ p)", "a b"},
           {"css:body *:has(~ p)", "a p2 sp"},
           {"css::has(+ div)", "s1"},
           {"css:div:has(div p) p", "p1 p2 p3"},
           {"css:div:has(p:has(~ span))", "a b"},
           {"css::has(~ p ~ span)", ""},
           {"css::has(+ span + p)", "p2"},
           {"css:div:has(p ~ span) > :has(+ span)", "p2"},
       })
    EXPECT_EQ(testing_html::labels(doc, locator), expected) << locator;
}

TEST(DeepDocument, XPathAnswersOverDeepMirrorsAreComplete) {
  for (auto [html, query, expected] : {std::tuple{repeat("<div>", 100'000), "xpath://div", 100'000},
                                       std::tuple{repeat("<b>", 200'000), "xpath://b", 200'000},
                                       std::tuple{repeat("<b><i></b></i>", 100'000), "xpath://body//*", -1}}) {
    Document doc{html};
    auto found = doc.find_all(query);
    ASSERT_TRUE(found) << found.error().text();
    if (expected >= 0) {
      EXPECT_EQ(found->size(), static_cast<std::size_t>(expected)) << query;
    } else {
      EXPECT_EQ(found->size(), count(doc, "css:body *"));
    }
  }
}

}  // namespace
}  // namespace tarnwick
