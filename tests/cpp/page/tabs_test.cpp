// Opening, realising, caching and closing tabs; frame trees; lifetimes.
#include <gtest/gtest.h>
#include <signal.h>

#include "live.h"
#include "command/executor.h"

namespace tarnwick::page_test {
namespace {

using json = nlohmann::json;

// Asks the browser for its tab ids on every call, so tests poll it through eventually() while a
// close or an open takes effect.
bool listed(const std::string& id) {
  std::vector<std::string> ids = browser().tab_ids().value();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The table shows how find_new_tab_id picks its answer. A newest id that is current and not in
// before wins, even over an earlier new id: case seven gives C, not B. Otherwise the first current
// id not in before is taken, in current's order. With no new id the answer is nullopt.
TEST(FindNewTab, Table) {
  using Ids = std::vector<std::string>;
  using Opt = std::optional<std::string>;
  // before is the id list taken before the wait and current the list now. origin and newest are
  // the optional hints, and want is the expected result.
  struct Case {
    Ids before, current;
    Opt origin, newest, want;
  };
  // Case two traces the fallback: newest A is already in before, so the answer is B, the first id
  // of {A, B} that before lacks. Case four gives nullopt although newest is B, because an empty
  // current list has nothing new in it.
  const std::vector<Case> cases = {
      {{"A"}, {"B", "A"}, "A", "B", "B"},
      {{"A"}, {"A", "B"}, "A", "A", "B"},   // newest listed before: the first new id
      {{"A", "B"}, {"A", "B"}, "A", "B", std::nullopt},
      {{"A"}, {}, "A", "B", std::nullopt},
      {{}, {"X", "Y"}, std::nullopt, std::nullopt, "X"},
      {{"A"}, {"A", "C", "D"}, "A", "Z", "C"},  // newest not current: fallback
      {{"A"}, {"A", "B", "C"}, "A", "C", "C"},
      {{"A"}, {"O", "A"}, "O", "O", "O"},  // an origin not listed before is found by the fallback only
  };
  for (const Case& c : cases) EXPECT_EQ(find_new_tab_id(c.before, c.current, c.origin, c.newest), c.want);
}

TEST(Tabs, NewPageNewTabAndTheirClosing) {
  REQUIRE_BROWSER();
  const Browser& b = browser();

  Result<Page> plain = new_page(b);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->url().value(), "about:blank");
  // new_page records the tab it made as the browser's tracked newest tab, which find_new_tab_id
  // can use as its newest hint.
  EXPECT_EQ(b.tracked_newest_tab_id().value(), plain->target_id());
  EXPECT_TRUE(page_is_cached(b, plain->target_id()).value());
  // isolated_context_id yields an optional. An empty one means the tab shares the default browser
  // context.
  EXPECT_FALSE(isolated_context_id(b, plain->target_id()).value());

  // new_tab takes three positional flags. This call sets only the first; the isolated tab below
  // sets the second and third.
  Result<Page> windowed = new_tab(b, url("/a.html"), true, false, false);
  ASSERT_TRUE(windowed) << windowed.error().text();
  // The title comes in once the load finishes, so it is polled rather than read once.
  EXPECT_TRUE(eventually([&] { return windowed->title().value_or("") == "Page A"; }));

  // With no URL and the last two flags set, the tab gets a browser context of its own, shown by
  // the context id read next.
  Result<Page> isolated = new_tab(b, std::nullopt, false, true, true);
  ASSERT_TRUE(isolated) << isolated.error().text();
  const std::string isolated_id = isolated->target_id();
  std::optional<std::string> context = isolated_context_id(b, isolated_id).value();
  ASSERT_TRUE(context);
  // The new context has its own cookies: set one in each and compare.
  ASSERT_TRUE(windowed->run_js("(document.cookie = 'k=main', true)"));
  ASSERT_TRUE(isolated->goto_url(url("/b.html")));
  // The isolated tab is on the same server as the windowed one, yet it sees no cookie, so its
  // cookie jar is separate.
  EXPECT_EQ(isolated->run_js("document.cookie").value(), "");
  for (const Page* p : {&*plain, &*windowed, &*isolated}) EXPECT_TRUE(listed(p->target_id()));

  // Closing the isolated tab disposes of its context.
  ASSERT_TRUE(close_target(b, isolated_id));
  // close_target drops the context record and the cache entry together with the tab.
  EXPECT_FALSE(isolated_context_id(b, isolated_id).value());
  EXPECT_FALSE(page_is_cached(b, isolated_id).value());
  EXPECT_TRUE(eventually([&] { return !listed(isolated_id); }));
  // Disposing of a context a second time must fail, which shows the close really disposed of it.
  Status again = dispose_browser_context(b, *context);
  EXPECT_FALSE(again);  // already gone

  // A failed close keeps the cache entry.
  const std::string plain_id = plain->target_id();
  // close() is called on an explicit temporary copy. The id was saved beforehand so the later
  // checks can still use it.
  ASSERT_TRUE(Page(*plain).close());
  // Closing through the copy removes the cache entry that every copy of this tab shares.
  EXPECT_FALSE(page_is_cached(b, plain_id).value());
  ASSERT_TRUE(eventually([&] { return !listed(plain_id); }));
  // A second close of a tab that is already gone fails with a BrowserOperation root error and does
  // not report success.
  Status twice = close_target(b, plain_id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().root_variant(), ErrorVariant::BrowserOperation);

  // With the flag false, close_tabs closes only the named tab and returns the count it closed,
  // here 1.
  Result<std::size_t> closed = close_tabs(b, windowed->target_id(), false);
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(*closed, 1u);
  EXPECT_TRUE(eventually([&] { return !listed(windowed->target_id()); }));
}

TEST(Tabs, CloseTabsRefusesUnknownIdsAndClosesOthers) {
  REQUIRE_BROWSER();
  const Browser& b = browser();
  // An id the browser does not list is refused with a fixed detail text.
  Result<std::size_t> unknown = close_tabs(b, "1", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().detail(), "target tab not found");

  Page keep = new_page(b, url("/a.html")).value();
  Page other = new_page(b).value();
  // This snapshot also holds tabs that earlier tests left open, so the expected count depends on
  // it and not on a constant.
  const std::vector<std::string> all = b.tab_ids().value();
  // With the flag true, every tab except keep is closed. With five tabs listed, 4 would be
  // returned.
  Result<std::size_t> closed = close_tabs(b, keep.target_id(), true);
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(*closed, all.size() - 1);
  EXPECT_TRUE(eventually([&] { return b.tab_ids().value() == std::vector<std::string>{keep.target_id()}; }));
  // Tabs closed this way also leave the page cache.
  EXPECT_FALSE(page_is_cached(b, other.target_id()).value());
  // Once only keep is left, a repeat call has nothing to close and returns 0.
  EXPECT_EQ(close_tabs(b, keep.target_id(), true).value(), 0u);
  // The survivor still works.
  EXPECT_EQ(keep.title().value(), "Page A");
}

TEST(Tabs, TheCacheHandsOutOnePagePerTab) {
  REQUIRE_BROWSER();
  const Browser& b = browser();
  Tab tab;
  const std::string id = tab.page.target_id();
  // Two lookups of one id return pages that share identity, interceptor and frame cache with the
  // Tab's own page.
  Page first = get_page(b, id).value();
  Page second = get_page(b, id).value();
  EXPECT_TRUE(first.same_page_as(tab.page));
  EXPECT_TRUE(second.same_page_as(first));
  EXPECT_EQ(first.interceptor().shared(), second.interceptor().shared());
  EXPECT_EQ(first.frame_cache(), second.frame_cache());
  // Pages handed out by get_page carry the browser, unlike the cache entry checked below.
  EXPECT_TRUE(first.browser());
  // A later realisation's load mode reaches copies handed out earlier.
  ASSERT_TRUE(b.state()->load_mode.set(LoadMode::Eager));
  Page third = get_page(b, id).value();
  ASSERT_TRUE(b.state()->load_mode.set(LoadMode::Normal));
  EXPECT_EQ(first.load_mode_value().value(), LoadMode::Eager);
  // Resets the shared cell so later use of this tab sees Normal again.
  ASSERT_TRUE(third.load_mode_cell()->set(LoadMode::Normal));
  // The cached copy holds no browser.
  {
    // lock() yields a Result holding a guard. The guard is scoped so the cache is unlocked before
    // wait_for_page runs.
    auto cache = b.state()->page_cache.lock().value();
    ASSERT_TRUE(cache->contains(id));
    EXPECT_FALSE(cache->at(id)->browser());
  }
  // A 0 ms timeout still succeeds for a tab that is already cached.
  Page waited = wait_for_page(b, id, 0).value();
  EXPECT_TRUE(waited.same_page_as(first));

  // Without the cache every lookup builds a page of its own.
  {
    // The override lasts only for this block. Inside it, each lookup builds a new page with its
    // own interceptor, though it drives the same tab.
    SettingsOverride off([](SettingsSnapshot& s) { s.cache_page_objects = false; });
    Page fresh = get_page(b, id).value();
    EXPECT_FALSE(fresh.same_page_as(first));
    EXPECT_NE(fresh.interceptor().shared(), first.interceptor().shared());
    EXPECT_EQ(fresh.title().value(), first.title().value());
  }
}

TEST(Tabs, UnknownTargetsFailAndLeaveNoCacheEntry) {
  REQUIRE_BROWSER();
  const Browser& b = browser();
  auto started = std::chrono::steady_clock::now();
  // An unknown target fails only once the full 150 ms has passed, with the browser's not-found
  // text in the detail.
  Result<Page> missing = wait_for_page(b, "NO-SUCH-TARGET", 150);
  ASSERT_FALSE(missing);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  EXPECT_EQ(missing.error().root_variant(), ErrorVariant::BrowserOperation);
  EXPECT_NE(missing.error().detail().find("Requested value not found."), std::string::npos) << missing.error().text();

  // A page closed behind the cache's back loses its entry at the next lookup.
  Page gone = new_page(b).value();
  const std::string id = gone.target_id();
  // A raw close command goes around the cache, so the entry stays until the next lookup finds the
  // target gone and removes it.
  ASSERT_TRUE(b.execute_command_blocking(CloseTargetCommand{id}, "test close"));
  ASSERT_TRUE(eventually([&] { return !listed(id); }));
  EXPECT_TRUE(page_is_cached(b, id).value());
  EXPECT_FALSE(get_page(b, id));
  EXPECT_FALSE(page_is_cached(b, id).value());
}

TEST(Tabs, WaitingForANewTab) {
  REQUIRE_BROWSER();
  const Browser& b = browser();
  Tab origin;
  ASSERT_TRUE(origin.page.goto_url(url("/a.html")));
  const std::vector<std::string> before = b.tab_ids().value();
  auto started = std::chrono::steady_clock::now();
  // With nothing opened, the wait returns an empty optional once its 100 ms are over, well inside
  // a second.
  EXPECT_EQ(wait_for_new_tab_from(b, before, origin.page.target_id(), 100).value(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  {
    // With raise_on_wait_timeout set, the same timeout turns into an error whose detail names the
    // elapsed milliseconds.
    SettingsOverride raising([](SettingsSnapshot& s) { s.raise_on_wait_timeout = true; });
    Result<std::optional<std::string>> raised = wait_for_new_tab_from(b, before, std::nullopt, 0);
    ASSERT_FALSE(raised);
    EXPECT_EQ(raised.error().detail(), "Browser::wait_for_new_tab() timed out after 0 ms");
  }
  // A tab the page opens by script.
  ASSERT_TRUE(origin.page.run_js("(window.open('" + url("/b.html") + "'), true)"));
  // The popup's id is missing from before, so the wait finds it as new.
  Result<std::optional<std::string>> opened = wait_for_new_tab_from(b, before, origin.page.target_id(), 3000);
  ASSERT_TRUE(opened && *opened) << (opened ? "none" : opened.error().text());
  Page popup = wait_for_page(b, **opened, 3000).value();
  EXPECT_TRUE(eventually([&] { return popup.title().value_or("") == "Page B"; }));
  // close() is taken on an rvalue, hence the std::move.
  ASSERT_TRUE(std::move(popup).close());
}

TEST(Frames, TheFrameTreeInPreOrder) {
  REQUIRE_BROWSER();
  Tab tab;
  ASSERT_TRUE(tab.page.goto_url(url("/frames.html")));
  std::vector<std::string> ids;
  // Child frames attach asynchronously, so the ids are polled until all four of frames.html are
  // known.
  ASSERT_TRUE(eventually([&] {
    ids = tab.page.download_scope_frame_ids().value_or(std::vector<std::string>{});
    return ids.size() == 4;
  }));
  // The list starts with the main frame.
  EXPECT_EQ(ids.front(), tab.page.main_frame_id().value());
  // Which frame is which, by URL, from the browser's own tree.
  json tree = execute_page_command_blocking(tab.page.runtime(), tab.page.client_page(), "Page.getFrameTree",
                                            json::object(), "test")
                  .value()["frameTree"];
  // Maps each frame id to its URL by walking the tree recursively. A leaf with no childFrames
  // field gets an empty array from value(), which ends the recursion.
  std::map<std::string, std::string> url_of;
  std::function<void(const json&)> walk = [&](const json& t) {
    url_of[t["frame"]["id"]] = t["frame"]["url"];
    for (const json& c : t.value("childFrames", json::array())) walk(c);
  };
  walk(tree);
  std::vector<std::string> urls;
  for (const std::string& id : ids) urls.push_back(url_of[id]);
  // The helper's ids, turned into URLs through that map, must match this order.
  EXPECT_EQ(urls, (std::vector<std::string>{url("/frames.html"), url("/fa.html"), url("/fc.html"), url("/fb.html")}));

  ASSERT_TRUE(tab.page.goto_url(url("/a.html")));
  // After navigating to a page without frames, only the main frame id is left.
  EXPECT_EQ(tab.page.download_scope_frame_ids().value(), std::vector<std::string>{tab.page.main_frame_id().value()});
}

TEST(Frames, DownloadPathOfAPage) {
  REQUIRE_BROWSER();
  Tab tab;
  const Browser& b = browser();
  // With nothing set for the page, its download path is the browser's.
  EXPECT_EQ(page_download_path(b, tab.page.target_id()).value(), b.download_path().value());
  ASSERT_TRUE(b.download_path().value());
  // A directory kept for the page's main frame wins.
  const std::string frame = tab.page.main_frame_id().value();
  // Settings are keyed by main frame id, so an entry for this frame overrides the browser's
  // directory.
  ASSERT_TRUE(b.state()->page_download_settings.set({{frame, PageDownloadSettings{live().tmp / "own", std::nullopt}}}));
  EXPECT_EQ(page_download_path(b, tab.page.target_id()).value(), (live().tmp / "own").string());
  // Clears the entry so other tests get the browser default again.
  ASSERT_TRUE(b.state()->page_download_settings.set({}));
  EXPECT_FALSE(page_download_path(b, "NO-SUCH-TARGET"));
}

TEST(PageViews, ReuseTheCachedPageOrCarryNoTrackers) {
  REQUIRE_BROWSER();
  Tab tab;
  const Page& p = tab.page;
  FrameCache frames = make_frame_cache();
  // When a browser is passed, the view is the cached page, carrying the frame cache given here.
  Page reused = Page::view_for_tab(p.runtime(), p.client_page(), browser(), p.element_config(), frames,
                                   p.frame_config_cache());
  EXPECT_TRUE(reused.same_page_as(p));
  EXPECT_EQ(reused.frame_cache(), frames);
  EXPECT_EQ(reused.interceptor().shared(), p.interceptor().shared());

  // Without a browser, the view is a new page with no navigation tracker. It still reads the same
  // main frame and keeps the frame cache passed in.
  Page light = Page::view_for_tab(p.runtime(), p.client_page(), std::nullopt, p.element_config(), p.frame_cache(),
                                  p.frame_config_cache());
  EXPECT_FALSE(light.same_page_as(p));
  EXPECT_FALSE(light.navigation());
  EXPECT_EQ(light.main_frame_id().value(), p.main_frame_id().value());
  EXPECT_EQ(light.frame_cache(), p.frame_cache());
  // Trackers are made on first use and shared by the view's copies.
  Page light_copy = light;
  EXPECT_EQ(light.interceptor().shared(), light_copy.interceptor().shared());
  EXPECT_NE(light.interceptor().shared(), p.interceptor().shared());
}

TEST(Pages, AConstructedPageAloneWithoutBrowser) {
  REQUIRE_BROWSER();
  Tab tab;
  // Built straight from runtime and client page, it has no browser and a separate identity, but it
  // drives the Tab's tab, as the title read after goto shows.
  Page own = Page::new_with_load_mode(tab.page.runtime(), tab.page.client_page(), LoadMode::Normal);
  EXPECT_FALSE(own.browser());
  EXPECT_FALSE(own.same_page_as(tab.page));
  ASSERT_TRUE(own.goto_url(url("/b.html")));
  EXPECT_EQ(tab.page.title().value(), "Page B");
  // Closing without a browser sends Page.close and leaves the cache alone.
  const std::string id = own.target_id();
  ASSERT_TRUE(std::move(own).close());
  EXPECT_TRUE(eventually([&] { return !listed(id); }));
  // The close bypasses the cache, so the entry stays and is removed by hand.
  EXPECT_TRUE(page_is_cached(browser(), id).value());
  (void)remove_cached_page(browser(), id);
}

// A browser of its own: dropping every handle must end its process, and a
// page kept after its Browser is dropped must go on working.
TEST(Lifetimes, APageKeepsTheBrowserAndTheLastHandleEndsIt) {
  REQUIRE_BROWSER();
  LaunchOptions o;
  o.headless = true;
  o.no_sandbox = true;
  o.tmp_path = live().tmp;
  // An automatic port keeps this browser from clashing with the shared one.
  o.set_auto_port(true);
  std::optional<Browser> b;
  {
    Result<Browser> launched = Browser::launch(o);
    ASSERT_TRUE(launched) << launched.error().text();
    // Holding the browser in an optional lets reset() drop the handle at a chosen point.
    b.emplace(std::move(*launched));
  }
  // The pid and temporary directories are read now, while the handle exists, for the checks and
  // cleanup after it is dropped.
  const pid_t pid = *b->process_id();
  std::optional<Page> page = new_page(*b, url("/a.html")).value();
  fs::path profile = *b->temp_user_data_dir();
  fs::path downloads = b->temp_download_dir();
  b.reset();
  EXPECT_TRUE(eventually([&] { return page->title().value_or("") == "Page A"; }));
  ASSERT_TRUE(page->goto_url(url("/b.html")));
  EXPECT_EQ(page->title().value(), "Page B");
  // kill with signal 0 only probes. A return of 0 means the process still exists although the
  // Browser handle is gone.
  EXPECT_EQ(::kill(pid, 0), 0);
  page.reset();
  // Dropping the last page ends the process. The check polls up to five seconds for the probe to
  // fail or the /proc entry to vanish.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 || fs::exists("/proc/" + std::to_string(pid) + "/stat") == false; }, 5000ms));
  // The error_code overloads keep a failed cleanup from throwing.
  std::error_code ec;
  fs::remove_all(profile, ec);
  fs::remove_all(downloads, ec);
}

}  // namespace
}  // namespace tarnwick::page_test
