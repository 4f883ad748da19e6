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

std::shared_ptr<const HtmlTree> parse(std::string text) {
  return HtmlTree::parse(std::make_shared<const std::string>(std::move(text)));
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Element depth (html = 1) of every node, from the pre-order store.
std::vector<std::uint32_t> depths(const HtmlTree& t) {
  std::vector<std::uint32_t> d(t.size(), 0);
  for (std::uint32_t i = 1; i < t.size(); ++i) d[i] = d[t.node(i).parent] + 1;
  return d;
}

// Whether `b` is `a` with every number in it `r` higher.
bool shifted(std::string_view a, std::string_view b, std::uint64_t r) {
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
  return i == a.size() && j == b.size();
}

// A serialisation with its runs written once: "[u]*k" stands for k copies
// of the tags and texts u, the numbers in each copy one above the last.
// At each point the run of up to 8 tokens that covers the most wins.
std::string squeeze(std::string_view html) {
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < html.size();) {
    std::size_t end = html[i] == '<' ? html.find('>', i) + 1 : html.find('<', i);
    if (end == std::string_view::npos || end == 0) end = html.size();
    tokens.push_back(html.substr(i, end - i));
    i = end;
  }
  std::string out;
  for (std::size_t i = 0; i < tokens.size();) {
    std::size_t best_unit = 1, best_count = 1;
    for (std::size_t unit = 1; unit <= 8; ++unit) {
      std::size_t count = 1;
      auto repeats = [&](std::size_t k) {
        if (i + (k + 1) * unit > tokens.size()) return false;
        for (std::size_t j = 0; j < unit; ++j)
          if (!shifted(tokens[i + j], tokens[i + k * unit + j], k)) return false;
        return true;
      };
      while (repeats(count)) ++count;
      if (count >= 2 && unit * count > best_unit * best_count) best_unit = unit, best_count = count;
    }
    if (best_count >= 2) out += '[';
    for (std::size_t j = 0; j < best_unit; ++j) out += tokens[i + j];
    if (best_count >= 2) out += "]*" + std::to_string(best_count);
    i += best_unit * best_count;
  }
  return out;
}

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
  for (const Case& c : cases) EXPECT_EQ(parse(std::string(c.doctype) + "<p>x")->quirks(), c.quirks) << c.doctype;
  // Quirks mode lets a table sit inside an open paragraph.
  auto q = parse("<p><table>");
  auto s = parse("<!DOCTYPE html><p><table>");
  EXPECT_EQ(q->node(q->parent_element(q->size() - 1)).name, "p");
  EXPECT_EQ(s->node(s->parent_element(s->size() - 1)).name, "body");
}

TEST(TreeBuilder, DeepNestingStopsAtTheDepthCapAndDeeperElementsBecomeSiblings) {
  // Chromium on 515 nested divs under <body>: d1..d511 nest (d511 at depth
  // 513, html = 1), and d512..d515 become siblings of d511 under d510.
  auto at_cap = parse(repeat("<div>", 511) + "x");
  auto d = depths(*at_cap);
  EXPECT_EQ(*std::max_element(d.begin(), d.end()), 514u);  // the text under the 511th div
  auto over = parse(repeat("<div>", 515) + "x");
  d = depths(*over);
  EXPECT_EQ(count_named(*over, "div"), 515u);
  std::vector<std::uint32_t> divs;
  for (std::uint32_t i = 0; i < over->size(); ++i)
    if (over->is_element(i) && over->node(i).name == "div") divs.push_back(i);
  EXPECT_EQ(d[divs[510]], 513u);  // the 511th
  std::uint32_t d510 = divs[509];
  EXPECT_EQ(over->node(d510).element_count, 5u);  // 511th..515th
  for (std::size_t k = 510; k < 515; ++k) EXPECT_EQ(over->node(divs[k]).parent, d510) << k + 1;
  EXPECT_EQ(over->node(divs[514]).first_child, over->size() - 1);  // the text stays in the last div
  EXPECT_EQ(*std::max_element(d.begin(), d.end()), 514u);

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
  auto divs = [](int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += "<div id=d" + std::to_string(i) + ">";
    return out;
  };
  auto siblings = [](int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "d" + std::to_string(i) + " in d510 after d" + std::to_string(i - 1) + "; ";
    return out;
  };
  auto label = [](const HtmlTree& t, std::uint32_t n) -> std::string {
    if (n == kNoNode) return "-";
    const Node& x = t.node(n);
    if (x.kind == NodeKind::Text) return "\"" + std::string(x.data) + "\"";
    if (x.kind == NodeKind::Comment) return "<!--" + std::string(x.data) + "-->";
    if (auto id = t.attribute(n, "id")) return std::string(*id);
    return std::string(x.name);
  };
  auto placement = [&](const HtmlTree& t) {
    std::string out;
    bool started = false;
    for (std::uint32_t i = 0; i < t.size(); ++i) {
      started = started || (t.is_element(i) && t.attribute(i, "id") == "d511");
      if (!started) continue;
      out += label(t, i) + " in " + label(t, t.node(i).parent) + " after " + label(t, t.node(i).prev_sibling) + "; ";
    }
    return out;
  };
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
    EXPECT_EQ(placement(*t), c.chromium) << c.html.substr(c.html.size() - 50);
  }
}

// Around both depth caps, the first where Chromium starts making deeper
// elements siblings and the second where the stack of open elements is
// full, the tree is Chromium's: each row is Chromium's serialisation of
// the shape at that depth, squeezed.
TEST(TreeBuilder, AroundTheDepthCapsTheTreeIsChromiums) {
  auto ids = [](std::string_view tag, int n) {
    std::string out;
    for (int k = 1; k <= n; ++k) out += "<" + std::string(tag) + " id=" + std::to_string(k) + ">";
    return out;
  };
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
    auto t = parse(shapes.at(r.shape)(r.depth));
    std::string html;
    serialize_outer(*t, t->node(0).first_child, html);
    EXPECT_EQ(squeeze(html), r.chromium) << r.shape << " at " << r.depth;
  }
}

TEST(TreeBuilder, PathologicalShapesStayProportionalToTheirSize) {
  struct Case {
    const char* what;
    std::string html;
    std::size_t max_nodes;
  };
  std::string distinct;
  for (int i = 0; i < 20'000; ++i) distinct += "<b id=" + std::to_string(i) + ">";
  std::string many_attrs = "<div";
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
    EXPECT_LE(t->size(), c.max_nodes) << c.what;
  }
  // A selectedcontent inside its own option takes one copy of the option's
  // contents, not an endless one.
  auto nested = parse("<select><option>a<selectedcontent></selectedcontent>b</option></select>");
  EXPECT_LE(nested->size(), 16u);
  // Later duplicates of an attribute are dropped.
  auto t = parse(many_attrs);
  std::uint32_t div = kNoNode;
  for (std::uint32_t i = 0; i < t->size(); ++i)
    if (t->is_element(i) && t->node(i).name == "div") div = i;
  EXPECT_EQ(t->node(div).attr_count, 50'000u);
  EXPECT_EQ(t->attribute(div, "a7"), "7");
}

TEST(TreeBuilder, SameTextGivesTheSameStore) {
  // Adoption, foster parenting, templates and foreign content all move or
  // create nodes out of source order.
  std::string text =
      "<p><b><i>a</b>b</i><table>t<tr><td>c</table><template><li>x</template><svg viewbox='0 0 1 1'>"
      "<foreignObject><a>l</a></foreignObject></svg><select><button><selectedcontent></button><option>o";
  auto a = parse(text);
  auto b = parse(text);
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
      EXPECT_TRUE(a->has_attribute(i, "viewBox"));
    } else if (n.name == "foreignObject") {
      EXPECT_EQ(n.ns, Namespace::Svg);
    }
  }
}
