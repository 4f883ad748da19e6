// Page construction, its builder steps and the tracker accessors.
#include "page/page.h"


#include "cdp/domain_page.h"
#include "cdp/json_fields.h"
#include "command/executor.h"

namespace tarnwick {

using json = nlohmann::json;

// ---- navigation tracker ----

PageNavigationSnapshot navigation_snapshot_of(const json& frame_tree) {
  PageNavigationSnapshot s;
  auto f = frame_tree.find("frame");
  if (f == frame_tree.end() || !f->is_object()) return s;
  s.main_frame_id = cdp::fields::opt_string(*f, "id");
  if (auto url = cdp::fields::opt_string(*f, "url")) {
    std::string fragment = cdp::fields::string_or_empty(*f, "urlFragment");
    s.url = *url + fragment;
  }
  s.loader_id = cdp::fields::opt_string(*f, "loaderId");
  return s;
}

namespace {

// Both construction commands go out together: one round trip.
cdp::Task<Result<std::pair<Result<json>, Status>>> read_tree_and_enable_lifecycle(cdp::Page page) {
  // A tab whose first document is on its way answers these only at its
  // commit: no hold of the renderer fails them meanwhile.
  const cdp::Session session = page.session().unheld();
  // Named, not temporaries of the co_await expression (g++ 12 destroys some
  // of those twice).
  cdp::Task<Result<json>> read_tree =
      run_page_future_with_cdp_timeout(cdp::page::get_frame_tree(session), "Page::initial_navigation_snapshot()");
  cdp::Task<Result<std::monostate>> enable_lifecycle = run_page_future_with_cdp_timeout(
      valueless(cdp::page::set_lifecycle_events_enabled(session, true)), "Page::set_lifecycle_events_enabled()");
  auto [tree, lifecycle] = co_await cdp::together(std::move(read_tree), std::move(enable_lifecycle));
  Status enabled;
  if (!lifecycle) enabled = fail(std::move(lifecycle.error()));
  co_return std::pair<Result<json>, Status>(std::move(tree), std::move(enabled));
}

void apply_navigation_event(NavigationRecord& r, const cdp::Event& e) {
  const json& p = e.params;
  if (e.method == "Page.lifecycleEvent") {
    r.last_lifecycle_event = cdp::fields::opt_string(p, "name");
    if (auto loader = cdp::fields::opt_string(p, "loaderId")) r.loader_id = std::move(loader);
  } else if (e.method == "Page.frameNavigated") {
    auto f = p.find("frame");
    if (f == p.end() || !f->is_object() || f->contains("parentId")) return;
    r.main_frame_id = cdp::fields::opt_string(*f, "id");
    r.url = cdp::fields::string_or_empty(*f, "url") + cdp::fields::string_or_empty(*f, "urlFragment");
    r.loader_id = cdp::fields::opt_string(*f, "loaderId");
    ++r.frame_navigations;
  } else if (e.method == "Page.navigatedWithinDocument") {
    if (r.main_frame_id && cdp::fields::string_or_empty(p, "frameId") == *r.main_frame_id) {
      r.url = cdp::fields::opt_string(p, "url");
    }
    ++r.same_document_navigations;
  }
}

// The client registers a subscription locally and at once, so the DevTools
// timeout that bounds it can never expire; the stream ends with the session.
cdp::Task<void> navigation_task(std::shared_ptr<NavigationShared> shared, cdp::EventStream events) {
  for (;;) {
    std::optional<cdp::Event> e = co_await events.next();
    if (!e) break;
    std::lock_guard lock(shared->mutex);
    apply_navigation_event(shared->record, *e);
  }
}

cdp::Task<void> console_task(cdp::EventStream events) {
  for (;;) {
    std::optional<cdp::Event> e = co_await events.next();
    if (!e) break;
  }
}

}  // namespace

namespace {
// The tracker's first look at the tab. Taken on a task of its own, the page
// is built without waiting for the answers (see read_tree_and_enable_lifecycle);
// what events said meanwhile is newer than the snapshot and stays.
cdp::Task<void> take_initial_snapshot(std::shared_ptr<NavigationShared> shared, cdp::Page page) {
  Result<std::pair<Result<json>, Status>> both = co_await read_tree_and_enable_lifecycle(std::move(page));
  std::optional<std::string> error;
  PageNavigationSnapshot snapshot;
  if (!both) {
    error = both.error().text();
  } else {
    if (both->first) {
      snapshot = navigation_snapshot_of(*both->first);
    } else {
      error = both->first.error().text();
    }
    if (!both->second) error = both->second.error().text();
  }
  std::lock_guard lock(shared->mutex);
  NavigationRecord& r = shared->record;
  r.snapshot = std::move(snapshot);
  if (r.frame_navigations == 0) {
    r.main_frame_id = r.snapshot.main_frame_id;
    r.url = r.snapshot.url;
    if (!r.loader_id) r.loader_id = r.snapshot.loader_id;
  }
  r.last_error = std::move(error);
}
}  // namespace

NavigationTracker NavigationTracker::create(const cdp::RuntimePtr& runtime, const cdp::Page& page,
                                            bool wait_first_look) {
  NavigationTracker t;
  t.shared_ = std::make_shared<NavigationShared>();
  if (wait_first_look) (void)runtime->block_on_void(take_initial_snapshot(t.shared_, page));
  // Each task registers before it is spawned: no event after this is missed.
  cdp::TaskHandle lifecycle = runtime->spawn(navigation_task(t.shared_, page.subscribe({"Page.lifecycleEvent"})));
  cdp::TaskHandle frame = runtime->spawn(navigation_task(t.shared_, page.subscribe({"Page.frameNavigated"})));
  cdp::TaskHandle same =
      runtime->spawn(navigation_task(t.shared_, page.subscribe({"Page.navigatedWithinDocument"})));
  if (!wait_first_look) runtime->spawn(take_initial_snapshot(t.shared_, page));
  std::lock_guard lock(t.shared_->mutex);
  t.shared_->lifecycle_task = lifecycle;
  t.shared_->frame_task = frame;
  t.shared_->same_document_task = same;
  return t;
}

NavigationRecord NavigationTracker::record() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->record;
}

Console Console::start(const cdp::RuntimePtr& runtime, const cdp::Page& page) {
  Console c;
  c.task_ = runtime->spawn(console_task(page.subscribe({"Runtime.consoleAPICalled"})));
  return c;
}

// ---- construction ----

Page Page::new_with_load_mode(cdp::RuntimePtr runtime, cdp::Page client_page, LoadMode load_mode,
                              bool wait_first_look) {
  Page p;
  // The dialog tracker first: a tab may show a dialog already (one its page
  // opened as it started), and it is the tracker that lets the renderer's
  // calls fail at once, naming the dialog, rather than wait for an answer
  // the renderer gives only once the dialog closes.
  AlertTracker alert(runtime, client_page);
  p.navigation_ = NavigationTracker::create(runtime, client_page, wait_first_look);
  Interceptor interceptor(runtime, client_page);
  Console::start(runtime, client_page);
  UploadTracker upload(runtime, client_page);
  p.trackers_ = std::make_shared<TrackerSlot>();
  // Filled before the page is shared: the lazy path of trackers() finds it set.
  p.trackers_->set.emplace(PageTrackers{std::move(interceptor), std::move(alert), std::move(upload)});
  p.trackers_->ready.store(true, std::memory_order_release);
  p.load_mode_ = std::make_shared<LockedCell<LoadMode>>(kPageLoadModeWord, load_mode);
  p.element_config_ = ElementsOneConfig::create();
  p.frame_cache_ = make_frame_cache();
  p.frame_config_cache_ = make_frame_config_cache();
  p.runtime_ = std::move(runtime);
  p.client_page_ = std::move(client_page);
  return p;
}

Page Page::view_for_tab(cdp::RuntimePtr runtime, cdp::Page client_page, std::optional<Browser> browser,
                        ElementsOneConfigHandle element_config, FrameCache frame_cache,
                        FrameConfigCache frame_config_cache) {
  if (browser) {
    std::optional<Page> cached;
    if (auto cache = browser->state()->page_cache.lock()) {
      auto it = (*cache)->find(client_page.target_id());
      if (it != (*cache)->end() && it->second) cached = *it->second;
    }
    if (cached) {
      Page p = std::move(*cached).with_browser(*browser);
      if (element_config) p.element_config_ = std::move(element_config);
      return std::move(p).with_frame_caches(std::move(frame_cache), std::move(frame_config_cache));
    }
  }
  Page p;
  LoadMode mode = LoadMode::Normal;
  if (browser) mode = browser->load_mode_value().value_or(LoadMode::Normal);
  p.trackers_ = std::make_shared<TrackerSlot>();
  p.load_mode_ = std::make_shared<LockedCell<LoadMode>>(kPageLoadModeWord, mode);
  p.element_config_ = element_config ? std::move(element_config) : ElementsOneConfig::create();
  p.frame_cache_ = frame_cache ? std::move(frame_cache) : make_frame_cache();
  p.frame_config_cache_ = frame_config_cache ? std::move(frame_config_cache) : make_frame_config_cache();
  p.runtime_ = std::move(runtime);
  p.client_page_ = std::move(client_page);
  p.browser_ = std::move(browser);
  return p;
}

Page Page::with_browser(Browser browser) && {
  browser_ = std::move(browser);
  return std::move(*this);
}

Page Page::without_browser() && {
  browser_.reset();
  return std::move(*this);
}

Page Page::with_frame_caches(FrameCache frame_cache, FrameConfigCache frame_config_cache) && {
  if (frame_cache) frame_cache_ = std::move(frame_cache);
  if (frame_config_cache) frame_config_cache_ = std::move(frame_config_cache);
  return std::move(*this);
}

Page Page::detached_for_cache() const {
  Page p = *this;
  p.browser_.reset();
  p.frame_cache_.reset();
  p.frame_config_cache_.reset();
  return p;
}

Result<Browser> Page::browser_backed_ref(std::string_view operation) const {
  if (browser_) return *browser_;
  return fail(TarnwickError::unsupported_operation(
      settings::browser_backed_page_only_message(std::string(operation) + "()")));
}

// ---- trackers ----

const PageTrackers& Page::trackers() const {
  TrackerSlot& slot = *trackers_;
  std::call_once(slot.once, [&] {
    if (!slot.set) {
      slot.set.emplace(PageTrackers{Interceptor(runtime_, client_page_), AlertTracker(runtime_, client_page_),
                                    UploadTracker(runtime_, client_page_)});
    }
    slot.ready.store(true, std::memory_order_release);
  });
  return *slot.set;
}

Listener Page::listener() const { return Listener::new_with_scope(runtime_, client_page_); }
Interceptor Page::interceptor() const { return trackers().interceptor; }
UploadTracker Page::upload_tracker() const { return trackers().upload; }
std::optional<UploadTracker> Page::upload_tracker_if_made() const {
  // A light page's trackers are made under its once flag; until then its
  // slot reads empty and nothing is made here.
  if (trackers_ && trackers_->ready.load(std::memory_order_acquire)) return trackers_->set->upload;
  return std::nullopt;
}
AlertTracker Page::alert_tracker() const { return trackers().alert; }
Result<std::optional<std::string>> Page::alert_text() const { return trackers().alert.alert_text(); }
Result<bool> Page::has_alert() const { return trackers().alert.has_alert(); }

Result<std::optional<std::string>> Page::handle_alert(bool accept, std::optional<std::string> prompt_text,
                                                      std::uint64_t timeout_ms) const {
  AlertTracker alert = trackers().alert;
  return alert.handle_alert(accept, std::move(prompt_text), timeout_ms);
}

Result<LoadMode> Page::load_mode_value() const { return load_mode_->get(); }

}  // namespace tarnwick
