/*
 * Checks how locator strings and classic (by, value) pairs become a Locator with a raw text, a
 * kind (CSS or XPath) and a query. One test compares translations to the letter, and another runs
 * the text, role and label forms over small HTML documents through Document::find_all, since an
 * exact translation can still select the wrong elements. Further tests cover the rejected forms
 * with their exact messages, the CSS nesting limit, and the two escaping helpers. The helpers css,
 * xpath, kButtonRole and button_named build the expected values that the cases share.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "locator/locator.h"
#include "session/html/document.h"

namespace tarnwick {
namespace {

using By = std::pair<std::string, std::string>;

// Pairs an input with its expected raw text (trimmed, or rewritten for By pairs), kind and query.
struct Case {
  LocatorInput input;
  std::string raw;
  LocatorKind kind;
  std::string query;
};

// These builders assume the raw text equals the input. Cases whose raw text differs are written
// out in full instead.
Case css(std::string input, std::string query) { return {input, input, LocatorKind::Css, std::move(query)}; }
Case xpath(std::string input, std::string query) { return {input, input, LocatorKind::XPath, std::move(query)}; }

// Renders a string input in quotes and a pair as ("by", "value"), for the trace of a failing case.
std::string describe(const LocatorInput& input) {
  if (auto* s = std::get_if<std::string>(&input)) return "\"" + *s + "\"";
  auto& [by, value] = std::get<By>(input);
  return "(\"" + by + "\", \"" + value + "\")";
}

// The role predicate for role "button", written out in full.
const std::string kButtonRole =
    R"(@role="button" or (not(@role) and ((self::button and "button"='button') or (self::a and @href and "button"='link') or )"
    R"((self::input and (@type='button' or @type='submit' or @type='reset') and "button"='button') or )"
    R"((self::input and @type='checkbox' and "button"='checkbox') or (self::input and @type='radio' and "button"='radio') or )"
    R"((self::select and "button"='combobox') or (self::textarea and "button"='textbox') or )"
    R"((self::input and (not(@type) or @type='text' or @type='email' or @type='search' or @type='tel' or )"
    R"(@type='url' or @type='password') and "button"='textbox'))))";

// A name matches if the normalized aria-label, placeholder, title, alt, name, text content or
// value equals it. The argument must already be an XPath literal, such as "Save" with its quotes.
std::string button_named(const std::string& lit) {
  return ".//*[(" + kButtonRole + ") and (normalize-space(@aria-label)=" + lit + " or normalize-space(@placeholder)=" +
         lit + " or normalize-space(@title)=" + lit + " or normalize-space(@alt)=" + lit +
         " or normalize-space(@name)=" + lit + " or normalize-space(.)=" + lit + " or normalize-space(@value)=" + lit +
         ")]";
}

TEST(Locator, TranslatesEveryForm) {
  // Notable cases: "@e" followed by digits alone becomes a data-tw-ref selector, while "@e1=x" is
  // an ordinary attribute. "@id" and "@class" turn into escaped "#" and "." selectors, but "@ID"
  // stays a generic attribute. Link-text pairs keep their value untrimmed, and a value holding
  // both quote kinds needs concat().
  const std::vector<Case> cases = {
      // CSS, XPath and tag forms; outer white space is dropped from raw and query.
      css("div.item > a", "div.item > a"),
      {"  css: div  ", "css: div", LocatorKind::Css, "div"},
      {"\u3000xpath:\t//a[@href]\n", "xpath:\t//a[@href]", LocatorKind::XPath, "//a[@href]"},
      css("tag:div", "div"),
      css("t:div", "div"),
      css("css:", ""),
      xpath("xpath:", ""),
      // Prefixes are case-sensitive.
      css("CSS:div", "CSS:div"),
      css("Text=Hi", "Text=Hi"),

      // Visible text: deepest elements containing it.
      xpath("text= Sign in",
            R"(.//*[contains(normalize-space(.), "Sign in") and not(.//*[contains(normalize-space(.), "Sign in")])])"),
      xpath(R"(text=say "hi")",
            R"(.//*[contains(normalize-space(.), 'say "hi"') and not(.//*[contains(normalize-space(.), 'say "hi"')])])"),

      // Roles, without and with a name (bare, quoted, padded).
      xpath("role=button", ".//*[" + kButtonRole + "]"),
      xpath("role= button", ".//*[" + kButtonRole + "]"),
      xpath("role=button[name=Save]", button_named(R"("Save")")),
      xpath("role=button[name='Save']", button_named(R"("Save")")),
      xpath(R"(role=button[name="Save"])", button_named(R"("Save")")),
      xpath(R"(role=button [name= " Save " ])", button_named(R"("Save")")),
      xpath(R"(role=button[name="])", button_named(R"('"')")),
      xpath("role=button[name=it's]", button_named(R"("it's")")),
      xpath("role=link",
            R"(.//*[@role="link" or (not(@role) and ((self::button and "link"='button') or (self::a and @href and "link"='link') or )"
            R"((self::input and (@type='button' or @type='submit' or @type='reset') and "link"='button') or )"
            R"((self::input and @type='checkbox' and "link"='checkbox') or (self::input and @type='radio' and "link"='radio') or )"
            R"((self::select and "link"='combobox') or (self::textarea and "link"='textbox') or )"
            R"((self::input and (not(@type) or @type='text' or @type='email' or @type='search' or @type='tel' or )"
            R"(@type='url' or @type='password') and "link"='textbox')))])"),

      // Placeholder, test id and label.
      css("placeholder= Email", R"([placeholder="Email"])"),
      css(R"(placeholder=a"b\c)", R"([placeholder="a\"b\\c"])"),
      css("testid=submit-btn", R"([data-testid="submit-btn"])"),
      xpath("label=Email address",
            R"(.//label[normalize-space(.)="Email address"]//*[self::input or self::textarea or self::select or self::button] | )"
            R"(.//label[normalize-space(.)="Email address"]/following::*[(self::input or self::textarea or self::select or self::button) )"
            R"(and @id=preceding::label[normalize-space(.)="Email address"][1]/@for][1])"),

      // Attribute shorthands.
      css("@e12", R"([data-tw-ref="e12"])"),
      css("@ e7", R"([data-tw-ref="e7"])"),
      css("@e1=x", R"([e1="x"])"),
      css("@id=main", "#main"),
      css("@ id = main", "#main"),
      css("@id=a.b", R"(#a\.b)"),
      css("@id=a#b:c\\d", R"(#a\#b\:c\\d)"),
      css("@id=1abc", R"(#\31 abc)"),
      css("@id=a,b", R"(#a\,b)"),
      css("@id=-", R"(#\-)"),
      css("@class=a b", R"(.a\ b)"),
      css("@class=-2x", R"(.-\32 x)"),
      css("@ID=x", R"([ID="x"])"),
      css("@name=a=b", R"([name="a=b"])"),
      css(R"(@data-x=say "hi" \o/)", R"([data-x="say \"hi\" \\o/"])"),
      css("@=v", R"([="v"])"),

      // Classic (by, value) pairs are rewritten into the syntax above.
      {By{"  ID ", "main"}, "@id=main", LocatorKind::Css, "#main"},
      {By{"css selector", "  div > p  "}, "css:  div > p", LocatorKind::Css, "div > p"},
      {By{"xpath", "//li"}, "xpath://li", LocatorKind::XPath, "//li"},
      {By{"name", "q"}, "@name=q", LocatorKind::Css, R"([name="q"])"},
      {By{"class name", "btn primary"}, "@class=btn primary", LocatorKind::Css, R"(.btn\ primary)"},
      {By{"tag name", "input"}, "tag:input", LocatorKind::Css, "input"},
      {By{"Link Text", " Home "}, R"(xpath://a[text()=" Home "])", LocatorKind::XPath, R"(//a[text()=" Home "])"},
      {By{"partial link text", R"(a"b'c)"}, R"(xpath://a[contains(text(), concat("a", '"', "b'c"))])",
       LocatorKind::XPath, R"(//a[contains(text(), concat("a", '"', "b'c"))])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.input));
    // from_input accepts either alternative of LocatorInput, a string or a (by, value) pair.
    auto loc = Locator::from_input(c.input);
    ASSERT_TRUE(loc.has_value()) << loc.error().text();
    EXPECT_EQ(loc->raw, c.raw);
    EXPECT_EQ(loc->kind, c.kind);
    EXPECT_EQ(loc->query, c.query);
  }
}

// What the text, role and label forms find, run on small documents: the
// translation above can be right to the letter and still find the wrong
// elements.
TEST(Locator, TextRoleAndLabelFindTheRightElements) {
  struct Found {
    std::string html;
    std::string locator;
    std::vector<std::string> ids;
  };
  // In the first case, div o also holds "Sign in", but its child p does too, so only the deepest
  // element counts. b holds just "in" and i just "Sign". An a without href has no role, an input
  // without type is a textbox, and role=tab removes the button's implicit role. A label pointing
  // at an id that is not present finds nothing.
  const std::vector<Found> cases = {
      // The deepest elements holding the text, white space folded.
      {"<div id=o><p id=p>Sign <b id=b>in</b></p></div><span id=s> Sign\n  in now</span><i id=i>Sign</i>",
       "text=Sign in", {"p", "s"}},
      {R"(<p id=q>say "hi" twice</p><p id=n>say hi</p>)", R"(text=say "hi")", {"q"}},
      // Implicit roles, an explicit role replacing the implicit one, and names.
      {"<button id=b>Save</button><input id=s type=submit value=Save><input id=t><a id=l href=/x>Save</a>"
       "<a id=nl>Save</a><div id=d role=button aria-label=Save>x</div><button id=r role=tab>Save</button>",
       "role=button", {"b", "s", "d"}},
      {"<button id=b>Save</button><input id=s type=submit value=Save><input id=t><a id=l href=/x>Save</a>"
       "<a id=nl>Save</a><div id=d role=button aria-label=Save>x</div><button id=c>Cancel</button>",
       "role=button[name=Save]", {"b", "s", "d"}},
      {"<button id=b>Save</button><input id=s type=submit value=Save><input id=t><a id=l href=/x>Save</a>"
       "<a id=nl>Save</a><span id=x role=link>go</span>",
       "role=link", {"l", "x"}},
      {"<input id=t><input id=e type=email><input id=c type=checkbox><textarea id=a></textarea><select id=s></select>",
       "role=textbox", {"t", "e", "a"}},
      // A label names the control it wraps, or the one its `for` points at
      // (not merely the next control after it).
      {"<label for=b>Bee</label><input id=a><input id=b>", "label=Bee", {"b"}},
      {"<label> Name <input id=n></label><input id=o>", "label=Name", {"n"}},
      {"<label for=s>Size</label><p id=p>x</p><textarea id=t></textarea><select id=s></select>", "label=Size", {"s"}},
      {"<label for=z>Zed</label><input id=a>", "label=Zed", {}},
  };
  for (const Found& c : cases) {
    SCOPED_TRACE(c.locator + " in " + c.html);
    // Each fragment is wrapped in a doctype and body so that it parses as a whole document, and
    // then searched with the locator string.
    Result<std::vector<DocumentElement>> found = Document("<!doctype html><body>" + c.html).find_all(c.locator);
    ASSERT_TRUE(found) << found.error().text();
    std::vector<std::string> ids;
    // An element without an id attribute shows up as "?", so a wrong match stays visible in the
    // comparison.
    for (const DocumentElement& e : *found) ids.push_back(e.attr("id").value().value_or("?"));
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(Locator, RejectsMalformedForms) {
  // Every failure must have UnsupportedLocator as its root variant and exactly this detail. White
  // space, including a no-break space, counts as empty. The role message quotes the trimmed input.
  // A by name is trimmed and lower-cased, but its inner spaces are kept, so "link  text" does not
  // match "link text".
  const std::vector<std::pair<LocatorInput, std::string>> cases = {
      {"", "empty locator is not allowed"},
      {" \t\u00a0 ", "empty locator is not allowed"},
      {"text=", "text locator requires non-empty text"},
      {"text=   ", "text locator requires non-empty text"},
      {"role=", "role locator requires a non-empty value"},
      {"role=[name=Save]", "role locator requires a non-empty value"},
      {"role=button[name=]", "role name locator requires a non-empty value"},
      {"role=button[name=' ']", "role name locator requires a non-empty value"},
      // An empty role with an empty name reports the name first.
      {"role=[name=\"\"]", "role name locator requires a non-empty value"},
      {"role=button[name=Save", "invalid role locator: role=button[name=Save"},
      {"  role=button[name=  ", "invalid role locator: role=button[name="},
      {"placeholder= ", "placeholder locator requires a non-empty value"},
      {"testid=", "testid locator requires a non-empty value"},
      {"label=\t", "label locator requires a non-empty value"},
      {"@e", "attribute locator requires @name=value form: @e"},
      {"@e1x", "attribute locator requires @name=value form: @e1x"},
      {" @disabled ", "attribute locator requires @name=value form: @disabled"},
      {By{"   ", "x"}, "unsupported By locator: "},
      {By{" Link  Text ", "x"}, "unsupported By locator: link  text"},
      {By{"css", "div"}, "unsupported By locator: css"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(describe(input));
    auto loc = Locator::from_input(input);
    ASSERT_FALSE(loc.has_value()) << loc->query;
    EXPECT_EQ(loc.error().root_variant(), ErrorVariant::UnsupportedLocator);
    EXPECT_EQ(loc.error().detail(), message);
  }
}

// Concatenates part n times; n = 0 gives an empty string.
std::string repeat(std::string_view part, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

// Only parentheses that open a level count: not those inside strings,
// comments or escapes, and a closed level frees its depth again.
TEST(Locator, RefusesCssNestedDeeperThanTheLimit) {
  // 257 nested :is( levels, one more than the limit of 256.
  const std::string deep = repeat(":is(", 257) + "p" + repeat(")", 257);
  // Three selectors, each 256 deep, joined by commas. They open 768 levels in total, but closing
  // each one frees its depth, so the depth never exceeds 256.
  const std::string many = repeat(repeat(":is(", 256) + "p" + repeat(")", 256) + ", ", 3) + "p";
  // Parentheses inside an attribute string, inside a comment, and escaped with a backslash, none
  // of which open a level.
  const std::string hidden = "p[title=\"" + repeat("(", 300) + "\"]/*" + repeat("(", 300) + "*/" +
                             repeat("\\(", 300) + "a";
  const std::string at_limit = repeat(":not(", 256) + "p" + repeat(")", 256);
  for (const std::string& css : {many, hidden, at_limit}) {
    // Each selector is accepted both through a "css:" prefix and through a "css selector" pair.
    EXPECT_TRUE(Locator::parse("css:" + css)) << css.substr(0, 40);
    EXPECT_TRUE(Locator::from_by("css selector", css));
  }
  // The over-deep selector is refused the same way whether it comes prefixed, bare (read as CSS)
  // or as a pair. The error is ElementNotFound, and its message quotes the whole selector.
  for (const LocatorInput& input : {LocatorInput{"css:" + deep}, LocatorInput{deep}, LocatorInput{By{"css selector", deep}}}) {
    auto loc = Locator::from_input(input);
    ASSERT_FALSE(loc);
    EXPECT_EQ(loc.error().root_variant(), ErrorVariant::ElementNotFound);
    EXPECT_EQ(loc.error().detail(), "invalid css selector `" + deep + "`: selector nests deeper than 256 levels");
  }
}

TEST(Locator, CssEscapeIdentMatchesCssEscape) {
  // The expected outputs follow CSS.escape. A leading digit, or a digit after a leading "-",
  // becomes a hex escape followed by a space. A lone "-" is escaped, and NUL becomes U+FFFD.
  // Control characters and DEL are hex-escaped, non-ASCII is kept, and ASCII punctuation gets a
  // backslash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain_Name-9", "plain_Name-9"},
      {"--x", "--x"},
      {"-", R"(\-)"},
      {"-a", "-a"},
      {"9", R"(\39 )"},
      {"-9", R"(-\39 )"},
      {"a9", "a9"},
      {"x-9", "x-9"},
      {std::string("a\0b", 3), "a\uFFFDb"},
      {"a\x01\x1f\x7f", R"(a\1 \1f \7f )"},
      {"caf\u00e9\u6f22", "caf\u00e9\u6f22"},
      {R"(a"b'c[d]e>f+g~h*i!j(k)l/m=n)", R"(a\"b\'c\[d\]e\>f\+g\~h\*i\!j\(k\)l\/m\=n)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(locator::css_escape_ident(in), out) << in;
}

TEST(Locator, XPathStringLiteralDenotesTheText) {
  // Text without a double quote is wrapped in double quotes, and text with double but no single
  // quotes is wrapped in single quotes. Text with both is split at each double quote into concat()
  // pieces: a"b'c becomes "a", '"', "b'c".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"it's", R"("it's")"},
      {R"(say "hi")", R"('say "hi"')"},
      {R"(a"b'c)", R"(concat("a", '"', "b'c"))"},
      // Empty pieces around quotes are left out, but every quote is kept.
      {R"("'")", R"(concat('"', "'", '"'))"},
      {R"(''"")", R"(concat("''", '"', '"'))"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(locator::xpath_string_literal(in), out) << in;
}

}  // namespace
}  // namespace tarnwick
