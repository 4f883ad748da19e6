// CSS selector matching over static documents.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>

#include "session/html/selector.h"

#include "html_test_util.h"

namespace tarnwick {
namespace {

using testing_html::labels;

// One fixed document serves every table case. It has ids that need escapes (1abc, "a b", x.y),
// mixed-case SVG names, template content, disabled fieldsets and optgroups, and elements that are
// empty or hold only whitespace.
constexpr const char* kPage = R"(<!doctype html>
<html lang="en"><head><title>T</title></head>
<body>
<div id="main" class="box Wide" data-x="a-b c">
  <p id="p1" class="lead">one <a id="a1" href="/x">link</a></p>
  <p id="p2" lang="fr-CA">two</p>
  <span id="s1"></span>
  <p id="p3" title="Hello World">three<!-- c --></p>
  <ul id="list"><li id="l1">1</li><li id="l2" class="odd">2</li><li id="l3">3</li><li id="l4">4</li><li id="l5">5</li></ul>
</div>
<form id="f">
  <input id="i1" type="checkbox" checked required>
  <input id="i2" type="TEXT" disabled placeholder="n">
  <fieldset id="fs" disabled><legend id="lg"><input id="i3"></legend><input id="i4"></fieldset>
  <select id="sel"><option id="o1" selected>a</option><optgroup id="og" disabled><option id="o2">b</option></optgroup></select>
  <textarea id="ta" readonly></textarea>
</form>
<div id="1abc">escaped</div><div id="a b">space</div><div id="x.y">dot</div>
<svg id="svg" viewBox="0 0 1 1"><linearGradient id="grad"/><foreignObject id="fo"><p id="fp">in</p></foreignObject></svg>
<template id="tpl"><p id="tp">hidden</p></template>
<div id="empty"></div><div id="ws"> </div>
</body></html>)";

// The selector is given without its "css:" prefix, and the expected value is a space-separated
// label list in document order.
struct Case {
  const char* selector;
  const char* expected;
};

class SelectorTable : public ::testing::TestWithParam<Case> {};

TEST_P(SelectorTable, MatchesInDocumentOrder) {
  // Static, so the page is parsed once for all instances of the table.
  static const Document doc{std::string(kPage)};
  const Case& c = GetParam();
  EXPECT_EQ(labels(doc, std::string("css:") + c.selector), c.expected) << c.selector;
}

// Worked nth-child examples: -2n+5 gives positions 5, 3 and 1 for n = 0, 1, 2, listed in document
// order as l1 l3 l5. -n-1 is negative for every n, so nothing matches. "#\\31 abc" is an escape
// for the digit 1 ended by a space. An empty value in ^= never matches.
INSTANTIATE_TEST_SUITE_P(
    Selectors, SelectorTable,
    ::testing::Values(
        // Type, universal and namespaces; template contents are not searched.
        Case{"p", "p1 p2 p3 fp"}, Case{"P", "p1 p2 p3 fp"}, Case{"*|p", "p1 p2 p3 fp"}, Case{"|p", ""},
        Case{"template", "tpl"}, Case{"template p", ""}, Case{"#main > *", "p1 p2 s1 p3 list"},
        // Combinators.
        Case{"#main > p", "p1 p2 p3"}, Case{"#main p", "p1 p2 p3"}, Case{"body a", "a1"},
        Case{"#p1 + p", "p2"}, Case{"#p1 ~ p", "p2 p3"}, Case{"#p2 + p", ""}, Case{"#p1 ~ *", "p2 s1 p3 list"},
        Case{"div > p > a", "a1"}, Case{"html > a", ""}, Case{"li/* comment */.odd", "l2"},
        // Ids and classes (case-sensitive outside quirks mode), compounds, lists.
        Case{"#main", "main"}, Case{"#MAIN", ""}, Case{".lead", "p1"}, Case{".box.Wide", "main"}, Case{".wide", ""},
        Case{"div#main.box[data-x]", "main"}, Case{"#l3, #l1", "l1 l3"}, Case{"#l1,#l1", "l1"},
        // Escapes.
        Case{"#\\31 abc", "1abc"}, Case{"#\\000031abc", "1abc"}, Case{"#a\\ b", "a b"}, Case{"#x\\.y", "x.y"},
        Case{"[id='a b']", "a b"}, Case{"[id=\"x\\2e y\"]", "x.y"}, Case{"#\\70 1", "p1"},
        Case{"#x\\\xC3", ""},  // an escape cut short at the end of the text
        // Attribute selectors.
        Case{"[title]", "p3"}, Case{"[TITLE]", "p3"}, Case{"[title='Hello World']", "p3"},
        Case{"[title='hello world']", ""}, Case{"[title='hello world' i]", "p3"}, Case{"[title~=World]", "p3"},
        Case{"[title~='o W']", ""}, Case{"[lang|=fr]", "p2"}, Case{"[lang|=fr-CA]", "p2"}, Case{"[lang|=f]", ""},
        Case{"[href^='/']", "a1"}, Case{"[title$=rld]", "p3"}, Case{"[title*='o W']", "p3"},
        Case{"[title^='']", ""}, Case{"[data-x~='a-b']", "main"}, Case{"[type=text]", "i2"},
        Case{"[type=text s]", ""}, Case{"[type=TEXT s]", "i2"}, Case{"[ title = \"Hello World\" ]", "p3"},
        // Structural pseudo-classes.
        Case{":root", "html"}, Case{":scope", "html"}, Case{"li:first-child", "l1"}, Case{"li:last-child", "l5"},
        Case{"li:nth-child(2n+1)", "l1 l3 l5"}, Case{"li:nth-child(odd)", "l1 l3 l5"},
        Case{"li:nth-child(even)", "l2 l4"}, Case{"li:nth-child(-n+2)", "l1 l2"}, Case{"li:nth-child(n+4)", "l4 l5"},
        Case{"li:nth-child(-2n+5)", "l1 l3 l5"}, Case{"li:nth-child( 2n + 1 )", "l1 l3 l5"},
        Case{"li:nth-child(2n- 1)", "l1 l3 l5"}, Case{"li:nth-child(+3)", "l3"}, Case{"li:nth-child(0n+2)", "l2"},
        Case{"li:nth-child(n)", "l1 l2 l3 l4 l5"}, Case{"li:nth-child(-n-1)", ""}, Case{"li:nth-last-child(2)", "l4"},
        Case{"li:nth-child(1 of .odd)", "l2"}, Case{"li:nth-child(2 of .odd)", ""},
        Case{"li:nth-last-child(1 of :not(.odd))", "l5"}, Case{"#main > p:nth-of-type(2)", "p2"},
        Case{"#main > p:last-of-type", "p3"}, Case{"#main > :nth-last-of-type(1)", "s1 p3 list"},
        Case{"p:first-of-type", "p1 fp"}, Case{"span:only-of-type", "s1"}, Case{"a:only-child", "a1"},
        Case{"#list :only-child", ""}, Case{"div:empty", "empty"}, Case{"#main > span:empty", "s1"},
        // Logical pseudo-classes.
        Case{"#main > :not(p)", "s1 list"}, Case{"#main > :not(p, ul)", "s1"},
        Case{"li:not(:first-child):not(:last-child)", "l2 l3 l4"}, Case{"li:not(ul > :nth-child(n+2))", "l1"},
        Case{":is(#p2, #p1)", "p1 p2"}, Case{":where(#s1)", "s1"}, Case{":is(:unknown, #s1)", "s1"},
        Case{":is()", ""}, Case{"#main :is(p, li):not(.odd)", "p1 p2 p3 l1 l3 l4 l5"},
        // :has with every leading combinator.
        Case{":has(> a)", "p1"}, Case{"div:has(li.odd)", "main"}, Case{"p:has(+ span)", "p2"},
        Case{"p:has(~ ul)", "p1 p2 p3"}, Case{"div:has(> p, > ul)", "main"}, Case{"li:has(*)", ""},
        Case{"p:has(+ span + p)", "p2"}, Case{"#main > :has(~ span)", "p1 p2"}, Case{"p:not(:has(a))", "p2 p3 fp"},
        Case{":has(> li:nth-child(5))", "list"}, Case{"body > :has(#fp)", "svg"},
        // Links, forms and language.
        Case{":link", "a1"}, Case{":any-link", "a1"}, Case{":visited", ""}, Case{"a:hover", ""},
        Case{":checked", "i1 o1"}, Case{":disabled", "i2 fs i4 og o2"}, Case{"form :enabled", "i1 i3 sel o1 ta"},
        Case{":required", "i1"}, Case{"input:optional", "i2 i3 i4"}, Case{"textarea:read-only", "ta"},
        Case{"input:read-write", "i3"}, Case{":placeholder-shown", "i2"}, Case{":lang(fr)", "p2"},
        Case{"#main > :lang(en)", "p1 s1 p3 list"}, Case{"p:lang(de, fr)", "p2"},
        // Foreign elements keep their case, but type and attribute selectors
        // ignore it as they do for HTML elements.
        Case{"linearGradient", "grad"}, Case{"lineargradient", "grad"}, Case{"LINEARGRADIENT", "grad"},
        Case{"[viewBox]", "svg"}, Case{"[viewbox]", "svg"}, Case{"[VIEWBOX='0 0 1 1']", "svg"},
        Case{"foreignObject > p", "fp"}, Case{"svg p", "fp"},
        // Pseudo-elements are valid and match nothing.
        Case{"p::before", ""}, Case{"p:after", ""}));

// An option's checkedness follows its select's selectedness: a select
// showing one option always has one selected, the last marked or else the
// first that can be chosen.
TEST(Selector, CheckedOptionsFollowTheSelect) {
  // n1 is disabled and n2 sits in a disabled optgroup, so n3 is the first option that can be
  // chosen. In "many" the last selected option, m2, wins, and "multiple" keeps both x1 and x2.
  // size=3 shows rows, so no option is forced. size=1 forces s1. "off" has no choosable option, so
  // nothing is checked. Datalist options follow their own selected attribute.
  const Document doc{std::string(R"(<!doctype html>
<select id=none><option id=n1 disabled>a</option><optgroup disabled><option id=n2>b</option></optgroup><option id=n3>c</option><option id=n4>d</option></select>
<select id=many><option id=m1 selected>a</option><option id=m2 selected>b</option><option id=m3>c</option></select>
<select id=multi multiple><option id=x1 selected>a</option><option id=x2 selected>b</option><option id=x3>c</option></select>
<select id=rows size=3><option id=r1>a</option><option id=r2>b</option></select>
<select id=one size=1><option id=s1>a</option></select>
<select id=off><option id=d1 disabled>a</option></select>
<datalist><option id=dl selected>x</option><option id=dl2>y</option></datalist>)")};
  EXPECT_EQ(labels(doc, "css:option:checked"), "n3 m2 x1 x2 s1 dl");
  EXPECT_EQ(labels(doc, "css:#none :checked"), "n3");
}

// Each entry is a selector that must be refused at compile time.
struct Invalid {
  const char* selector;
};

class InvalidSelector : public ::testing::TestWithParam<Invalid> {};

TEST_P(InvalidSelector, IsElementNotFoundNamingTheSelector) {
  static const Document doc{std::string(kPage)};
  std::string sel = GetParam().selector;
  // The error is ElementNotFound, and its detail starts with the selector quoted in backticks.
  auto r = doc.find_all("css:" + sel);
  ASSERT_FALSE(r) << sel;
  EXPECT_EQ(r.error().root_variant(), ErrorVariant::ElementNotFound);
  EXPECT_TRUE(r.error().detail().starts_with("invalid css selector `" + sel + "`: ")) << r.error().detail();
  // The one-element find reports the same error, not "no match".
  auto one = doc.find("css:" + sel);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().detail(), r.error().detail());
}

// Among the refusals: an unescaped id cannot begin with a digit, svg|rect uses an undeclared
// namespace prefix, "of S" is accepted only in nth-child and nth-last-child, and a pseudo-element
// cannot be followed by a combinator.
INSTANTIATE_TEST_SUITE_P(Selectors, InvalidSelector,
                         ::testing::Values(Invalid{"p >"}, Invalid{"> p"}, Invalid{"p,"}, Invalid{",p"},
                                           Invalid{"#1abc"}, Invalid{"p:unknown"}, Invalid{"p::unknown"},
                                           Invalid{"[a=]"}, Invalid{"[a"}, Invalid{"[a=b x]"},
                                           Invalid{"p:nth-child(2 n)"}, Invalid{"p:nth-child(+ 2)"},
                                           Invalid{"p:nth-child()"}, Invalid{"p:not()"}, Invalid{":has()"},
                                           Invalid{"svg|rect"}, Invalid{"a..b"}, Invalid{"p:nth-of-type(1 of p)"},
                                           Invalid{"p::before span"}, Invalid{"div:lang()"}, Invalid{"p)"},
                                           Invalid{"p:not(:unknown, a)"}, Invalid{"{}"}, Invalid{"p >> a"}));

// Example: nested(":not(", 2, ".odd") is ":not(:not(.odd))", with depth closing parentheses
// appended after inner.
std::string nested(std::string_view open, std::size_t depth, std::string_view inner) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  out.append(depth, ')');
  return out;
}

// Runs `work` on a thread with a 64 KB stack, smaller than threads come.
void on_small_stack(void (*work)()) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 64 * 1024 is 65536 bytes for the worker thread's stack.
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t t;
  // A capture-free lambda converts to the thread entry function. work travels through the void*
  // and is cast back before it is called.
  ASSERT_EQ(pthread_create(
                &t, &attr, [](void* w) -> void* {
                  reinterpret_cast<void (*)()>(w)();
                  return nullptr;
                },
                reinterpret_cast<void*>(work)),
            0);
  // Joining makes every expectation inside work finish before the test returns.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// Parsing and matching keep a few levels of frames whatever the nesting: at
// the limit they fit a small stack, past it the selector is refused before
// either starts.
TEST(Selectors, NestingIsBoundedAndFitsASmallStack) {
  on_small_stack([] {
    static const Document doc{std::string(kPage)};
    // 256 levels of :not form an even count, so they cancel to .odd and match l2 only.
    EXPECT_EQ(testing_html::labels(doc, "css:li" + nested(":not(", 256, ".odd")), "l2");
    // :is adds nothing at any depth, so both listed ids match.
    EXPECT_EQ(testing_html::labels(doc, "css:" + nested(":is(", 256, "#p1, #a1")), "p1 a1");
    // Each level of "of S" tests S on every sibling: without its answers
    // remembered this would cost siblings^256.
    auto p1 = doc.find("css:#p1");
    ASSERT_TRUE(p1);
    // Scoped to p1, a1 is the first a among its siblings, so the deepest "of" level picks it.
    EXPECT_EQ(testing_html::labels(*p1, "css:" + nested(":nth-child(1 of ", 256, "a")), "a1");
    // "n of li" matches every li, so the result equals the plain li list.
    EXPECT_EQ(testing_html::labels(doc, "css:" + nested(":nth-last-child(n of ", 256, "li")),
              testing_html::labels(doc, "css:li"));
    // 255 levels of :is inside :has make 256 levels, which is exactly the limit.
    EXPECT_EQ(testing_html::labels(doc, "css:ul:has(" + nested(":is(", 255, "li.odd") + ")"), "list");
    std::string mixed;
    // 64 groups of four openings make 256 levels. Each group's two :not cancel, so the list
    // reduces to li.odd or li#p3, and only l2 matches.
    for (int i = 0; i < 64; ++i) mixed += ":is(:not(:not(:where(";
    EXPECT_EQ(testing_html::labels(doc, "css:li" + mixed + ".odd, #p3" + std::string(256, ')')), "l2");
    // Dropping one group leaves 252 levels, hence four fewer closing parentheses. l1 is the only
    // li with a later .odd sibling, and :dir(rtl) matches nothing here.
    mixed.resize(mixed.size() - std::string_view(":is(:not(:not(:where(").size());
    EXPECT_EQ(testing_html::labels(doc, "css:" + mixed + "li:has(~ .odd), :dir(rtl)" + std::string(252, ')')), "l1");
    // A long chain of compounds is no nesting: it matches with no frame per
    // compound.
    std::string chain;
    for (int i = 0; i < 20000; ++i) chain += i % 2 ? "* " : ":not(p) ";
    // 20000 compounds would need that many ancestors above #a1, which the page does not have, so
    // nothing matches.
    EXPECT_EQ(testing_html::labels(doc, "css:" + chain + "#a1"), "");
    EXPECT_EQ(testing_html::labels(doc, "css:html > body * :not(form) ~ ul > li:is(.odd)"), "l2");
    for (const char* open : {":not(", ":is(", ":where(", ":has("}) {
      // 6000 levels of any nesting kind exceed 256 and are refused with the depth message.
      auto r = doc.find_all("css:" + nested(open, 6000, "a"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().root_variant(), ErrorVariant::ElementNotFound);
      EXPECT_TRUE(r.error().detail().ends_with("`: selector nests deeper than 256 levels"));
    }
  });
}

// Arguments are parsed where they lie: copying them for each level made a
// wide selector under a deep one cost depth x width.
TEST(Selectors, ParsingTakesLinearTime) {
  // 20001 comma-separated ids under 256 levels of :is must compile, and 100000 levels of :not must
  // be refused, with both done in under one second.
  std::string wide;
  for (int i = 0; i < 20000; ++i) wide += "#p1, ";
  wide += "#p2";
  const auto start = std::chrono::steady_clock::now();
  auto compiled = html::Selector::compile(nested(":is(", 256, wide));
  ASSERT_TRUE(compiled) << compiled.error().text();
  auto refused = html::Selector::compile(nested(":not(", 100000, "a"));
  ASSERT_FALSE(refused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(Selectors, QuirksModeMatchesIdsAndClassesIgnoringCase) {
  // No doctype: quirks mode.
  Document quirks{std::string("<div id=Foo class=Bar>q</div>")};
  // Without a doctype, ids and classes match ignoring case, whereas the standard-mode page needs
  // the exact case.
  EXPECT_EQ(labels(quirks, "css:#foo"), "Foo");
  EXPECT_EQ(labels(quirks, "css:.bar"), "Foo");
  Document standard{std::string("<!doctype html><div id=Foo class=Bar>s</div>")};
  EXPECT_EQ(labels(standard, "css:#foo"), "");
  EXPECT_EQ(labels(standard, "css:.bar"), "");
  EXPECT_EQ(labels(standard, "css:#Foo.Bar"), "Foo");
}

TEST(Selectors, ScopedFindUsesTheScopeForScopeAndNeverReturnsIt) {
  Document doc{std::string(
      "<div id=outer><div id=inner><p id=a></p></div><p id=b></p></div><p id=c></p>")};
  // A scoped find returns descendants only, and :scope is the scope element itself.
  auto outer = doc.find("css:#outer");
  ASSERT_TRUE(outer);
  EXPECT_EQ(labels(*outer, "css:div"), "inner");
  EXPECT_EQ(labels(*outer, "css::scope > p"), "b");
  EXPECT_EQ(labels(*outer, "css::scope > *"), "inner b");
  // Ancestors outside the scope still count for combinators, as in the DOM.
  EXPECT_EQ(labels(*outer, "css:body p"), "a b");
  // The scope itself is never returned, even when :scope matches it.
  EXPECT_EQ(labels(*outer, "css::scope"), "");
  auto inner = doc.find("css:#inner");
  ASSERT_TRUE(inner);
  // Combinators may climb past the scope to #outer. p:has(~ p) finds nothing because b, a later
  // sibling, lies outside #inner.
  EXPECT_EQ(labels(*inner, "css:#outer > div > p"), "a");
  EXPECT_EQ(labels(*inner, "css:p:has(~ p)"), "");
}

}  // namespace
}  // namespace tarnwick
