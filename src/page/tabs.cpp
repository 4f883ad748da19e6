// Opening, realising, caching and closing tabs.
#include "page/tabs.h"

#include <algorithm>
#include <thread>

#include "cdp/domain_browser.h"
#include "cdp/domain_page.h"
#include "error/interrupt.h"
#include "command/executor.h"

namespace tarnwick {


namespace {

constexpr auto kTabPollInterval = std::chrono::milliseconds(50);
constexpr std::string_view kBlankUrl = "about:blank";
// How long a new tab's call waits for its URL's document to commit. The
// call returns the page at the commit, so that url() and the history read
// right at once; a server slow to answer is not waited out: the page comes
// back still on its way, as it does after a goto's own timeout.
constexpr std::uint64_t kNewTabCommitWaitMs = 2000;

// ---- the browser commands of this file (see browser/call.h) ----

struct CreateTargetCommand {
  cdp::target::CreateTargetParams params;
  using Output = std::string;
  cdp::Task<Result<std::string>> send(const cdp::Browser& b) && {
    return cdp::target::create_target(b.session(), std::move(params));
  }
};

struct GetPageCommand {
  std::string target_id;
  std::optional<WaitClock::time_point> hand_out_at;
  using Output = cdp::Page;
  cdp::Task<Result<cdp::Page>> send(const cdp::Browser& b) && { return b.get_page(std::move(target_id), hand_out_at); }
};

struct CreateBrowserContextCommand {
  using Output = std::string;
  cdp::Task<Result<std::string>> send(const cdp::Browser& b) && { return b.create_browser_context(); }
};

struct DisposeBrowserContextCommand {
  std::string context_id;
  using Output = void;
  cdp::Task<Status> send(const cdp::Browser& b) && { return b.dispose_browser_context(std::move(context_id)); }
};

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// ---- realising ----

Result<Page> realize_page(const Browser& browser, cdp::Page client_page, LoadMode load_mode, bool wait_first_look) {
  const std::string target_id = client_page.target_id();
  if (!settings::snapshot().cache_page_objects) {
    return Page::new_with_load_mode(browser.runtime(), std::move(client_page), load_mode, wait_first_look)
        .with_browser(browser);
  }
  // Held across the construction of a missing page: a tab is built once,
  // however many callers ask for it together.
  auto cache = browser.state()->page_cache.lock();
  if (!cache) return fail(std::move(cache.error()));
  auto it = (*cache)->find(target_id);
  if (it != (*cache)->end() && it->second) {
    Page cached = *it->second;
    if (Status s = cached.load_mode_cell()->set(load_mode); !s) return fail(std::move(s.error()));
    return std::move(cached).with_browser(browser);
  }
  Page built = Page::new_with_load_mode(browser.runtime(), std::move(client_page), load_mode, wait_first_look);
  (**cache)[target_id] = std::make_shared<Page>(built);
  return std::move(built).with_browser(browser);
}

// ---- opening ----

namespace {

// Opens a tab (in `context` when given, which the tab then owns) and returns
// its page, sent on to `url`.
//
// The tab opens blank, its page is built with every tracker listening, and
// only then is it sent to `url`, so the page's own scripts run in a tab that
// is listened to. A dialog that one of them opens at once is known to the
// page's dialog tracker and can be answered, and the set-up's commands, which
// the tab's renderer answers, are all done before it: an open dialog holds
// them until it is answered, and one that opens before the tab's Page domain
// is on is never reported, nor can it be answered.
//
// A failure undoes what was made: the context is disposed of (with its tab),
// or else the tab closed.
Result<Page> open_tab(const Browser& browser, cdp::target::CreateTargetParams params, std::optional<std::string> url,
                      const std::optional<std::string>& context, std::string_view label) {
  std::optional<std::string> opened;
  auto discard = [&](TarnwickError e) -> Result<Page> {
    if (context) (void)dispose_browser_context(browser, *context);
    if (opened) {
      if (!context) (void)close_target(browser, *opened);
      (void)remove_cached_page(browser, *opened);
    }
    return fail(std::move(e));
  };
  Result<LoadMode> mode = browser.load_mode_value();
  if (!mode) return discard(std::move(mode.error()));
  Result<TimeoutConfig> timeouts = browser.timeouts();
  if (!timeouts) return discard(std::move(timeouts.error()));
  params.url = std::string(kBlankUrl);
  params.browser_context_id = context;
  Result<std::string> target_id = browser.execute_command_blocking(CreateTargetCommand{std::move(params)}, label);
  if (!target_id) return discard(std::move(target_id.error()));
  opened = *target_id;
  Result<cdp::Page> client = browser.execute_command_blocking(GetPageCommand{*target_id}, label);
  if (!client) return discard(std::move(client.error()));
  Result<Page> page = realize_page(browser, std::move(*client), *mode);
  if (!page) return discard(std::move(page.error()));
  if (url && *url != kBlankUrl) {
    if (Status sent = page->navigate_blank_tab(std::move(*url), std::min(timeouts->page_load, kNewTabCommitWaitMs)); !sent) {
      if (interrupt::pending()) return discard(interrupt::interrupted_error());
      return discard(browser_operation_error(label, sent.error()));
    }
  }
  return page;
}

}  // namespace

Result<Page> new_page(const Browser& browser, std::optional<std::string> url) {
  Result<Page> page = open_tab(browser, cdp::target::CreateTargetParams{}, std::move(url), std::nullopt,
                               "Browser::new_page()");
  if (!page) return page;
  if (Status s = browser.set_tracked_newest_tab_id(page->target_id()); !s) return fail(std::move(s.error()));
  return page;
}

Result<Page> new_tab(const Browser& browser, std::optional<std::string> url, bool new_window, bool background,
                     bool new_context) {
  std::optional<std::string> context;
  if (new_context) {
    Result<std::string> made = browser.execute_command_blocking(CreateBrowserContextCommand{},
                                                                "Browser::new_tab().create_browser_context()");
    if (!made) return fail(std::move(made.error()));
    context = std::move(*made);
  }
  cdp::target::CreateTargetParams params;
  params.new_window = new_window || new_context;
  params.background = background;
  Result<Page> page = open_tab(browser, std::move(params), std::move(url), context, "Browser::new_tab().new_page()");
  if (!page) return page;
  const std::string target_id = page->target_id();
  if (context) {
    if (Status s = record_isolated_context(browser, target_id, *context); !s) {
      (void)dispose_browser_context(browser, *context);
      (void)remove_cached_page(browser, target_id);
      return fail(std::move(s.error()));
    }
  }
  if (Status s = browser.set_tracked_newest_tab_id(target_id); !s) return fail(std::move(s.error()));
  return page;
}

// ---- taking existing tabs ----

Result<Page> get_page(const Browser& browser, const std::string& target_id,
                      std::optional<WaitClock::time_point> hand_out_at) {
  Result<LoadMode> mode = browser.load_mode_value();
  if (!mode) return fail(std::move(mode.error()));
  Result<cdp::Page> client =
      browser.execute_command_blocking(GetPageCommand{target_id, hand_out_at}, "Browser::get_page()");
  if (!client) {
    (void)remove_cached_page(browser, target_id);
    return fail(std::move(client.error()));
  }
  // A tab taken at its deadline may be one whose renderer answers nothing
  // yet: its page is built without waiting on it.
  return realize_page(browser, std::move(*client), *mode, !hand_out_at.has_value());
}

Result<Page> wait_for_page(const Browser& browser, const std::string& target_id, std::uint64_t timeout_ms) {
  const auto deadline = deadline_after(timeout_ms);
  while (true) {
    Result<Page> page = get_page(browser, target_id, deadline);
    if (page) return page;
    const TarnwickError& e = page.error();
    const bool not_found = e.root_variant() == ErrorVariant::BrowserOperation &&
                           e.detail().find("Requested value not found.") != std::string::npos;
    if (!not_found || WaitClock::now() >= deadline) return page;
    if (!interrupt::sleep_for(kTabPollInterval)) return fail(interrupt::interrupted_error());
    if (WaitClock::now() >= deadline) return get_page(browser, target_id, deadline);
  }
}

std::optional<std::string> find_new_tab_id(const std::vector<std::string>& before,
                                           const std::vector<std::string>& current,
                                           const std::optional<std::string>& origin,
                                           const std::optional<std::string>& newest) {
  if (origin && newest) {
    if (current.empty()) return std::nullopt;
    if (contains(current, *newest) && !contains(before, *newest) && *newest != *origin) return *newest;
  }
  for (const std::string& id : current) {
    if (!contains(before, id)) return id;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> wait_for_new_tab_from(const Browser& browser,
                                                         const std::vector<std::string>& before,
                                                         std::optional<std::string> origin,
                                                         std::uint64_t timeout_ms, const cdp::Page* watched) {
  Result<std::optional<std::string>> tracked = browser.tracked_newest_tab_id();
  if (!tracked) return fail(std::move(tracked.error()));
  std::optional<std::string> from;
  if (origin) {
    std::string_view t = *origin;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (!t.empty()) from = std::string(t);
  }
  if (!from && *tracked && contains(before, **tracked)) from = *tracked;
  if (!from && !before.empty()) from = before.front();
  const auto deadline = deadline_after(timeout_ms);
  while (true) {
    // A closed or crashed tab opens nothing more.
    if (watched != nullptr) {
      if (std::optional<TarnwickError> gone = tab_gone_error(*watched)) return fail(std::move(*gone));
    }
    Result<std::vector<std::string>> current = browser.tab_ids();
    if (!current) {
      if (watched != nullptr) return fail(poll_failure(*watched, std::move(current.error())));
      return fail(std::move(current.error()));
    }
    Result<std::optional<std::string>> newest = browser.tracked_newest_tab_id();
    if (!newest) return fail(std::move(newest.error()));
    std::optional<std::string> candidate;
    if (*newest && contains(*current, **newest)) {
      candidate = *newest;
    } else if (!current->empty()) {
      candidate = current->front();
    }
    if (std::optional<std::string> id = find_new_tab_id(before, *current, from, candidate)) return id;
    if (WaitClock::now() < deadline) {
      if (!interrupt::sleep_for(kTabPollInterval)) return fail(interrupt::interrupted_error());
      continue;
    }
    if (settings::snapshot().raise_on_wait_timeout) {
      return fail(settings::timeout_error("Browser::wait_for_new_tab()", timeout_ms));
    }
    return std::optional<std::string>();
  }
}

// ---- the isolated-context map and the cache ----

Result<std::optional<std::string>> isolated_context_id(const Browser& browser, const std::string& target_id) {
  auto map = browser.state()->isolated_contexts.lock();
  if (!map) return fail(std::move(map.error()));
  auto it = (*map)->find(target_id);
  if (it == (*map)->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status record_isolated_context(const Browser& browser, const std::string& target_id, std::string context_id) {
  auto map = browser.state()->isolated_contexts.lock();
  if (!map) return fail(std::move(map.error()));
  (**map)[target_id] = std::move(context_id);
  return {};
}

Status remove_cached_page(const Browser& browser, const std::string& target_id) {
  std::shared_ptr<Page> dropped;  // released after the lock
  auto cache = browser.state()->page_cache.lock();
  if (!cache) return fail(std::move(cache.error()));
  auto it = (*cache)->find(target_id);
  if (it != (*cache)->end()) {
    dropped = std::move(it->second);
    (*cache)->erase(it);
  }
  return {};
}

Result<bool> page_is_cached(const Browser& browser, const std::string& target_id) {
  auto cache = browser.state()->page_cache.lock();
  if (!cache) return fail(std::move(cache.error()));
  return (*cache)->contains(target_id);
}

Status dispose_browser_context(const Browser& browser, const std::string& context_id) {
  return browser.execute_command_blocking(DisposeBrowserContextCommand{context_id},
                                          "Browser::dispose_browser_context()");
}

// ---- closing ----

namespace {

// Chromium answers Target.closeTarget as soon as it has asked the tab's
// current document to run its unload handlers; the tab ends when they are
// done (at most about half a second later). A document that commits in the
// meantime (a page that reloads or navigates itself) replaces the one that
// was asked, and the close is dropped without a word: the answer already
// said success. So a close waits for the target's end and asks again when
// the end does not come.

constexpr std::string_view kCloseLabel = "Browser::close_target()";
constexpr std::string_view kCloseCheckLabel = "Browser::close_target().get_targets()";
// How many closes one close_target sends at most.
constexpr std::size_t kCloseAttempts = 10;
// The longest wait for the end after one close (a share of the DevTools
// timeout when that is shorter), and the pause after a close the browser
// refused outright.
constexpr auto kEndWait = std::chrono::milliseconds(1000);
constexpr auto kRefusedPause = std::chrono::milliseconds(50);

struct WatchedClose {
  bool success = false;
  // The browser's target events from before the close went out.
  cdp::EventStream events;
};

cdp::Task<Result<WatchedClose>> close_watching_end(cdp::Session browser, std::string target_id) {
  // Registered before the close goes out, so its end cannot slip past.
  cdp::EventStream events = browser.subscribe({cdp::target::kTargetDestroyed, cdp::target::kTargetInfoChanged});
  Result<bool> success = co_await cdp::target::close_target(browser, std::move(target_id));
  if (!success) co_return fail(std::move(success.error()));
  co_return WatchedClose{*success, std::move(events)};
}

struct WatchedCloseCommand {
  std::string target_id;
  using Output = WatchedClose;
  cdp::Task<Result<WatchedClose>> send(const cdp::Browser& b) && {
    return close_watching_end(b.session(), std::move(target_id));
  }
};

// True at the target's end; false at a change of its info, which is how a
// new document (the commit that drops a close) shows at the browser level,
// or when the stream ended.
cdp::Task<Result<bool>> next_end_or_change(cdp::EventStream* events, std::string target_id) {
  for (;;) {
    std::optional<cdp::Event> e = co_await events->next();
    if (!e) co_return false;
    if (e->method == cdp::target::kTargetDestroyed) {
      Result<std::string> id = cdp::target::destroyed_target_id(*e);
      if (id && *id == target_id) co_return true;
    } else if (Result<cdp::target::TargetInfo> info = cdp::target::target_info_of(*e);
               info && info->target_id == target_id) {
      co_return false;
    }
  }
}

cdp::Task<Result<bool>> ended_within(cdp::EventStream* events, std::string target_id, cdp::Duration window) {
  std::optional<Result<bool>> r = co_await cdp::with_timeout(next_end_or_change(events, std::move(target_id)), window);
  if (!r) co_return false;
  co_return std::move(*r);
}

Result<bool> still_listed(const Browser& browser, const std::string& target_id) {
  Result<std::vector<cdp::target::TargetInfo>> targets =
      browser.execute_command_blocking(GetTargetsCommand{}, kCloseCheckLabel);
  if (!targets) return fail(std::move(targets.error()));
  return std::any_of(targets->begin(), targets->end(),
                     [&](const cdp::target::TargetInfo& t) { return t.target_id == target_id; });
}

// Target.closeTarget until the target has gone: after each close the end is
// awaited (cut short by a new document in the tab, or by a refusal), then
// the target list says whether another close is needed. A failure of the
// first close is returned as it is: nothing was closed.
Status close_until_gone(const Browser& browser, const std::string& target_id) {
  Result<WatchedClose> first = browser.execute_command_blocking(WatchedCloseCommand{target_id}, kCloseLabel);
  if (!first) return fail(std::move(first.error()));
  cdp::EventStream events = std::move(first->events);
  bool refused = !first->success;
  const Duration timeout = settings::cdp_timeout_duration();
  const std::uint64_t millis = settings::timeout_duration_millis(timeout);
  const WaitClock::time_point deadline = deadline_after(timeout);
  const Duration window = std::min<Duration>(kEndWait, capped_span(timeout) / kCloseAttempts);
  for (std::size_t closes = 1;; ++closes) {
    if (refused) {
      if (!interrupt::sleep_for(kRefusedPause)) return fail(interrupt::interrupted_error());
    } else {
      const Duration left = std::max<Duration>(deadline - WaitClock::now(), Duration::zero());
      Result<bool> ended = browser.runtime()->block_on(ended_within(&events, target_id, std::min(window, left)));
      if (!ended) return fail(std::move(ended.error()));
      if (*ended) return {};
    }
    Result<bool> open = still_listed(browser, target_id);
    if (!open) return fail(std::move(open.error()));
    if (!*open) return {};
    if (closes == kCloseAttempts) {
      return fail(TarnwickError::browser_operation(settings::browser_command_failed_message(
          kCloseLabel, refused ? settings::tab_close_refused_message()
                               : settings::tab_still_open_after_closes_message(closes))));
    }
    if (WaitClock::now() >= deadline) return fail(settings::timeout_error(kCloseLabel, millis));
    Result<bool> again = browser.execute_command_blocking(CloseTargetCommand{target_id}, kCloseLabel);
    if (!again) {
      // The target may have ended between the look and the close.
      Result<bool> gone_meanwhile = still_listed(browser, target_id);
      if (gone_meanwhile && !*gone_meanwhile) return {};
      return fail(std::move(again.error()));
    }
    refused = !*again;
  }
}

}  // namespace

Status close_target(const Browser& browser, const std::string& target_id) {
  Result<std::optional<std::string>> context = isolated_context_id(browser, target_id);
  if (!context) return fail(std::move(context.error()));
  if (*context) {
    if (Status s = dispose_browser_context(browser, **context); !s) return s;
    if (auto map = browser.state()->isolated_contexts.lock()) (*map)->erase(target_id);
  } else if (Status s = close_until_gone(browser, target_id); !s) {
    return s;
  }
  (void)remove_cached_page(browser, target_id);
  return {};
}

Result<std::size_t> close_tabs(const Browser& browser, const std::string& target_id, bool others) {
  Result<std::vector<TabInfo>> tabs = browser.tab_infos();
  if (!tabs) return fail(std::move(tabs.error()));
  Result<std::vector<std::string>> resolved =
      resolve_browser_tab_target_ids(*tabs, BrowserTabSelector{target_id});
  if (!resolved) return fail(std::move(resolved.error()));
  const std::string selected = resolved->front();
  std::vector<std::string> ids;
  if (!others) {
    ids.push_back(selected);
  } else {
    Result<std::vector<TabInfo>> again = browser.tab_infos();
    if (!again) return fail(std::move(again.error()));
    for (TabInfo& t : *again) {
      if (t.target_id != selected) ids.push_back(std::move(t.target_id));
    }
  }
  for (const std::string& id : ids) {
    if (Status s = close_target(browser, id); !s) return fail(std::move(s.error()));
  }
  return ids.size();
}

Status Page::close() && {
  Page page = std::move(*this);
  const std::string target_id = page.target_id();
  if (page.browser_) return close_target(*page.browser_, target_id);
  Result<nlohmann::json> r = execute_page_command_blocking(page.runtime_, page.client_page_, "Page.close",
                                                           nlohmann::json::object(), "close page");
  if (!r) return fail(std::move(r.error()));
  return {};
}

// ---- tab shortcuts of a page ----

Result<std::size_t> Page::tabs_count() const {
  Result<Browser> browser = browser_backed_ref("tabs_count");
  if (!browser) return fail(std::move(browser.error()));
  return browser->tabs_count();
}

Result<std::vector<std::string>> Page::tab_ids() const {
  Result<Browser> browser = browser_backed_ref("tab_ids");
  if (!browser) return fail(std::move(browser.error()));
  return browser->tab_ids();
}

Result<Page> Page::new_tab(std::optional<std::string> url, bool new_window, bool background, bool new_context) const {
  Result<Browser> browser = browser_backed_ref("new_tab");
  if (!browser) return fail(std::move(browser.error()));
  return tarnwick::new_tab(*browser, std::move(url), new_window, background, new_context);
}

Status Page::activate() const {
  return runtime_->block_on(
      run_page_future_with_cdp_timeout(cdp::page::bring_to_front(client_page_.session()), "bring to front"));
}

Result<std::int64_t> Page::window_id() const {
  Result<cdp::browser::WindowForTarget> window = runtime_->block_on(run_page_future_with_cdp_timeout(
      cdp::browser::get_window_for_target(client_page_.session(), target_id()), "Page::window_info()"));
  if (!window) return fail(std::move(window.error()));
  return window->window_id;
}

// ---- download path ----

Result<std::optional<std::string>> page_download_path(const Browser& browser, const std::string& target_id) {
  std::string main_frame;
  {
    Result<Page> page = get_page(browser, target_id);
    if (!page) return fail(std::move(page.error()));
    Result<std::string> frame = page->main_frame_id();
    if (!frame) return fail(std::move(frame.error()));
    main_frame = std::move(*frame);
  }
  {
    auto own = browser.state()->page_download_settings.lock();
    if (!own) return fail(std::move(own.error()));
    auto it = (*own)->find(main_frame);
    if (it != (*own)->end() && it->second.directory) {
      return std::optional<std::string>(it->second.directory->string());
    }
  }
  return browser.download_path();
}

}  // namespace tarnwick
