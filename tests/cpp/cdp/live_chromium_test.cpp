// Against Debian's chromium, headless and without the sandbox (CI runs as
// root). Skipped when no browser is installed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "cdp/client.h"
#include "cdp/domain_browser.h"
#include "cdp/domain_page.h"
#include "cdp/domain_runtime.h"

namespace tarnwick::cdp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Bound for each call made through `bounded`; a launch gets its own 30 s below instead.
constexpr Duration kCall = 10s;

// The name joins the tag, the process id and a steady-clock tick count, so suites, single tests
// and parallel runs each get a profile of their own. `create_directories` here is the overload
// that throws if the directory cannot be made.
fs::path fresh_dir(const char* tag) {
  fs::path d = fs::temp_directory_path() /
               fmt::format("tarnwick-live-{}-{}-{}", tag, ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  fs::create_directories(d);
  return d;
}

// Switches with `std::nullopt` are passed with no value. The window size is fixed, so every run
// gets the same viewport.
BrowserConfig live_config(const fs::path& profile) {
  BrowserConfig c;
  c.user_data_dir = profile;
  c.sandbox = false;
  c.headless = true;
  c.window_size = std::make_pair(1024u, 768u);
  c.extra_switches = {{"no-first-run", std::nullopt}, {"disable-gpu", std::nullopt}};
  return c;
}

// Runs one client call under a bound, as the browser layer will.
template <class T>
Result<T> bounded(const RuntimePtr& rt, Task<Result<T>> t) {
  // The task is a parameter of a capture-less lambda rather than a capture, so it is moved into
  // the coroutine frame and outlives the lambda object.
  auto body = [](Task<Result<T>> t) -> Task<Result<T>> {
    // `with_timeout` gives an empty optional when the bound runs out; that case becomes a timeout
    // error, so callers only ever see a `Result`.
    std::optional<Result<T>> r = co_await with_timeout(std::move(t), kCall);
    if (!r) co_return fail(TarnwickError::timeout("live call timed out"));
    co_return std::move(*r);
  };
  // `block_on` blocks the calling test thread until the bounded task finishes on the runtime.
  return rt->block_on(body(std::move(t)));
}

class LiveChromium : public ::testing::Test {
 protected:
  // Launches one browser shared by every `LiveChromium` test. With no executable it returns with
  // every pointer null, and `SetUp` then skips each test. State is kept in heap pointers so that
  // `TearDownTestSuite` controls the order of destruction.
  static void SetUpTestSuite() {
    if (!find_executable(std::nullopt)) return;
    profile_ = new fs::path(fresh_dir("suite"));
    rt_ = new RuntimePtr(*Runtime::create());
    auto started = std::chrono::steady_clock::now();
    auto r = (*rt_)->block_on(launch(*rt_, live_config(*profile_), 30s));
    // The failure text is kept, not asserted here, so `SetUp` fails each test with the launch
    // message instead of the tests reaching a null `browser_`.
    if (!r) {
      launch_error_ = new std::string(r.error().detail());
      return;
    }
    // Measured only on success; the first test prints it.
    launch_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    browser_ = new Browser(std::move(r->browser));
    // The handler's `run` is spawned so it keeps going on the runtime while the tests block on
    // their own calls.
    handler_ = new TaskHandle((*rt_)->spawn(r->handler.run()));
  }
  static void TearDownTestSuite() {
    // The browser goes first so that the connection ends and the handler's run can finish; only
    // then is the handler joined and the runtime deleted.
    delete browser_;  // kills the process
    browser_ = nullptr;
    if (handler_) handler_->join();
    delete handler_;
    delete rt_;
    if (profile_) {
      std::error_code ec;
      // The error_code overload keeps a failed cleanup from throwing during teardown.
      fs::remove_all(*profile_, ec);
    }
    delete profile_;
    delete launch_error_;
  }
  void SetUp() override {
    if (!find_executable(std::nullopt)) GTEST_SKIP() << "no chromium installed";
    // gtest evaluates the streamed message only when the assertion fails, so `*launch_error_` is
    // read only when it is non-null.
    ASSERT_EQ(launch_error_, nullptr) << *launch_error_;
  }
  // Attaches to the first target of type "page" that `fetch_targets` lists, or fails if the
  // browser lists none.
  static Result<Page> first_page() {
    auto targets = bounded(rt(), browser_->fetch_targets());
    if (!targets) return fail(targets.error());
    for (const auto& t : *targets) {
      if (t.type == "page") return bounded(rt(), browser_->get_page(t.target_id));
    }
    return fail(TarnwickError::browser_operation("no page target"));
  }
  static const RuntimePtr& rt() { return *rt_; }

  static inline RuntimePtr* rt_ = nullptr;
  static inline Browser* browser_ = nullptr;
  static inline TaskHandle* handler_ = nullptr;
  static inline fs::path* profile_ = nullptr;
  static inline std::string* launch_error_ = nullptr;
  static inline long launch_ms_ = 0;
};

TEST_F(LiveChromium, VersionOverHttpAndOverTheSocket) {
  // The HTTP endpoint is reached at the host and port taken from the WebSocket URL.
  auto u = parse_url(browser_->ws_url()).value();
  auto v = bounded(rt(), fetch_version(rt(), fmt::format("http://{}:{}", u.host, u.port)));
  ASSERT_TRUE(v) << v.error().detail();
  EXPECT_EQ((*v)["webSocketDebuggerUrl"], browser_->ws_url());

  auto ver = bounded(rt(), browser::get_version(browser_->session()));
  ASSERT_TRUE(ver) << ver.error().detail();
  EXPECT_NE(ver->product.find("Chrome/"), std::string::npos);
  EXPECT_EQ(ver->protocol_version, "1.3");
  std::printf("launch to ready: %ld ms\n", launch_ms_);
}

TEST_F(LiveChromium, APageSessionEvaluatesAndTracksItsFrame) {
  auto page = first_page();
  ASSERT_TRUE(page) << page.error().detail();
  auto r = bounded(rt(), runtime::evaluate(page->session(), "1+1"));
  ASSERT_TRUE(r) << r.error().detail();
  EXPECT_EQ(r->result.value, json(2));
  EXPECT_FALSE(r->exception_details);

  auto nav = bounded(rt(), page::navigate(page->session(), "data:text/html,<title>t</title><p>hi</p>"));
  ASSERT_TRUE(nav) << nav.error().detail();
  EXPECT_TRUE(nav->loader_id);
  EXPECT_FALSE(nav->error_text);
  // The frame URL follows Page.frameNavigated.
  for (int i = 0; i < 200 && page->url().rfind("data:", 0) != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(page->url().rfind("data:text/html", 0), 0u) << page->url();
  EXPECT_EQ(page->main_frame_id(), nav->frame_id);
  // The execution context is likewise announced by an event, so it is polled for the same way.
  for (int i = 0; i < 200 && !page->main_execution_context(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(page->main_execution_context());

  // A script that throws still returns a successful result, with the throw carried in
  // `exception_details`.
  auto thrown = bounded(rt(), runtime::evaluate(page->session(), "(() => { throw new Error('nope') })()"));
  ASSERT_TRUE(thrown);
  EXPECT_TRUE(thrown->exception_details);

  // The same target gives the same page, without a second attach.
  auto again = bounded(rt(), browser_->get_page(page->target_id()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session().id(), page->session().id());
}

TEST_F(LiveChromium, UnknownTargetsAndBrowserErrors) {
  // A well-formed but unknown 32-character id; the error detail carries the browser's own message.
  auto p = bounded(rt(), browser_->get_page("0123456789ABCDEF0123456789ABCDEF"));
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().detail().find("Requested value not found."), std::string::npos) << p.error().detail();
  auto a = bounded(rt(), target::activate_target(browser_->session(), "bogus"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().detail(), "No target with given id found");
}

TEST_F(LiveChromium, NewTabsAreListedAndClosed) {
  auto page = bounded(rt(), browser_->new_page({.url = "about:blank"}));
  ASSERT_TRUE(page) << page.error().detail();
  auto targets = bounded(rt(), browser_->fetch_targets()).value();
  bool listed = false;
  for (const auto& t : targets) listed |= t.target_id == page->target_id();
  EXPECT_TRUE(listed);
  EXPECT_TRUE(bounded(rt(), target::close_target(browser_->session(), page->target_id())).value());
  // The target leaves `browser_->target` only once discovery hears of the close, so this polls for
  // up to 1 s.
  for (int i = 0; i < 200 && browser_->target(page->target_id()); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(browser_->target(page->target_id()));  // discovery removed it
}

TEST(LiveChromiumProcess, DroppingTheBrowserKillsItsProcess) {
  if (!find_executable(std::nullopt)) GTEST_SKIP() << "no chromium installed";
  fs::path profile = fresh_dir("drop");
  auto rt = *Runtime::create(2);
  pid_t pid = 0;
  {
    auto r = rt->block_on(launch(rt, live_config(profile), 30s));
    ASSERT_TRUE(r) << r.error().detail();
    pid = *r->browser.pid();
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  bool gone = false;
  // Polls for up to 400 × 5 ms = 2 s. Only ESRCH counts as gone; a different errno, such as EPERM,
  // leaves the loop polling.
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone);
  std::error_code ec;
  fs::remove_all(profile, ec);
}

TEST(LiveChromiumProcess, CloseThenWaitForTheExit) {
  if (!find_executable(std::nullopt)) GTEST_SKIP() << "no chromium installed";
  fs::path profile = fresh_dir("close");
  auto rt = *Runtime::create(2);
  auto r = rt->block_on(launch(rt, live_config(profile), 30s));
  ASSERT_TRUE(r) << r.error().detail();
  // The handler has to run for the close and the wait to be served, and its join then reports how
  // the connection ended.
  TaskHandle h = rt->spawn(r->handler.run());
  ASSERT_TRUE(bounded(rt, r->browser.close()));
  auto status = bounded(rt, r->browser.wait());
  ASSERT_TRUE(status) << status.error().detail();
  EXPECT_TRUE(h.join());  // the connection ended with the process
  std::error_code ec;
  fs::remove_all(profile, ec);
}

}  // namespace
}  // namespace tarnwick::cdp
