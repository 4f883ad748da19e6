// A Page: one browser tab driven over the DevTools protocol, with its event
// trackers, its load mode, its element configuration and its frame caches.
//
//   Result<Page> p = new_page(browser, "http://127.0.0.1:8000/");   // page/tabs.h
//   p->goto_url("http://127.0.0.1:8000/next.html");
//   Result<nlohmann::json> v = p->run_js("1 + 2");
//
// A Page is a cheap value: every member is a shared handle, so copies see the
// same trackers, caches and cells. A page handed to a caller holds its
// browser strongly (a page kept after the Browser handle is dropped goes on
// working); the copy kept in the browser's page cache holds no browser, so the
// cache never keeps the browser state alive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "alert/alert_tracker.h"
#include "browser/browser.h"
#include "browser/locked.h"
#include "cdp/client.h"
#include "cdp/domain_runtime.h"
#include "cdp/runtime.h"
#include "element_list/elements_one_config.h"
#include "error/error.h"
#include "intercept/interceptor.h"
#include "listener/listener.h"
#include "support/deadline.h"
#include "tab/frames.h"
#include "tab/script.h"
#include "tab/tab.h"
#include "upload/upload_tracker.h"

namespace tarnwick {

// A live element of a tab (element layer); the page's lookups make them.
class Element;
// Session mode's client and static documents (downloads and snapshots).
class Session;
class Document;

inline constexpr settings::Word kPageLoadModeWord{"page load mode", "页面加载模式"};
using LoadModeCell = std::shared_ptr<LockedCell<LoadMode>>;

// ---- the navigation tracker ----

// Seeds the tracker's record: the root frame of Page.getFrameTree.
struct PageNavigationSnapshot {
  std::optional<std::string> main_frame_id;
  std::optional<std::string> url;  // url + urlFragment
  std::optional<std::string> loader_id;
};

// What the three tasks last saw. Nothing in the library reads it for
// decisions (loading is judged by polling); it is kept for diagnosis.
struct NavigationRecord {
  PageNavigationSnapshot snapshot;
  std::optional<std::string> main_frame_id;
  std::optional<std::string> url;
  std::optional<std::string> loader_id;
  std::optional<std::string> last_lifecycle_event;
  std::uint64_t frame_navigations = 0;
  std::uint64_t same_document_navigations = 0;
  std::optional<std::string> last_error;
};

struct NavigationShared {
  std::mutex mutex;
  NavigationRecord record;
  // In order: lifecycle, frame, same-document. Never aborted.
  std::optional<cdp::TaskHandle> lifecycle_task;
  std::optional<cdp::TaskHandle> frame_task;
  std::optional<cdp::TaskHandle> same_document_task;
};

class NavigationTracker {
 public:
  // Reads the frame tree, switches lifecycle events on (both failures are
  // only recorded) and starts the three tasks. Blocks on the runtime once,
  // unless `wait_first_look` is false: a tab whose first document is on its
  // way answers those two only at its commit, and its first look is then
  // taken on a task of its own.
  static NavigationTracker create(const cdp::RuntimePtr& runtime, const cdp::Page& page, bool wait_first_look = true);

  NavigationRecord record() const;
  const std::shared_ptr<NavigationShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<NavigationShared> shared_;
};

PageNavigationSnapshot navigation_snapshot_of(const nlohmann::json& frame_tree);

// ---- the console task ----

// Subscribes to Runtime.consoleAPICalled and discards every event, so the
// tab's console traffic is drained rather than queued by the browser.
class Console {
 public:
  static Console start(const cdp::RuntimePtr& runtime, const cdp::Page& page);
  const cdp::TaskHandle& task() const { return task_; }

 private:
  cdp::TaskHandle task_;
};

// ---- the page ----

// The trackers of one tab. Pages built for a tab share one set; a page view
// (Page::view_for_tab) without a cached page makes its set on first use.
struct PageTrackers {
  Interceptor interceptor;
  AlertTracker alert;
  UploadTracker upload;
};

class Page {
 public:
  // Builds the page of a tab: navigation tracker, interceptor, console task,
  // dialog tracker and upload tracker, in that order. Never fails; blocks the
  // calling thread on the runtime (never call it from a worker).
  // `wait_first_look`: see NavigationTracker::create.
  static Page new_with_load_mode(cdp::RuntimePtr runtime, cdp::Page client_page, LoadMode load_mode,
                                 bool wait_first_look = true);

  // A page value for a tab that an element already holds the handles of.
  // With a browser whose page cache holds the tab, it is a copy of that page
  // (its trackers, one state), given `browser` and the frame caches. Otherwise
  // it is a light page: no navigation tracker and no tasks; its dialog, upload
  // and interception trackers are made on first use and shared by its copies.
  // Sends no DevTools command.
  static Page view_for_tab(cdp::RuntimePtr runtime, cdp::Page client_page, std::optional<Browser> browser,
                           ElementsOneConfigHandle element_config, FrameCache frame_cache,
                           FrameConfigCache frame_config_cache);

  // Builder steps (on a fresh value before it is handed out).
  Page with_browser(Browser browser) &&;
  Page without_browser() &&;
  Page with_frame_caches(FrameCache frame_cache, FrameConfigCache frame_config_cache) &&;
  // Without the frame caches and the browser: the form a frame cache stores
  // (a stored page holding its own cache would keep it alive forever).
  Page detached_for_cache() const;

  // The back-reference, or UnsupportedOperation "{}() is only available on
  // browser-backed pages".
  Result<Browser> browser_backed_ref(std::string_view operation) const;
  const std::optional<Browser>& browser() const { return browser_; }

  const cdp::RuntimePtr& runtime() const { return runtime_; }
  const cdp::Page& client_page() const { return client_page_; }
  std::string target_id() const { return client_page_.target_id(); }
  const ElementsOneConfigHandle& element_config() const { return element_config_; }
  const FrameCache& frame_cache() const { return frame_cache_; }
  const FrameConfigCache& frame_config_cache() const { return frame_config_cache_; }
  const LoadModeCell& load_mode_cell() const { return load_mode_; }
  // The page's handles as the tab-level code takes them.
  TabHandles tab_handles() const {
    return TabHandles{runtime_, client_page_, element_config_, frame_cache_, frame_config_cache_, browser_};
  }
  // Absent on a light page.
  const std::optional<NavigationTracker>& navigation() const { return navigation_; }
  // True when both values are copies of one page construction.
  bool same_page_as(const Page& other) const { return trackers_ == other.trackers_; }

  // ---- trackers ----
  // A new, idle listener on every call (no frame scope).
  Listener listener() const;
  // Every call hands out the page's one interceptor.
  Interceptor interceptor() const;
  UploadTracker upload_tracker() const;
  // The upload tracker when the page's trackers exist; makes none.
  std::optional<UploadTracker> upload_tracker_if_made() const;
  AlertTracker alert_tracker() const;
  Result<std::optional<std::string>> alert_text() const;
  Result<bool> has_alert() const;
  // The answered dialog's message ("" for a dialog without one); none when no
  // dialog opened before the deadline.
  Result<std::optional<std::string>> handle_alert(bool accept, std::optional<std::string> prompt_text,
                                                  std::uint64_t timeout_ms) const;

  // ---- JavaScript and reads ----
  Result<std::uint64_t> javascript_timeout_ms() const;
  Result<std::uint64_t> implicit_wait_timeout_ms() const;
  // Runtime.evaluate of an expression under the script timeout; a result
  // without a value (undefined) fails with "No value found".
  Result<nlohmann::json> evaluate(std::string expression) const;
  // As evaluate, with an explicit timeout and promise flag; a result without
  // a value gives null.
  Result<nlohmann::json> evaluate_with_options(std::string expression, std::optional<std::uint64_t> timeout_ms,
                                               bool await_promise) const;
  // Evaluation with prepared parameters (a caller's execution context, for
  // frames); awaitPromise and returnByValue default to true. A limit of 0
  // counts as 1 ms; expiry gives Timeout with `timeout_text`.
  Result<nlohmann::json> evaluate_params_with_timeout(cdp::runtime::EvaluateParams params, std::uint64_t timeout_ms,
                                                      std::string timeout_text) const;
  // A script text naming a UTF-8 file runs that file as a function body;
  // any other text is evaluated as an expression.
  Result<nlohmann::json> run_js(std::string script) const;
  Result<nlohmann::json> run_js_with_options(std::string script, const std::vector<nlohmann::json>& args,
                                             bool as_expression, std::optional<std::uint64_t> timeout_ms) const;
  // An expression of the library's own in the main frame's lookup world
  // under the script timeout, or the shorter `timeout_ms` when given (see
  // cdp/domain_dom.h): its value, null without one; errors as evaluate's.
  Result<nlohmann::json> evaluate_in_lookup_world(std::string expression,
                                                  std::optional<std::uint64_t> timeout_ms = std::nullopt) const;
  Result<std::string> url() const;
  Result<std::string> html() const;
  Result<std::string> title() const;
  Result<std::string> user_agent() const;

  // ---- navigation (page/navigation.cpp) ----
  // Navigates by the load mode with the browser's retries; every failure is
  // Diagnosed with operation "goto" and the target as given.
  Status goto_url(std::string target) const;
  Status refresh(bool ignore_cache) const;
  Result<bool> back(std::uint64_t steps) const;
  Result<bool> forward(std::uint64_t steps) const;
  Result<bool> navigate_history(std::int64_t delta) const;
  Result<std::string> ready_state() const;
  Result<bool> is_loading() const;
  Status stop_loading() const;
  Result<bool> wait_for_doc_loaded(std::uint64_t timeout_ms) const;
  // These waits end at once with an error when the tab closes, the
  // connection ends or the call is interrupted.
  Result<bool> wait_for_ready_state_change(std::uint64_t timeout_ms) const;
  Result<bool> wait_for_dom_ready(std::uint64_t timeout_ms) const;
  // Page.navigate, returning once the new document has committed (at once for
  // a same-document target); an errorText is a failure.
  cdp::Task<Status> navigate_via_cdp(std::string target) const;
  // Sends a tab that is still on the blank document it opened with to `url`
  // (as given: no file path is turned into a URL) and returns once the
  // browser has committed the document or its error page, or stopped
  // without one, or after `budget_ms` with the document still on its way.
  // It waits for no load. Only a refusal (an invalid URL) or the loss of the
  // tab fails, with the client's error as it is.
  Status navigate_blank_tab(std::string url, std::uint64_t budget_ms) const;
  Status navigate_via_script(std::string target) const;
  Result<LoadMode> load_mode_value() const;

  // ---- element lookup (page/lookup.cpp) ----
  // The first match in the top document (CSS; XPath also reaches same-process
  // frames), remembered as the element's query path.
  Result<Element> find(std::string_view locator) const;
  // Every match, in document order; [] when nothing matches.
  Result<std::vector<Element>> find_all(std::string_view locator) const;
  // find, retried every 100 ms until it succeeds or `timeout_ms` has passed
  // (at least one attempt); then Timeout "wait for element timed out: {} ({})".
  Result<Element> wait_for(std::string_view locator, std::uint64_t timeout_ms) const;
  // The same loop on an unparsed locator text (every attempt parses it).
  Result<Element> wait_for_raw(std::string_view locator, std::uint64_t timeout_ms) const;

  // ---- frames: the four that give a Frame (frame/page_frames.cpp), the rest forwards to the
  //      tab-level frame code (page/frames.cpp) ----
  // The frame of the iframe the locator finds (one attempt).
  Result<Frame> frame(std::string_view locator) const;
  // The same, waiting up to `timeout_ms` for the iframe to appear.
  Result<Frame> frame_with_timeout(std::string_view locator, std::uint64_t timeout_ms) const;
  Result<Frame> frame_from_element(Element element) const;
  Result<Frame> frame_from_element_with_config_source(Element element, const ElementsOneConfigHandle& source) const;
  // Drops cache entries of frames no longer in the tab.
  static void prune_frame_caches_for_live_ids(const FrameCache& frames, const FrameConfigCache& configs,
                                              const std::set<std::string>& live_ids);
  // The owner element of a frame, built from its backend node (nothing is
  // written into the page).
  Result<Element> frame_owner_element_by_id(std::string_view frame_id) const;
  Result<Element> resolve_dom_backend_node_id(std::int64_t backend_node_id) const;
  // Runtime.evaluate in the frame's default context (returnByValue), retried
  // every 50 ms while the context is being replaced, within the script
  // timeout (or `timeout_ms`).
  Result<nlohmann::json> evaluate_in_frame_with_options(std::string_view frame_id, std::string expression,
                                                        std::optional<std::uint64_t> timeout_ms,
                                                        bool await_promise) const;
  // Frame-tree queries, bounded by the DevTools command timeout.
  cdp::Task<Result<std::optional<std::string>>> frame_parent_id(std::string frame_id) const;
  cdp::Task<Result<std::optional<std::string>>> frame_url_by_id(std::string frame_id) const;
  cdp::Task<Result<std::int64_t>> frame_context_id(std::string frame_id) const;

  // ---- frame tree (page/frames.cpp) ----
  Result<std::string> main_frame_id() const;
  Result<std::vector<std::string>> download_scope_frame_ids() const;

  // ---- find-then-act shortcuts, active element, page markers (page/interaction.cpp) ----
  // Each finds its element by waiting for the locator, then acts within the
  // time left. Failures of the wait and of the action come Diagnosed: the
  // operation, the trimmed locator, the page's URL, the timeout, how many
  // elements the failed step had (0: the wait, 1: the action or read), the
  // element state and the error's text. A malformed locator is not diagnosed.
  Status click_with_timeout(std::string_view locator, std::uint64_t timeout_ms) const;
  // Types the text at the end of what the field holds (no clearing first).
  Status fill(std::string_view locator, std::string text) const;
  Status fill_with_timeout(std::string_view locator, std::string text, std::uint64_t timeout_ms) const;
  // Within the implicit wait; none for an element without text or without
  // the attribute.
  Result<std::optional<std::string>> text(std::string_view locator) const;
  Result<std::optional<std::string>> attr(std::string_view locator, std::string_view name) const;
  // Removes the first match, looked up once: false when nothing matches.
  Result<bool> remove_element(std::string_view locator) const;
  // Queues the files for the next file chooser, clicks the element and waits
  // for a chooser to take them (true). When the call fails after queueing
  // them or gives false, its files are withdrawn (unless a newer request
  // replaced them), so no later chooser gets them.
  Result<bool> click_to_upload(std::string_view locator, std::vector<std::string> files,
                               std::optional<std::uint64_t> timeout_ms, bool by_js) const;
  Result<bool> wait_for_upload_paths_inputted(std::uint64_t timeout_ms) const;
  // Clicks the element in this (activated) tab and returns the tab the click
  // opened, once it has left about:blank and loaded, or the time ran out.
  Result<Page> click_for_new_tab(std::string_view locator, std::optional<std::uint64_t> timeout_ms,
                                 bool by_js) const;
  // The focused element, found through a page marker that is removed again
  // whatever the lookup gave; none when the document has no active element.
  Result<std::optional<Element>> active_element() const;
  // Removes each marker from the first element carrying it.
  Status clear_page_markers(const std::vector<std::string>& markers) const;

  // ---- scrolling, zoom, storage, clipboard (page/utilities.cpp); cookies (page/cookies.cpp);
  //      tab shortcuts (page/tabs.cpp); screenshots, downloads, snapshots (page/capture.cpp) ----
  // Scrolls of the document's scrolling element; the top and bottom ones keep
  // the horizontal position. Non-finite numbers are refused (invalid input)
  // before the page is touched.
  Status scroll_to_top() const;
  Status scroll_to_bottom() const;
  Status scroll_to_location(double x, double y) const;
  Status scroll_up(double pixels) const;
  Status scroll_down(double pixels) const;
  Status scroll_left(double pixels) const;
  Status scroll_right(double pixels) const;
  // The zoom is the root element's CSS zoom, managed here: the first set
  // remembers the inline zoom the page had, reset puts it back. Unmanaged,
  // the read gives the browser's own zoom (layout metrics).
  Result<double> zoom_factor() const;
  Status set_zoom_factor(double factor) const;
  Status reset_zoom_factor() const;
  // Without a value the item is removed.
  Status set_local_storage(std::string_view item, std::optional<std::string_view> value) const;
  Status set_session_storage(std::string_view item, std::optional<std::string_view> value) const;
  // UnsupportedOperation unless the page is a secure context with
  // navigator.clipboard.
  Status ensure_clipboard_api_available(std::string_view operation) const;
  // Both bring the tab to the front first (a document without focus may not
  // use the clipboard). The read grants "clipboard-read" to the page's origin
  // in the tab's browser context for its one call only.
  Result<std::string> clipboard_read_text() const;
  Status clipboard_write_text(std::string_view text) const;

  // Cookies (page/cookies.cpp). Without a url the page's http(s) URL is used;
  // about:blank and data: pages have none. A cookie the browser refuses
  // leaves the store as it was.
  Status set_cookie(std::string_view name, std::string_view value, std::optional<std::string_view> url,
                    std::optional<std::string_view> domain, std::optional<std::string_view> path) const;
  Status remove_cookie(std::string_view name, std::optional<std::string_view> url,
                       std::optional<std::string_view> domain, std::optional<std::string_view> path) const;
  // Every cookie of the tab's cookie store, not only the page's.
  Status clear_cookies() const;
  // "a=1; b=2" for the page's cookies in the browser's order; none when it
  // has none.
  Result<std::optional<std::string>> cookie_header() const;

  // Tab shortcuts (page/tabs.cpp): the first three need the browser.
  Result<std::size_t> tabs_count() const;
  Result<std::vector<std::string>> tab_ids() const;
  Result<Page> new_tab(std::optional<std::string> url, bool new_window, bool background, bool new_context) const;
  // Page.bringToFront: shows the tab and gives its document the focus.
  Status activate() const;
  Result<std::int64_t> window_id() const;

  // ---- screenshots, downloads, snapshots (page/capture.cpp) ----
  // PNG bytes of the viewport, of the whole page laid out as the user sees
  // it (`full_page`), or of the clip between two corners (CSS pixels).
  Result<std::string> screenshot_bytes(bool full_page, std::optional<std::pair<double, double>> left_top,
                                       std::optional<std::pair<double, double>> right_bottom) const;
  // The same capture written to `path` (created or truncated; its folder
  // must exist), all under one DevTools timeout.
  cdp::Task<Status> save_screenshot(bool full_page, std::filesystem::path path) const;
  Status save_screenshot_blocking(bool full_page, std::filesystem::path path) const;
  // Downloads over HTTP as the page would: its user agent, its download
  // folder and (for http and https pages) its cookies. A relative `url`
  // resolves against the page's URL.
  Result<std::string> download(std::string_view url) const;
  Result<std::string> download_to(std::string_view url, const std::filesystem::path& path) const;
  Result<std::string> download_with_cookie_scope(std::string_view url, std::string_view page_url) const;
  Result<Session> build_download_session(std::string_view page_url) const;
  Result<std::optional<std::string>> download_path() const;
  // The page's HTML now, as a static document with the page's URL as base.
  Result<Document> snapshot() const;

  // ---- closing (page/tabs.cpp) ----
  // Through the browser when there is one (Target.closeTarget or disposal of
  // the tab's own context; the cache entry goes), else Page.close.
  Status close() &&;

 private:
  Page() = default;
  const PageTrackers& trackers() const;
  // Eager mode with a web URL: one attempt's steps after the budget is fixed.
  Status eager_web_attempt(const std::string& target, std::uint64_t budget,
                           std::chrono::steady_clock::time_point deadline) const;

  struct TrackerSlot {
    std::once_flag once;
    std::optional<PageTrackers> set;
    // Set (release) once `set` is filled, so readers outside the once flag
    // may look without racing its construction.
    std::atomic<bool> ready{false};
  };

  cdp::RuntimePtr runtime_;
  cdp::Page client_page_;
  std::optional<Browser> browser_;
  std::optional<NavigationTracker> navigation_;
  std::shared_ptr<TrackerSlot> trackers_;
  LoadModeCell load_mode_;
  ElementsOneConfigHandle element_config_;
  FrameCache frame_cache_;
  FrameConfigCache frame_config_cache_;
};

// ---- free functions of the page module ----

// Wraps a script with its arguments (visible as `args`): the expression form
// returns the expression's value, the statement form runs a function body
// with `this` bound to the global object.
Result<std::string> build_page_js_expression(std::string_view script, const std::vector<nlohmann::json>& args,
                                             bool as_expression);

// file:// URLs and existing paths become canonical file URLs; anything else
// passes unchanged.
Result<std::string> normalize_navigation_target(const std::string& target);

}  // namespace tarnwick
