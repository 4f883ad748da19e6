// Navigation in each load mode, failures with retries and their diagnostic,
// the load waits, reload and history.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "live.h"
#include "session/test_server.h"

namespace tarnwick::page_test {
namespace {

using json = nlohmann::json;

// Used only for trace labels; any mode other than Normal and Eager reads as "none".
std::string mode_name(LoadMode m) { return m == LoadMode::Normal ? "normal" : m == LoadMode::Eager ? "eager" : "none"; }

TEST(NavigationTarget, Normalisation) {
  REQUIRE_BROWSER();
  fs::path file = write_temp("target page.html", "<title>file</title>");
  // The expected URL uses the resolved path of the temporary directory, and only the file name's
  // space is percent-encoded.
  const std::string canonical = fs::canonical(file).string();
  const std::string file_url = "file://" + canonical.substr(0, canonical.rfind('/')) + "/target%20page.html";
  struct Case {
    std::string target;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/x", "http://127.0.0.1:1/x"},
      {"HTTP://example.invalid/", "HTTP://example.invalid/"},
      {"about:blank", "about:blank"},
      {"data:text/html,<b>x</b>", "data:text/html,<b>x</b>"},
      {"/no/such/file.html", "/no/such/file.html"},
      {file.string(), file_url},
      {"file://" + file.string(), file_url},
      {"file://localhost" + file.string(), file_url},
      // The query and fragment stay (as the URL parser wrote them).
      {"file://" + file.string() + "?a=1 2#/route", file_url + "?a=1%202#/route"},
      {"file://" + file.string() + "#", file_url + "#"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = normalize_navigation_target(c.target);
    ASSERT_TRUE(r) << c.target << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.target;
  }
  Result<std::string> other_host = normalize_navigation_target("file://example.com/etc/hosts");
  ASSERT_FALSE(other_host);
  EXPECT_EQ(other_host.error().detail(), "invalid file url: file://example.com/etc/hosts");
}

// A relative name is resolved against the current directory. The directory is restored before the
// ASSERT so that an early return cannot leave later tests running in tmp.
TEST(NavigationTarget, RelativePathsBecomeAbsoluteFileUrls) {
  REQUIRE_BROWSER();
  write_temp("relative.html", "<title>rel</title>");
  fs::path before = fs::current_path();
  fs::current_path(live().tmp);
  Result<std::string> r = normalize_navigation_target("relative.html");
  fs::current_path(before);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "file://" + fs::canonical(live().tmp / "relative.html").string());
}

// TearDown puts the load mode back to Normal whenever a tab was opened.
class Navigation : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_BROWSER();
    tab_.emplace();
  }
  void TearDown() override {
    if (tab_) (void)page().load_mode_cell()->set(LoadMode::Normal);
  }
  const Page& page() { return tab_->page; }
  std::optional<Tab> tab_;
};

TEST_F(Navigation, EveryLoadModeReachesEveryKindOfTarget) {
  fs::path file = write_temp("mode page.html", "<title>from a file</title>");
  const std::string file_url = *normalize_navigation_target(file.string());
  struct Target {
    std::string given;
    std::string url;    // url() afterwards
    std::string title;  // document.title afterwards
  };
  const std::vector<Target> targets = {
      {url("/a.html"), url("/a.html"), "Page A"},
      {file.string(), file_url, "from a file"},
      {file_url, file_url, "from a file"},
      {"about:blank", "about:blank", ""},
      {"data:text/html,<title>data page</title>", "data:text/html,<title>data page</title>", "data page"},
  };
  for (LoadMode mode : {LoadMode::Normal, LoadMode::Eager, LoadMode::None}) {
    ASSERT_TRUE(page().load_mode_cell()->set(mode));
    for (const Target& t : targets) {
      SCOPED_TRACE(mode_name(mode) + " " + t.given);
      Status s = page().goto_url(t.given);
      ASSERT_TRUE(s) << s.error().text();
      // In None mode, goto returns without waiting for the load, so the URL and title are polled.
      // value_or("?") turns a failed title read during the load into one more poll.
      if (mode == LoadMode::None) {
        EXPECT_TRUE(eventually([&] { return page().url().value() == t.url && page().title().value_or("?") == t.title; }));
      } else {
        EXPECT_EQ(page().url().value(), t.url);
        EXPECT_EQ(page().title().value(), t.title);
      }
    }
  }
}

TEST_F(Navigation, NormalModeWaitsForTheNewDocument) {
  // Between the answer to Page.navigate and the commit, the old document is
  // still there and "complete": across sites (a new renderer process) and
  // behind slow headers that window is wide.
  std::string other_site = url("/a.html");
  other_site.replace(other_site.find("127.0.0.1"), 9, "localhost");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(page().goto_url(other_site));
    EXPECT_EQ(page().title().value(), "Page A");
    ASSERT_TRUE(page().goto_url("data:text/html,<title>data</title>"));
    EXPECT_EQ(page().title().value(), "data");
    ASSERT_TRUE(page().goto_url(url("/slow.html?") + std::to_string(i)));
    EXPECT_EQ(page().title().value(), "Slow");
    ASSERT_TRUE(page().goto_url(url("/b.html")));
    EXPECT_EQ(page().title().value(), "Page B");
  }
}

// The browser makes the library's world in every new document and announces
// it a moment after the commit: the load wait of a goto reads the document in
// that world, asking for none. Same site and across sites (a new renderer),
// a page with frames, a data URL and about:blank alike.
TEST_F(Navigation, AGotoSendsTheNavigationAndTheLoadChecksOnly) {
  // Records the methods of every command sent on this tab's session during one goto. After
  // Page.navigate, only Runtime.evaluate calls may follow.
  std::string other_site = url("/a.html");
  other_site.replace(other_site.find("127.0.0.1"), 9, "localhost");
  const std::vector<std::string> targets = {url("/a.html"), url("/b.html"), other_site, url("/frames.html"),
                                            "data:text/html,<title>data</title>", "about:blank", url("/a.html")};
  const cdp::Session& session = page().client_page().session();
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    auto sent = std::make_shared<std::vector<std::string>>();
    auto lock = std::make_shared<std::mutex>();
    // The vector and mutex are shared pointers because the callback may run on another thread.
    // Resetting the token right after the goto keeps later commands out of the count.
    std::shared_ptr<void> token =
        session.connection().observe_commands([sent, lock, id = session.id()](std::string_view text) {
          const json message = json::parse(text);
          // Other sessions on the same connection are skipped by their sessionId.
          if (message.value("sessionId", std::string()) != id) return;
          std::lock_guard held(*lock);
          sent->push_back(message.value("method", ""));
        });
    Status went = page().goto_url(target);
    token.reset();
    ASSERT_TRUE(went) << went.error().text();
    std::lock_guard held(*lock);
    ASSERT_FALSE(sent->empty());
    EXPECT_EQ(sent->front(), "Page.navigate");
    for (std::size_t i = 1; i < sent->size(); ++i) EXPECT_EQ((*sent)[i], "Runtime.evaluate") << i;
  }
}

// The 204 fails with ERR_ABORTED well under 2 s, far short of the 5 s load timeout, and the page
// stays at /a.html.
TEST_F(Navigation, NavigationsThatNeverCommitFailAtOnce) {
  ASSERT_TRUE(page().goto_url(url("/a.html")));
  auto started = std::chrono::steady_clock::now();
  Status s = page().goto_url(url("/empty204"));
  ASSERT_FALSE(s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(s.error().root_variant(), ErrorVariant::PageOperation);
  EXPECT_EQ(s.error().detail(), "page operation navigate failed: net::ERR_ABORTED");
  EXPECT_EQ(page().url().value(), url("/a.html"));
}

TEST_F(Navigation, FailingNavigationRetriesAndCarriesTheGotoDiagnostic) {
  // A free port that nothing listens on gives a refused connection.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing_support::unused_port()) + "/";
  // Two retries 150 ms apart make three attempts with two sleeps, so at least 300 ms. Both values
  // are set back to 0 before any ASSERT, since this state belongs to the browser all tests share.
  ASSERT_TRUE(browser().state()->retry_times.set(2));
  ASSERT_TRUE(browser().state()->retry_interval_millis.set(150));
  auto started = std::chrono::steady_clock::now();
  Status s = page().goto_url(refused);
  auto spent = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(browser().state()->retry_times.set(0));
  ASSERT_TRUE(browser().state()->retry_interval_millis.set(0));
  ASSERT_FALSE(s);
  EXPECT_GE(spent, 300ms);  // two sleeps between three attempts
  const TarnwickError& e = s.error();
  ASSERT_TRUE(e.is_diagnosed());
  const ErrorDiagnostic& d = *e.diagnostic();
  EXPECT_EQ(d.operation, "goto");
  EXPECT_EQ(d.url, refused);
  // The diagnostic's timeout is the page-load timeout given at launch, and failure_reason repeats
  // the inner error's text.
  EXPECT_EQ(d.timeout_ms, 5000u);
  EXPECT_EQ(d.failure_reason, e.inner()->text());
  EXPECT_EQ(d.locator, std::nullopt);
  EXPECT_EQ(e.root_variant(), ErrorVariant::PageOperation);
  EXPECT_EQ(e.detail(), "page operation navigate failed: net::ERR_CONNECTION_REFUSED");

  // Normalisation fails before any attempt, diagnosed with the URL as given.
  Status bad = page().goto_url("file://example.com/x.html");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().diagnostic()->url, "file://example.com/x.html");
  EXPECT_EQ(bad.error().detail(), "invalid file url: file://example.com/x.html");
}

// In eager mode a refused connection still fails, but the page ends on the browser's error page. A
// fragment is kept in the final URL.
TEST_F(Navigation, EagerModeOutcomes) {
  fs::path file = write_temp("eager.html", "<title>eager file</title>");
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing_support::unused_port()) + "/";
  struct Case {
    std::string target;
    bool ok;
    std::string final_url;
    std::string title;
  };
  const std::vector<Case> cases = {
      {url("/b.html"), true, url("/b.html"), "Page B"},
      {url("/b.html#x"), true, url("/b.html#x"), "Page B"},
      {url("/slow.html"), true, url("/slow.html"), "Slow"},
      {refused, false, "chrome-error://chromewebdata/", ""},
      {file.string(), true, *normalize_navigation_target(file.string()), "eager file"},
  };
  ASSERT_TRUE(page().goto_url(url("/a.html")));
  ASSERT_TRUE(page().load_mode_cell()->set(LoadMode::Eager));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Status s = page().goto_url(c.target);
    ASSERT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().text());
    if (!c.ok) {
      EXPECT_EQ(s.error().detail(), "page operation navigate failed: net::ERR_CONNECTION_REFUSED");
      EXPECT_EQ(s.error().diagnostic()->url, c.target);
    } else {
      EXPECT_EQ(page().title().value(), c.title);
    }
    EXPECT_EQ(page().url().value(), c.final_url);
  }
}

// The interceptor pauses the request for b.html while goto runs on another thread. After 200 ms
// the request continues, and the goto must still succeed and load Page B. result starts as an
// error, so a thread that never assigned it fails the test.
TEST_F(Navigation, GotoWaitsForAPausedDocumentRequest) {
  ASSERT_TRUE(page().goto_url(url("/a.html")));
  Interceptor in = page().interceptor();
  ASSERT_TRUE(in.start(std::vector<std::string>{"b.html"}));
  Status result = fail(TarnwickError::io("not run"));
  std::thread navigating([&] { result = page().goto_url(url("/b.html")); });
  Result<std::optional<InterceptedRequest>> paused = in.wait(3000);
  ASSERT_TRUE(paused && *paused);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*paused)->continue_request());
  navigating.join();
  ASSERT_TRUE(in.stop());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(page().title().value(), "Page B");
}

// On a complete document, every load wait returns true even with a 0 ms timeout. document.open()
// puts the document back to loading, so a wait of 120 ms gives false after at least 120 ms. Under
// raise_on_wait_timeout, the same wait is an error naming its timeout. The SettingsOverride
// restores the settings when the test ends.
TEST_F(Navigation, LoadWaitsAndReadyState) {
  ASSERT_TRUE(page().goto_url(url("/a.html")));
  EXPECT_EQ(page().ready_state().value(), "complete");
  EXPECT_FALSE(page().is_loading().value());
  EXPECT_TRUE(page().wait_for_doc_loaded(0).value());
  EXPECT_TRUE(page().wait_for_ready_state_change(0).value());
  EXPECT_TRUE(page().wait_for_dom_ready(0).value());
  ASSERT_TRUE(page().stop_loading());
  // A document that never completes: the wait gives false, or raises when
  // the settings say so.
  ASSERT_TRUE(page().run_js("(() => { document.open(); return 1; })()"));
  EXPECT_TRUE(page().is_loading().value());
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(page().wait_for_doc_loaded(120).value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 120ms);
  SettingsOverride raising([](SettingsSnapshot& s) { s.raise_on_wait_timeout = true; });
  Result<bool> raised = page().wait_for_doc_loaded(0);
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().detail(), "Page::wait_for_doc_loaded() timed out after 0 ms");
}

// A 0-step move succeeds. forward(1) at the newest entry and back(100) past the first give false.
// A move of one returns before the old page is back, so the title is polled. A refresh makes a new
// document, so window.marker is gone.
TEST_F(Navigation, ReloadAndHistory) {
  ASSERT_TRUE(page().goto_url(url("/a.html")));
  ASSERT_TRUE(page().goto_url(url("/b.html")));
  EXPECT_TRUE(page().back(0).value());
  EXPECT_TRUE(page().forward(0).value());
  EXPECT_FALSE(page().forward(1).value());
  EXPECT_FALSE(page().back(100).value());
  ASSERT_TRUE(page().back(1).value());
  EXPECT_TRUE(eventually([&] { return page().title().value_or("") == "Page A"; }));
  EXPECT_EQ(page().url().value(), url("/a.html"));
  ASSERT_TRUE(page().forward(1).value());
  EXPECT_TRUE(eventually([&] { return page().title().value_or("") == "Page B"; }));

  ASSERT_TRUE(page().run_js("(window.marker = 5, true)"));
  ASSERT_TRUE(page().refresh(true));
  EXPECT_TRUE(eventually([&] {
    Result<json> v = page().run_js("typeof window.marker");
    return v && *v == "undefined";
  }));
}

}  // namespace
}  // namespace tarnwick::page_test
