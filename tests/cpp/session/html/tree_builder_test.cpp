// The tree builder beyond the html5lib suite: quirks mode from the doctype,
// the depth cap, pathological shapes and stable node numbering.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "session/html/serialize.h"
#include "session/html/tree.h"
#include "session/html/tree_builder.h"

using namespace tarnwick::html;

namespace {

// Moves the text into a shared, immutable string and builds the tree from it; the tests read nodes
// only through the const tree that comes back.
std::shared_ptr<const HtmlTree> parse(std::string text) {
  return HtmlTree::parse(std::make_shared<const std::string>(std::move(text)));
}

// Reserves the exact length and then concatenates n copies of s, so repeat("<div>", 3) is 15
// characters holding three div tags; an n of zero yields an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Element depth (html = 1) of every node, from the pre-order store.
std::vector<std::uint32_t> depths(const HtmlTree& t) {
  // Node 0 keeps depth 0, so its child, the html element, gets 1, body gets 2, and the k-th nested
  // div gets 2 + k.
  std::vector<std::uint32_t> d(t.size(), 0);
  // One forward pass is enough because the store is in pre-order: each node's parent has a smaller
  // index, so the parent's depth is already filled in when the child is reached.
  for (std::uint32_t i = 1; i < t.size(); ++i) d[i] = d[t.node(i).parent] + 1;
  return d;
}

// Whether `b` is `a` with every number in it `r` higher.
bool shifted(std::string_view a, std::string_view b, std::uint64_t r) {
  // Digit runs are read as whole numbers and compared with the offset, while every other character
  // must match exactly. With r = 2, <b id="1"> and <b id="3"> match, but <b id="1"> and <b
  // id="13"> do not, since 13 is not 1 + 2.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::uint64_t x = 0, y = 0;
      for (; i < a.size() && digit(a[i]); ++i) x = x * 10 + static_cast<std::uint64_t>(a[i] - '0');
      for (; j < b.size() && digit(b[j]); ++j) y = y * 10 + static_cast<std::uint64_t>(b[j] - '0');
      if (y != x + r) return false;
    } else if (a[i++] != b[j++]) {
      return false;
    }
  }
  // A prefix match is not enough: leftover characters on either side mean the strings differ.
  return i == a.size() && j == b.size();
}

// A serialisation with its runs written once: "[u]*k" stands for k copies
// of the tags and texts u, the numbers in each copy one above the last.
// At each point the run of up to 8 tokens that covers the most wins.
std::string squeeze(std::string_view html) {
  // Splits the serialisation into tokens: a tag runs from '<' through its '>', and text runs up to
  // the next '<'.
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < html.size();) {
    std::size_t end = html[i] == '<' ? html.find('>', i) + 1 : html.find('<', i);
    // An unterminated tag makes find return npos, which the + 1 wraps to 0, and text with no later
    // '<' yields npos itself. Either way the token takes the rest of the string, so the loop
    // always advances.
    if (end == std::string_view::npos || end == 0) end = html.size();
    tokens.push_back(html.substr(i, end - i));
    i = end;
  }
  std::string out;
  // Greedy from left to right: at each token, every unit length from 1 to 8 is tried, the run
  // covering the most tokens is written, and the loop then skips past it.
  for (std::size_t i = 0; i < tokens.size();) {
    std::size_t best_unit = 1, best_count = 1;
    for (std::size_t unit = 1; unit <= 8; ++unit) {
      std::size_t count = 1;
      // Copy k of the unit must fit completely within the tokens, and each of its tokens must
      // equal the matching token of copy 0 with every number raised by k.
      auto repeats = [&](std::size_t k) {
        if (i + (k + 1) * unit > tokens.size()) return false;
        for (std::size_t j = 0; j < unit; ++j)
          if (!shifted(tokens[i + j], tokens[i + k * unit + j], k)) return false;
        return true;
      };
      while (repeats(count)) ++count;
      // Only runs of two or more copies qualify, and the strict greater-than keeps the shorter
      // unit on a tie. For three <div> tokens, unit 1 covers 3 while unit 2 finds only one copy,
      // so the output is [<div>]*3.
      if (count >= 2 && unit * count > best_unit * best_count) best_unit = unit, best_count = count;
    }
    // With no run, best_unit and best_count stay at 1 and the single token is written bare.
    if (best_count >= 2) out += '[';
    for (std::size_t j = 0; j < best_unit; ++j) out += tokens[i + j];
    if (best_count >= 2) out += "]*" + std::to_string(best_count);
    i += best_unit * best_count;
  }
  return out;
}

// Scans the whole store and counts elements with that name, whatever their depth; the namespace is
// not checked.
std::size_t count_named(const HtmlTree& t, std::string_view name) {
  std::size_t n = 0;
  for (std::uint32_t i = 0; i < t.size(); ++i)
    if (t.is_element(i) && t.node(i).name == name) ++n;
  return n;
}

}  // namespace

TEST(TreeBuilder, QuirksModeFollowsTheDoctype) {
  struct Case {
    const char* doctype;
    bool quirks;
  } cases[] = {
      {"", true},
      {"<!DOCTYPE html>", false},
      {"<!doctype HTML>", false},
      {"<!DOCTYPE html SYSTEM \"about:legacy-compat\">", false},
      {"<!DOCTYPE svg>", true},
      {"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">", true},
      {"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" \"http://www.w3.org/TR/html4/loose.dtd\">",
       false},
      {"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Frameset//EN\">", true},
      {"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">", false},
      {"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\" \"http://www.w3.org/TR/REC-html40/loose.dtd\">",
       true},
      {"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">", true},
      {"<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">", true},
      {"<!DOCTYPE HTML PUBLIC \"-//W3O//DTD W3 HTML Strict 3.0//EN//\">", true},
      {"<!DOCTYPE html PUBLIC \"HTML\">", true},
      {"<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
       "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">",
       false},
      {"<!DOCTYPE html SYSTEM \"http://www.ibm.com/data/dtd/v11/ibmxhtml1-transitional.dtd\">", true},
  };
  // Each doctype is followed by body content so that the document has a p to parse; only the
  // resulting mode is compared.
  for (const Case& c : cases) EXPECT_EQ(parse(std::string(c.doctype) + "<p>x")->quirks(), c.quirks) << c.doctype;
  // Quirks mode lets a table sit inside an open paragraph.
  auto q = parse("<p><table>");
  auto s = parse("<!DOCTYPE html><p><table>");
  // The table is the last node in the pre-order store. Without a doctype it stays inside the open
  // p; with one, the table start tag closes the p first, so the table's parent is body.
  EXPECT_EQ(q->node(q->parent_element(q->size() - 1)).name, "p");
  EXPECT_EQ(s->node(s->parent_element(s->size() - 1)).name, "body");
}

TEST(TreeBuilder, DeepNestingStopsAtTheDepthCapAndDeeperElementsBecomeSiblings) {
  // Chromium on 515 nested divs under <body>: d1..d511 nest (d511 at depth
  // 513, html = 1), and d512..d515 become siblings of d511 under d510.
  auto at_cap = parse(repeat("<div>", 511) + "x");
  // With 511 divs nothing passes the cap: the 511th div sits at depth 513 and the text one level
  // below it.
  auto d = depths(*at_cap);
  EXPECT_EQ(*std::max_element(d.begin(), d.end()), 514u);  // the text under the 511th div
  // Four more divs than the cap allows: all 515 are still created, but none is nested deeper than
  // the 511th.
  auto over = parse(repeat("<div>", 515) + "x");
  d = depths(*over);
  EXPECT_EQ(count_named(*over, "div"), 515u);
  std::vector<std::uint32_t> divs;
  for (std::uint32_t i = 0; i < over->size(); ++i)
    if (over->is_element(i) && over->node(i).name == "div") divs.push_back(i);
  // divs is in store order, which here matches source order, so index k holds the (k + 1)-th div.
  EXPECT_EQ(d[divs[510]], 513u);  // the 511th
  std::uint32_t d510 = divs[509];
  EXPECT_EQ(over->node(d510).element_count, 5u);  // 511th..515th
  for (std::size_t k = 510; k < 515; ++k) EXPECT_EQ(over->node(divs[k]).parent, d510) << k + 1;
  EXPECT_EQ(over->node(divs[514]).first_child, over->size() - 1);  // the text stays in the last div
  // The maximum depth is unchanged from the 511-div case: the 515th div is a sibling of the 511th
  // at depth 513, so the text inside it lands at 514.
  EXPECT_EQ(*std::max_element(d.begin(), d.end()), 514u);

  // A million unclosed divs with no text: every div is still kept, and the deepest nodes are divs
  // at the cap's depth of 513.
  auto million = parse(repeat("<div>", 1'000'000));
  EXPECT_EQ(count_named(*million, "div"), 1'000'000u);
  d = depths(*million);
  EXPECT_EQ(*std::max_element(d.begin(), d.end()), 513u);
}

// Past the cap Chromium's stack of open elements keeps growing while new
// elements and comments go to the current node's parent; text stays in the
// current node. Each row is Chromium's tree for the same text, from the
// 511th div on: every node with its parent and previous sibling.
TEST(TreeBuilder, PastTheDepthCapNodesLandWhereChromiumPutsThem) {
  // Builds n nested divs with ids d1..dn, so that label can name each one.
  auto divs = [](int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += "<div id=d" + std::to_string(i) + ">";
    return out;
  };
  // Builds the expected fragment for the divs from..to, each sitting in d510 right after the one
  // before it, in the same format that placement writes.
  auto siblings = [](int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "d" + std::to_string(i) + " in d510 after d" + std::to_string(i - 1) + "; ";
    return out;
  };
  // Names a node for the expected strings: '-' for no node, quoted text, a comment in markup form,
  // the id when there is one, and otherwise the tag name.
  auto label = [](const HtmlTree& t, std::uint32_t n) -> std::string {
    if (n == kNoNode) return "-";
    const Node& x = t.node(n);
    if (x.kind == NodeKind::Text) return "\"" + std::string(x.data) + "\"";
    if (x.kind == NodeKind::Comment) return "<!--" + std::string(x.data) + "-->";
    if (auto id = t.attribute(n, "id")) return std::string(*id);
    return std::string(x.name);
  };
  // Describes every node from the element with id d511 onward, in store order, as its label, its
  // parent and its previous sibling.
  auto placement = [&](const HtmlTree& t) {
    std::string out;
    bool started = false;
    for (std::uint32_t i = 0; i < t.size(); ++i) {
      // Once set, started stays true, so everything after d511 in the store is listed, including
      // nodes outside the d510 subtree.
      started = started || (t.is_element(i) && t.attribute(i, "id") == "d511");
      if (!started) continue;
      out += label(t, i) + " in " + label(t, t.node(i).parent) + " after " + label(t, t.node(i).prev_sibling) + "; ";
    }
    return out;
  };
  // Take divs(515) + </div>T: the end tag pops d515 while the stack is still past the cap, so the
  // current node becomes d514; text goes into the current node, so T lands in d514 with no
  // previous sibling.
  struct Case {
    std::string html, chromium;
  } cases[] = {
      // Text after a table goes into the div opened before it.
      {divs(520) + "<table id=t><tr><td id=c>a</td></tr></table>T",
       "d511 in d510 after -; " + siblings(512, 520) +
           "\"T\" in d520 after -; t in d510 after d520; tbody in d510 after t; tr in d510 after tbody; "
           "c in d510 after tr; \"a\" in c after -; "},
      {divs(520) + "<table id=t>T</table>", "d511 in d510 after -; " + siblings(512, 520) +
                                                 "\"T\" in d510 after d520; t in d510 after \"T\"; "},
      {divs(515) + "</div>T", "d511 in d510 after -; " + siblings(512, 514) + "\"T\" in d514 after -; d515 in d510 after d514; "},
      {divs(515) + "</div></div>T",
       "d511 in d510 after -; " + siblings(512, 513) + "\"T\" in d513 after -; " + siblings(514, 515)},
      {divs(520) + "<p id=p>x</p>T", "d511 in d510 after -; " + siblings(512, 520) +
                                         "\"T\" in d520 after -; p in d510 after d520; \"x\" in p after -; "},
      {divs(520) + "<!--c-->T",
       "d511 in d510 after -; " + siblings(512, 520) + "\"T\" in d520 after -; <!--c--> in d510 after d520; "},
      {divs(520) + "<span id=s>T</span>",
       "d511 in d510 after -; " + siblings(512, 520) + "s in d510 after d520; \"T\" in s after -; "},
  };
  for (const Case& c : cases) {
    auto t = parse(c.html);
    // The failure message shows only the last 50 characters, where the cases differ; every input
    // is far longer than that.
    EXPECT_EQ(placement(*t), c.chromium) << c.html.substr(c.html.size() - 50);
  }
}

// Around the depth cap where Chromium starts making deeper elements
// siblings, and around 1,024 open elements, where our stack of open
// elements moves entries out of its middle, the tree is Chromium's: each
// row is Chromium's serialisation of the shape at that depth, squeezed.
TEST(TreeBuilder, AroundTheDepthCapsTheTreeIsChromiums) {
  // Writes n opening tags numbered 1..n through an id attribute, so squeeze can fold them into one
  // run with a rising number.
  auto ids = [](std::string_view tag, int n) {
    std::string out;
    for (int k = 1; k <= n; ++k) out += "<" + std::string(tag) + " id=" + std::to_string(k) + ">";
    return out;
  };
  // Each shape maps a depth n to a document that opens n elements and then acts at that depth;
  // each row names a shape and picks the depth.
  const std::map<std::string_view, std::function<std::string(int)>> shapes = {
      {"templates", [](int n) { return repeat("<template>", n) + "x<!--c--><i></i>"; }},
      {"body templates", [](int n) { return "<body>" + repeat("<template>", n) + "x<!--c--><i></i>"; }},
      {"divs template b", [](int n) { return repeat("<div>", n) + "<template><b>x</b>y</template>z"; }},
      {"divs comment", [](int n) { return repeat("<div>", n) + "<!--c-->x"; }},
      {"divs table then text", [](int n) { return repeat("<div>", n) + "<table></table>t"; }},
      {"divs table cell then text", [](int n) { return repeat("<div>", n) + "<table><tr><td>a</td></tr></table>T"; }},
      {"b id p", [&](int n) { return ids("b", n) + "<p>x</p>y"; }},
      {"divs misnest", [](int n) { return repeat("<div>", n) + "<b><i>a</b>b</i>c"; }},
      {"divs close three", [](int n) { return repeat("<div>", n) + "</div></div></div>t"; }},
      {"spans close", [](int n) { return repeat("<span>", n) + "x</span></span>y"; }},
      {"tables", [](int n) { return repeat("<table><tr><td>", n) + "x"; }},
  };
  // chromium is already squeezed, so rows read as runs: [</div><div>]*511 stands for 511 divs that
  // became siblings past the cap.
  struct Row {
    const char* shape;
    int depth;
    const char* chromium;
  } rows[] = {
      {"templates", 511,
       R"(<html><head>[<template>]*511x<!--c--></template><i></i>[</template>]*510</head><body></body></html>)"},
      {"templates", 512,
       R"(<html><head>[<template>]*511</template><template>x</template><!--c--><i></i>[</template>]*510</head><body></body></html>)"},
      {"body templates", 1022,
       R"(<html><head></head><body>[<template>]*511[</template><template>]*511x</template><!--c--><i></i>[</template>]*510</body></html>)"},
      {"divs template b", 511,
       R"(<html><head></head><body>[<div>]*511z</div><template>y</template><b>x</b>[</div>]*510</body></html>)"},
      {"divs comment", 511, R"(<html><head></head><body>[<div>]*511<!--c-->x[</div>]*511</body></html>)"},
      {"divs comment", 512, R"(<html><head></head><body>[<div>]*511</div><div>x</div><!--c-->[</div>]*510</body></html>)"},
      {"divs table then text", 1021,
       R"(<html><head></head><body>[<div>]*511[</div><div>]*510t</div><table></table>[</div>]*510</body></html>)"},
      {"divs table then text", 1022,
       R"(<html><head></head><body>[<div>]*511[</div><div>]*511t</div><table></table>[</div>]*510</body></html>)"},
      {"divs table then text", 3000,
       R"(<html><head></head><body>[<div>]*511[</div><div>]*2489t</div><table></table>[</div>]*510</body></html>)"},
      {"divs table cell then text", 1019,
       R"(<html><head></head><body>[<div>]*511[</div><div>]*508T</div><table></table><tbody></tbody><tr></tr><td>a</td>[</div>]*510</body></html>)"},
      {"b id p", 1022,
       R"(<html><head></head><body>[<b id="1">]*511[</b><b id="512">]*511y</b><p>x</p>[</b>]*510</body></html>)"},
      {"b id p", 3000,
       R"(<html><head></head><body>[<b id="1">]*511[</b><b id="512">]*2489y</b><p>x</p>[</b>]*510</body></html>)"},
      {"divs misnest", 1021,
       R"(<html><head></head><body>[<div>]*511[</div><div>]*510c</div><b></b><i>a</i><i>b</i>[</div>]*510</body></html>)"},
      {"divs close three", 1026,
       R"(<html><head></head><body>[<div>]*511[</div><div>]*512t[</div><div>]*3[</div>]*511</body></html>)"},
      {"spans close", 1024,
       R"(<html><head></head><body>[<span>]*511[</span><span>]*511y[</span><span>]*2x[</span>]*511</body></html>)"},
      {"tables", 3000,
       R"(<html><head></head><body>[<table><tbody><tr><td>]*127<table><tbody>[<tr></tr><td></td><table></table><tbody></tbody>]*2872<tr></tr><td>x</td>[</tbody></table></td></tr>]*127</tbody></table></body></html>)"},
  };
  for (const Row& r : rows) {
    // at throws for a shape name that is missing from the map, so each row's shape must be a key
    // of shapes.
    auto t = parse(shapes.at(r.shape)(r.depth));
    std::string html;
    // Serialises from the first child of node 0, the html element, so the expected strings start
    // at <html>.
    serialize_outer(*t, t->node(0).first_child, html);
    EXPECT_EQ(squeeze(html), r.chromium) << r.shape << " at " << r.depth;
  }
}

// Closing hundreds of elements after more than 1,024 were opened closes
// them one by one in Chromium, down through the ones opened in between, so
// the text after them lands as deep as the elements still open. Each row
// opens `units` copies of `open` (# numbered from 1) after `before`, then
// closes `closers` times and writes "t"; the tree is Chromium's,
// serialised and squeezed.
TEST(TreeBuilder, ClosingManyElementsOfADeepStackLeavesTheRestOpen) {
  // A '#' in open is replaced by the number of the copy, so <b id=#> gives ids 1, 2, 3 and so on,
  // which squeeze can fold into one run.
  struct Row {
    const char* before;
    std::string open;
    int units;
    const char* close;
    int closers;
    const char* chromium;
  } rows[] = {
      {"", "<div>", 1025, "</div>", 800,
       R"(<html><head></head><body>[<div>]*511[</div><div>]*514[</div>]*286t[</div>]*225</body></html>)"},
      {"", "<span>", 1537, "</span>", 1025,
       R"(<html><head></head><body>[<span>]*511</span><span>t[</span><span>]*1025[</span>]*511</body></html>)"},
      {"", "<b>", 1281, "</b>", 770, R"(<html><head></head><body>[<b>]*511t[</b><b>]*770[</b>]*511</body></html>)"},
      {"", "<b id=#>", 2048, "</b>", 1535,
       R"(<html><head></head><body>[<b id="1">]*511[</b><b id="512">]*2t[</b><b id="514">]*1535[</b>]*511</body></html>)"},
      {"", "<div><span>", 1500, "</div>", 1243,
       R"(<html><head></head><body>[<div><span>]*255<div></div><span></span><div></div><span>t[</span><div></div><span>]*1243[</span>]*2[</div></span>]*254</div></body></html>)"},
      {"", "<table><tr><td>", 750, "</table>", 622,
       R"(<html><head></head><body>[<table><tbody><tr><td>]*127<table><tbody><tr></tr><td>t[</td><table></table><tbody></tbody><tr></tr><td>]*622</td>[</tbody></table></td></tr>]*127</tbody></table></body></html>)"},
      {"", "<ul><li>", 1024, "</ul>", 768,
       R"(<html><head></head><body>[<ul><li>]*255<ul></ul><li>t[</li><ul></ul><li>]*768[</li>]*2[</ul></li>]*254</ul></body></html>)"},
      {"<body>", "<template>", 1281, "</template>", 768,
       R"(<html><head></head><body>[<template>]*511[</template><template>]*2t[</template><template>]*768[</template>]*511</body></html>)"},
      {"<svg>", "<g>", 1537, "</g>", 1024,
       R"(<html><head></head><body><svg>[<g>]*510[</g><g>]*3t[</g><g>]*1024[</g>]*510</svg></body></html>)"},
      {"", "<object>", 3000, "</object>", 2489,
       R"(<html><head></head><body>[<object>]*511t[</object><object>]*2489[</object>]*511</body></html>)"},
  };
  for (const Row& r : rows) {
    std::string html = r.before;
    for (int k = 1; k <= r.units; ++k) {
      std::string unit = r.open;
      // Only the first '#' is replaced; units without one pass through unchanged.
      if (auto at = unit.find('#'); at != std::string::npos) unit.replace(at, 1, std::to_string(k));
      html += unit;
    }
    // All the end tags come in one run right after the opened units, followed by the single text
    // t, whose position the expected tree checks.
    html += repeat(r.close, r.closers) + "t";
    auto t = parse(html);
    std::string out;
    serialize_outer(*t, t->node(0).first_child, out);
    EXPECT_EQ(squeeze(out), r.chromium) << r.units << " x " << r.open << ", " << r.closers << " x " << r.close;
  }
}

// Elements opened in the middle of a stack of more than 1,024 open elements
// still count for everything that looks down the stack: scope checks, end
// tags, the walks of <li>, of a foreign end tag and of resetting the
// insertion mode, and foster parenting. Each row is Chromium's tree for the
// text, squeezed.
TEST(TreeBuilder, ElementsInTheMiddleOfADeepStackStillCount) {
  // what names the element in the middle of the stack that the row exercises, and it is printed
  // when the row fails.
  struct Row {
    const char* what;
    std::string html;
    const char* chromium;
  } rows[] = {
      {"a p in button scope", repeat("<div>", 600) + "<p>" + repeat("<span>", 600) + "</p>t",
       R"(<html><head></head><body>[<div>]*511[</div><div>]*89t</div><p></p>[<span></span>]*600[</div>]*510</body></html>)"},
      {"a span closed by any other end tag", repeat("<div>", 600) + "<span>" + repeat("<cite>", 600) + "</span>t",
       R"(<html><head></head><body>[<div>]*511[</div><div>]*89t</div><span></span>[<cite></cite>]*600[</div>]*510</body></html>)"},
      {"a template", repeat("<div>", 600) + "<template>" + repeat("<div>", 600) + "</template>t",
       R"(<html><head></head><body>[<div>]*511[</div><div>]*89t</div><template></template>[<div></div>]*600[</div>]*510</body></html>)"},
      {"an li the walk of <li> reaches", repeat("<div>", 600) + "<li>" + repeat("<div>", 600) + "<li>t</li>u",
       R"(<html><head></head><body>[<div>]*511[</div><div>]*89u</div><li></li>[<div></div>]*600<li>t</li>[</div>]*510</body></html>)"},
      {"a ul that ends the walk of <li>", "<li>" + repeat("<div>", 600) + "<ul>" + repeat("<div>", 600) + "<li>t</li>u",
       R"(<html><head></head><body><li>[<div>]*510[</div><div>]*90</div><ul></ul>[<div></div>]*599<div>u</div><li>t</li>[</div>]*509</li></body></html>)"},
      {"a cell that sets the insertion mode",
       repeat("<div>", 600) + "<table><tr><td>" + repeat("<div>", 600) + "<template></template><tr>x",
       R"(<html><head></head><body>[<div>]*511[</div><div>]*89</div>x<table></table><tbody></tbody><tr></tr><td></td>[<div></div>]*600<template></template><tr></tr>[</div>]*510</body></html>)"},
      {"an svg a closed by its end tag", "<svg>" + repeat("<g>", 600) + "<a>" + repeat("<g>", 600) + "</a>t</svg>u",
       R"(<html><head></head><body><svg>[<g>]*510[</g><g>]*90t</g><a></a>[<g></g>]*600[</g>]*509</svg>u</body></html>)"},
      {"an HTML div that ends the walk of a foreign end tag",
       "<svg><text>" + repeat("<g>", 600) + "<foreignObject><div><svg>" + repeat("<g>", 600) + "</text>t",
       R"(<html><head></head><body><svg><text>[<g>]*509[</g><g>]*91</g><foreignObject></foreignObject><div></div><svg></svg>[<g></g>]*599<g>t[</g>]*509</text></svg></body></html>)"},
      {"a table that text in its row goes before",
       repeat("<div>", 765) + "<table><tr>" + repeat("<div>", 300) + repeat("</div>", 300) + "x<td>y</table>z",
       R"(<html><head></head><body>[<div>]*511[</div><div>]*254z</div><div></div>x<table></table><tbody></tbody><tr></tr>[<div></div>]*299<td>y</td>[</div>]*510</body></html>)"},
      {"an object that keeps a form out of scope", repeat("<div>", 600) + "<form><object>" + repeat("<div>", 600) + "<p></form>x",
       R"(<html><head></head><body>[<div>]*511[</div><div>]*89</div><form></form><object></object>[<div></div>]*600<p>x</p>[</div>]*510</body></html>)"},
      {"an object opened right above them that keeps a p out of scope",
       repeat("<div>", 600) + "<object>" + repeat("<div>", 100) + "<p>" + repeat("<span>", 64) + "<object>" +
           repeat("<div>", 400) + "</p>x" + repeat("</div>", 300) + "y",
       R"(<html><head></head><body>[<div>]*511[</div><div>]*89</div><object></object>[<div></div>]*100<p></p>[<span></span>]*64<object></object>[<div></div>]*99<div>y[</div><div>]*300x</div><p></p>[</div>]*510</body></html>)"},
      {"spans from the middle, closed with one end tag too many",
       repeat("<div>", 1022) + repeat("<span>", 256) + repeat("<div>", 257) + repeat("</div>", 257) +
           repeat("</span>", 257) + "t",
       R"(<html><head></head><body>[<div>]*511[</div><div>]*511t</div>[<span></span>]*256[<div></div>]*257[</div>]*510</body></html>)"},
      {"a b below them that the adoption agency takes out",
       "<b><span>" + repeat("<div>", 2000) + "</b>x" + repeat("</div>", 800) + "y",
       R"(<html><head></head><body><b><span></span>[</b><div><b>]*8[<div>]*501[</div><div>]*691y[</div><div>]*800x[</div>]*501</b>[</div>]*8</body></html>)"},
  };
  for (const Row& r : rows) {
    auto t = parse(r.html);
    std::string out;
    serialize_outer(*t, t->node(0).first_child, out);
    EXPECT_EQ(squeeze(out), r.chromium) << r.what;
  }
}

TEST(TreeBuilder, PathologicalShapesStayProportionalToTheirSize) {
  // max_nodes bounds the size of the store for each input: a count proportional to the input's
  // repetitions, plus a margin of ten.
  struct Case {
    const char* what;
    std::string html;
    std::size_t max_nodes;
  };
  std::string distinct;
  // 20,000 b elements, each with its own id, so no two have the same attributes.
  for (int i = 0; i < 20'000; ++i) distinct += "<b id=" + std::to_string(i) + ">";
  std::string many_attrs = "<div";
  // i % 50,000 names each attribute twice: the first copy of a7 has the value 7 and the second has
  // 50007.
  for (int i = 0; i < 100'000; ++i) many_attrs += " a" + std::to_string(i % 50'000) + "=" + std::to_string(i);
  many_attrs += ">";
  Case cases[] = {
      {"unclosed b", repeat("<b>", 200'000) + "x", 200'010},
      {"misnested b i", repeat("<b><i></b></i>", 100'000), 200'010},
      {"distinct formatting", distinct + "x", 20'010},
      {"stray table text", "<table>" + repeat("x<tr>", 100'000), 100'010},
      {"attributes", many_attrs, 10},
      {"reopened formatting", repeat("<p><b><i><u></p>x", 20'000), 160'010},
  };
  for (const Case& c : cases) {
    auto t = parse(c.html);
    // Only the number of nodes is bounded here, not the time taken.
    EXPECT_LE(t->size(), c.max_nodes) << c.what;
  }
  // A selectedcontent inside its own option takes one copy of the option's
  // contents, not an endless one.
  auto nested = parse("<select><option>a<selectedcontent></selectedcontent>b</option></select>");
  EXPECT_LE(nested->size(), 16u);
  // Later duplicates of an attribute are dropped.
  auto t = parse(many_attrs);
  // Ends on the last div in the store; many_attrs contains only one div.
  std::uint32_t div = kNoNode;
  for (std::uint32_t i = 0; i < t->size(); ++i)
    if (t->is_element(i) && t->node(i).name == "div") div = i;
  // 50,000 distinct names survive out of the 100,000 attributes written.
  EXPECT_EQ(t->node(div).attr_count, 50'000u);
  // The first occurrence's value, 7, wins over the later 50007.
  EXPECT_EQ(t->attribute(div, "a7"), "7");
}

TEST(TreeBuilder, SameTextGivesTheSameStore) {
  // Adoption, foster parenting, templates and foreign content all move or
  // create nodes out of source order.
  std::string text =
      "<p><b><i>a</b>b</i><table>t<tr><td>c</table><template><li>x</template><svg viewbox='0 0 1 1'>"
      "<foreignObject><a>l</a></foreignObject></svg><select><button><selectedcontent></button><option>o";
  // Two separate parses of the same text must agree node by node at every index, so node numbers
  // can be relied on across parses.
  auto a = parse(text);
  auto b = parse(text);
  // This check comes first and is fatal, so the loop below never indexes past the end of the
  // shorter store.
  ASSERT_EQ(a->size(), b->size());
  for (std::uint32_t i = 0; i < a->size(); ++i) {
    const Node& x = a->node(i);
    const Node& y = b->node(i);
    EXPECT_EQ(x.kind, y.kind);
    EXPECT_EQ(x.name, y.name);
    EXPECT_EQ(x.data, y.data);
    EXPECT_EQ(x.parent, y.parent);
    EXPECT_EQ(x.end, y.end);
    EXPECT_EQ(x.inert, y.inert);
  }
  // Template contents are inert; the SVG attribute keeps its adjusted case.
  for (std::uint32_t i = 0; i < a->size(); ++i) {
    const Node& n = a->node(i);
    if (n.kind != NodeKind::Element) continue;
    if (n.name == "li") {
      EXPECT_TRUE(n.inert);
    } else if (n.name == "svg") {
      // The source writes viewbox, and the tree keeps it as viewBox, so a lookup by the adjusted
      // name succeeds.
      EXPECT_TRUE(a->has_attribute(i, "viewBox"));
    } else if (n.name == "foreignObject") {
      // foreignObject keeps its mixed-case name and is checked to be in the SVG namespace.
      EXPECT_EQ(n.ns, Namespace::Svg);
    }
  }
}
