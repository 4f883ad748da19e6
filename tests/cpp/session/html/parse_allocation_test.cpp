// Parsing when allocations fail, as when memory has run out: a lookup on a
// document parses it first, and every allocation of that (the tokenizer's,
// the tree builder's, the blocks of the parse's arena, the node store's, the
// lookup's) fails in turn, from the k-th on for every k. The lookup answers
// or throws bad_alloc (MemoryError in Python), in a forked child that must
// neither crash nor hang, and the document answers right afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "failing_allocations.h"
#include "session/html/document.h"
#include "session/html/tree.h"

namespace tarnwick {
namespace {

using namespace testing_alloc;

// A document with a little of everything the tree builder treats apart:
// a doctype, character references, attributes (duplicated, on foreign
// elements, unknown names), tables with foster-parented content, misnested
// formatting elements (the adoption agency, reconstruction, Noah's Ark),
// templates, SVG and MathML with integration points, raw text, RCDATA,
// select, comments, an element nested deeper than the stack keeps at hand,
// and a text longer than a quarter of an arena block.
std::string varied_html() {
  std::string h =
      "<!DOCTYPE html><html lang=en><head><title>A &amp; B &notin; &#x1F600;</title>"
      "<meta charset=utf-8><style>p > a { color: red }</style>"
      "<script>if (a < b && c) document.write('</scr' + 'ipt>');</script></head>"
      "<body class=x class=y data-one=1 data-two='2' data-three=\"3\" unknown-attr>"
      "<p>one <b>two <i>three</b> four</i> five<a href=/a>six<a href=/b>seven</a>"
      "<b><b><b><b>deep</b></b></b></b><nobr>n<nobr>m</nobr>"
      "<table id=t1><caption>cap</caption>stray text<tr><td>1<td>2<tr><th>h</table>"
      "<table><tbody><tr><td><table><tr><td>inner</td></tr></table></td></tr>"
      "<div>fostered</div><tfoot><tr><td>f</td></tr></tfoot></table>"
      "<template id=tp><td>cell</td><tr><td>r</td></tr><style>s</style></template>"
      "<template><template><b>nested</b></template></template>"
      "<svg viewBox='0 0 10 10' xlink:href=#x><foreignObject><p>html in svg</p></foreignObject>"
      "<linearGradient gradientUnits=userSpaceOnUse><stop/></linearGradient><desc><b>d</b></desc>"
      "<![CDATA[cdata <text>]]></svg>"
      "<math><mi>x</mi><mo>=</mo><annotation-xml encoding=text/html><div>ax</div></annotation-xml>"
      "<mtext><b>t</b></mtext></math>"
      "<textarea>raw <b>text</b> &lt;</textarea><xmp><b>xmp</b></xmp><plaintext-not>"
      "<select><option>a<option selected>b<optgroup><option>c</select>"
      "<ul><li>1<li>2<ul><li>2.1</ul></ul><dl><dt>t<dd>d</dl>"
      "<form id=f><input name=q value=v><button>go</button></form>"
      "<!-- a comment --><!--> --><custom-element some-attr=1>custom</custom-element>"
      "<h1>h<h2>h2</h2></h1><p>para<p>para two<center>c</center>";
  for (int i = 0; i < 1100; ++i) h += "<div>";
  h += "deep";
  for (int i = 0; i < 1100; ++i) h += "</div>";
  h += "<pre>\n" + std::string(70000, 'x') + "</pre>";
  for (int i = 0; i < 40; ++i) h += "<span class=s" + std::to_string(i % 7) + " title='t " + std::to_string(i) + "'>s</span>";
  return h + "</body></html>";
}

// What the test reads of a document: its cells (with a selector that holds
// lists, which compiling and dropping allocate too), the CSS path of a cell
// (which counts the document's ids) and every element, serialised. A read
// that ran short and went on regardless, or left a part of its work behind,
// shows here.
std::string read(const Document& doc) {
  auto cells = doc.find_all("css:td:not(.nope, :is(p))");
  auto cell = doc.find("css:#t1 td");
  auto html = doc.find("css:html");
  if (!cells || !cell || !html) return "a lookup failed";
  return std::to_string(cells->size()) + " cells; " + cell->css_path().value_or("no path") + "\n" +
         html->html().value_or("no html");
}

// With fresh blocks the parse's arena takes them from malloc; with the blocks
// kept by earlier parses, from the pool. With `burst`, only that many
// allocations fail and the rest of the read runs on.
TEST(ParseAllocations, FailingFromAnyOneOnAnswersOrThrows) {
  if (!in_fresh_process()) return;
  const std::string html = varied_html();
  const std::string expected = read(Document{html});
  ASSERT_EQ(expected.substr(0, expected.find('\n')),
            "5 cells; html:nth-child(1)>body:nth-child(2)>table#t1>tbody:nth-child(2)>tr:nth-child(1)>td:nth-child(1)");
  std::vector<html::TreePtr> drained;
  // Parses holding the blocks kept for later parses while the read runs.
  auto drain = [&] {
    for (int i = 0; i < 80; ++i) drained.push_back(html::HtmlTree::parse(std::make_shared<const std::string>("<p>x")));
  };
  // A parse of the same text, dropped: its blocks are kept for the next.
  auto keep = [&] { (void)html::HtmlTree::parse(std::make_shared<const std::string>(html)); };
  // The read answers right or throws; then, the failures over, the same
  // document answers as a fresh parse does.
  auto call = [&] {
    const Document doc{html};
    Outcome outcome = kAnswered;
    try {
      if (read(doc) != expected) outcome = kOther;
    } catch (const std::bad_alloc&) {
      outcome = kBadAlloc;
    }
    stop_failing();
    if (read(doc) != expected) outcome = kOther;
    if (outcome == kOther) std::fprintf(stderr, "a wrong answer:\n%s\n", read(doc).substr(0, 200).c_str());
    return outcome;
  };
  Tally tally;
  for (long burst : long_sweeps() ? std::vector<long>{0, 1, 8} : std::vector<long>{0, 1}) {
    const std::string failing = burst == 0 ? "" : ", " + std::to_string(burst) + " failing";
    sweep("parse with fresh blocks" + failing, drain, call, tally, burst);
    sweep("parse with blocks kept" + failing, keep, call, tally, burst);
  }
  std::printf("parse sweep: %s\n", tally.text().c_str());
  EXPECT_EQ(tally.faults(), 0) << tally.text();
}

// A thread's first CSS lookup with a selector that nests lists in lists:
// the selector is compiled, matched and dropped level by level through a
// queue the thread makes then, all under the failures. The lookup answers
// or throws, and the next one on that thread answers.
TEST(ParseAllocations, NestedSelectorsOnAThreadsFirstLookupAnswerOrThrow) {
  if (!in_fresh_process()) return;
  const std::string html = varied_html();
  const std::string selector = "css:td:not(:is(:is(.a, .b), .c), :where(p:has(b), :is(span, i)))";
  std::size_t want = 0;
  std::optional<Document> doc;
  std::optional<ParkedThread> thread;
  Outcome outcome = kOther;
  {
    const Document fresh{html};
    want = fresh.find_all(selector)->size();
  }
  ASSERT_GT(want, 0u);
  auto prepare = [&] {
    doc.emplace(html);
    (void)doc->find_all("css:p");  // parsed here
    thread.emplace(std::size_t{1} << 20, [&] {
      try {
        auto found = doc->find_all(selector);
        outcome = found && found->size() == want ? kAnswered : kOther;
      } catch (const std::bad_alloc&) {
        outcome = kBadAlloc;
      }
      stop_failing();
      auto again = doc->find_all(selector);
      if (!again || again->size() != want) outcome = kOther;
    });
  };
  auto call = [&] {
    thread->run();
    return outcome;
  };
  Tally tally;
  sweep("nested selectors on a thread's first lookup", prepare, call, tally);
  sweep("nested selectors on a thread's first lookup, 1 failing", prepare, call, tally, 1);
  std::printf("selector sweep: %s\n", tally.text().c_str());
  EXPECT_EQ(tally.faults(), 0) << tally.text();
}

}  // namespace
}  // namespace tarnwick
