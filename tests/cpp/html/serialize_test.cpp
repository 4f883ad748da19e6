// Outer and inner HTML as the HTML serialisation algorithm writes them.
#include <gtest/gtest.h>

#include "html_test_util.h"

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
        // Escapable raw text and ordinary elements escape.
        Case{"<textarea><b>&amp;</textarea>", "<textarea>&lt;b&gt;&amp;</textarea>"},
        Case{"<title>a<b</title>", "<title>a&lt;b</title>"},
        Case{"<noscript><p>x &amp; y</p></noscript>", "<noscript><p>x &amp; y</p></noscript>"},
        // The parser drops the first newline of pre and textarea.
        Case{"<pre>\n\nx</pre>", "<pre>\nx</pre>"},
        // Comments.
        Case{"<div><!--x--><!---->y</div>", "<div><!--x--><!---->y</div>"},
        // Template contents serialise as the template's contents.
        Case{"<template><p>x</p><br></template>", "<template><p>x</p><br></template>"},
        // Foreign content: adjusted names, no void handling, xlink prefix.
        Case{"<svg viewBox=\"0 0 1 1\"><linearGradient/><use xlink:href=\"#a\"/></svg>",
             "<svg viewBox=\"0 0 1 1\"><linearGradient></linearGradient><use xlink:href=\"#a\"></use></svg>"},
        Case{"<math><mi definitionurl=x>1</mi></math>", "<math><mi definitionURL=\"x\">1</mi></math>"},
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
