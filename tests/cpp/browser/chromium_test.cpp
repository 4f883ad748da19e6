// Against Debian's chromium: launching, attaching, tabs and the ends of a
// launched browser (close, crash, freeze, drop). One shared browser serves
// the tests that do not end it.
#include <gtest/gtest.h>
#include <signal.h>

#include "browser/browser.h"
#include "support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::process_alive;
using testing::process_gone_within;
using testing::RawListener;
using testing::ScopedSettings;
using testing::TempDir;

// Baseline options for every launch here: headless, no sandbox, with temporary directories made
// under tmp.
LaunchOptions headless_options(const fs::path& tmp) {
  LaunchOptions o;
  o.headless = true;
  o.no_sandbox = true;
  o.tmp_path = tmp;
  return o;
}

// Opens a tab with the client directly (opening tabs belongs to pages).
Result<std::string> open_tab(const Browser& b, std::string url) {
  // Blocks on the browser's runtime while a coroutine locks the browser state, creates the target
  // and returns its id. The parameters are by value, so the coroutine frame holds its own copies.
  return b.runtime()->block_on([](Browser b, std::string url) -> cdp::Task<Result<std::string>> {
    BrowserGuard g = co_await b.state()->browser.lock();
    cdp::target::CreateTargetParams p;
    p.url = std::move(url);
    co_return co_await cdp::target::create_target(g->session(), std::move(p));
  }(b, std::move(url)));
}

// Same pattern as open_tab: reads the browser's WebSocket URL under its lock and unwraps it with
// value().
std::string ws_url_of(const Browser& b) {
  return b.runtime()
      ->block_on([](Browser b) -> cdp::Task<Result<std::string>> {
        BrowserGuard g = co_await b.state()->browser.lock();
        co_return g->ws_url();
      }(b))
      .value();
}

// One browser is launched per suite and kept in static pointers, so it outlives each test and is
// freed in TearDownTestSuite.
class Chromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("TARNWICK_BROWSER_PATH");
    tmp_ = new TempDir;
    // The browser picks its own port (tests may run in parallel processes);
    // the announced address tells it.
    LaunchOptions o = headless_options(tmp_->path);
    // A nested download path that does not exist yet; ALaunchedBrowserCarriesItsOptions checks
    // that the launch created it.
    o.download_path = tmp_->path / "downloads" / "here";
    o.retry_times = 7;
    o.timeouts.base = 1234;
    o.load_mode = LoadMode::Eager;
    // In these tests the first setting bounds close (0.4 gave 400 ms) and the second bounds launch
    // (0.5 gave 500 ms).
    ScopedSettings s(10.0, 20.0);
    Result<Browser> b = Browser::launch(o);
    // Keeps the failure text so that SetUp reports it in every test instead of dereferencing a
    // null browser.
    if (!b) {
      launch_error_ = new std::string(b.error().text());
      return;
    }
    browser_ = new Browser(std::move(*b));
    // The port comes from the announced WebSocket URL, since the browser picked it itself.
    port_ = static_cast<std::uint16_t>(std::stoi(cdp::parse_url(ws_url_of(*browser_)).value().port));
  }
  static void TearDownTestSuite() {
    if (browser_) {
      // The pid is read before close so the test can then wait for the process to be gone.
      pid_t pid = *browser_->process_id();
      EXPECT_TRUE(browser_->close());
      EXPECT_TRUE(process_gone_within(pid, 5s));
    }
    delete browser_;
    delete tmp_;
    delete launch_error_;
    browser_ = nullptr;
  }
  // launch_error_ is dereferenced only when the assertion fails, and that happens only when the
  // launch failed and set it.
  void SetUp() override { ASSERT_TRUE(browser_) << *launch_error_; }

  static inline Browser* browser_ = nullptr;
  static inline TempDir* tmp_ = nullptr;
  static inline std::string* launch_error_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

TEST_F(Chromium, ALaunchedBrowserCarriesItsOptions) {
  const Browser& b = *browser_;
  EXPECT_TRUE(b.launched());
  ASSERT_TRUE(b.process_id());
  EXPECT_TRUE(process_alive(*b.process_id()));
  EXPECT_EQ(b.debugger_address(), "127.0.0.1:9222");  // the default, whatever port is in use
  ASSERT_TRUE(b.temp_user_data_dir());
  // Both temporary directories are made directly under the given tmp path.
  EXPECT_EQ(b.temp_user_data_dir()->parent_path(), tmp_->path);
  EXPECT_EQ(b.temp_download_dir().parent_path(), tmp_->path);
  EXPECT_TRUE(fs::is_directory(tmp_->path / "downloads" / "here"));
  EXPECT_EQ(b.download_path().value(), (tmp_->path / "downloads" / "here").string());
  EXPECT_EQ(b.retry_times().value(), 7u);
  EXPECT_EQ(b.timeouts().value().base, 1234u);
  EXPECT_EQ(b.load_mode_value().value(), LoadMode::Eager);
  Result<std::vector<TabInfo>> tabs = b.tab_infos();
  ASSERT_TRUE(tabs) << tabs.error().text();
  ASSERT_FALSE(tabs->empty());
  // The tracker's newest tab is the first entry in the listing.
  EXPECT_EQ(b.tracked_newest_tab_id().value(), std::optional<std::string>(tabs->front().target_id));
}

TEST_F(Chromium, TabsAreListedActivatedAndTracked) {
  const Browser& b = *browser_;
  RawListener server(RawListener::http(200, "<title>served</title><p>hi</p>", "text/html"));
  std::size_t before = b.tabs_count().value();
  Result<std::string> id = open_tab(b, "http://" + server.address() + "/page.html");
  ASSERT_TRUE(id) << id.error().text();
  // The tracker records the new tab; the listing puts it first.
  auto until = std::chrono::steady_clock::now() + 5s;
  // Polls for up to 5 s, since the tracker learns of the new tab asynchronously.
  while (b.tracked_newest_tab_id().value() != std::optional<std::string>(*id) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  Result<std::vector<TabInfo>> tabs = b.tab_infos();
  ASSERT_TRUE(tabs);
  ASSERT_EQ(tabs->size(), before + 1);
  EXPECT_EQ(tabs->front().target_id, *id);
  EXPECT_EQ(tabs->front().target_type, "page");
  ASSERT_TRUE(b.activate_tab(tabs->back().target_id));
  ASSERT_TRUE(b.activate_tab(*id));
  // Ids compare exactly: the same id in another letter case is no tab.
  std::string other_case = *id;
  // Swaps the case of every letter; the ASSERT_NE below shows the id had at least one letter.
  for (char& c : other_case) c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : static_cast<char>(std::toupper(c));
  ASSERT_NE(other_case, *id);
  Status wrong = b.activate_tab(other_case);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().detail(), "target tab not found");

  // After the close, the tracked newest id is expected to become empty rather than revert to an
  // older tab.
  Result<bool> closed = b.execute_command_blocking(CloseTargetCommand{*id}, "Browser::close_target()");
  ASSERT_TRUE(closed) << closed.error().text();
  until = std::chrono::steady_clock::now() + 5s;
  while (b.tracked_newest_tab_id().value() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(b.tracked_newest_tab_id().value(), std::nullopt);
  EXPECT_EQ(b.tabs_count().value(), before);
}

TEST_F(Chromium, AttachingByAddressAndByWebSocketUrl) {
  const Browser& b = *browser_;
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  // Three forms of one address: host:port, an http URL naming localhost, and the WebSocket URL.
  std::vector<std::string> urls = {address, "http://localhost:" + std::to_string(port_), ws_url_of(b)};
  for (const std::string& url : urls) {
    Result<Browser> a = Browser::connect(url);
    ASSERT_TRUE(a) << url << ": " << a.error().text();
    EXPECT_FALSE(a->launched());
    EXPECT_EQ(a->debugger_address(), address);
    EXPECT_EQ(a->tab_ids().value().size(), b.tab_ids().value().size());
    fs::path dl = a->temp_download_dir();
    ASSERT_TRUE(a->close());
    // Closing an attached browser deletes its own download directory; the shared browser is
    // checked as still running afterwards.
    EXPECT_FALSE(fs::exists(dl));
  }
  // A launch whose 127.0.0.1 address has a browser listening attaches.
  LaunchOptions o = headless_options(tmp_->path);
  // The address points at the shared browser, so the launch attaches and does not create the
  // download path.
  o.set_address(address);
  o.download_path = tmp_->path / "not-for-attach";
  Result<Browser> a = Browser::launch(o);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(a->launched());
  EXPECT_FALSE(fs::exists(tmp_->path / "not-for-attach"));
  // Dropping an attached browser leaves the browser running.
  fs::path dl = a->temp_download_dir();
  // Assigning an error destroys the attached Browser held in a. Its download directory is left
  // behind, so the test removes it by hand.
  a = fail(TarnwickError::browser_operation("dropped"));
  fs::remove_all(dl);
  EXPECT_TRUE(process_alive(*b.process_id()));
  EXPECT_TRUE(b.tabs_count());
}

TEST(ChromiumEnds, CloseStopsTheProcessAndDeletesBothTemporaryDirectories) {
  TempDir tmp;
  ScopedSettings s(10.0, 20.0);
  Result<Browser> b = Browser::launch(headless_options(tmp.path));
  ASSERT_TRUE(b) << b.error().text();
  pid_t pid = *b->process_id();
  fs::path profile = *b->temp_user_data_dir(), dl = b->temp_download_dir();
  ASSERT_TRUE(fs::is_directory(profile) && fs::is_directory(dl));
  ASSERT_TRUE(b->close());
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_FALSE(fs::exists(dl));
  EXPECT_TRUE(process_gone_within(pid, 2s));
  EXPECT_TRUE(b->close());  // a second close finds nothing to close
}

TEST(ChromiumEnds, ACrashedBrowserStillCloses) {
  TempDir tmp;
  ScopedSettings s(10.0, 20.0);
  Result<Browser> b = Browser::launch(headless_options(tmp.path));
  ASSERT_TRUE(b) << b.error().text();
  pid_t pid = *b->process_id();
  // The browser's helpers (zygotes, renderers, utility processes) share its
  // process group and outlive a crash for a moment, writing into the profile
  // on their way out: close ends them before it deletes anything.
  std::vector<pid_t> helpers = testing::group_members_running(pid);
  // The group must hold helpers besides the main process, or the checks below would prove nothing.
  EXPECT_GT(helpers.size(), 1u);
  ::kill(pid, SIGKILL);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(b->close());
  // Close must finish within 3 s even though the main process is already dead.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(testing::group_members_running(pid).empty());
  for (pid_t h : helpers) EXPECT_FALSE(process_alive(h)) << h;
  EXPECT_FALSE(fs::exists(*b->temp_user_data_dir()));
  EXPECT_FALSE(fs::exists(b->temp_download_dir()));
}

TEST(ChromiumEnds, AFrozenBrowserTimesOutThenIsKilledByTheNextClose) {
  TempDir tmp;
  ScopedSettings s(10.0, 20.0);
  Result<Browser> b = Browser::launch(headless_options(tmp.path));
  ASSERT_TRUE(b) << b.error().text();
  pid_t pid = *b->process_id();
  fs::path profile = *b->temp_user_data_dir();
  ::kill(pid, SIGSTOP);
  {
    ScopedSettings short_cdp(0.4, 20.0);
    Status first = b->close();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().detail(), "Browser::close() timed out after 400 ms");
    EXPECT_TRUE(fs::exists(profile));
    EXPECT_TRUE(fs::exists(b->temp_download_dir()));
    ASSERT_TRUE(b->close());
  }
  EXPECT_TRUE(process_gone_within(pid, 2s));
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_FALSE(fs::exists(b->temp_download_dir()));
}

TEST(ChromiumEnds, ADroppedBrowserIsKilledAndItsDirectoriesStay) {
  TempDir tmp;
  ScopedSettings s(10.0, 20.0);
  Result<Browser> b = Browser::launch(headless_options(tmp.path));
  ASSERT_TRUE(b) << b.error().text();
  pid_t pid = *b->process_id();
  fs::path profile = *b->temp_user_data_dir(), dl = b->temp_download_dir();
  ASSERT_GT(testing::group_members_running(pid).size(), 1u);
  // Dropping a launched browser kills it but, unlike close, leaves both directories in place.
  b = fail(TarnwickError::browser_operation("dropped"));
  EXPECT_TRUE(process_gone_within(pid, 2s));
  // The helpers go with it, not only the main process.
  auto until = std::chrono::steady_clock::now() + 2s;
  while (!testing::group_members_running(pid).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(testing::group_members_running(pid).empty());
  EXPECT_TRUE(fs::exists(profile));
  EXPECT_TRUE(fs::exists(dl));
}

TEST(ChromiumEnds, AnExecutableThatNeverAnnouncesTimesOutAndIsKilled) {
  TempDir tmp;
  fs::path script = tmp / "fake-browser";
  testing::write_file(script, "#!/bin/sh\necho $$ > \"" + (tmp / "pid").string() + "\"\nexec sleep 30\n");
  fs::permissions(script, fs::perms::owner_all);
  fs::path exits = tmp / "exits";
  // A second executable that writes to stderr and exits with status 3 right away.
  testing::write_file(exits, "#!/bin/sh\necho 'no devtools here' >&2\nexit 3\n");
  fs::permissions(exits, fs::perms::owner_all);
  fs::create_directories(tmp / "parent");
  ::unsetenv("TARNWICK_BROWSER_PATH");

  // A 0.5 launch bound, which yields the 500 ms in the expected message.
  ScopedSettings s(10.0, 0.5);
  LaunchOptions o = headless_options(tmp / "parent");
  o.browser_path = script;
  auto started = std::chrono::steady_clock::now();
  Result<Browser> b = Browser::launch(o);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().variant(), ErrorVariant::Timeout);
  EXPECT_EQ(b.error().detail(), "Browser::launch() timed out after 500 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  pid_t pid = std::stoi(testing::read_file(tmp / "pid"));
  // The sleeping script's pid must be dead after the launch timed out.
  EXPECT_FALSE(process_alive(pid));
  // The directories made for the failed launch are gone again.
  EXPECT_TRUE(fs::is_empty(tmp / "parent"));

  // The profile named among the arguments is prepared and handed over: the
  // preferences land where the browser reads them, and a given profile stays.
  fs::path recorder = tmp / "recorder";
  // Records each argument on its own line, then sleeps like the first script.
  testing::write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (tmp / "argv").string() + "\"\nexec sleep 30\n");
  fs::permissions(recorder, fs::perms::owner_all);
  LaunchOptions given = headless_options(tmp / "parent");
  given.browser_path = recorder;
  // The caller's profile is used as given: the preferences are written to
  // mine/Default/Preferences, and no second --user-data-dir is added.
  given.arguments.push_back("--user-data-dir=" + (tmp / "mine").string());
  given.prefs = {{"k", 1}};
  given.no_js = true;
  b = Browser::launch(given);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().detail(), "Browser::launch() timed out after 500 ms");
  EXPECT_EQ(testing::read_file(tmp / "mine" / "Default" / "Preferences"), R"({"k":1})");
  std::string argv = testing::read_file(tmp / "argv");
  EXPECT_NE(argv.find("--user-data-dir=" + (tmp / "mine").string() + "\n"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("--user-data-dir=", argv.find("--user-data-dir=") + 1), std::string::npos) << argv;
  // Port 0 lets the browser pick its port, and --disable-javascript comes from no_js.
  for (std::string_view expected : {"--remote-debugging-port=0\n", "--headless=new\n", "--no-sandbox\n",
                                    "--disable-javascript\n", "--window-size=1280,900\n"}) {
    EXPECT_NE(argv.find(expected), std::string::npos) << expected << " in " << argv;
  }

  // Reuses the first options with the exiting script, which fails as BrowserLaunch rather than
  // Timeout.
  o.browser_path = exits;
  b = Browser::launch(o);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().variant(), ErrorVariant::BrowserLaunch);
  EXPECT_TRUE(b.error().detail().starts_with("browser launch operation launch browser failed: ")) << b.error().detail();

  // A nonexistent executable fails while the config is built and leaves nothing under parent.
  o.browser_path = tmp / "missing" / "chrome";
  b = Browser::launch(o);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().detail().starts_with("browser launch operation build browser config failed: ")) << b.error().detail();
  EXPECT_TRUE(fs::is_empty(tmp / "parent"));
}

}  // namespace
}  // namespace tarnwick
