// The browser layer against a scripted DevTools peer: attaching, the call
// pattern's timeouts and locking, tab listing, the newest-tab tracker,
// closing a tab and closing an attached browser.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "browser/browser.h"
#include "cdp/fake_peer.h"
#include "page/tabs.h"
#include "support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using cdp::testing::FakePeer;
using testing::RawListener;
using testing::ScopedSettings;

json target(std::string id, std::string type, std::string url, std::string title = "t") {
  return {{"targetId", id}, {"type", type}, {"url", url}, {"title", title}, {"attached", false}, {"canAccessOpener", false}};
}

// A peer that plays a small browser: a fixed target list, and silence for
// the methods named in `mute`.
struct ScriptedBrowser {
  ScriptedBrowser()
      : peer([this](const json& msg, FakePeer::Out& out) {
          std::string method = msg.value("method", "");
          {
            std::lock_guard lk(m);
            if (mute.count(method)) return true;  // never answered
          }
          if (method == "Target.getTargets") {
            std::lock_guard lk(m);
            out.reply(msg, {{"targetInfos", targets}});
            return true;
          }
          if (method == "Target.setDiscoverTargets") {
            out.reply(msg);
            std::lock_guard lk(m);
            for (const json& e : on_discover) out.event(e["method"], e["params"]);
            return true;
          }
          if (method == "Target.closeTarget") {
            std::lock_guard lk(m);
            if (closes.empty()) return false;
            take_close(msg, out);
            return true;
          }
          return false;
        }) {}

  // How the browser takes each Target.closeTarget in turn (the last way
  // repeats): "ends" (success, then the target's end), "dropped" (success,
  // then a new document instead of the end, as on a page that reloads
  // itself), "refused" (success false), "slow" (success 150 ms late, no end),
  // "unknown" (the browser knows no such target; it is no longer listed).
  void take_close(const json& msg, FakePeer::Out& out) {
    const std::string way = closes[std::min(closes_taken++, closes.size() - 1)];
    const std::string id = msg["params"]["targetId"];
    auto unlist = [&] {
      json kept = json::array();
      for (const json& t : targets) {
        if (t["targetId"] != id) kept.push_back(t);
      }
      targets = std::move(kept);
    };
    if (way == "unknown") {
      unlist();
      out.error(msg, "No target with given id found", -32602);
      return;
    }
    if (way == "slow") out.sleep_ms(150);
    out.reply(msg, {{"success", way != "refused"}});
    if (way == "ends") {
      unlist();
      out.event("Target.targetDestroyed", {{"targetId", id}});
    } else if (way == "dropped") {
      out.event("Target.targetInfoChanged", {{"targetInfo", target(id, "page", "http://r/")}});
    }
  }

  void set_targets(json t) {
    std::lock_guard lk(m);
    targets = std::move(t);
  }
  void silence(std::string method) {
    std::lock_guard lk(m);
    mute.insert(std::move(method));
  }
  std::vector<json> sent(std::string_view method) {
    std::vector<json> out;
    for (json& j : peer.received()) {
      if (j.value("method", "") == method) out.push_back(std::move(j));
    }
    return out;
  }

  std::mutex m;
  json targets = json::array({target("T1", "page", "about:blank")});
  json on_discover = json::array();
  std::vector<std::string> closes;
  std::size_t closes_taken = 0;
  std::set<std::string> mute;
  FakePeer peer;
};

// Closes at scope end, so an attached browser leaves no temporary directory.
struct CloseAtEnd {
  const Result<Browser>& b;
  ~CloseAtEnd() {
    if (b) (void)b->close();
  }
};

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 2s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Attach, ConnectsByHttpAddressBareAddressAndWsUrl) {
  ScriptedBrowser sb;
  std::string bare = "127.0.0.1:" + std::to_string(sb.peer.port());
  for (std::string url : {sb.peer.http_url(), bare, sb.peer.ws_url()}) {
    Result<Browser> b = Browser::connect(url);
    ASSERT_TRUE(b) << url << ": " << b.error().text();
    EXPECT_FALSE(b->launched());
    EXPECT_EQ(b->debugger_address(), bare);
    EXPECT_FALSE(b->temp_user_data_dir());
    EXPECT_TRUE(fs::is_directory(b->temp_download_dir()));
    EXPECT_EQ(b->tracked_newest_tab_id().value(), std::optional<std::string>("T1"));
    // The values every attach starts with.
    EXPECT_EQ(b->timeouts().value(), TimeoutConfig{});
    EXPECT_EQ(b->retry_times().value(), 3u);
    EXPECT_EQ(b->retry_interval_millis().value(), 2000u);
    EXPECT_EQ(b->load_mode_value().value(), LoadMode::Normal);
    EXPECT_EQ(b->download_path().value(), std::nullopt);
    ASSERT_TRUE(b->close());
  }
  // Downloads are switched on into the browser's temporary directory.
  auto behaviours = sb.sent("Browser.setDownloadBehavior");
  ASSERT_FALSE(behaviours.empty());
  const json& p = behaviours.front()["params"];
  EXPECT_EQ(p["behavior"], "allowAndName");
  EXPECT_EQ(p["eventsEnabled"], true);
  EXPECT_TRUE(p["downloadPath"].get<std::string>().find("tarnwick-downloads-") != std::string::npos);
  EXPECT_FALSE(p.contains("browserContextId"));
}

TEST(Attach, OnlyARealDevToolsEndpointIsAttached) {
  const std::string other_port_ws = R"({"webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/x"})";
  const std::string foreign_ws = R"({"webSocketDebuggerUrl":"ws://example.com:9222/devtools/browser/x"})";
  struct Case {
    std::string what;
    std::string answer;
  } cases[] = {
      {"raw TCP", "this is no HTTP\r\n\r\n"},
      {"HTTP 404", RawListener::http(404, "not here", "text/plain")},
      {"JSON without the field", RawListener::http(200, R"({"Browser":"x"})")},
      {"not JSON", RawListener::http(200, "<html></html>", "text/html")},
      {"a WebSocket on another port", RawListener::http(200, other_port_ws)},
      {"a WebSocket on another host", RawListener::http(200, foreign_ws)},
  };
  ScopedSettings s(30.0, 5.0);
  for (const Case& c : cases) {
    RawListener l(c.answer);
    ASSERT_TRUE(l.bound());
    for (std::string url : {l.address(), "http://" + l.address(), "http://localhost:" + std::to_string(l.port())}) {
      Result<Browser> b = Browser::connect(url);
      ASSERT_FALSE(b) << c.what;
      EXPECT_EQ(b.error().variant(), ErrorVariant::BrowserLaunch) << c.what;
      EXPECT_TRUE(b.error().detail().starts_with("browser launch operation connect browser failed: ")) << b.error().detail();
    }
  }
}

TEST(Attach, SilentListenerTimesOutAndNothingIsLeftBehind) {
  ScopedSettings s(30.0, 0.3);
  RawListener silent(std::nullopt);
  auto started = std::chrono::steady_clock::now();
  Result<Browser> b = Browser::connect(silent.address());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().variant(), ErrorVariant::Timeout);
  EXPECT_EQ(b.error().detail(), "Browser::connect() timed out after 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(Attach, LaunchRulesThatAttach) {
  ScopedSettings s(30.0, 5.0);
  // existing_only with nothing listening on a free port: the connect error.
  Result<std::uint16_t> free_port = find_free_port(AutoPortScope{20000, 30000});
  ASSERT_TRUE(free_port);
  LaunchOptions o;
  o.set_local_port(*free_port);
  o.existing_only = true;
  o.download_path = testing::TempDir().path / "never";
  Result<Browser> b = Browser::launch(o);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().variant(), ErrorVariant::BrowserLaunch);
  EXPECT_TRUE(b.error().detail().starts_with("browser launch operation connect browser failed: ")) << b.error().detail();

  // A listening DevTools peer at the 127.0.0.1 address is attached, and the
  // launch-only settings are not applied.
  ScriptedBrowser sb;
  testing::TempDir tmp;
  LaunchOptions at;
  at.set_address("127.0.0.1:" + std::to_string(sb.peer.port()));
  at.download_path = tmp / "dl";
  at.retry_times = 9;
  Result<Browser> attached = Browser::launch(at);
  ASSERT_TRUE(attached) << attached.error().text();
  EXPECT_FALSE(attached->launched());
  EXPECT_EQ(attached->retry_times().value(), 3u);
  EXPECT_FALSE(fs::exists(tmp / "dl"));
  ASSERT_TRUE(attached->close());
  attached = fail(TarnwickError::browser_operation("dropped"));  // the peer serves one connection at a time

  LaunchOptions ws;
  ws.set_address(sb.peer.ws_url());
  ws.existing_only = true;
  Result<Browser> by_ws = Browser::launch(ws);
  ASSERT_TRUE(by_ws) << by_ws.error().text();
  CloseAtEnd closing_by_ws{by_ws};
  EXPECT_FALSE(by_ws->launched());
}

TEST(Attach, AutoPortInAnOccupiedScope) {
  RawListener busy(std::nullopt);
  ASSERT_TRUE(busy.bound());
  std::uint16_t p = busy.port();
  LaunchOptions o;
  ASSERT_TRUE(o.auto_port_with_scope(true, AutoPortScope{p, static_cast<std::uint16_t>(p + 1)}));
  Result<Browser> b = Browser::launch(o);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().variant(), ErrorVariant::BrowserLaunch);
  EXPECT_EQ(b.error().detail(), fmt::format("failed to find free port in auto_port scope [{}, {})", p, p + 1));
  EXPECT_FALSE(find_free_port(AutoPortScope{5, 5}));
  EXPECT_TRUE(local_debugger_address_is_open(busy.address()));
  EXPECT_FALSE(local_debugger_address_is_open("localhost:" + std::to_string(p)));
}

TEST(CallPattern, AnUnansweredCommandTimesOutWithItsLabel) {
  ScriptedBrowser sb;
  Result<Browser> b = Browser::connect(sb.peer.http_url());
  ASSERT_TRUE(b) << b.error().text();
  CloseAtEnd closing_b{b};
  ScopedSettings s(0.3);
  sb.silence("Target.getTargets");
  auto started = std::chrono::steady_clock::now();
  Result<std::vector<TabInfo>> tabs = b->tab_infos();
  ASSERT_FALSE(tabs);
  EXPECT_EQ(tabs.error().variant(), ErrorVariant::Timeout);
  EXPECT_EQ(tabs.error().detail(), "Browser::tab_infos() timed out after 300 ms");
  EXPECT_EQ(tabs.error().text(), "timeout waiting for locator: Browser::tab_infos() timed out after 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The expiry released the lock: the next command goes out at once.
  Result<std::size_t> n = b->tabs_count();
  EXPECT_EQ(n.error().detail(), "Browser::tab_infos() timed out after 300 ms");
  // A zero timeout still sends the command once.
  std::size_t before = sb.sent("Target.getTargets").size();
  ScopedSettings zero(0.0);
  Result<std::vector<std::string>> ids = b->tab_ids();
  EXPECT_EQ(ids.error().detail(), "Browser::tab_infos() timed out after 0 ms");
  EXPECT_TRUE(eventually([&] { return sb.sent("Target.getTargets").size() == before + 1; }));
}

TEST(CallPattern, ALockedBrowserTimesOutTheWaiterWithoutSending) {
  ScriptedBrowser sb;
  Result<Browser> b = Browser::connect(sb.peer.http_url());
  ASSERT_TRUE(b) << b.error().text();
  CloseAtEnd closing_b{b};
  ScopedSettings s(0.3);
  // Someone holds the browser lock for a while.
  std::promise<void> locked;
  cdp::TaskHandle holder = b->runtime()->spawn([](Browser b, std::promise<void>* p) -> cdp::Task<void> {
    BrowserGuard g = co_await b.state()->browser.lock();
    p->set_value();
    co_await cdp::sleep_for(800ms);
  }(*b, &locked));
  locked.get_future().wait();
  std::size_t before = sb.sent("Target.getTargets").size();
  Status activated = b->activate_tab("T1");
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error().detail(), "Browser::tab_infos().lock() timed out after 300 ms");
  EXPECT_EQ(sb.sent("Target.getTargets").size(), before);
  ASSERT_TRUE(holder.join());
  EXPECT_TRUE(b->activate_tab("T1"));
}

TEST(CallPattern, ClientErrorsBecomeBrowserCommandFailures) {
  // Target.closeTarget fails like a browser that does not know the target.
  FakePeer failing([](const json& msg, FakePeer::Out& out) {
    if (msg.value("method", "") == "Target.closeTarget") {
      out.error(msg, "No target with given id found", -32602);
      return true;
    }
    if (msg.value("method", "") == "Target.getTargets") {
      out.reply(msg, {{"targetInfos", json::array()}});
      return true;
    }
    return false;
  });
  Result<Browser> fb = Browser::connect(failing.http_url());
  ASSERT_TRUE(fb) << fb.error().text();
  CloseAtEnd closing_fb{fb};
  EXPECT_EQ(fb->tracked_newest_tab_id().value(), std::nullopt);  // nothing listed: the cell is cleared
  Result<bool> closed = fb->execute_command_blocking(CloseTargetCommand{"nope"}, "Browser::close_target()");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().variant(), ErrorVariant::BrowserOperation);
  EXPECT_EQ(closed.error().detail(), "browser command Browser::close_target() failed: No target with given id found");
  // The lock is free again.
  EXPECT_TRUE(fb->tab_infos());
}

TEST(Tabs, ListingFiltersTargetsAndPutsTheNewestFirst) {
  ScriptedBrowser sb;
  sb.set_targets(json::array({target("A", "page", "http://a/"), target("DT", "page", "devtools://devtools/x"),
                              target("SW", "service_worker", "http://a/sw.js"), target("B", "tab", "http://b/"),
                              target("BR", "browser", ""), target("UP", "Page", "http://u/"),
                              target("C", "page", "http://c/", "third")}));
  Result<Browser> b = Browser::connect(sb.peer.http_url());
  ASSERT_TRUE(b) << b.error().text();
  CloseAtEnd closing_b{b};
  EXPECT_EQ(b->tab_ids().value(), (std::vector<std::string>{"A", "B", "C"}));  // seeded with A
  ASSERT_TRUE(b->set_tracked_newest_tab_id("C"));
  EXPECT_EQ(b->tab_ids().value(), (std::vector<std::string>{"C", "A", "B"}));
  Result<std::vector<TabInfo>> tabs = b->tab_infos();
  ASSERT_TRUE(tabs);
  EXPECT_EQ(tabs->front(), (TabInfo{"C", "page", "third", "http://c/", false}));
  ASSERT_TRUE(b->set_tracked_newest_tab_id("gone"));
  EXPECT_EQ(b->tab_ids().value(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(b->tabs_count().value(), 3u);

  for (std::string_view missing : {"DT", "SW", "a", "X"}) {
    Status st = b->activate_tab(missing);
    ASSERT_FALSE(st) << missing;
    EXPECT_EQ(st.error().detail(), "target tab not found");
  }
  ASSERT_TRUE(b->activate_tab("B"));
  auto activations = sb.sent("Target.activateTarget");
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0]["params"], json({{"targetId", "B"}}));

  ASSERT_TRUE(b->set_tracked_newest_tab_id(std::nullopt));
  EXPECT_EQ(b->tracked_newest_tab_id().value(), std::nullopt);

  sb.set_targets(json::array({target("DT", "page", "devtools://x"), target("SW", "service_worker", "")}));
  EXPECT_EQ(b->tabs_count().value(), 0u);
  EXPECT_TRUE(b->tab_ids().value().empty());
}

TEST(Tabs, Selectors) {
  std::vector<TabInfo> tabs{{"A", "page", "", "", false}, {"B", "tab", "", "", true}};
  EXPECT_EQ(select_browser_tab_info_by_selector(tabs, {"B"}), &tabs[1]);
  EXPECT_EQ(select_browser_tab_info_by_selector(tabs, {"b"}), nullptr);
  EXPECT_EQ(select_browser_tab_info_by_selector({}, {"A"}), nullptr);
  EXPECT_EQ(resolve_browser_tab_target_ids(tabs, {{"B"}, {"A"}, {"B"}}).value(), (std::vector<std::string>{"B", "A"}));
  Result<std::vector<std::string>> missing = resolve_browser_tab_target_ids(tabs, {{"A"}, {"Z"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant(), ErrorVariant::BrowserOperation);
  EXPECT_EQ(missing.error().detail(), "target tab not found");
  EXPECT_EQ(resolve_browser_tab_target_id(tabs, {" A"}).error().detail(), "target tab not found");
}

TEST(Tabs, TheTrackerFollowsCreationAndDestructionInWireOrder) {
  ScriptedBrowser sb;
  auto created = [](std::string id, std::string type, std::string url) {
    return json{{"method", "Target.targetCreated"}, {"params", {{"targetInfo", target(id, type, url)}}}};
  };
  auto destroyed = [](std::string id) {
    return json{{"method", "Target.targetDestroyed"}, {"params", {{"targetId", id}}}};
  };
  // Announced when discovery is switched on, before any listing.
  sb.on_discover = json::array({created("Q", "page", "http://q/"), destroyed("Q"), created("T1", "page", "about:blank"),
                                created("N", "page", "http://n/"), created("DT", "page", "devtools://devtools/x"),
                                created("W", "worker", "http://w/"), created("IF", "iframe", "http://f/"),
                                destroyed("T1")});
  sb.set_targets(json::array({target("T1", "page", "about:blank"), target("N", "page", "http://n/")}));
  Result<Browser> b = Browser::connect(sb.peer.http_url());
  ASSERT_TRUE(b) << b.error().text();
  CloseAtEnd closing_b{b};
  // Q came and went; the DevTools window, the worker and the iframe do not
  // count; destroying another tab leaves N tracked.
  EXPECT_TRUE(eventually([&] { return b->tracked_newest_tab_id().value() == std::optional<std::string>("N"); }));
  EXPECT_EQ(b->tab_ids().value().front(), "N");
}

// Target.closeTarget is answered before the tab ends, and a document that
// commits meanwhile drops the close without a word: a close is sent again
// until the tab is gone, ten times at most and within the DevTools timeout.
TEST(Tabs, AClosedTabIsGoneOrTheCloseFails) {
  const std::string failed = "browser command Browser::close_target() failed: ";
  struct Case {
    std::vector<std::string> closes;
    double timeout_secs;
    std::size_t sent;   // 0: not counted (a timeout cuts the closes short)
    std::string error;  // empty: the close succeeds
  } cases[] = {
      {{"ends"}, 10, 1, ""},
      {{"dropped", "ends"}, 10, 2, ""},
      {{"refused", "dropped", "ends"}, 10, 3, ""},
      // Gone between the look at the list and the next close.
      {{"dropped", "unknown"}, 10, 2, ""},
      {{"dropped"}, 10, 10, failed + "the tab was still open after 10 closes"},
      {{"refused"}, 10, 10, failed + "the browser did not close the tab (success: false)"},
      // A failed first close is the answer: nothing was closed.
      {{"unknown"}, 10, 1, failed + "No target with given id found"},
      {{"slow"}, 0.3, 0, "Browser::close_target() timed out after 300 ms"},
  };
  for (const Case& c : cases) {
    const std::string what = fmt::format("{}", fmt::join(c.closes, ","));
    ScriptedBrowser sb;
    sb.closes = c.closes;
    Result<Browser> b = Browser::connect(sb.peer.http_url());
    ASSERT_TRUE(b) << b.error().text();
    CloseAtEnd closing_b{b};
    ScopedSettings s(c.timeout_secs);
    Status closed = close_target(*b, "T1");
    if (c.error.empty()) {
      EXPECT_TRUE(closed) << what << ": " << closed.error().text();
    } else {
      ASSERT_FALSE(closed) << what;
      EXPECT_EQ(closed.error().detail(), c.error) << what;
      EXPECT_EQ(closed.error().variant(),
                c.error.starts_with(failed) ? ErrorVariant::BrowserOperation : ErrorVariant::Timeout)
          << what;
    }
    const std::size_t sent = sb.sent("Target.closeTarget").size();
    if (c.sent != 0) EXPECT_EQ(sent, c.sent) << what;
    else EXPECT_LT(sent, 10u) << what;
    for (const json& m : sb.sent("Target.closeTarget")) EXPECT_EQ(m["params"], json({{"targetId", "T1"}})) << what;
  }
}

TEST(BrowserState, DownloadPathIsCreatedAndStoredAsGiven) {
  ScriptedBrowser sb;
  Result<Browser> b = Browser::connect(sb.peer.http_url());
  ASSERT_TRUE(b) << b.error().text();
  CloseAtEnd closing_b{b};
  testing::TempDir tmp;
  fs::path deep = tmp / "a" / "b" / ".." / "c";
  ASSERT_TRUE(b->set_download_path(deep));
  EXPECT_TRUE(fs::is_directory(tmp / "a" / "c"));
  EXPECT_EQ(b->download_path().value(), deep.string());
  ASSERT_TRUE(b->set_download_path(tmp.path));  // an existing directory
  testing::write_file(tmp / "file", "x");
  Status bad = b->set_download_path(tmp / "file" / "sub");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().variant(), ErrorVariant::BrowserOperation);
  EXPECT_TRUE(bad.error().detail().starts_with("failed to create download directory " + (tmp / "file" / "sub").string() + ": "))
      << bad.error().detail();
  EXPECT_EQ(b->download_path().value(), tmp.path.string());
  ASSERT_TRUE(b->set_download_path(fs::path(tmp.path.string() + "/bad\xff")));
  EXPECT_EQ(b->download_path().value(), tmp.path.string() + "/bad\xEF\xBF\xBD");
  // A cut-off sequence is one maximal invalid subpart: one U+FFFD, as everywhere else.
  ASSERT_TRUE(b->set_download_path(fs::path(tmp.path.string() + "/cut\xE2\x82")));
  EXPECT_EQ(b->download_path().value(), tmp.path.string() + "/cut\xEF\xBF\xBD");
}

TEST(BrowserState, ClosingAnAttachedBrowserOnlyCleansUp) {
  ScriptedBrowser sb;
  Result<Browser> b = Browser::connect(sb.peer.http_url());
  ASSERT_TRUE(b) << b.error().text();
  {
    auto cache = b->state()->page_cache.lock();
    (**cache)["T1"] = nullptr;
    auto contexts = b->state()->isolated_contexts.lock();
    (**contexts)["T1"] = "CTX";
  }
  fs::path dl = b->temp_download_dir();
  ASSERT_TRUE(b->close());
  EXPECT_FALSE(fs::exists(dl));
  EXPECT_TRUE(b->state()->page_cache.get().value().empty());
  EXPECT_TRUE(b->state()->isolated_contexts.get().value().empty());
  EXPECT_TRUE(sb.sent("Browser.close").empty());
  EXPECT_TRUE(b->close());  // again: nothing left to do, still fine
}

// A helper that outlives a crashed browser and writes into the profile late
// (as a renderer or the network service may on its way out) must not bring
// the profile back after close deleted it: close ends the whole group first.
TEST(BrowserState, ClosingACrashedBrowserEndsItsHelpersBeforeDeletingTheProfile) {
  ScriptedBrowser sb;
  testing::TempDir tmp;
  fs::path script = tmp / "fake-browser";
  testing::write_file(script,
                      "#!/bin/sh\nfor a in \"$@\"; do case $a in --user-data-dir=*) d=${a#--user-data-dir=};; esac; done\n"
                      "main=$$\n( trap '' HUP TERM INT; while kill -0 $main 2>/dev/null; do sleep 0.02; done; sleep 0.3; "
                      "mkdir -p \"$d/Late\"; echo late > \"$d/Late/file\" ) &\necho $! > " +
                          (tmp / "helper").string() + "\necho 'DevTools listening on " + sb.peer.ws_url() +
                          "' >&2\nexec sleep 30\n");
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(tmp / "parent");
  ::unsetenv("TARNWICK_BROWSER_PATH");
  ScopedSettings s(5.0, 10.0);
  LaunchOptions o;
  o.headless = true;
  o.no_sandbox = true;
  o.tmp_path = tmp / "parent";
  o.browser_path = script;
  Result<Browser> b = Browser::launch(o);
  ASSERT_TRUE(b) << b.error().text();
  pid_t pid = *b->process_id();
  pid_t helper = std::stoi(testing::read_file(tmp / "helper"));
  fs::path profile = *b->temp_user_data_dir();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !testing::process_alive(pid); }));
  ASSERT_TRUE(testing::process_alive(helper));
  ASSERT_TRUE(b->close());
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_FALSE(testing::process_alive(helper));
  // Long enough for a surviving helper to have written.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(fs::exists(profile)) << "a helper wrote into the profile after close";
  EXPECT_FALSE(fs::exists(b->temp_download_dir()));
  ::kill(helper, SIGKILL);
}

TEST(BrowserState, TheLastHandleMayGoOnARuntimeThread) {
  ScriptedBrowser sb;
  Result<Browser> b = Browser::connect(sb.peer.http_url());
  ASSERT_TRUE(b) << b.error().text();
  testing::TempDir keep;  // the dropped browser's temporary directory is removed by hand
  fs::path dl = b->temp_download_dir();
  std::promise<void> done;
  auto fut = done.get_future();
  b->runtime()->spawn([](Browser last, std::promise<void>* p) -> cdp::Task<void> {
    co_await cdp::sleep_for(50ms);
    { Browser dropped = std::move(last); }
    p->set_value();
  }(std::move(*b), &done));
  b = fail(TarnwickError::browser_operation("moved"));
  EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
  fs::remove_all(dl);
}

// ---- pages the browser holds at their start ----

struct ClaimCommand {
  std::string opener;
  using Output = std::shared_ptr<void>;
  cdp::Task<Result<std::shared_ptr<void>>> send(const cdp::Browser& b) && {
    return b.claim_tabs_opened_by(std::move(opener));
  }
};

struct HoldingCommand {
  using Output = bool;
  static cdp::Task<Result<bool>> ready(bool v) { co_return v; }
  cdp::Task<Result<bool>> send(const cdp::Browser& b) && { return ready(b.holding_new_tabs()); }
};

struct ClientPageCommand {
  std::string target_id;
  using Output = cdp::Page;
  cdp::Task<Result<cdp::Page>> send(const cdp::Browser& b) && { return b.get_page(std::move(target_id)); }
};

json popup(std::string id, std::string opener) {
  json t = target(std::move(id), "page", "");
  t["openerId"] = std::move(opener);
  t["canAccessOpener"] = true;
  return t;
}

// The browser holds new pages only while a claim stands: switched on by the
// claim before it returns, off once the last claim goes. Every page it holds
// runs: one opened by a claimed tab once its set-up has gone out on a
// session of our own (the run last, on the session it was held with), even
// when the set-up fails, and that one is then closed and its page fails
// with the set-up's error; one nobody claims at once, its session let go
// and nothing set up on it.
TEST(HeldTabs, OnlyAClaimHoldsEveryHeldPageRunsAndAFailedSetUpClosesIt) {
  ScopedSettings s(5.0);
  FakePeer peer([](const json& msg, FakePeer::Out& out) {
    const std::string method = msg.value("method", "");
    const std::string session = msg.value("sessionId", "");
    if (method == "Target.getTargets") {
      out.reply(msg, {{"targetInfos", json::array({target("T1", "page", "about:blank")})}});
      return true;
    }
    if (method == "Target.attachToTarget") {
      out.reply(msg, {{"sessionId", "O" + msg["params"].value("targetId", "")}});
      return true;
    }
    if (method == "Target.activateTarget") {  // the test's cue: T1 opens P1, T9 opens P2
      out.reply(msg);
      out.event("Target.targetCreated", {{"targetInfo", popup("P1", "T1")}});
      out.event("Target.attachedToTarget",
                {{"sessionId", "S1"}, {"targetInfo", popup("P1", "T1")}, {"waitingForDebugger", true}});
      out.event("Target.attachedToTarget",
                {{"sessionId", "S2"}, {"targetInfo", popup("P2", "T9")}, {"waitingForDebugger", true}});
      return true;
    }
    if (method == "Page.enable" && session == "OP1") {
      out.error(msg, "Page.enable refused");
      return true;
    }
    return false;
  });
  Result<Browser> b = Browser::connect(peer.http_url());
  ASSERT_TRUE(b) << b.error().text();
  CloseAtEnd closing_b{b};
  auto sent = [&](std::string_view method, std::string_view session) {
    std::vector<json> out;
    for (json& m : peer.received()) {
      if (m.value("method", "") == method && m.value("sessionId", "") == session) out.push_back(std::move(m));
    }
    return out;
  };
  auto hold = [](bool on) {
    json p{{"autoAttach", on}, {"waitForDebuggerOnStart", on}, {"flatten", true}};
    if (on) p["filter"] = json::array({json{{"type", "page"}}});
    return p;
  };
  // Nothing is held for us before a claim.
  ASSERT_TRUE(sent("Target.setAutoAttach", "").empty());

  Result<std::shared_ptr<void>> claim = b->execute_command_blocking(ClaimCommand{"T1"}, "claim");
  ASSERT_TRUE(claim);
  std::vector<json> holds = sent("Target.setAutoAttach", "");
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0]["params"], hold(true));
  ASSERT_TRUE(b->activate_tab("T1"));
  // As a click's caller meets it: listed only after the browser announced it.
  ASSERT_TRUE(eventually([&] { return !sent("Runtime.runIfWaitingForDebugger", "S1").empty(); }));
  Result<cdp::Page> p1 = b->execute_command_blocking(ClientPageCommand{"P1"}, "get_page");
  ASSERT_FALSE(p1);
  EXPECT_NE(p1.error().detail().find("Page.enable refused"), std::string::npos) << p1.error().detail();

  ASSERT_TRUE(eventually([&] { return !sent("Target.closeTarget", "").empty(); }));
  EXPECT_EQ(sent("Target.closeTarget", "").front()["params"], json({{"targetId", "P1"}}));
  // The set-up went out on our own session, all of it before the run on the
  // session the page was held with.
  std::vector<std::string> order;
  for (const json& m : peer.received()) {
    const std::string session = m.value("sessionId", "");
    if (session == "OP1" || session == "S1") order.push_back(session + ":" + m.value("method", ""));
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "S1:Runtime.runIfWaitingForDebugger") << fmt::format("{}", fmt::join(order, " "));
  for (std::string_view m : {"Page.enable", "Runtime.enable", "Page.getFrameTree", "Page.addScriptToEvaluateOnNewDocument"}) {
    EXPECT_NE(std::find(order.begin(), order.end(), fmt::format("OP1:{}", m)), order.end()) << m;
  }

  ASSERT_TRUE(eventually([&] { return sent("Target.detachFromTarget", "").size() >= 2; }));
  EXPECT_EQ(sent("Runtime.runIfWaitingForDebugger", "S2").size(), 1u);
  std::vector<std::string> detached;
  for (const json& m : sent("Target.detachFromTarget", "")) detached.push_back(m["params"].value("sessionId", ""));
  EXPECT_NE(std::find(detached.begin(), detached.end(), "S2"), detached.end());
  EXPECT_TRUE(sent("Page.enable", "S2").empty());
  // Nor on a session of our own: the claim names T1 alone, and P2 was let go
  // (its detach, awaited above, comes after any attach of ours to it).
  for (const json& m : peer.received()) {
    EXPECT_NE(m.value("sessionId", ""), "OP2") << m.dump();
    if (m.value("method", "") == "Target.attachToTarget") EXPECT_NE(m["params"].value("targetId", ""), "P2");
  }

  // The last claim gone, the browser holds nothing more.
  claim->reset();
  ASSERT_TRUE(eventually([&] { return sent("Target.setAutoAttach", "").size() == 2; }));
  EXPECT_EQ(sent("Target.setAutoAttach", "").back()["params"], hold(false));
  ASSERT_TRUE(eventually([&] { return !b->execute_command_blocking(HoldingCommand{}, "holding").value_or(true); }));
}

}  // namespace
}  // namespace tarnwick
