// Documents and elements: finds, reads, attributes, CSS paths, node
// identifiers and the shared parse.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "html_test_util.h"
#include "session/html/tree.h"

namespace tarnwick {
namespace {

using session::snapshot::resolve_href_attr;
using session::snapshot::resolve_src_attr;
using testing_html::label;
using testing_html::labels;

// The parser always supplies html, head and body, so even empty text yields those three elements.
// labels names each match by its id, or by its tag where it has none, as the expected strings
// show.
TEST(Document, EveryParseIsAFullDocument) {
  Document doc{std::string("<p id=x>hi</p>")};
  EXPECT_EQ(labels(doc, "css:html, head, body, p"), "html head body x");
  EXPECT_EQ(labels(doc, "css:body > p"), "x");
  EXPECT_EQ(labels(Document{std::string()}, "css:*"), "html head body");
  EXPECT_EQ(labels(Document{SharedHtml()}, "css:body"), "body");
}

// find treats no match as an error, while find_all returns an empty list for the same locator.
TEST(Document, FindWithoutMatchAndLocatorErrors) {
  Document doc{std::string("<p>x</p>")};
  auto none = doc.find("  css:.nope  ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().root_variant(), ErrorVariant::ElementNotFound);
  // The detail holds the locator with its surrounding spaces removed, so the locator is trimmed
  // before it is matched.
  EXPECT_EQ(none.error().detail(), "css:.nope");
  auto all = doc.find_all("css:.nope");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  // Locator errors come back unchanged.
  auto empty = doc.find("   ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().root_variant(), ErrorVariant::UnsupportedLocator);
  auto p = doc.find("css:p");
  ASSERT_TRUE(p);
  // An element's own finds check their locator the same way, so an empty locator fails here too.
  auto inner = p->find_all("");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().root_variant(), ErrorVariant::UnsupportedLocator);
}

TEST(Document, MatchesComeInDocumentOrderWithStableIds) {
  // The parser moves the paragraph in front of the table it was written in.
  const std::string html = "<table><tr><td id=td>a</td></tr><p id=fp>b</p></table><div id=d></div>";
  Document doc{html};
  // The selector list names td first, yet fp comes first: results follow the parsed tree's order,
  // not the order of the selectors.
  EXPECT_EQ(labels(doc, "css:td, #fp, div"), "fp td d");
  auto all = doc.find_all("css:*");
  ASSERT_TRUE(all);
  // Ids rise strictly in document order, so comparing two ids tells which element comes first.
  for (std::size_t i = 1; i < all->size(); ++i) EXPECT_LT((*all)[i - 1].node_id(), (*all)[i].node_id());
  // html is the first node after the document node, which is 1.
  EXPECT_EQ(all->front().node_id(), 2u);
  // The same text gives the same ids in a separate parse.
  Document again{std::string(html)};
  auto all2 = again.find_all("css:*");
  ASSERT_TRUE(all2);
  ASSERT_EQ(all->size(), all2->size());
  for (std::size_t i = 0; i < all->size(); ++i) EXPECT_EQ((*all)[i].node_id(), (*all2)[i].node_id());
  // An element rebuilt from its id reads the same.
  DocumentElement rebuilt(doc.html(), (*all)[3].node_id());
  EXPECT_EQ(*rebuilt.html(), *(*all)[3].html());
}

TEST(Document, IdsThatNameNoElementFailEveryOperation) {
  auto html = std::make_shared<const std::string>("<p>x</p>");
  // Id 0 names no node, id 1 is the document node rather than an element, and 9999 is past the
  // end; all three must fail the same way.
  for (std::size_t id : {std::size_t{0}, std::size_t{1}, std::size_t{9999}}) {
    DocumentElement e(html, id);
    // A success becomes an io error, so an operation that wrongly succeeds fails the
    // ElementNotFound check below instead of passing unseen.
    auto err = [](const auto& r) { return r ? TarnwickError::io("ok") : r.error(); };
    for (const TarnwickError& r : {err(e.text()), err(e.html()), err(e.attr("id")), err(e.css_path()),
                                   err(e.find_all("css:p")), err(e.find("xpath:.")), err(e.xpath("1"))}) {
      EXPECT_EQ(r.root_variant(), ErrorVariant::ElementNotFound) << id;
      EXPECT_EQ(r.detail(), "snapshot node no longer exists") << id;
    }
  }
  // The text node inside the paragraph (document 1, html 2, head 3, body 4, p 5).
  DocumentElement text_node(html, 6);
  // Id 6 is a node but not an element, so reading its text fails, while its parent paragraph at id
  // 5 reads.
  EXPECT_FALSE(text_node.text());
  EXPECT_TRUE(DocumentElement(html, 5).text());
}

TEST(Document, TextReads) {
  Document doc{std::string("<div id=w> \n\t</div><p id=p>  a <i>b</i>\n</p><div id=e></div>")};
  auto w = doc.find("css:#w");
  ASSERT_TRUE(w);
  // text() trims and collapses whitespace and gives nullopt when nothing is left. raw_text() and
  // the innerText pseudo attribute keep the whitespace as written.
  EXPECT_EQ(*w->text(), std::nullopt);
  EXPECT_EQ(*w->raw_text(), " \n\t");
  EXPECT_EQ(*w->attr("innerText"), " \n\t");
  auto p = doc.find("css:#p");
  // "  a b\n" collapses to "a b", taking the text of the child <i> with it.
  EXPECT_EQ(*p->text(), "a b");
  EXPECT_EQ(*p->raw_text(), "  a b\n");
  auto e = doc.find("css:#e");
  // An element with no text gives nullopt from both reads, not an empty string.
  EXPECT_EQ(*e->text(), std::nullopt);
  EXPECT_EQ(*e->raw_text(), std::nullopt);
}

TEST(Document, AttributesAndPseudoNames) {
  Document doc{std::string(
                   "<a id=a class=C href='../c' src='img.png' text='real' data-Mixed=m>link <b>x</b></a>"
                   "<a id=j href='JavaScript:void(0)'></a><a id=m href='MAILTO:x@y'></a><a id=t href='#top'></a>"
                   "<a id=e href=''></a><img id=i><svg id=s viewBox='0 0 2 2' viewbox2=v></svg>"),
               "https://h/a/b"};
  auto a = doc.find("css:#a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->attr("href"), "https://h/c");
  EXPECT_EQ(*a->attr("HREF"), "../c");  // only the exact pseudo name resolves
  EXPECT_EQ(*a->attr("src"), "https://h/a/img.png");
  EXPECT_EQ(*a->attr("SRC"), "img.png");
  EXPECT_EQ(*a->attr("class"), "C");
  // The HTML parser lowercases attribute names, so a lookup in any case finds class, and
  // data-Mixed is stored as data-mixed.
  EXPECT_EQ(*a->attr("CLASS"), "C");
  EXPECT_EQ(*a->attr("data-mixed"), "m");
  EXPECT_EQ(*a->attr("text"), "link x");  // the pseudo name wins over the attribute
  EXPECT_EQ(*a->attr("TEXT"), "real");
  EXPECT_EQ(*a->attr("innerHTML"), "link <b>x</b>");
  EXPECT_EQ(*a->attr("outerHTML"), *a->html());
  EXPECT_EQ(*a->attr("html"), *a->html());
  EXPECT_EQ(*a->attr("missing"), std::nullopt);
  EXPECT_EQ(*a->attr(""), std::nullopt);
  // javascript: and mailto: links come back exactly as written, with the scheme's case kept.
  EXPECT_EQ(*doc.find("css:#j")->attr("href"), "JavaScript:void(0)");
  EXPECT_EQ(*doc.find("css:#m")->attr("href"), "MAILTO:x@y");
  // A fragment-only link resolves to the base URL with the fragment added.
  EXPECT_EQ(*doc.find("css:#t")->attr("href"), "https://h/a/b#top");
  // An empty href stays empty instead of resolving to the base, and a missing src gives nullopt.
  EXPECT_EQ(*doc.find("css:#e")->attr("href"), "");
  EXPECT_EQ(*doc.find("css:#i")->attr("src"), std::nullopt);
  // SVG keeps mixed-case names: the exact name first, then the lower case.
  auto s = doc.find("css:#s");
  EXPECT_EQ(*s->attr("viewBox"), "0 0 2 2");
  EXPECT_EQ(*s->attr("VIEWBOX2"), "v");
  // The exact name "viewbox" does not match viewBox, and its lowercase form is the same string, so
  // nothing is found.
  EXPECT_EQ(*s->attr("viewbox"), std::nullopt);

  // Without a base URL, relative values come back unresolved.
  Document no_base{std::string("<img id=i src='x/y.png'><a href='../q'>")};
  EXPECT_EQ(*no_base.find("css:#i")->attr("src"), "x/y.png");
  EXPECT_EQ(*no_base.find("css:a")->attr("href"), "../q");
}

TEST(Document, FoundElementsCarryBaseUrlAndConfig) {
  Document doc{std::string("<div><p>x</p></div>"), "https://h/"};
  auto div = doc.find("css:div");
  ASSERT_TRUE(div);
  ASSERT_TRUE(div->base_url());
  EXPECT_EQ(*div->base_url(), "https://h/");
  // Elements found from a Document carry its base URL but no config.
  EXPECT_EQ(div->config(), nullptr);
  auto config = ElementsOneConfig::create();
  auto scoped = session::snapshot::find_in_scope(doc.html(), div->node_id(), "css:p", div->base_url(), config);
  ASSERT_TRUE(scoped);
  // find_in_scope attaches the given config. Finds made from the element it returns pass on both
  // that config and the same shared text.
  EXPECT_EQ(scoped->config(), config);
  auto deeper = scoped->find_all("xpath:self::*");
  ASSERT_TRUE(deeper);
  ASSERT_EQ(deeper->size(), 1u);
  EXPECT_EQ((*deeper)[0].config(), config);
  EXPECT_EQ((*deeper)[0].source(), doc.html());
}

TEST(Document, CssPaths) {
  Document doc{std::string(
      "<!doctype html><head></head><body><p></p><div><b></b><a id=x></a></div>"
      "<div id='a b'><i id=''></i><i id='1st'></i><i id='q\"'></i></div>"
      "<section><b id=dup></b></section><section><b id=dup></b></section></body>")};
  // A unique id ends the path with tag#id. Other steps use nth-child, so body is child 2 after
  // head, and this div is child 2 after the p.
  EXPECT_EQ(*doc.find("css:#x")->css_path(), "html:nth-child(1)>body:nth-child(2)>div:nth-child(2)>a#x");
  EXPECT_EQ(*doc.find("css:html")->css_path(), "html:nth-child(1)");
  auto is = doc.find_all("css:i");
  ASSERT_TRUE(is);
  ASSERT_EQ(is->size(), 3u);
  // The div's id "a b" has its space escaped. The i with an empty id gets no id step and falls
  // back to nth-child(1).
  EXPECT_EQ(*(*is)[0].css_path(), "html:nth-child(1)>body:nth-child(2)>div#a\\ b>i:nth-child(1)");
  // An id that starts with a digit is written as the escape \31 followed by a space, so the
  // selector stays valid.
  EXPECT_EQ(*(*is)[1].css_path(), "html:nth-child(1)>body:nth-child(2)>div#a\\ b>i#\\31 st");
  // A shared id would lead to the first element that has it.
  auto dups = doc.find_all("css:b#dup");
  ASSERT_TRUE(dups);
  ASSERT_EQ(dups->size(), 2u);
  // The body's children are p, div, div, section, section, so the second section is nth-child(5).
  // Its b uses nth-child because its id is not unique.
  EXPECT_EQ(*(*dups)[1].css_path(), "html:nth-child(1)>body:nth-child(2)>section:nth-child(5)>b:nth-child(1)");
  // Every element's path is a selector that finds that element first.
  auto all = doc.find_all("css:*");
  ASSERT_TRUE(all);
  for (const auto& e : *all) {
    auto path = e.css_path();
    ASSERT_TRUE(path);
    auto back = doc.find("css:" + *path);
    ASSERT_TRUE(back) << *path << ": " << back.error().text();
    EXPECT_EQ(back->node_id(), e.node_id()) << *path;
  }
}

TEST(Document, ElementsOfOneTextShareOneParse) {
  auto html = std::make_shared<const std::string>("<ul><li>a</li><li>b</li></ul>");
  Document d1{html}, d2{html};
  // slot_for returns the same slot for the same shared allocation, so both documents and all their
  // elements use one parse.
  auto slot = html::slot_for(html);
  EXPECT_EQ(slot.get(), html::slot_for(html).get());
  auto items = d1.find_all("css:li");
  ASSERT_TRUE(items);
  for (const auto& li : *items) EXPECT_EQ(li.source(), html);
  const html::HtmlTree* tree = slot->tree().get();
  EXPECT_EQ(html::slot_for(html)->tree().get(), tree);
  // An equal text in another allocation parses on its own, to the same result.
  Document copy{std::string(*html)};
  auto items2 = copy.find_all("css:li");
  ASSERT_TRUE(items2);
  // Slots follow the allocation, not the content: an equal copy gets its own tree, though its
  // output is the same.
  EXPECT_NE(html::slot_for(copy.html())->tree().get(), tree);
  EXPECT_EQ(*(*items)[1].html(), *(*items2)[1].html());
}

TEST(Document, ConcurrentFirstUseBuildsOneParse) {
  std::string big = "<!doctype html><body>";
  // Each div is a child of body, so nth-child(500n+1) picks children 1, 501, 1001 and 1501, which
  // are i0, i500, i1000 and i1500. The XPath position() mod 500 = 1 picks the same four.
  for (int i = 0; i < 2000; ++i) big += "<div class=item id=i" + std::to_string(i) + "><p>text " + std::to_string(i) + "</p></div>";
  for (int round = 0; round < 5; ++round) {
    // A new allocation each round gives a new slot, so every round races to build a parse for the
    // first time.
    auto html = std::make_shared<const std::string>(big);
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<const html::HtmlTree*> trees(kThreads);
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Document doc{html};
        // The latch holds each thread until all eight have built their Document, so their first
        // finds hit the unparsed slot together.
        start.arrive_and_wait();
        // Half start with XPath so the XPath tree is also built concurrently.
        auto found = t % 2 ? doc.find_all("xpath://div[@class='item'][position() mod 500 = 1]")
                           : doc.find_all("css:div.item:nth-child(500n+1)");
        std::string r;
        if (found)
          for (const auto& e : *found) r += *e.text().value() + ";";
        auto xp = doc.find("xpath://div[@id='i1999']/p");
        r += xp ? *xp->text().value() : "none";
        results[t] = r;
        // The tree pointer each thread sees is kept so the check can show that every thread got
        // the one tree.
        trees[t] = html::slot_for(html)->tree().get();
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(trees[t], trees[0]);
      EXPECT_EQ(results[t], "text 0;text 500;text 1000;text 1500;text 1999");
    }
  }
}

struct UrlCase {
  const char* value;
  const char* base;  // nullptr: no base URL
  const char* src;
  const char* href;
};

class ResolveUrl : public ::testing::TestWithParam<UrlCase> {};

// Each case gives the value and base, and the result expected from the src resolver and from the
// href resolver.
TEST_P(ResolveUrl, SrcAndHref) {
  const UrlCase& c = GetParam();
  auto base = c.base ? std::optional<std::string_view>(c.base) : std::nullopt;
  EXPECT_EQ(resolve_src_attr(c.value, base), c.src) << c.value << " on " << (c.base ? c.base : "none");
  EXPECT_EQ(resolve_href_attr(c.value, base), c.href) << c.value << " on " << (c.base ? c.base : "none");
}

// The two resolvers agree except on javascript:, where src lowercases the scheme and href keeps
// it. A base that is not a URL leaves the value unchanged. The default port :80 and the dot
// segments are dropped, a backslash acts as a slash, outer whitespace is trimmed and an inner
// space is encoded as %20.
INSTANTIATE_TEST_SUITE_P(
    Urls, ResolveUrl,
    ::testing::Values(UrlCase{"../c", "https://h/a/b", "https://h/c", "https://h/c"},
                      UrlCase{"#top", "https://h/a/b", "https://h/a/b#top", "https://h/a/b#top"},
                      UrlCase{"?q=1", "https://h/a/b?x", "https://h/a/b?q=1", "https://h/a/b?q=1"},
                      UrlCase{"", "https://h/a/b", "", ""}, UrlCase{"x.png", nullptr, "x.png", "x.png"},
                      UrlCase{"c", "https://h", "https://h/c", "https://h/c"},
                      UrlCase{"//cdn.test/x.js", "https://h/a", "https://cdn.test/x.js", "https://cdn.test/x.js"},
                      UrlCase{"/p/../q/./r", "http://h:80/a", "http://h/q/r", "http://h/q/r"},
                      UrlCase{"HTTP://Example.COM", "https://h/", "http://example.com/", "http://example.com/"},
                      UrlCase{"  a b.png\n", "https://h/d/", "https://h/d/a%20b.png", "https://h/d/a%20b.png"},
                      UrlCase{"caf\xC3\xA9", "https://h/", "https://h/caf%C3%A9", "https://h/caf%C3%A9"},
                      UrlCase{"..\\x", "https://h/a/b/", "https://h/a/x", "https://h/a/x"},
                      UrlCase{"JavaScript:void(0)", "https://h/", "javascript:void(0)", "JavaScript:void(0)"},
                      UrlCase{"mailto:a@b", "https://h/", "mailto:a@b", "mailto:a@b"},
                      UrlCase{"x", "not a url", "x", "x"}, UrlCase{"data:,x", "https://h/", "data:,x", "data:,x"},
                      // Escapes are data: "%2F" never acts as a separator.
                      UrlCase{"a%2F..%2F..%2Fsecret", "http://h/a/b/c", "http://h/a/b/a%2F..%2F..%2Fsecret",
                              "http://h/a/b/a%2F..%2F..%2Fsecret"},
                      UrlCase{"../up.html", "http://h/page", "http://h/up.html", "http://h/up.html"}));

// The base URL links resolve against is the document's: its first <base
// href>, read against the document's URL, else that URL. A fragment's base
// is the one its snapshot was given, whatever the fragment holds.
TEST(Document, LinksResolveAgainstTheDocumentBaseUrl) {
  // The first base with an href wins, even if it comes after the link. An unparsable or
  // template-held base falls back to the document URL. With no document URL, nothing resolves, and
  // an empty href stays empty.
  struct Case {
    const char* html;
    const char* url;  // nullptr: a document without a URL
    const char* href;
  } cases[] = {
      {"<a href='../up.html'>", "http://h/page", "http://h/up.html"},
      {"<base href='/dir/'><a href='x'>", "http://h/a/b", "http://h/dir/x"},
      {"<base target=_top><base href='http://cdn/s/'><base href='/ignored/'><a href='x'>", "http://h/", "http://cdn/s/x"},
      {"<a href='x'><base href='sub/'>", "http://h/d/p", "http://h/d/sub/x"},
      {"<base href='http://[bad/'><a href='x'>", "http://h/d/p", "http://h/d/x"},
      {"<template><base href='/t/'></template><a href='x'>", "http://h/d/p", "http://h/d/x"},
      {"<base href='/dir/'><a href='x'>", nullptr, "x"},
      {"<base href='/dir/'><a href=''>", "http://h/a", ""},
  };
  for (const auto& c : cases) {
    Document doc(std::string(c.html), c.url ? std::optional<std::string>(c.url) : std::nullopt);
    auto a = doc.find("css:a");
    ASSERT_TRUE(a) << c.html;
    EXPECT_EQ(a->attr("href").value(), c.href) << c.html;
  }
  // A base element inside the fragment is ignored: i.png resolves against the given URL, not
  // against /no/.
  auto root = session::snapshot::snapshot_fragment_root_with_base_url("<div><base href='/no/'><img src='i.png'></div>",
                                                                      "http://h/d/p");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->find("css:img").value().attr("src").value(), "http://h/d/i.png");

  // Documents of one shared text at different URLs share one parse; each
  // resolves against its own URL, however their reads interleave.
  auto text = std::make_shared<const std::string>("<base href='sub/'><a href='x'><img src='/i'>");
  // The three documents share one text, and so one parse, but each element resolves against its
  // own document's URL. bare has none, so "x" is returned unresolved.
  Document first(text, "http://one/d/p"), second(text, "https://two/e/"), bare(text);
  auto a1 = first.find("css:a").value(), a2 = second.find("css:a").value(), a0 = bare.find("css:a").value();
  // Two rounds of interleaved reads check that no document picks up the base URL resolved for
  // another.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(a1.attr("href").value(), "http://one/d/sub/x");
    EXPECT_EQ(a2.attr("href").value(), "https://two/e/sub/x");
    EXPECT_EQ(a0.attr("href").value(), "x");
    EXPECT_EQ(second.find("css:img").value().attr("src").value(), "https://two/i");
  }
}

}  // namespace
}  // namespace tarnwick
