// Scripts on an element and its reads and attribute writes, against
// headless chromium.
#include "element_fixture.h"

namespace tarnwick::page_test {
namespace {

using json = nlohmann::json;
using OptText = std::optional<std::string>;

// Keeps the script cases under their own suite name; it adds nothing to ElementTest.
class ElementJs : public ElementTest {};

// Every case runs on the same element in table order, so a case that writes to the node changes
// what later cases and the final read see.
TEST_F(ElementJs, ResultsOfScripts) {
  set_body("<p id=x data-n=7>x</p>");
  Element e = find("#x");
  // as_expression picks between a body that needs its own return statement and a bare expression
  // whose value is the result; the script reaches the passed values as `args`.
  struct Case {
    std::string script;
    std::vector<json> args;
    bool as_expression;
    json expected;
  };
  // Order matters: "this.dataset.n * 6" runs while data-n is still "7", and `*` coerces the
  // string, so 7 * 6 gives 42; the assignment case further down then sets it to 8.
  const std::vector<Case> cases = {
      {"return this.id;", {}, false, "x"},
      {"this.dataset.n * 6", {}, true, 42},
      {"return 1 + 2;", {}, false, 3},
      {"1 + 2", {}, true, 3},
      {"return args[0] + args[1];", {json(2), json(3)}, false, 5},
      {"args.length", {json("a"), json(nullptr)}, true, 2},
      {"return true;", {}, false, true},
      // Only primitives come back; everything else reads as null.
      {"this.dataset.n = 8;", {}, false, nullptr},
      {"return {a: 1};", {}, false, nullptr},
      {"[1, 2]", {}, true, nullptr},
      {"return this;", {}, false, nullptr},
      {"return Promise.resolve(this.id + '!');", {}, false, "x!"},
      {"new Promise(r => setTimeout(() => r(9), 20))", {}, true, 9},
      // A script that throws or rejects is no error of ours.
      {"throw new Error('boom');", {}, false, nullptr},
      {"Promise.reject(new Error('no'))", {}, true, nullptr},
  };
  for (const Case& c : cases) {
    // Passing std::nullopt as the timeout leaves the element's own default deadline in force.
    Result<json> r = e.run_js_with_options(c.script, c.args, c.as_expression, std::nullopt);
    // An ASSERT here ends the whole test at the first failing case, and the message names that
    // case's script.
    ASSERT_TRUE(r) << c.script << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.script;
  }
  // Dataset values are always strings, so the number 8 assigned by the earlier case reads back as
  // "8".
  EXPECT_EQ(e.run_js("return this.dataset.n;").value(), json("8"));
}

// A path given to run_js runs the file's text. With no args, args.length is 0, so "x" + 0 gives
// "x0".
TEST_F(ElementJs, ScriptFileRunsItsText) {
  set_body("<p id=x>x</p>");
  fs::path file = write_temp("element-script.js", "return this.id + args.length;");
  EXPECT_EQ(find("#x").run_js(file.string()).value(), json("x0"));
}

TEST_F(ElementJs, DeadlinesAndBrowserFailures) {
  set_body("<p id=x>x</p>");
  Element e = find("#x");
  // A promise that never settles can only end by the deadline, so each run below must time out.
  const std::string never = "return new Promise(() => {});";
  // 0 is the shortest deadline, not none; without a timeout the element's
  // default applies.
  for (std::optional<std::uint64_t> timeout : {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>(100)}) {
    Result<json> r = e.run_js_with_options(never, {}, false, timeout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root_variant(), ErrorVariant::Timeout);
    EXPECT_EQ(r.error().detail(), "javascript execution timed out");
  }
  // The copy's javascript_timeout_ms sets the deadline that run_js uses when no timeout is passed;
  // the under-2s check shows the 100 ms value governed the wait.
  Element quick = e;
  quick.javascript_timeout_ms = 100;
  const auto start = std::chrono::steady_clock::now();
  Result<json> r = quick.run_js(never);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().root_variant(), ErrorVariant::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The browser's refusal is a JavaScript error with the browser's text.
  ASSERT_TRUE(page().goto_url(url("/b.html")));
  Result<json> gone = e.run_js("return 1;");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().root_variant(), ErrorVariant::JavaScript);
  EXPECT_EQ(gone.error().detail(), "Cannot find context with specified id");
}

class ElementReads : public ElementTest {};

// The same reads go through attr by name and through the dedicated accessors, and both must agree.
TEST_F(ElementReads, TextAndHtml) {
  set_body("<div id=t>Shown<span style='display:none'>Hidden</span></div><div id=empty></div>"
           "<p id=spaced>  a  <b>b</b> </p>");
  Element t = find("#t");
  Element empty = find("#empty");
  struct Case {
    Element* element;
    std::string name;
    OptText expected;
  };
  // "text" drops the display:none span, but "innerText" here includes it; "html" and "outerHTML"
  // give the same markup. Serialized markup always uses double-quoted attribute values.
  const std::vector<Case> cases = {
      {&t, "text", "Shown"},
      {&t, "innerText", "ShownHidden"},
      {&t, "innerHTML", "Shown<span style=\"display:none\">Hidden</span>"},
      {&t, "html", "<div id=\"t\">Shown<span style=\"display:none\">Hidden</span></div>"},
      {&t, "outerHTML", "<div id=\"t\">Shown<span style=\"display:none\">Hidden</span></div>"},
      // Empty reads are none, except textContent.
      {&empty, "text", std::nullopt},
      {&empty, "innerText", ""},
      {&empty, "innerHTML", std::nullopt},
      {&empty, "html", "<div id=\"empty\"></div>"},
  };
  for (const Case& c : cases) {
    Result<OptText> r = c.element->attr(c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
  EXPECT_EQ(t.text().value(), OptText("Shown"));
  EXPECT_EQ(empty.text().value(), std::nullopt);
  // Whitespace is collapsed: "  a  <b>b</b> " reads as "a b".
  EXPECT_EQ(find("#spaced").text().value(), OptText("a b"));
  // inner_html must match the "innerHTML" read by name exactly.
  EXPECT_EQ(t.inner_html().value(), t.attr("innerHTML").value());
}

TEST_F(ElementReads, AttributesByName) {
  set_body("<a id=rel href='b.html?x=1#f' data-e='' title='T'>r</a>"
           "<a id=js href='JavaScript:void(0)'>j</a><a id=mail href='MAILTO:Someone@Example.com'>m</a>"
           "<a id=none>n</a><a id=blank href=''>b</a>"
           "<img id=img src='/pic.png'><img id=nosrc><div id=div></div>");
  // This sets src only as a script property on a div, so no src attribute exists; the #div case
  // checks that attr does not pick up the property.
  page_script("document.getElementById('div').src = 'http://example.com/x.png'; return true;");
  struct Case {
    std::string css;
    std::string name;
    OptText expected;
  };
  // Lower-case "href" and "src" return URLs resolved against the page, while any other casing
  // returns the attribute's raw text. javascript: and mailto: hrefs come back unchanged, case
  // included. "INNERHTML" and "Text" are not treated as the special names, so they read as absent
  // attributes.
  const std::vector<Case> cases = {
      {"#rel", "href", url("/b.html?x=1#f")},
      {"#rel", "HREF", "b.html?x=1#f"},
      {"#rel", "Href", "b.html?x=1#f"},
      {"#js", "href", "JavaScript:void(0)"},
      {"#mail", "href", "MAILTO:Someone@Example.com"},
      {"#none", "href", std::nullopt},
      // An empty href resolves to the document itself.
      {"#blank", "href", url("/a.html")},
      {"#img", "src", url("/pic.png")},
      {"#img", "SRC", "/pic.png"},
      {"#nosrc", "src", std::nullopt},
      {"#div", "src", std::nullopt},
      {"#rel", "data-e", ""},
      {"#rel", "data-missing", std::nullopt},
      {"#rel", "title", "T"},
      {"#rel", "TITLE", "T"},
      {"#rel", "INNERHTML", std::nullopt},
      {"#rel", "Text", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case finds its element again, so no handle is shared between cases.
    Result<OptText> r = find(c.css).attr(c.name);
    ASSERT_TRUE(r) << c.css << " " << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.css << " " << c.name;
  }
}

TEST_F(ElementReads, PropertiesAndTag) {
  set_body("<div id=d data-k=v>x</div><input id=i value=typed><svg id=s><circle id=c r=1></circle></svg>");
  Element d = find("#d");
  // property returns primitives as json, e.g. tagName "DIV" and childElementCount 0; an object or
  // undefined reads as nullopt.
  EXPECT_EQ(d.property("tagName").value(), std::optional<json>("DIV"));
  EXPECT_EQ(d.property("childElementCount").value(), std::optional<json>(0));
  EXPECT_EQ(find("#i").property("value").value(), std::optional<json>("typed"));
  // Objects and undefined have no value.
  EXPECT_EQ(d.property("dataset").value(), std::nullopt);
  EXPECT_EQ(d.property("noSuchProperty").value(), std::nullopt);

  // tag gives the lower-cased name: tagName "DIV" becomes "div". The SVG circle's name is already
  // lower case.
  EXPECT_EQ(d.tag().value(), "div");
  EXPECT_EQ(find("#i").tag().value(), "input");
  EXPECT_EQ(find("#c").tag().value(), "circle");
}

// Each kind of read carries its own operation label in the error: a plain attribute, href, src,
// the text read and a property read. Every one is a PageOperation error with detail "element
// operation <label> failed: <browser text>".
TEST_F(ElementReads, ReadOfAGoneElementIsAnElementOperationError) {
  set_body("<p id=x title=t>x</p>");
  Element e = find("#x");
  ASSERT_TRUE(page().goto_url(url("/b.html")));
  struct Case {
    std::string name;
    std::string label;
  };
  for (const Case& c : std::vector<Case>{{"title", "read attribute"},
                                         {"href", "read href attribute"},
                                         {"src", "read src attribute"},
                                         {"text", "read inner text"},
                                         {"innerText", "read property"}}) {
    Result<OptText> r = e.attr(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().root_variant(), ErrorVariant::PageOperation) << c.name;
    EXPECT_EQ(r.error().detail(), "element operation " + c.label + " failed: Cannot find context with specified id");
  }
}

TEST_F(ElementReads, SetAndRemoveAttributes) {
  set_body("<p id=x>x</p>");
  Element e = find("#x");
  // Quotes, a closing tag, a backslash, a newline and non-ASCII text must all round-trip unchanged
  // through set_attr and attr.
  const std::string awkward = "a \"quoted\" 'value' </p>\\ \n 汉字";
  ASSERT_TRUE(e.set_attr("data-v", awkward));
  EXPECT_EQ(e.attr("data-v").value(), OptText(awkward));
  // An empty value is kept as an empty attribute, not removed.
  ASSERT_TRUE(e.set_attr("title", ""));
  EXPECT_EQ(e.attr("title").value(), OptText(""));
  ASSERT_TRUE(e.remove_attr("data-v"));
  EXPECT_EQ(e.attr("data-v").value(), std::nullopt);
  // Removing what is not there is no error.
  EXPECT_TRUE(e.remove_attr("data-never"));

  // "\xff" alone is not valid UTF-8, so the write fails as a Serialization error.
  Status bad = e.set_attr("data-bad", "\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().root_variant(), ErrorVariant::Serialization);
  // An invalid name is the page's exception, which a script swallows.
  EXPECT_TRUE(e.set_attr("1 bad", "v"));
}

// The handle was found before its node was replaced. Both writes reach the new #x node, and
// removing its id leaves no match for '#x'.
TEST_F(ElementReads, AttributeWritesFollowAReplacedNode) {
  set_body("<p id=x>old</p>");
  Element e = find("#x");
  page_script("document.getElementById('x').remove(); document.body.insertAdjacentHTML('beforeend', '<p id=x>new</p>');");
  ASSERT_TRUE(e.set_attr("data-s", "1"));
  EXPECT_EQ(page().evaluate("document.getElementById('x').dataset.s").value(), json("1"));
  ASSERT_TRUE(e.remove_attr("id"));
  EXPECT_EQ(page().evaluate("document.querySelectorAll('#x').length").value(), json(0));
}

}  // namespace
}  // namespace tarnwick::page_test
