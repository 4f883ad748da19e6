// Outer and inner HTML as the HTML serialisation algorithm writes them.
#include <gtest/gtest.h>

#include "html_test_util.h"
#include "session/html/serialize.h"
#include "session/html/tree_builder.h"

namespace tarnwick {
namespace {

struct Case {
  const char* body;      // parsed as the body's contents
  const char* expected;  // the body's inner HTML
};

class Serialise : public ::testing::TestWithParam<Case> {};

TEST_P(Serialise, BodyInnerHtml) {
  Document doc{"<!doctype html><body>" + std::string(GetParam().body)};
  auto body = doc.find("css:body");
  ASSERT_TRUE(body);
  auto inner = body->inner_html();
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Html, Serialise,
    ::testing::Values(
        // Text escaping: &, <, > and no-break space; quotes stay.
        Case{"<p>x &amp; y &lt; z &gt; \"q\" 'a'</p>", "<p>x &amp; y &lt; z &gt; \"q\" 'a'</p>"},
        Case{"<p>a&nbsp;b</p>", "<p>a&nbsp;b</p>"},
        // Attribute escaping: &, ", <, > and no-break space; order and case kept as parsed.
        Case{"<p title='a\"b&amp;c<d>e&nbsp;'>x</p>", "<p title=\"a&quot;b&amp;c&lt;d&gt;e&nbsp;\">x</p>"},
        Case{"<div CLASS=a data-X=1 hidden></div>", "<div class=\"a\" data-x=\"1\" hidden=\"\"></div>"},
        // Void elements have no end tag.
        Case{"<br><img src=a><input disabled><hr/>", "<br><img src=\"a\"><input disabled=\"\"><hr>"},
        Case{"<p>a<br/>b</p>", "<p>a<br>b</p>"},
        // Raw text elements keep their text as is.
        Case{"<script>if (a < b && c) {}</script>", "<script>if (a < b && c) {}</script>"},
        Case{"<style>a > b { content: \"&\" }</style>", "<style>a > b { content: \"&\" }</style>"},
        Case{"<xmp><b></xmp>", "<xmp><b></xmp>"},
        Case{"<noembed><b>&amp;</noembed><noframes>a<b</noframes><iframe><i>&</iframe>",
             "<noembed><b>&amp;</noembed><noframes>a<b</noframes><iframe><i>&</iframe>"},
        Case{"<plaintext>a<b>&amp;", "<plaintext>a<b>&amp;</plaintext>"},
        // Only the HTML elements of those names: an SVG style escapes.
        Case{"<svg><style>a&lt;b &amp; c</style></svg>", "<svg><style>a&lt;b &amp; c</style></svg>"},
        // Escapable raw text and ordinary elements escape.
        Case{"<textarea><b>&amp;</textarea>", "<textarea>&lt;b&gt;&amp;</textarea>"},
        Case{"<title>a<b</title>", "<title>a&lt;b</title>"},
        Case{"<noscript><p>x &amp; y</p></noscript>", "<noscript><p>x &amp; y</p></noscript>"},
        // The parser drops the first newline of pre, listing and textarea;
        // the serialiser does not add one back.
        Case{"<pre>\n\nx</pre><listing>\n\ny</listing><textarea>\n\nz</textarea>",
             "<pre>\nx</pre><listing>\ny</listing><textarea>\nz</textarea>"},
        // Legacy elements the parser treats as void have no end tag either.
        Case{"<p><param name=a><keygen><basefont><bgsound>x</p>", "<p><param name=\"a\"><keygen><basefont><bgsound>x</p>"},
        // Comments.
        Case{"<div><!--x--><!---->y</div>", "<div><!--x--><!---->y</div>"},
        // Template contents serialise as the template's contents.
        Case{"<template><p>x</p><br></template>", "<template><p>x</p><br></template>"},
        // Foreign content: adjusted names, no void handling, xlink prefix.
        Case{"<svg viewBox=\"0 0 1 1\"><linearGradient/><use xlink:href=\"#a\"/></svg>",
             "<svg viewBox=\"0 0 1 1\"><linearGradient></linearGradient><use xlink:href=\"#a\"></use></svg>"},
        Case{"<math><mi definitionurl=x>1</mi></math>", "<math><mi definitionURL=\"x\">1</mi></math>"},
        Case{"<svg xml:lang=en xmlns:xlink=u><a xlink:href=h XLINK:title=t /></svg>",
             "<svg xml:lang=\"en\" xmlns:xlink=\"u\"><a xlink:href=\"h\" xlink:title=\"t\"></a></svg>"},
        // Implied end tags and misnested markup come out well formed.
        Case{"<p>a<p>b", "<p>a</p><p>b</p>"}, Case{"<b><i>x</b>y</i>", "<b><i>x</i></b><i>y</i>"},
        Case{"<custom-el a=1>t</custom-el>", "<custom-el a=\"1\">t</custom-el>"}));

TEST(Serialise, OuterInnerAndText) {
  Document doc{std::string("<div id=d> a <b>b</b><!--c--><template>t</template><script>s</script> </div>")};
  auto d = doc.find("css:#d");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->html(), "<div id=\"d\"> a <b>b</b><!--c--><template>t</template><script>s</script> </div>");
  EXPECT_EQ(*d->inner_html(), " a <b>b</b><!--c--><template>t</template><script>s</script> ");
  // Text: comments and template contents excluded, script text included.
  EXPECT_EQ(*d->raw_text(), " a bs ");
  EXPECT_EQ(*d->text(), "a bs");
  auto br = Document{std::string("<br>")}.find("css:br");
  ASSERT_TRUE(br);
  EXPECT_EQ(*br->inner_html(), "");
  EXPECT_EQ(*br->html(), "<br>");
}

// A whole document's children: the doctype by name only, in its place
// among the comments around it.
TEST(Serialise, DocumentWithDoctype) {
  html::HtmlTree::Arena arena;
  auto built = html::build_tree("<!--a--><!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\"><p>x</p><!--b-->", arena);
  std::string out;
  html::serialize_inner(built.nodes, built.attrs, 0, out, &built.doctype);
  EXPECT_EQ(out, "<!--a--><!DOCTYPE html><html><head></head><body><p>x</p><!--b--></body></html>");
}

TEST(Serialise, DeepNestingNeedsNoRecursion) {
  std::string html;
  constexpr int kDepth = 100000;
  for (int i = 0; i < kDepth; ++i) html += "<span>";
  html += "x";
  Document doc{html};
  auto body = doc.find("css:body");
  ASSERT_TRUE(body);
  auto out = body->inner_html();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), static_cast<std::size_t>(kDepth) * 13 + 1);
  EXPECT_EQ(*body->text(), "x");
}

}  // namespace
}  // namespace tarnwick
