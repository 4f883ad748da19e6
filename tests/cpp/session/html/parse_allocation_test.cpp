// Parsing when allocations fail, as when memory has run out: a lookup on a
// document parses it first, and every allocation of that (the tokenizer's,
// the tree builder's, the blocks of the parse's arena, the node store's, the
// lookup's) fails in turn, from the k-th on for every k. The lookup answers
// or throws bad_alloc (MemoryError in Python), in a forked child that must
// neither crash nor hang.
#include <gtest/gtest.h>

#include <cstdio>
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

// Every element of the parse, serialised: a parse that ran short and went
// on regardless shows here.
std::string whole(const Document& doc) {
  auto html = doc.find("css:html");
  return html ? *html->html() : "no html element";
}

TEST(ParseAllocations, FailingFromAnyOneOnAnswersOrThrows) {
  if (!in_fresh_process()) return;
  const std::string html = varied_html();
  std::string expected;
  std::size_t cells = 0;
  {
    const Document doc{html};
    expected = whole(doc);
    cells = doc.find_all("css:td")->size();
  }
  ASSERT_EQ(cells, 5u);
  std::vector<html::TreePtr> drained;
  // Parses of the blocks kept for later parses, held while the lookup runs:
  // its arena then takes fresh blocks (the ones kept come from earlier
  // parses of this process).
  auto drain = [&] {
    for (int i = 0; i < 80; ++i) drained.push_back(html::HtmlTree::parse(std::make_shared<const std::string>("<p>x")));
  };
  auto call = [&] {
    const Document doc{html};
    // A selector with a list in it: compiling and dropping it allocate too.
    auto found = doc.find_all("css:td:not(.nope, :is(p))");
    stop_failing();
    if (found && found->size() == cells && whole(doc) == expected) return kAnswered;
    std::fprintf(stderr, "%s\n", found ? "a wrong answer" : found.error().text().c_str());
    return kOther;
  };
  Tally tally;
  sweep("parse with fresh blocks", drain, call, tally);
  sweep("parse with blocks kept", [] {}, call, tally);
  if (long_sweeps()) {
    for (long burst : {1L, 8L}) {
      sweep("parse with fresh blocks, " + std::to_string(burst) + " failing", drain, call, tally, burst);
      sweep("parse with blocks kept, " + std::to_string(burst) + " failing", [] {}, call, tally, burst);
    }
  }
  std::printf("parse sweep: %s\n", tally.text().c_str());
  EXPECT_EQ(tally.faults(), 0) << tally.text();
}

}  // namespace
}  // namespace tarnwick
