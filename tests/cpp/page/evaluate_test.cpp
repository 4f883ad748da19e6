// JavaScript evaluation, page reads and the page object's own state.
#include <gtest/gtest.h>

#include "live.h"

namespace tarnwick::page_test {
namespace {

using json = nlohmann::json;

// With the expression flag set, the script becomes the result of an arrow function; without it,
// the script becomes a function body applied with globalThis as this. In both forms the arguments
// are written as a JSON array bound to __args and spread into args, so [1] with "args[0]" yields
// 1. json_string escapes the quote, backslash and newline the way JSON does.
TEST(ScriptBuilding, WrapsArgumentsAndScriptInEitherForm) {
  EXPECT_EQ(build_page_js_expression("args[0]", {json(1)}, true).value(),
            "(() => { const __args = [1]; return ((...args) => (args[0]))(...__args); })()");
  EXPECT_EQ(build_page_js_expression("return 2;", {}, false).value(),
            "(() => { const __args = []; return (function(...args) { return 2; }).apply(globalThis, __args); })()");
  EXPECT_EQ(json_string("a\"b\\c\n").value(), "\"a\\\"b\\\\c\\n\"");
  // Text that is not UTF-8 cannot be written as JSON.
  Result<std::string> bad = json_string("\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().root_variant(), ErrorVariant::Serialization);
}

// read_script_file gives text only for an existing regular file whose bytes are valid UTF-8. A
// file holding a 0xff byte, the temporary directory, a missing path and plain script text all give
// nullopt, and run_js then treats the string as script text.
TEST(ScriptFiles, OnlyReadableUtf8RegularFilesCount) {
  // Fails the test with the stored launch error when the shared browser never started; GTEST_FAIL
  // also returns from the test.
  REQUIRE_BROWSER();
  fs::path good = write_temp("script-good.js", "return 40 + 2;");
  fs::path bad = write_temp("script-bad.js", "return '\xff';");
  EXPECT_EQ(read_script_file(good.string()), std::optional<std::string>("return 40 + 2;"));
  EXPECT_EQ(read_script_file(bad.string()), std::nullopt);
  EXPECT_EQ(read_script_file(live().tmp.string()), std::nullopt);
  EXPECT_EQ(read_script_file((live().tmp / "missing.js").string()), std::nullopt);
  EXPECT_EQ(read_script_file("1 + 2"), std::nullopt);
}

// Each test gets its own tab, already at /a.html. tab_ is optional so that a fatal failure in
// SetUp leaves it empty, and the test body then does not run. Tab's destructor closes the tab when
// the fixture goes.
class Evaluate : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_BROWSER();
    tab_.emplace();
    ASSERT_TRUE(tab_->page.goto_url(url("/a.html")));
  }
  const Page& page() { return tab_->page; }
  std::optional<Tab> tab_;
};

// Each case is a name, a call on the page and the expected JSON. Note the contrast: "undefined"
// through evaluate_with_options gives null, while the failure table shows plain evaluate rejecting
// it. The statement form without a return also gives null.
TEST_F(Evaluate, ValuesOfTheCoreForms) {
  struct Case {
    const char* name;
    std::function<Result<json>(const Page&)> run;
    json want;
  };
  const std::vector<Case> cases = {
      {"expression", [](const Page& p) { return p.run_js("1 + 2"); }, 3},
      {"promise settles", [](const Page& p) { return p.run_js("Promise.resolve('done')"); }, "done"},
      {"statement without return",
       [](const Page& p) { return p.run_js_with_options("const x = 1;", {}, false, std::nullopt); }, nullptr},
      {"statement with args",
       [](const Page& p) { return p.run_js_with_options("return args[0] + args[1];", {2, 3}, false, std::nullopt); }, 5},
      {"expression args length",
       [](const Page& p) { return p.run_js_with_options("args.length", {}, true, std::nullopt); }, 0},
      {"this is the global object",
       [](const Page& p) { return p.run_js_with_options("return this === window;", {}, false, std::nullopt); }, true},
      {"awkward text arrives unchanged",
       [](const Page& p) { return p.run_js_with_options("args[0]", {"q\"b\\n\nl"}, true, std::nullopt); },
       "q\"b\\n\nl"},
      {"structured result", [](const Page& p) { return p.run_js("({a: [1, 'x']})"); }, json{{"a", json::array({1, "x"})}}},
      {"undefined through options is null",
       [](const Page& p) { return p.evaluate_with_options("undefined", std::nullopt, true); }, nullptr},
      {"the largest timeout means no deadline",
       [](const Page& p) { return p.evaluate_with_options("6 * 7", UINT64_MAX, true); }, 42},
  };
  // ASSERT stops at the first failing case, and the streamed name tells which case it was.
  for (const Case& c : cases) {
    Result<json> r = c.run(page());
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// Each case checks the root error variant, and that the detail contains a fragment rather than
// matching it whole, so surrounding wording may vary.
TEST_F(Evaluate, FailuresOfTheCoreForms) {
  struct Case {
    const char* name;
    std::function<Result<json>(const Page&)> run;
    ErrorVariant variant;
    std::string detail_part;
  };
  const std::vector<Case> cases = {
      {"undefined has no value", [](const Page& p) { return p.evaluate("undefined"); }, ErrorVariant::JavaScript,
       "No value found"},
      {"throw", [](const Page& p) { return p.run_js("(() => { throw new Error('boom-17'); })()"); },
       ErrorVariant::JavaScript, "boom-17"},
      {"rejected promise", [](const Page& p) { return p.run_js("Promise.reject(new Error('nope-3'))"); },
       ErrorVariant::JavaScript, "nope-3"},
      {"syntax error", [](const Page& p) { return p.run_js("1 +"); }, ErrorVariant::JavaScript, "SyntaxError"},
      {"zero timeout is one millisecond",
       [](const Page& p) {
         // The 0, unlike std::nullopt in the other cases, sets an explicit timeout. The case name
         // says it counts as one millisecond, far shorter than the 500 ms promise.
         return p.run_js_with_options("new Promise(r => setTimeout(r, 500))", {}, true, std::uint64_t{0});
       },
       ErrorVariant::Timeout, "javascript execution timed out"},
  };
  for (const Case& c : cases) {
    Result<json> r = c.run(page());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().root_variant(), c.variant) << c.name << ": " << r.error().text();
    EXPECT_NE(r.error().detail().find(c.detail_part), std::string::npos) << c.name << ": " << r.error().text();
  }
  // The tab is still usable after the abandoned script.
  EXPECT_EQ(page().run_js("7").value(), 7);
}

// run_js given the path of an existing file runs the file's text as a function body. This also
// holds in its default form, so the expression file yields null and the body file returns the
// title.
TEST_F(Evaluate, ScriptFilesRunAsFunctionBodies) {
  fs::path body = write_temp("body.js", "return document.title;");
  fs::path expression = write_temp("expression.js", "1 + 2");
  EXPECT_EQ(page().run_js(body.string()).value(), "Page A");
  // Stored in a file, an expression is a body without return: null.
  EXPECT_EQ(page().run_js(expression.string()).value(), nullptr);
  EXPECT_EQ(page().run_js_with_options(body.string(), {}, false, std::nullopt).value(), "Page A");
  // A directory is run as text (and is no valid script).
  Result<json> dir = page().run_js(live().tmp.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().root_variant(), ErrorVariant::JavaScript);
}

// The main execution context may not be known just after navigation, so it is polled. The lambda
// stores it in ctx as it tests it.
TEST_F(Evaluate, ExplicitExecutionContexts) {
  std::optional<std::int64_t> ctx;
  ASSERT_TRUE(eventually([&] { return (ctx = page().client_page().main_execution_context()).has_value(); }));
  cdp::runtime::EvaluateParams params{.expression = "document.title", .context_id = ctx};
  EXPECT_EQ(page().evaluate_params_with_timeout(params, 2000, "slow").value(), "Page A");
  // No context has this id, so the evaluation fails as a JavaScript error rather than timing out.
  params.context_id = 987654321;
  Result<json> gone = page().evaluate_params_with_timeout(params, 2000, "slow");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().root_variant(), ErrorVariant::JavaScript);
  cdp::runtime::EvaluateParams slow{.expression = "new Promise(r => setTimeout(r, 400))"};
  // A timeout of 0 against a 400 ms promise times out. The third argument becomes the error's
  // whole detail.
  Result<json> late = page().evaluate_params_with_timeout(slow, 0, "my own timeout text");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().root_variant(), ErrorVariant::Timeout);
  EXPECT_EQ(late.error().detail(), "my own timeout text");
}

// html() returns the browser's serialisation, not the served bytes. The unquoted id=a comes back
// quoted, and the untitled page gains an empty head. A page without a title element gives an empty
// title, and the user agent shows the headless launch.
TEST_F(Evaluate, UrlTitleHtmlAndUserAgent) {
  EXPECT_EQ(page().url().value(), url("/a.html"));
  EXPECT_EQ(page().title().value(), "Page A");
  std::string html = page().html().value();
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html><html><head><title>Page A</title>")) << html;
  EXPECT_NE(html.find("<p id=\"a\">a</p>"), std::string::npos) << html;
  EXPECT_NE(page().user_agent().value().find("HeadlessChrome"), std::string::npos);
  ASSERT_TRUE(page().goto_url(url("/untitled.html")));
  EXPECT_EQ(page().title().value(), "");
  EXPECT_TRUE(page().html().value().starts_with("<html><head></head><body>no title"));
}

// A browser-backed page reads the launch options: script 5000 ms, and base 2000 ms as the implicit
// wait. A copy stripped of its browser falls back to 30000 and 10000.
TEST_F(Evaluate, TimeoutsFollowTheBrowserOrTheDefaults) {
  EXPECT_EQ(page().javascript_timeout_ms().value(), 5000u);
  EXPECT_EQ(page().implicit_wait_timeout_ms().value(), 2000u);
  Page bare = Page(page()).without_browser();
  EXPECT_EQ(bare.javascript_timeout_ms().value(), 30000u);
  EXPECT_EQ(bare.implicit_wait_timeout_ms().value(), 10000u);
  // browser_backed_ref names the refused operation in its message. On a real page, it gives a
  // Browser whose state pointer equals the shared browser's.
  Result<Browser> refused = bare.browser_backed_ref("close_tabs");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().root_variant(), ErrorVariant::UnsupportedOperation);
  EXPECT_EQ(refused.error().detail(), "close_tabs() is only available on browser-backed pages");
  EXPECT_EQ(page().browser_backed_ref("close_tabs").value().state(), browser().state());
}

// Copies of a Page share the load mode cell, the interceptor and the alert tracker, since the
// shared pointers compare equal. Each call to listener() makes a new listener. The load mode is
// set back to Normal before the checks go on.
TEST_F(Evaluate, CopiesShareStateAndListenersAreFresh) {
  Page copy = page();
  ASSERT_TRUE(copy.load_mode_cell()->set(LoadMode::None));
  EXPECT_EQ(page().load_mode_value().value(), LoadMode::None);
  ASSERT_TRUE(copy.load_mode_cell()->set(LoadMode::Normal));
  EXPECT_EQ(page().interceptor().shared(), copy.interceptor().shared());
  EXPECT_EQ(page().alert_tracker().shared(), copy.alert_tracker().shared());
  EXPECT_NE(page().listener().shared(), page().listener().shared());
  // The navigation tracker saw the navigation of SetUp.
  ASSERT_TRUE(page().navigation());
  // The navigation record is updated as events arrive, so its URL is polled.
  EXPECT_TRUE(eventually([&] { return page().navigation()->record().url == url("/a.html"); }));
  EXPECT_EQ(page().navigation()->record().last_error, std::nullopt);
}

// Eight threads make twenty calls each on one const Page. Every argument t * 100 + i is distinct
// (0 to 719), so an answer crossed with another call fails its check. For example, t = 3, i = 7
// sends 307 and expects 614. A count of 160 = 8 × 20 means every call got its own answer.
TEST_F(Evaluate, ConcurrentEvaluationsFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Result<json> r = page().run_js_with_options("args[0] * 2", {t * 100 + i}, true, std::nullopt);
        if (r && *r == (t * 100 + i) * 2) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
}

}  // namespace
}  // namespace tarnwick::page_test
