// Page and element lookups against headless chromium: what comes back, in
// which order, what it costs in DevTools commands, and that nothing is left
// behind in the page.
#include <gtest/gtest.h>

#include "element/element.h"
#include "element_fixture.h"

namespace tarnwick::page_test {
namespace {

using json = nlohmann::json;

class Lookup : public ElementTest {
 protected:
  std::vector<std::string> ids(const std::vector<Element>& elements) {
    std::vector<std::string> out;
    for (const Element& e : elements) out.push_back(e.attr("id").value().value_or("?"));
    return out;
  }
  std::uint64_t sent() const { return tab_->page.client_page().session().connection().commands_sent(); }
  bool markers_left() {
    return page().evaluate("document.querySelectorAll('[data-tarnwick-marker]').length").value() != json(0);
  }
};

// A bare find costs three commands, the same as the second lookup below before its text call, so
// the first lookup pays nothing extra to set up its world.
TEST_F(Lookup, FindThenTextCostsFourCommands) {
  set_body("<p id=x>hello</p>");
  // The browser made the document's lookup world and announced it: the first
  // lookup costs no more than the next.
  std::uint64_t before = sent();
  ASSERT_TRUE(page().find("css:#x"));
  EXPECT_EQ(sent() - before, 3u);
  before = sent();
  Result<Element> e = page().find("css:#x");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->text().value(), std::optional<std::string>("hello"));
  // Query, describe the hit, resolve it in the page's world, one call for
  // the text on the hit itself.
  EXPECT_EQ(sent() - before, 4u);
  // A page-level find records a query path of one step, holding the locator string exactly as it
  // was passed.
  ASSERT_TRUE(e->query_path);
  EXPECT_EQ(e->query_path->size(), 1u);
  EXPECT_EQ(e->query_path->front().raw, "css:#x");
}

// XPath hits come back top document first, in document order, then the frame's hits, even though
// the iframe comes before #last in the markup.
TEST_F(Lookup, XPathFindsElementsOnlyAndReachesSameProcessFrames) {
  // The browser's own search would also return the link (its text reads
  // "//p") and the text node.
  set_body("<a id=link href='https://python.org/docs'>//p</a><p id=top>t</p>"
           "<iframe srcdoc='<p id=inner>i</p><p id=inner2>j</p>'></iframe><p id=last>l</p>");
  // Waits for at least two execution contexts so that the srcdoc frame's context exists before
  // searching; the expected list includes the frame's paragraphs.
  ASSERT_TRUE(eventually([&] { return page().client_page().context_count() >= 2; }));
  Result<std::vector<Element>> all = page().find_all("xpath://p");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"top", "last", "inner", "inner2"}));
  EXPECT_EQ(page().find("xpath://p[@id='inner2']").value().attr("id").value(), std::optional<std::string>("inner2"));

  // No match is an empty success for find_all, while find of the same locator fails as
  // ElementNotFound, with text naming the xpath search.
  Result<std::vector<Element>> none = page().find_all("xpath://nothing");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  Result<Element> missing = page().find("xpath://nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().root_variant(), ErrorVariant::ElementNotFound);
  EXPECT_NE(missing.error().text().find("find element by xpath"), std::string::npos) << missing.error().text();
}

TEST_F(Lookup, CssFindAllKeepsDocumentOrderAndNamesRejectedSelectors) {
  set_body("<ul><li id=a></li><li id=b></li></ul><li id=c></li>");
  // #c sits outside the list but still follows it in document order, so the result is a, b, c.
  EXPECT_EQ(ids(page().find_all("css:li").value()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(page().find_all("css:.none").value().empty());
  // A malformed CSS selector, a malformed XPath, a "text=x" locator and a valid selector with no
  // match all fail the same way, as ElementNotFound.
  for (const char* bad : {"css:div[[", "xpath://p[", "text=x", "css:#none"}) {
    Result<Element> e = page().find(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().root_variant(), ErrorVariant::ElementNotFound) << bad;
  }
  Result<Element> rejected = page().find("css:div[[");
  // The rejected selector is quoted in the error text, so a failure can be traced back to its
  // locator.
  EXPECT_NE(rejected.error().text().find("div[["), std::string::npos) << rejected.error().text();
  // A "text=" prefix with nothing after it is refused as UnsupportedLocator, unlike "text=x"
  // above, which is searched and not found.
  Result<Element> unparsed = page().find("text=");
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error().root_variant(), ErrorVariant::UnsupportedLocator);
}

TEST_F(Lookup, ChildLookupsSurviveOtherLookupsAndMarkNothing) {
  set_body("<ul id=list><li id=a>A</li><li id=b class=on>B</li></ul><li id=outside></li><p>p</p>");
  Element list = page().find("css:#list").value();
  // Every page lookup asks for the document again, which voids node ids the
  // tab handed out before.
  ASSERT_TRUE(page().find_all("css:li"));
  ASSERT_TRUE(page().find("css:p"));
  // list was found before the two page lookups above; its child lookups still succeed here, so
  // they cannot depend on a node id handed out with it.
  EXPECT_EQ(ids(list.find_all("css:li").value()), (std::vector<std::string>{"a", "b"}));
  // "//li" below an element returns only a and b, not #outside: the absolute path is searched
  // within the element.
  EXPECT_EQ(ids(list.find_all("xpath://li").value()), (std::vector<std::string>{"a", "b"}));
  Result<Element> on = list.find("css:li.on");
  ASSERT_TRUE(on) << on.error().text();
  // A child hit's query path has two steps, the parent's locator and then its own.
  EXPECT_EQ(on->query_path->size(), 2u);
  EXPECT_EQ(list.find("xpath:./li[2]").value().attr("id").value(), std::optional<std::string>("b"));
  // ".." reaches outside the element.
  EXPECT_EQ(list.find("xpath:../li").value().attr("id").value(), std::optional<std::string>("outside"));
  Result<Element> none = list.find("xpath://p");
  ASSERT_FALSE(none);
  // A failed child lookup carries only the generic "child element not found" text, without the
  // locator.
  EXPECT_EQ(none.error().text(), TarnwickError::element_not_found("child element not found").text());
  EXPECT_TRUE(list.find_all("css:p").value().empty());
  EXPECT_FALSE(markers_left());
}

// An element found by XPath inside a same-process frame runs its own CSS and XPath child lookups
// in that frame's document.
TEST_F(Lookup, LookupsBelowAnElementInAFrame) {
  set_body("<iframe srcdoc='<ul id=in><li>1</li><li>2</li></ul>'></iframe>");
  ASSERT_TRUE(eventually([&] { return page().client_page().context_count() >= 2; }));
  Element list = page().find("xpath://ul").value();
  EXPECT_EQ(list.find_all("css:li").value().size(), 2u);
  EXPECT_EQ(list.find_all("xpath://li").value().size(), 2u);
  // "//li[2]" is scoped to the list, so it picks the second item, whose text is "2".
  EXPECT_EQ(list.find("xpath://li[2]").value().text().value(), std::optional<std::string>("2"));
}

TEST_F(Lookup, XPathFindBelowAnElementIsTheFirstElementHitOfFindAll) {
  set_body("<div id=top>text<ul id=outer><li id=a>A<ul id=inner><li id=b>B</li><li id=c><b id=bold>C</b></li></ul>"
           "</li><li id=d>D</li></ul><p id=after>p</p></div><p id=outside>o</p>");
  Element top = page().find("css:#top").value();
  // The first hit's id, or none.
  const std::pair<const char*, const char*> cases[] = {
      {"xpath:.//li", "a"},
      {"xpath:.//node()", "outer"},                // the first node is text
      {"xpath:.//b | .//ul[@id='inner']", "inner"},  // a union in document order
      {"xpath:(.//li)[last()]", "d"},
      {"xpath:.//li[not(ul)][1]", "b"},
      {"xpath://p", "after"},
      {"xpath:../p", "outside"},
      {"xpath:.//li/text()", nullptr},
      {"xpath:.//table", nullptr},
  };
  // Each case checks that find returns the first element of find_all. For ".//li[not(ul)][1]", the
  // [1] applies per parent: outer's children give d and inner's give b, and in document order b
  // comes first. "//p" stays inside #top (after), while "../p" leaves it (outside).
  for (const auto& [locator, first] : cases) {
    SCOPED_TRACE(locator);
    Result<std::vector<Element>> all = top.find_all(locator);
    ASSERT_TRUE(all) << all.error().text();
    Result<Element> one = top.find(locator);
    // A null expectation means only non-element hits or none at all: find_all succeeds empty, and
    // find fails with the generic child message.
    if (!first) {
      EXPECT_TRUE(all->empty());
      ASSERT_FALSE(one);
      EXPECT_EQ(one.error().text(), TarnwickError::element_not_found("child element not found").text());
      continue;
    }
    ASSERT_FALSE(all->empty());
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_EQ(one->attr("id").value(), std::optional<std::string>(first));
    EXPECT_EQ(all->front().attr("id").value(), std::optional<std::string>(first));
  }
  // A malformed XPath below an element is also reported as ElementNotFound, with the browser's own
  // "is not a valid XPath expression" wording in the text.
  Result<Element> bad = top.find("xpath:.//li[");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().root_variant(), ErrorVariant::ElementNotFound);
  EXPECT_NE(bad.error().text().find("is not a valid XPath expression"), std::string::npos) << bad.error().text();

  // The first hit comes back alone: no more commands than the CSS form.
  std::uint64_t before = sent();
  ASSERT_TRUE(top.find("css:li"));
  const std::uint64_t css = sent() - before;
  before = sent();
  // The XPath form below an element must cost exactly as many commands as the CSS form measured
  // just above.
  ASSERT_TRUE(top.find("xpath:.//li"));
  EXPECT_EQ(sent() - before, css);
}

// Resolving the element's backend node id gives a positive node id. Resolving that node id again
// gives the same node, without a query path and without leaving a marker behind.
TEST_F(Lookup, NodeResolutionWritesNoMarker) {
  set_body("<p id=x>x</p>");
  Element p = page().find("css:#x").value();
  Result<std::int64_t> node = p.resolve_backend_node_to_node_id(p.client_element.backend_node_id);
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_GT(*node, 0);
  Result<Element> again = p.resolve_node_id(*node, "not found here");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->client_element.backend_node_id, p.client_element.backend_node_id);
  EXPECT_FALSE(again->query_path);
  EXPECT_FALSE(markers_left());
  // An unknown node id fails as ElementNotFound, and its detail is exactly the message the caller
  // passed in.
  Result<Element> gone = p.resolve_node_id(987654321, "not found here");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().root_variant(), ErrorVariant::ElementNotFound);
  EXPECT_EQ(gone.error().detail(), "not found here");
}

TEST_F(Lookup, WaitForRetriesUntilTheElementComes) {
  set_body("<div id=box></div>");
  // The script only schedules the insertion 300 ms later and returns at once, so the wait below
  // has to retry until #late appears.
  ASSERT_TRUE(page().run_js_with_options(
      "setTimeout(() => document.getElementById('box').innerHTML = '<b id=late>late</b>', 300); return true;", {},
      false, std::nullopt));
  auto start = std::chrono::steady_clock::now();
  Result<Element> late = page().wait_for("css:#late", 3000);
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  start = std::chrono::steady_clock::now();
  // The padding around the locator is trimmed: the timeout text quotes "css:#never" without the
  // spaces, and it wraps the underlying not-found reason.
  Result<Element> never = page().wait_for("  css:#never  ", 300);
  ASSERT_FALSE(never);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(never.error().root_variant(), ErrorVariant::Timeout);
  EXPECT_NE(never.error().text().find("wait for element timed out: css:#never (element not found"), std::string::npos)
      << never.error().text();
  // One attempt: the commands of one lookup, no more (a time bound would
  // be missed on a loaded machine).
  std::uint64_t before = sent();
  EXPECT_FALSE(page().find("css:#never"));
  const std::uint64_t one_lookup = sent() - before;
  before = sent();
  // A timeout of 0 still makes exactly one attempt, measured in commands rather than in time.
  EXPECT_FALSE(page().wait_for("css:#never", 0));
  EXPECT_EQ(sent() - before, one_lookup);
  // An unparseable locator fails straight away as UnsupportedLocator instead of waiting out the
  // 1000 ms.
  EXPECT_EQ(page().wait_for("text=", 1000).error().root_variant(), ErrorVariant::UnsupportedLocator);
}

}  // namespace
}  // namespace tarnwick::page_test
