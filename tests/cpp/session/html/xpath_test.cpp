// XPath finds, XPath result items and fragment snapshots.
#include <gtest/gtest.h>

#include "html_test_util.h"

namespace tarnwick {
namespace {

using testing_html::label;
using testing_html::labels;

constexpr const char* kPage = R"(<!doctype html><html><body>
<div id="main"><p id="p1">one <a id="a1" href="/x">link</a></p><p id="p2">two</p><!-- note -->
<ul id="list"><li id="l1">1</li><li id="l2" class="odd">2</li><p id="mid">m</p><li id="l3">3</li></ul></div>
<template id="tpl"><p id="tp">hidden</p></template>
<table><tr><td id="td">cell</td></tr><p id="fostered">moved</p></table>
</body></html>)";

const Document& page() {
  // A function-local static: the page is parsed on the first call and then shared by every test in
  // this file, so no test may change it.
  static const Document doc{std::string(kPage)};
  return doc;
}

// One row of the XPathFinds table: a scope, a locator and the labels the locator should give
// inside that scope.
struct Case {
  const char* scope;  // CSS selector of the scope element; empty: the document
  // The full locator with its prefix, such as "xpath:" or "text=", exactly as find would receive
  // it.
  const char* locator;
  // Space-separated labels in document order, as labels() renders them; an empty string means
  // nothing matched.
  const char* expected;
};

class XPathFinds : public ::testing::TestWithParam<Case> {};

// Runs each row either against the whole document or against the element found by the row's scope
// selector, then compares the rendered labels.
TEST_P(XPathFinds, FindElements) {
  const Case& c = GetParam();
  if (std::string_view(c.scope).empty()) {
    EXPECT_EQ(labels(page(), c.locator), c.expected) << c.locator;
  } else {
    // The row holds a bare selector, so the "css:" prefix is added here to make it a locator.
    auto scope = page().find(std::string("css:") + c.scope);
    // ASSERT rather than EXPECT: if the scope is missing, the case ends before *scope would
    // dereference an error.
    ASSERT_TRUE(scope) << scope.error().text();
    // Both scope and locator go into the failure message, since the same locator appears under
    // several scopes.
    EXPECT_EQ(labels(*scope, c.locator), c.expected) << c.scope << " / " << c.locator;
  }
}

// With scope #main, "/html" finds nothing because "/" is #main itself, not the document. ".." from
// #list climbs to main. preceding-sibling::p of #list gives p1 p2 but not mid, which sits inside
// the list. The padded locator under #list shows that spaces after the prefix are trimmed.
INSTANTIATE_TEST_SUITE_P(
    XPath, XPathFinds,
    ::testing::Values(
        // Whole document; template contents are not part of the tree.
        Case{"", "xpath://p", "p1 p2 mid fostered"}, Case{"", "xpath://li[2]", "l2"},
        Case{"", "xpath://li[@class='odd']/following-sibling::li", "l3"}, Case{"", "xpath:(//li)[last()]", "l3"},
        Case{"", "xpath://*[@id='main']/p[position()>1]", "p2"}, Case{"", "xpath://template/*", ""},
        Case{"", "xpath:/html/body/div/p", "p1 p2"}, Case{"", "xpath:id('l2')", "l2"},
        // Text nodes, numbers and attributes are not elements: finds skip them.
        Case{"", "xpath://li/text()", ""}, Case{"", "xpath:count(//li)", ""}, Case{"", "xpath://p/@id", ""},
        // Document order, also where the parser moved a node before the table.
        Case{"", "xpath://td | //p[@id='fostered']", "fostered td"},
        // Locator forms that become XPath.
        Case{"", "text=two", "p2"}, Case{"#list", "text=m", "mid"},
        // Scoped: "/..." and "//..." start at the scope element.
        Case{"#main", "xpath://li", "l1 l2 l3"}, Case{"#main", "xpath:/p", "p1 p2"}, Case{"#main", "xpath:/html", ""},
        Case{"#list", "xpath:li", "l1 l2 l3"}, Case{"#list", "xpath:  //li  ", "l1 l2 l3"},
        Case{"#list", "xpath:..", "main"}, Case{"#list", "xpath:preceding-sibling::p", "p1 p2"},
        Case{"#l2", "xpath:following-sibling::*", "mid l3"}));

TEST(XPath, ItemsOfEveryKind) {
  // kinds returns an empty vector when the query fails, after recording the failure. The ASSERT_EQ
  // on the size that follows then stops the test instead of indexing an empty list.
  auto kinds = [](std::string_view q) {
    auto r = page().xpath(q);
    EXPECT_TRUE(r) << q;
    return r ? std::move(*r) : std::vector<SessionXPathResult>{};
  };
  // count() yields a single Number item holding a double, 3.0 for l1, l2 and l3.
  auto count = kinds("count(//li)");
  ASSERT_EQ(count.size(), 1u);
  EXPECT_EQ(count[0].tag(), SessionXPathResult::Tag::Number);
  EXPECT_EQ(std::get<double>(count[0].value), 3.0);

  // string() of an element gives its text content as an XPathString item.
  auto str = kinds("string(//p[@id='p2'])");
  ASSERT_EQ(str.size(), 1u);
  EXPECT_EQ(std::get<XPathString>(str[0].value).text, "two");

  auto boolean = kinds("boolean(//ul)");
  ASSERT_EQ(boolean.size(), 1u);
  EXPECT_EQ(boolean[0].tag(), SessionXPathResult::Tag::Boolean);
  EXPECT_TRUE(std::get<bool>(boolean[0].value));

  // Text nodes come back in document order, so index 2 is the text of l3.
  auto texts = kinds("//li/text()");
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(std::get<XPathText>(texts[2].value).text, "3");

  // The comment's text keeps the spaces that sit inside the comment markers.
  auto comments = kinds("//comment()");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(std::get<XPathComment>(comments[0].value).text, " note ");

  // An attribute item compares equal to a {name, value} pair.
  auto attrs = kinds("//a/@href");
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(std::get<XPathAttribute>(attrs[0].value), (XPathAttribute{"href", "/x"}));

  // "/" yields one item tagged Document, not an element.
  auto root = kinds("/");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].tag(), SessionXPathResult::Tag::Document);

  // The ul has four element children, l1, l2, mid and l3. element() is non-null only for element
  // items, so it is checked before it is dereferenced.
  auto elements = kinds("//ul/*");
  ASSERT_EQ(elements.size(), 4u);
  ASSERT_NE(elements[1].element(), nullptr);
  EXPECT_EQ(label(*elements[1].element()), "l2");
  EXPECT_EQ(*elements[1].element()->text(), "2");
}

TEST(XPath, InvalidQueriesAreUnsupportedLocatorNamingTheQueryAsGiven) {
  // "//p[" appears both bare and padded with spaces, and each copy is checked. The detail must
  // quote the query exactly as given, padding included.
  for (std::string q : {"//p[", "//p[@id=", "1 +", "//ns:p", "foo()", "//p[", " //p[ "}) {
    auto r = page().xpath(q);
    ASSERT_FALSE(r) << q;
    // Every parse failure is reported as UnsupportedLocator, whatever part of the grammar failed.
    EXPECT_EQ(r.error().root_variant(), ErrorVariant::UnsupportedLocator) << q;
    EXPECT_TRUE(r.error().detail().starts_with("invalid xpath `" + q + "`: ")) << r.error().detail();
  }
  // The same error detail comes back through find with an "xpath:" prefix.
  auto found = page().find("xpath://p[");
  ASSERT_FALSE(found);
  // 19 is the length of "invalid xpath `" (15) plus "//p[" (4).
  EXPECT_EQ(found.error().detail().substr(0, 19), "invalid xpath `//p[");
}

TEST(XPath, NoMatchNamesTheTrimmedLocator) {
  // The locator is passed with surrounding spaces; the detail checked below holds it without them.
  auto r = page().find("  xpath://nothing  ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().root_variant(), ErrorVariant::ElementNotFound);
  EXPECT_EQ(r.error().detail(), "xpath://nothing");
  // find_all treats no match as success with an empty list, where find reports ElementNotFound.
  auto all = page().find_all("xpath://nothing");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST(XPath, TemplateContentsAreOutsideTheTree) {
  // An element inside template contents, addressed by its identifier.
  auto tpl = page().find("css:#tpl");
  ASSERT_TRUE(tpl);
  // Builds an element directly from the page's html and a node id. The id one past the template's
  // is the p inside its contents, which the tag_name check confirms.
  DocumentElement inside(page().html(), tpl->node_id() + 1);
  EXPECT_EQ(*inside.tag_name(), "p");
  // Neither XPath from an element inside the contents, nor XPath or CSS from the template itself,
  // reaches those contents.
  EXPECT_EQ(labels(inside, "xpath://*"), "");
  EXPECT_EQ(labels(*tpl, "xpath:*"), "");
  EXPECT_EQ(labels(*tpl, "css:p"), "");
}

// Both engines must list every element, template contents excluded, in the same order.
TEST(XPath, CssAndXPathAgreeOnEveryElement) {
  auto css = page().find_all("css:*");
  auto xp = page().find_all("xpath://*");
  ASSERT_TRUE(css && xp);
  ASSERT_EQ(css->size(), xp->size());
  // Compares node ids index by index, so a difference in order fails just as a missing element
  // does.
  for (std::size_t i = 0; i < css->size(); ++i) EXPECT_EQ((*css)[i].node_id(), (*xp)[i].node_id()) << i;
}

// ---------------------------------------------------------------------------
// Names as an HTML document gives them: each answer taken from Chromium's
// document.evaluate on the same document.
// ---------------------------------------------------------------------------

constexpr const char* kMixed = R"~(<!doctype html><html lang="en"><head><title>t</title></head><body>
<div id="d" class="C1" data-x="1"><p id="p1" class="x" title="Ab">one</p><p id="p2">two<span id="s1">s</span></p>
<ul id="u"><li id="l1">a</li><li id="l2">b</li></ul></div>
<a id="a1" href="/x">link</a>
<input id="in" type="TEXT" xmlns="urn:x">
<svg id="sv" viewBox="0 0 10 10" fooBar="1" xmlns="http://www.w3.org/2000/svg"><circle id="c1" r="1"/><a id="sa" xlink:href="#x" href="#y"/><foreignObject id="fo"><p id="fp">f</p></foreignObject><linearGradient id="lg"/></svg>
<math id="m"><mi id="mi">x</mi></math>
<table id="t"><tr id="r"><td id="td">c</td></tr></table>
<template id="tpl"><p id="tp">t</p></template>
</body></html>
)~";

struct HtmlCase {
  const char* query;
  // "ERR" is a sentinel: the row passes when labels() renders the result as text starting "ERR: ".
  const char* expected;  // labels, or "ERR"
};

class HtmlNames : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlNames, MatchAsInChromium) {
  // Parsed once and shared by all parameters of this suite.
  static const Document doc{std::string(kMixed)};
  const HtmlCase& c = GetParam();
  std::string found = labels(doc, std::string("xpath:") + c.query);
  if (std::string_view(c.expected) == "ERR") {
    EXPECT_TRUE(found.starts_with("ERR: ")) << c.query << ": " << found;
  } else {
    EXPECT_EQ(found, c.expected) << c.query;
  }
}

// The rows show these rules. Names of HTML elements and their attributes match case-insensitively,
// but name() and local-name() report them in lower case. Elements in the svg and math subtrees
// match only through local-name() or name(), with the SVG case kept (foreignObject,
// linearGradient). SVG attribute viewBox matches only with that case, while fooBar was stored
// lower-cased. Attribute values always compare case-sensitively. Namespace prefixes and a
// capitalised axis name are errors.
INSTANTIATE_TEST_SUITE_P(
    XPath, HtmlNames,
    ::testing::Values(
        HtmlCase{R"~(//div)~", R"~(d)~"},
        HtmlCase{R"~(//DIV)~", R"~(d)~"},
        HtmlCase{R"~(//Li)~", R"~(l1 l2)~"},
        HtmlCase{R"~(//LI[1])~", R"~(l1)~"},
        HtmlCase{R"~(//*[@ID='p1'])~", R"~(p1)~"},
        HtmlCase{R"~(//*[@id='p1'])~", R"~(p1)~"},
        HtmlCase{R"~(//svg)~", R"~()~"},
        HtmlCase{R"~(//circle)~", R"~()~"},
        HtmlCase{R"~(//math)~", R"~()~"},
        HtmlCase{R"~(//mi)~", R"~()~"},
        HtmlCase{R"~(//foreignObject)~", R"~()~"},
        HtmlCase{R"~(//foreignobject)~", R"~()~"},
        HtmlCase{R"~(//*[local-name()='svg'])~", R"~(sv)~"},
        HtmlCase{R"~(//*[local-name()='circle'])~", R"~(c1)~"},
        HtmlCase{R"~(//*[local-name()='foreignObject']/p)~", R"~(fp)~"},
        HtmlCase{R"~(//*[local-name()='foreignObject']/P)~", R"~(fp)~"},
        HtmlCase{R"~(//*[name()='svg'])~", R"~(sv)~"},
        HtmlCase{R"~(//*[name()='div'])~", R"~(d)~"},
        HtmlCase{R"~(//*[name()='DIV'])~", R"~()~"},
        HtmlCase{R"~(//*[local-name()='DIV'])~", R"~()~"},
        HtmlCase{R"~(//*[namespace-uri()='http://www.w3.org/2000/svg'])~", R"~(sv c1 sa fo lg)~"},
        HtmlCase{R"~(//*[namespace-uri()='http://www.w3.org/1998/Math/MathML'])~", R"~(m mi)~"},
        HtmlCase{R"~(//*[namespace-uri()='http://www.w3.org/1999/xhtml' and @id and ancestor::div])~", R"~(p1 p2 s1 u l1 l2)~"},
        HtmlCase{R"~(//*[namespace-uri()=''])~", R"~()~"},
        HtmlCase{R"~(//*[@viewBox])~", R"~(sv)~"},
        HtmlCase{R"~(//*[@viewbox])~", R"~()~"},
        HtmlCase{R"~(//*[@VIEWBOX])~", R"~()~"},
        HtmlCase{R"~(//*[@fooBar])~", R"~()~"},
        HtmlCase{R"~(//*[@foobar])~", R"~(sv)~"},
        HtmlCase{R"~(//*[@xmlns])~", R"~(in)~"},
        HtmlCase{R"~(//*[@Data-X])~", R"~(d)~"},
        HtmlCase{R"~(//p[@CLASS='x'])~", R"~(p1)~"},
        HtmlCase{R"~(//input[@type='TEXT'])~", R"~(in)~"},
        HtmlCase{R"~(//input[@type='text'])~", R"~()~"},
        HtmlCase{R"~(//*[contains(@title, 'A')])~", R"~(p1)~"},
        HtmlCase{R"~(//*[contains(@title, 'a')])~", R"~()~"},
        HtmlCase{R"~(//*[local-name()='svg']//*)~", R"~(c1 sa fo fp lg)~"},
        HtmlCase{R"~(//*[local-name()='svg']/*[2])~", R"~(sa)~"},
        HtmlCase{R"~(//body/*[1])~", R"~(d)~"},
        HtmlCase{R"~(//*[self::P or self::ul])~", R"~(p1 p2 u fp)~"},
        HtmlCase{R"~(//P | //Span)~", R"~(p1 p2 s1 fp)~"},
        HtmlCase{R"~(//Body//Span)~", R"~(s1)~"},
        HtmlCase{R"~(//span/ancestor::DIV)~", R"~(d)~"},
        HtmlCase{R"~(//*[@id='d']/child::P)~", R"~(p1 p2)~"},
        HtmlCase{R"~(//*[@id='d']/descendant-or-self::*[@ID])~", R"~(d p1 p2 s1 u l1 l2)~"},
        HtmlCase{R"~(//*[@class and @CLASS])~", R"~(d p1)~"},
        HtmlCase{R"~(//*[@*[local-name()='href']])~", R"~(a1 sa)~"},
        HtmlCase{R"~(//*[@*='C1'])~", R"~(d)~"},
        HtmlCase{R"~(//*[@href])~", R"~(a1 sa)~"},
        HtmlCase{R"~(//*[@HREF])~", R"~(a1)~"},
        HtmlCase{R"~(//*[local-name()='a'])~", R"~(a1 sa)~"},
        HtmlCase{R"~(//A)~", R"~(a1)~"},
        HtmlCase{R"~(//a)~", R"~(a1)~"},
        HtmlCase{R"~(//table/tbody/tr)~", R"~(r)~"},
        HtmlCase{R"~(//TABLE/TBODY/TR/TD)~", R"~(td)~"},
        HtmlCase{R"~(//template/p)~", R"~()~"},
        HtmlCase{R"~(//*[text()='one'])~", R"~(p1)~"},
        HtmlCase{R"~(//*[starts-with(name(), 'f')])~", R"~(fo)~"},
        HtmlCase{R"~(//*[starts-with(local-name(), 'l')])~", R"~(l1 l2 lg)~"},
        HtmlCase{R"~(//*[count(*)=2])~", R"~(html u)~"},
        HtmlCase{R"~(//div[@id='d']/@*/..)~", R"~(d)~"},
        HtmlCase{R"~(//*[@id='sv']/@*/..)~", R"~(sv)~"},
        HtmlCase{R"~(//svg:svg)~", "ERR"},
        HtmlCase{R"~(//html:div)~", "ERR"},
        HtmlCase{R"~(//*[lang('en')])~", R"~()~"},
        HtmlCase{R"~(id('p1'))~", R"~(p1)~"},
        HtmlCase{R"~(//*[@id='fo']/..)~", R"~(sv)~"},
        HtmlCase{R"~(//*[@id='fo']/ancestor::*)~", R"~(html body sv)~"},
        HtmlCase{R"~(//*[@id='fp']/ancestor::*[1])~", R"~(fo)~"},
        HtmlCase{R"~(//*[@ID='d' and P])~", R"~(d)~"},
        HtmlCase{R"~(//*[@id='u']/LI[last()])~", R"~(l2)~"},
        HtmlCase{R"~(//*[@id='u']/li[position()=2])~", R"~(l2)~"},
        HtmlCase{R"~(//*[@id='sv']/attribute::*[local-name()='viewBox']/..)~", R"~(sv)~"},
        HtmlCase{R"~(//*[@id='sv']/attribute::VIEWBOX/..)~", R"~()~"},
        HtmlCase{R"~(//*[@id='sv']/attribute::viewBox/..)~", R"~(sv)~"},
        HtmlCase{R"~(//*[@id='d']/attribute::CLASS/..)~", R"~(d)~"},
        HtmlCase{R"~(//*[name(@*)='class'])~", R"~()~"},
        HtmlCase{R"~(//head/Title)~", R"~(title)~"},
        HtmlCase{R"~(//*[@Id = "d"]/P[2]/SPAN)~", R"~(s1)~"},
        HtmlCase{R"~(//p[2 * 1])~", R"~(p2)~"},
        HtmlCase{R"~(//*[@id='u']/*[1 * 2])~", R"~(l2)~"},
        HtmlCase{R"~(//@ID/..)~", R"~(d p1 p2 s1 u l1 l2 a1 in fp t r td tpl)~"},
        HtmlCase{R"~(//*[count(//DIV)=1][@id='d'])~", R"~(d)~"},
        HtmlCase{R"~(//svg/circle)~", R"~()~"},
        HtmlCase{R"~(//*[local-name()='svg']/circle)~", R"~()~"},
        HtmlCase{R"~(//*[local-name()='svg']/*[local-name()='circle'])~", R"~(c1)~"},
        HtmlCase{R"~(//*[name()='linearGradient'])~", R"~(lg)~"},
        HtmlCase{R"~(//*[local-name()='lineargradient'])~", R"~()~"},
        HtmlCase{R"~(//linearGradient)~", R"~()~"},
        HtmlCase{R"~(//*[@ID = 'd' or @Id='u'])~", R"~(d u)~"},
        HtmlCase{R"~(//div[ @ID ])~", R"~(d)~"},
        HtmlCase{R"~(//DIV[1]/P[last()])~", R"~(p2)~"},
        HtmlCase{R"~(/HTML/BODY/DIV)~", R"~(d)~"},
        HtmlCase{R"~(//*[ self::Div ][ @Class ])~", R"~(d)~"},
        HtmlCase{R"~(//P[.='one'])~", R"~(p1)~"},
        HtmlCase{R"~(//*[@id='d']//*[not(self::SPAN)])~", R"~(p1 p2 u l1 l2)~"},
        HtmlCase{R"~(//text()[.='one']/..)~", R"~(p1)~"},
        HtmlCase{R"~(//Ul/Li[ 2 ])~", R"~(l2)~"},
        HtmlCase{R"~(//*[@id='u']/child::*[position() mod 2 = 1])~", R"~(l1)~"},
        HtmlCase{R"~(//*[@id='u']/*[1 div 1])~", R"~(l1)~"},
        HtmlCase{R"~(//*[@id='u']/*[4 div 2])~", R"~(l2)~"},
        HtmlCase{R"~(//div[div])~", R"~()~"},
        HtmlCase{R"~(//*[@id='d'][p and ul])~", R"~(d)~"},
        HtmlCase{R"~(//*[@id='d'][P and UL])~", R"~(d)~"},
        HtmlCase{R"~(//*[@id='d'][p or xyz])~", R"~(d)~"},
        HtmlCase{R"~(//Li[@ID='l2']/preceding-sibling::LI)~", R"~(l1)~"},
        HtmlCase{R"~(//*[@id='l2']/Parent::UL)~", "ERR"},
        HtmlCase{R"~(//*[@id='fo']/self::foreignObject)~", R"~()~"},
        HtmlCase{R"~(//*[@xlink:href])~", "ERR"},
        HtmlCase{R"~(//*[@*[name()='xlink:href']])~", R"~(sa)~"},
        HtmlCase{R"~(//*[@*[local-name()='href' and .='#x']])~", R"~(sa)~"},
        HtmlCase{R"~(//*[@*[namespace-uri()='http://www.w3.org/1999/xlink']])~", R"~(sa)~"},
        // Chromium finds nothing in these two: its namespace-uri() of an
        // attribute with no namespace does not compare equal to ''.
        HtmlCase{R"~(//*[@*[namespace-uri()='']][@id='sa'])~", "sa"},
        HtmlCase{R"~(//*[namespace-uri(@href)=''][@id='sa'])~", "sa"},
        HtmlCase{R"~(//*[@xml:lang])~", "ERR"},
        HtmlCase{R"~(//*[@ID][2])~", R"~(p2 l2 a1)~"},
        HtmlCase{R"~((//P)[2])~", R"~(p2)~"},
        HtmlCase{R"~(//*[@id='s1']/ancestor-or-self::*[@ID][1])~", R"~(s1)~"},
        HtmlCase{R"~(//*[@id='d']/following::*[1])~", R"~(a1)~"},
        HtmlCase{R"~(//*[@id='in']/preceding::*[1])~", R"~(a1)~"},
        HtmlCase{R"~(//Div/*/Span)~", R"~(s1)~"},
        HtmlCase{R"~(//*[.//SPAN])~", R"~(html body d p2)~"},
        HtmlCase{R"~(//*[@id='m']/*)~", R"~(mi)~"},
        HtmlCase{R"~(//*[@id='m']/mi)~", R"~()~"},
        HtmlCase{R"~(//*[@id='sv']/@viewBox/..)~", R"~(sv)~"},
        HtmlCase{R"~(//*[@id='sv']/@VIEWBOX/..)~", R"~()~"},
        HtmlCase{R"~(//*[@id='in']/@TYPE/..)~", R"~(in)~"},
        HtmlCase{R"~(//*[@id='in'][@Type='TEXT'])~", R"~(in)~"},
        HtmlCase{R"~(//*[@data-x and @DATA-X='1'])~", R"~(d)~"},
        HtmlCase{R"~(//*[@*[local-name()='ID']])~", R"~()~"},
        HtmlCase{R"~(//*[@*[name()='id']='sv'])~", R"~(sv)~"},
        HtmlCase{R"~(//*[name()='svg']/*[name()='circle'])~", R"~(c1)~"},
        HtmlCase{R"~(//*[starts-with(namespace-uri(), 'http://www.w3.org/1999')])~", R"~(html head title body d p1 p2 s1 u l1 l2 a1 in fp t tbody r td tpl)~"},
        HtmlCase{R"~(//*[namespace-uri()=namespace-uri(/html)][@id='fp'])~", R"~(fp)~"},
        HtmlCase{R"~(//td/ancestor::TABLE)~", R"~(t)~"},
        HtmlCase{R"~(//tbody)~", R"~(tbody)~"},
        HtmlCase{R"~(//*[@id='tpl']/*)~", R"~()~"},
        HtmlCase{R"~(//*[@id='tpl']/node())~", R"~()~"},
        HtmlCase{R"~(//html/@lang/..)~", R"~(html)~"},
        HtmlCase{R"~(//HTML[@LANG='en'])~", R"~(html)~"},
        HtmlCase{R"~(//*[local-name()='html' and namespace-uri()='http://www.w3.org/1999/xhtml'])~", R"~(html)~"}));

TEST(XPath, ForeignAttributesAndElementsKeepTheirNamespacesInResults) {
  const Document doc{std::string(kMixed)};
  // Lists every attribute item of the svg a element, which carries both xlink:href and a plain
  // href.
  auto attrs = doc.xpath("//*[@id='sa']/@*");
  ASSERT_TRUE(attrs) << attrs.error().text();
  std::vector<std::string> names;
  for (const auto& item : *attrs) names.push_back(std::get<XPathAttribute>(item.value).name);
  // Attributes come back in source order, and the xlink one keeps its prefix in its name.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "xlink:href", "href"}));
  // Each query returns one string: namespace-uri() for each foreign namespace and for the HTML p
  // inside foreignObject, and name() against local-name() for the prefixed attribute.
  for (auto [query, expected] : {std::pair{"namespace-uri(//*[@id='c1'])", "http://www.w3.org/2000/svg"},
                                 std::pair{"namespace-uri(//*[@id='fp'])", "http://www.w3.org/1999/xhtml"},
                                 std::pair{"namespace-uri(//*[@id='mi'])", "http://www.w3.org/1998/Math/MathML"},
                                 std::pair{"name(//*[@id='lg'])", "linearGradient"},
                                 std::pair{"name(//*[@id='sa']/@*[2])", "xlink:href"},
                                 std::pair{"local-name(//*[@id='sa']/@*[2])", "href"}}) {
    auto r = doc.xpath(query);
    // Both the success and the single item are required before the item is indexed below.
    ASSERT_TRUE(r && r->size() == 1) << query;
    EXPECT_EQ(std::get<XPathString>((*r)[0].value).text, expected) << query;
  }
}

// ---------------------------------------------------------------------------
// Fragments
// ---------------------------------------------------------------------------

using session::snapshot::snapshot_fragment_query_xpath_with_base_url;
using session::snapshot::snapshot_fragment_root_with_base_url;
using session::snapshot::snapshot_fragment_wrapper_with_base_url;

// Renders a fragment query's items as one space-separated string. Elements are shown by label
// (their id, or their tag name when they have none). Text is shown in single quotes, and numbers
// are truncated to int, so count(//p) = 1.0 prints "1". Any other item becomes "#" and its tag's
// numeric value. A failure becomes "ERR: " and the error text.
std::string fragment_labels(std::string_view fragment, std::string_view query) {
  // No base URL: these queries do not depend on one.
  auto r = snapshot_fragment_query_xpath_with_base_url(fragment, query, std::nullopt);
  if (!r) return "ERR: " + r.error().text();
  std::string out;
  for (const auto& item : *r) {
    if (!out.empty()) out += ' ';
    if (const DocumentElement* e = item.element()) {
      out += label(*e);
    } else if (auto* t = std::get_if<XPathText>(&item.value)) {
      out += "'" + t->text + "'";
    } else if (auto* d = std::get_if<double>(&item.value)) {
      out += std::to_string(static_cast<int>(*d));
    } else {
      out += "#" + std::to_string(static_cast<int>(item.tag()));
    }
  }
  return out;
}

TEST(Fragments, QueriesStayInsideTheFragment) {
  constexpr std::string_view frag = "<div id=d><span id=s>a</span></div><p id=p>b</p>";
  EXPECT_EQ(fragment_labels(frag, "//*"), "d s p");
  EXPECT_EQ(fragment_labels(frag, "/div/span"), "s");
  EXPECT_EQ(fragment_labels(frag, "ancestor::*"), "");
  EXPECT_EQ(fragment_labels(frag, "//text()"), "'a' 'b'");
  EXPECT_EQ(fragment_labels(frag, "count(//p)"), "1");
  // "/" is the fragment's root: the wrapper (the document node is outside).
  EXPECT_EQ(fragment_labels(frag, "/"), "div");
  // self::* is the wrapper itself, and its CSS path is empty because paths are measured from it.
  auto self = snapshot_fragment_query_xpath_with_base_url(frag, "self::*", std::nullopt);
  ASSERT_TRUE(self);
  ASSERT_EQ(self->size(), 1u);
  ASSERT_NE((*self)[0].element(), nullptr);
  EXPECT_EQ(*(*self)[0].element()->css_path(), "");
  auto bad = snapshot_fragment_query_xpath_with_base_url(frag, "//p[", std::nullopt);
  ASSERT_FALSE(bad);
  // 17 characters cover "invalid xpath `" and "//".
  EXPECT_EQ(bad.error().detail().substr(0, 17), "invalid xpath `//");
}

// The span has an id, so its step uses "#id" with the space escaped by a backslash. The i has
// none, so it gets nth-child(4), counting the two b elements and the span before it.
TEST(Fragments, ElementResultsHaveCssPathsRelativeToTheWrapper) {
  auto r = snapshot_fragment_query_xpath_with_base_url(
      "<div><b></b><b></b><span id=\"n m\"></span><i></i></div>", "//span | //i", std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(*(*r)[0].element()->css_path(), "div:nth-child(1)>span#n\\ m");
  EXPECT_EQ(*(*r)[1].element()->css_path(), "div:nth-child(1)>i:nth-child(4)");
}

// Even a style element counts as the first element. It keeps its raw text and the given base URL,
// and its path is style:nth-child(1) under the wrapper.
TEST(Fragments, RootIsTheFirstElementOfTheFragment) {
  auto style = snapshot_fragment_root_with_base_url("<style>x{}</style><div id=d></div>", "https://h/");
  ASSERT_TRUE(style) << style.error().text();
  EXPECT_EQ(*style->tag_name(), "style");
  EXPECT_EQ(*style->text(), "x{}");
  ASSERT_TRUE(style->base_url());
  EXPECT_EQ(*style->base_url(), "https://h/");
  EXPECT_EQ(*style->css_path(), "style:nth-child(1)");
  // The root's document is the wrapper document: siblings are reachable.
  auto sibling = style->find("xpath:following-sibling::div");
  ASSERT_TRUE(sibling);
  EXPECT_EQ(label(*sibling), "d");

  // An empty fragment, text alone or a comment alone has no element, so root lookup fails with
  // ElementNotFound and a fixed detail.
  for (std::string_view empty : {"", "just text", "<!-- only a comment -->"}) {
    auto r = snapshot_fragment_root_with_base_url(empty, std::nullopt);
    ASSERT_FALSE(r) << empty;
    EXPECT_EQ(r.error().root_variant(), ErrorVariant::ElementNotFound);
    EXPECT_EQ(r.error().detail(), "snapshot fragment root not found");
  }
}

// The wrapper keeps leading text and a style element. Its inner_html is the fragment serialized
// again, so the unquoted id=d comes back as id="d".
TEST(Fragments, WrapperHoldsTheWholeFragment) {
  constexpr std::string_view frag = "<style>x{}</style>lead<div id=d><p id=p>b</p></div>";
  auto wrapper = snapshot_fragment_wrapper_with_base_url(frag, "https://h/");
  ASSERT_TRUE(wrapper) << wrapper.error().text();
  EXPECT_EQ(*wrapper->inner_html(),
            "<style>x{}</style>lead<div id=\"d\"><p id=\"p\">b</p></div>");
  EXPECT_EQ(*wrapper->css_path(), "");
  EXPECT_EQ(*wrapper->base_url(), "https://h/");
  EXPECT_EQ(labels(*wrapper, "css:div p"), "p");
  // A scoped "/" starts at the wrapper, so "/div" reaches the top-level div.
  EXPECT_EQ(labels(*wrapper, "xpath:/div"), "d");

  // Unlike the root lookup, a fragment with no elements still yields a wrapper, whose inner_html
  // equals the input.
  for (std::string_view empty : {"", "just text"}) {
    auto r = snapshot_fragment_wrapper_with_base_url(empty, std::nullopt);
    ASSERT_TRUE(r) << empty;
    EXPECT_EQ(*r->inner_html(), empty);
    EXPECT_EQ(labels(*r, "css:*"), "");
  }
}

TEST(Fragments, ScopedXPathInsideAFragmentCannotLeaveIt) {
  // The root here is the ul. Scoped queries start at it, so "/li" means its direct li children.
  auto root = snapshot_fragment_root_with_base_url("<ul id=u><li id=a></li></ul>", std::nullopt);
  ASSERT_TRUE(root);
  EXPECT_EQ(labels(*root, "xpath://li"), "a");
  // The wrapper is inside the fragment; html and body are not.
  EXPECT_EQ(labels(*root, "xpath:ancestor::*"), "div");
  // body is not an ancestor, even though a full document would have one above the wrapper.
  EXPECT_EQ(labels(*root, "xpath:ancestor::body"), "");
  EXPECT_EQ(labels(*root, "xpath:/li"), "a");
}

}  // namespace
}  // namespace tarnwick
