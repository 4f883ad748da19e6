/*
 * Tests the browser launcher: how build_arguments merges switches, the order in which
 * find_executable looks for the browser, and spawn_browser and launch run against shell scripts
 * that stand in for a browser. Scratch gives each test a temporary directory where the scripts
 * write their pids to files. gone, running and stops_running watch those pids through kill(pid, 0)
 * and /proc. The process tests check that failed, abandoned, dropped or hooked-out launches end
 * the main process and every helper in its group, within time bounds. EnvGuard restores
 * TARNWICK_BROWSER_PATH and PATH after each test.
 */
#include "cdp/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "cdp/client.h"
#include "cdp/domain_browser.h"
#include "cdp/fake_peer.h"
#include "cdp/forked_child.h"

namespace tarnwick::cdp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Used only in failure messages; each argument is followed by a space.
std::string joined(const BrowserConfig& c) {
  std::string out;
  for (const auto& a : build_arguments(c)) out += a + " ";
  return out;
}

// Matches a whole argument such as "--window-size=1280,900", not just the switch name.
bool has(const std::vector<std::string>& args, const std::string& a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

TEST(Switches, MergeAndPrecedence) {
  struct Case {
    const char* name;
    BrowserConfig config;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  BrowserConfig base;
  base.user_data_dir = "/tmp/profile";
  base.window_size = std::make_pair(1280u, 900u);

  // Every case starts from a fresh copy of base, changed only by its lambda.
  auto with = [&](auto f) {
    BrowserConfig c = base;
    f(c);
    return c;
  };
  std::vector<Case> cases = {
      {"defaults",
       base,
       {"--remote-debugging-port=0", "--user-data-dir=/tmp/profile", "--window-size=1280,900", "--disable-extensions",
        "--headless=new", "--hide-scrollbars", "--mute-audio", "--disable-background-timer-throttling",
        "--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding"},
       {"--no-sandbox", "--incognito", "--no-first-run"}},
      {"no_sandbox_incognito_visible", with([](auto& c) {
         c.sandbox = false;
         c.incognito = true;
         c.headless = false;
         c.port = 9333;
       }),
       {"--no-sandbox", "--disable-setuid-sandbox", "--incognito", "--remote-debugging-port=9333"},
       {"--headless=new", "--hide-scrollbars"}},
      {"standard_list_merges_list_switches", with([](auto& c) {
         c.default_switches = true;
         // A list switch given twice in the extras is merged with the default list's value into
         // one switch. The extras come first, so the result is
         // "--disable-features=PrivacySandboxSettings4,Other,TranslateUI".
         c.extra_switches = {{"disable-features", "PrivacySandboxSettings4"}, {"disable-features", "Other"}};
       }),
       {"--disable-features=PrivacySandboxSettings4,Other,TranslateUI", "--enable-automation",
        "--enable-features=NetworkService,NetworkServiceInProcess", "--lang=en_US", "--password-store=basic"},
       {"--disable-features=TranslateUI"}},
      {"extra_single_value_beats_default_and_last_wins", with([](auto& c) {
         // Single-valued switches are not joined: an extra replaces the built-in value, and a
         // later extra replaces an earlier one. Giving user-agent A and then B yields only
         // "--user-agent=B".
         c.extra_switches = {{"window-size", "800,600"}, {"user-agent", "A"}, {"user-agent", "B"},
                             {"remote-debugging-port", "9555"}};
       }),
       {"--window-size=800,600", "--user-agent=B", "--remote-debugging-port=9555"},
       {"--window-size=1280,900", "--user-agent=A,B", "--user-agent=A", "--remote-debugging-port=0"}},
      {"extensions", with([](auto& c) { c.extensions = {"/e/one", "/e/two"}; }),
       {"--load-extension=/e/one,/e/two"},
       {"--disable-extensions"}},
      {"flag_and_blank_value", with([](auto& c) {
         // A nullopt value gives a bare flag, while an empty string still gets the equals sign.
         c.extra_switches = {{"mute-audio", std::nullopt}, {"profile-directory", ""}};
       }),
       {"--mute-audio", "--profile-directory="},
       {}},
  };
  for (const auto& c : cases) {
    auto args = build_arguments(c.config);
    for (const auto& p : c.present) EXPECT_TRUE(has(args, p)) << c.name << ": missing " << p << " in " << joined(c.config);
    for (const auto& a : c.absent) EXPECT_FALSE(has(args, a)) << c.name << ": unexpected " << a << " in " << joined(c.config);
    // Each switch appears once.
    std::set<std::string> names;
    // The name is the text before the first '=', or the whole argument when there is none, so any
    // repeated switch fails its case.
    for (const auto& a : args) EXPECT_TRUE(names.insert(a.substr(0, a.find('='))).second) << c.name << ": " << a;
  }
  // The three background switches are in both lists: named once.
  EXPECT_EQ(build_arguments(base).size(), 10u);
  EXPECT_EQ(build_arguments(with([](auto& c) { c.default_switches = true; })).size(), 7u + 24u);
}

// A scratch directory with executable scripts standing in for a browser.
struct Scratch {
  Scratch() {
    // The pid plus a steady-clock count keeps concurrent test processes and repeated Scratch
    // objects in different directories. The profile subdirectory serves as a user data dir.
    dir = fs::temp_directory_path() / ("tarnwick-cdp-test-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir / "profile");
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = dir / name;
    // The temporary stream is flushed and closed at the end of this statement, before permissions
    // are set. owner_all makes the file executable by its owner.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // Polls for up to 200 × 5 ms, about one second, for the script to write its pid. It returns 0 on
  // timeout, which callers reject with ASSERT_GT.
  pid_t pid_from(const std::string& file) {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(dir / file);
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  }
  fs::path dir;
};

bool gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    // ESRCH means no such process. A zombie still answers kill(pid, 0), so gone holds only once
    // the process has also been reaped.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Runs and is not a zombie (orphans may stay zombies under an init that
// never reaps them; a zombie does nothing any more).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The state field follows the ')' that ends the command name, after one space. rfind copes with
  // a name that itself contains ')': in "1234 (sleep) S 1 ...", close + 2 is 'S'. An unreadable
  // stat file means the process is gone and counts as not running.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool stops_running(pid_t pid, std::chrono::milliseconds limit = 2s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct EnvGuard {
  // name is kept as a pointer, so it must outlive the guard; the tests pass string literals.
  explicit EnvGuard(const char* name) : name(name) {
    if (const char* v = std::getenv(name)) old = v;
  }
  ~EnvGuard() {
    if (old) {
      ::setenv(name, old->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  const char* name;
  std::optional<std::string> old;
};

TEST(Launcher, FindsTheExecutable) {
  Scratch s;
  EnvGuard env("TARNWICK_BROWSER_PATH");
  EnvGuard path("PATH");
  fs::path fake = s.script("chromium", "exit 0\n");
  fs::path other = s.script("other", "exit 0\n");

  ::unsetenv("TARNWICK_BROWSER_PATH");
  ::setenv("PATH", ("/nonexistent:" + s.dir.string()).c_str(), 1);
  // With no variable set and no path given, the lookup walks PATH, past the missing first entry,
  // to the scratch script named chromium.
  EXPECT_EQ(find_executable(std::nullopt).value(), fake);
  EXPECT_EQ(find_executable(other).value(), other);
  ::setenv("TARNWICK_BROWSER_PATH", other.c_str(), 1);
  // A set variable wins over the given path, here one that does not exist.
  EXPECT_EQ(find_executable(fs::path("/nope/browser")).value(), other);
  ::setenv("TARNWICK_BROWSER_PATH", "", 1);  // empty: ignored
  // With the variable empty, a given path that does not exist fails even though chromium is still
  // on PATH, so there is no fallback to PATH.
  EXPECT_FALSE(find_executable(fs::path("/nope/browser")));
  ::setenv("PATH", "/nonexistent", 1);
  auto none = find_executable(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().variant(), ErrorVariant::BrowserLaunch);
}

TEST(Launcher, ABrowserThatNeverAnnouncesTimesOutAndIsKilled) {
  Scratch s;
  EnvGuard env("TARNWICK_BROWSER_PATH");
  ::unsetenv("TARNWICK_BROWSER_PATH");
  BrowserConfig c;
  // $$ is the shell's pid, and exec keeps it for sleep, so the pid file names the very process
  // spawn_browser has to kill.
  c.executable = s.script("silent", "echo $$ > " + (s.dir / "pid").string() + "\nexec sleep 30\n");
  c.user_data_dir = s.dir / "profile";
  auto rt = *Runtime::create(2);
  auto started = std::chrono::steady_clock::now();
  auto r = rt->block_on(spawn_browser(rt, c, 300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), ErrorVariant::Timeout);
  // A bound well below the script's 30 s sleep shows the 300 ms timeout ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  pid_t pid = s.pid_from("pid");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone(pid));
}

TEST(Launcher, AnAbandonedLaunchKillsTheChild) {
  Scratch s;
  EnvGuard env("TARNWICK_BROWSER_PATH");
  ::unsetenv("TARNWICK_BROWSER_PATH");
  BrowserConfig c;
  c.executable = s.script("silent", "echo $$ > " + (s.dir / "pid").string() + "\nexec sleep 30\n");
  auto rt = *Runtime::create(2);
  auto bounded = [](RuntimePtr rt, BrowserConfig c) -> Task<Result<bool>> {
    // The launch itself may wait 30 s, but the outer 300 ms timeout abandons it; the spawned child
    // must still be killed.
    auto r = co_await with_timeout(spawn_browser(rt, std::move(c), 30s), 300ms);
    co_return r.has_value();
  };
  EXPECT_EQ(rt->block_on(bounded(rt, c)).value(), false);
  pid_t pid = s.pid_from("pid");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone(pid));
}

TEST(Launcher, ABrowserThatExitsEarlyReportsItsStderr) {
  Scratch s;
  EnvGuard env("TARNWICK_BROWSER_PATH");
  ::unsetenv("TARNWICK_BROWSER_PATH");
  BrowserConfig c;
  // The script prints to stderr and exits 3 without announcing, and that stderr text must appear
  // in the error detail.
  c.executable = s.script("crash", "echo 'cannot open display' >&2\nexit 3\n");
  auto rt = *Runtime::create(2);
  auto r = rt->block_on(spawn_browser(rt, c, 5s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), ErrorVariant::BrowserLaunch);
  EXPECT_NE(r.error().detail().find("cannot open display"), std::string::npos) << r.error().detail();
}

// A browser whose DevTools port was taken goes on running without DevTools:
// the launch fails at once, naming the cause, instead of waiting it out.
TEST(Launcher, ABrowserWhosePortIsTakenFailsAtOnceAndIsKilled) {
  Scratch s;
  EnvGuard env("TARNWICK_BROWSER_PATH");
  ::unsetenv("TARNWICK_BROWSER_PATH");
  BrowserConfig c;
  // After printing the port-taken line the script keeps running. The launch must recognise the
  // line, fail well before its 20 s limit and kill the process.
  c.executable = s.script("taken", "echo $$ > " + (s.dir / "pid").string() +
                                       "\necho '[1:2:ERROR:devtools_http_handler.cc] Cannot start http server for "
                                       "devtools.' >&2\nexec sleep 30\n");
  auto rt = *Runtime::create(2);
  auto started = std::chrono::steady_clock::now();
  auto r = rt->block_on(spawn_browser(rt, c, 20s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), ErrorVariant::BrowserLaunch);
  EXPECT_TRUE(r.error().detail().starts_with(kDevToolsPortTaken)) << r.error().detail();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  pid_t pid = s.pid_from("pid");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone(pid));
}

// The exit hook ends every launched browser with its whole group, whatever
// still holds the process object; dropping the object afterwards is quiet.
TEST(Launcher, TheExitHookEndsEveryLaunchedGroup) {
  Scratch s;
  BrowserConfig c;
  // The background sleep is a helper in the script's process group, and both pids are recorded.
  // The announced URL is enough for spawn_browser, which does not connect to it here.
  c.executable = s.script("fake-browser", "sleep 30 &\necho $! > " + (s.dir / "helper").string() + "\necho $$ > " +
                                              (s.dir / "pid").string() +
                                              "\necho 'DevTools listening on ws://127.0.0.1:9/x' >&2\nexec sleep 30\n");
  auto rt = *Runtime::create(2);
  auto r = rt->block_on(spawn_browser(rt, c, 5s));
  ASSERT_TRUE(r) << r.error().detail();
  pid_t pid = s.pid_from("pid");
  pid_t helper = s.pid_from("helper");
  ASSERT_TRUE(running(pid) && running(helper));
  // A forked child inherits the set of browsers, not the browsers: its exit
  // leaves them alone.
  pid_t child = ::fork();
  if (child == 0) {
    // _exit skips the child's exit handlers and test teardown, so the only effect in the child is
    // the hook call.
    end_launched_browsers();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_TRUE(testing_support::child_exits(child, status, 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(running(pid) && running(helper));
  end_launched_browsers();
  // stops_running rather than gone, since running treats a zombie as stopped whoever reaps it.
  EXPECT_TRUE(stops_running(pid));
  EXPECT_TRUE(stops_running(helper));
  // Dropping the process object after the hook must still reap the main process without trouble.
  r->process.reset();
  EXPECT_TRUE(gone(pid));
}

TEST(Launcher, AnnouncementOrActivePortFileThenDropKills) {
  testing::FakePeer peer;
  std::string port = std::to_string(peer.port());
  // Three ways of announcing DevTools: a stderr line; a DevToolsActivePort file in the user data
  // dir holding a port and a path; and a file pointing at port 1 followed 0.3 s later by the
  // stderr line, which must win.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"stderr", "echo $$ > PIDFILE\necho 'DevTools listening on " + peer.ws_url() + "' >&2\nexec sleep 30\n"},
      {"active_port_file",
       "echo $$ > PIDFILE\nfor a in \"$@\"; do case $a in --user-data-dir=*) d=${a#--user-data-dir=};; esac; done\n"
       "printf '" + port + "\\n/devtools/browser/fake\\n' > \"$d/DevToolsActivePort\"\nexec sleep 30\n"},
      // The file names no address: a browser whose port was taken on
      // 127.0.0.1 listens elsewhere and says where only on its standard
      // error. Here the file's port is someone else's; the line comes a
      // little later and must win.
      {"file_then_line",
       "echo $$ > PIDFILE\nfor a in \"$@\"; do case $a in --user-data-dir=*) d=${a#--user-data-dir=};; esac; done\n"
       "printf '1\\n/devtools/browser/other\\n' > \"$d/DevToolsActivePort\"\nsleep 0.3\n"
       "echo 'DevTools listening on " + peer.ws_url() + "' >&2\nexec sleep 30\n"},
  };
  EnvGuard env("TARNWICK_BROWSER_PATH");
  ::unsetenv("TARNWICK_BROWSER_PATH");
  for (const auto& c : cases) {
    Scratch s;
    std::string body = c.body;
    // 7 is the length of "PIDFILE", the placeholder replaced with the scratch pid path.
    body.replace(body.find("PIDFILE"), 7, (s.dir / "pid").string());
    BrowserConfig cfg;
    cfg.executable = s.script("fake-browser", body);
    // The user data dir is passed to the script as --user-data-dir=, which it parses to know where
    // to write DevToolsActivePort.
    cfg.user_data_dir = s.dir / "profile";
    auto rt = *Runtime::create(2);
    pid_t pid = 0;
    {
      auto r = rt->block_on(launch(rt, cfg, 5s));
      ASSERT_TRUE(r) << c.name << ": " << r.error().detail();
      EXPECT_TRUE(r->browser.launched());
      pid = *r->browser.pid();
      // get_version gets its reply only while the handler runs.
      TaskHandle h = rt->spawn(r->handler.run());
      auto v = rt->block_on(browser::get_version(r->browser.session()));
      EXPECT_TRUE(v) << c.name;
      // The process is still alive while the browser object is held.
      EXPECT_EQ(::kill(pid, 0), 0) << c.name;
    }  // dropping the browser object kills the process
    EXPECT_TRUE(gone(pid)) << c.name;
  }
}

// A browser's helpers (renderers, utility processes) live in its process
// group and outlive a main process that crashed. Whoever ends the browser
// after that, close (kill) or the last holder going (drop), ends them too.
TEST(Launcher, HelpersThatOutliveACrashedBrowserAreKilledWithItsGroup) {
  EnvGuard env("TARNWICK_BROWSER_PATH");
  ::unsetenv("TARNWICK_BROWSER_PATH");
  for (bool by_drop : {false, true}) {
    SCOPED_TRACE(by_drop ? "dropped" : "killed");
    Scratch s;
    BrowserConfig c;
    // The helper subshell ignores HUP, TERM and INT and loops, so only a SIGKILL to the group ends
    // it. It shares the script's process group.
    c.executable = s.script("fake-browser",
                            "echo $$ > " + (s.dir / "pid").string() +
                                "\n( trap '' HUP TERM INT; while :; do sleep 0.05; done ) &\n"
                                "echo $! > " + (s.dir / "helper").string() +
                                "\necho 'DevTools listening on ws://127.0.0.1:9/devtools/browser/x' >&2\nexec sleep 30\n");
    auto rt = *Runtime::create(2);
    auto r = rt->block_on(spawn_browser(rt, c, 5s));
    ASSERT_TRUE(r) << r.error().detail();
    pid_t pid = s.pid_from("pid"), helper = s.pid_from("helper");
    ASSERT_GT(pid, 0);
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(running(helper));
    ::kill(pid, SIGKILL);
    // The crash is noticed and the main process reaped before anyone ends it.
    for (int i = 0; i < 400 && !r->process->exited(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(r->process->exited());
    ASSERT_TRUE(running(helper));
    if (by_drop) {
      r->process.reset();
    } else {
      r->process->kill();
      // With zero grace, end_helpers kills the group at once and reports within 2 s whether
      // everything is gone.
      EXPECT_TRUE(rt->block_on([](std::shared_ptr<BrowserProcess> p) -> Task<Result<bool>> {
                      co_return co_await p->end_helpers(0ms, 2s);
                    }(r->process))
                      .value());
      EXPECT_FALSE(running(helper));
    }
    // Whether the browser was killed or dropped, the helper must stop within two seconds.
    EXPECT_TRUE(stops_running(helper));
    ::kill(helper, SIGKILL);  // whatever happened, leave nothing behind
  }
}

// Helpers that end on their own within the grace are left to finish; those
// still running after it are killed, and end_helpers says when all are gone.
TEST(Launcher, EndingHelpersGivesThemAGraceThenKillsThem) {
  EnvGuard env("TARNWICK_BROWSER_PATH");
  ::unsetenv("TARNWICK_BROWSER_PATH");
  Scratch s;
  BrowserConfig c;
  // Both helpers ignore the polite signals. One ends by itself after 0.2 s and leaves a file; the
  // other loops until SIGKILL.
  c.executable = s.script("fake-browser",
                          "( trap '' HUP TERM INT; sleep 0.2; echo done > " + (s.dir / "polite").string() +
                              " ) &\n( trap '' HUP TERM INT; while :; do sleep 0.05; done ) &\n"
                              "echo $! > " + (s.dir / "stubborn").string() +
                              "\necho 'DevTools listening on ws://127.0.0.1:9/devtools/browser/x' >&2\nexec sleep 30\n");
  auto rt = *Runtime::create(2);
  auto r = rt->block_on(spawn_browser(rt, c, 5s));
  ASSERT_TRUE(r) << r.error().detail();
  pid_t stubborn = s.pid_from("stubborn");
  ASSERT_GT(stubborn, 0);
  ::kill(r->process->pid(), SIGKILL);
  auto started = std::chrono::steady_clock::now();
  bool gone = rt->block_on([](std::shared_ptr<BrowserProcess> p) -> Task<Result<bool>> {
                  // A one-second grace, then the remaining helpers are killed, with two seconds
                  // allowed for them to go.
                  co_return co_await p->end_helpers(1s, 2s);
                }(r->process))
                  .value();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(gone);
  EXPECT_FALSE(running(stubborn));
  // The polite helper finished inside the grace; the stubborn one was killed
  // when the grace ran out, not before.
  EXPECT_TRUE(fs::exists(s.dir / "polite"));
  // At least 900 ms shows the stubborn helper was spared for the grace; under 2500 ms shows it was
  // killed soon after.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
  ::kill(stubborn, SIGKILL);
}

}  // namespace
}  // namespace tarnwick::cdp
