// The client's objects above the connection: the browser (one connection,
// its targets, the process when we launched it) and the page (one target
// attached with a flattened session).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cdp/connection.h"
#include "cdp/domain_target.h"
#include "cdp/launcher.h"

namespace tarnwick::cdp {

// The name of the client's own isolated world (domain_dom.h), as the
// browser reports it on the world's execution contexts.
inline constexpr std::string_view kLookupWorldName = "__tarnwick_lookups__";

// One attached target. A cheap value: copies share the session and the
// tracked state. It does not keep the browser process alive.
class Page {
 public:
  struct State;
  Page() = default;
  explicit Page(std::shared_ptr<State> s) : s_(std::move(s)) {}

  const std::string& target_id() const;
  const Session& session() const;
  Task<Result<nlohmann::json>> execute(std::string_view method, nlohmann::json params = nlohmann::json::object()) const;
  EventStream subscribe(std::initializer_list<std::string_view> methods) const;

  // The main frame's URL as the page events last reported it.
  std::string url() const;
  // The main frame's id: as the page events or the frame tree last named
  // it, and before either did, its target's id (a page target's main frame
  // has its target's id).
  std::optional<std::string> main_frame_id() const;
  // The loader of the main frame's current document, as last reported.
  std::optional<std::string> main_loader_id() const;
  // The default-world execution context of a frame, while it exists.
  std::optional<std::int64_t> execution_context(std::string_view frame_id) const;
  // The main frame's default context.
  std::optional<std::int64_t> main_execution_context() const;
  // The frames that have a default execution context now.
  std::size_t context_count() const;
  // The context of the client's lookup world in a frame (domain_dom.h), while
  // the document it was made in lasts. The browser makes the world in every
  // new document and announces it; the record follows those announcements.
  // remember_lookup_world records a world made on demand unless the frame's
  // record is there already (an announcement is never older than an answer
  // that comes after it); forget drops a world the browser said is gone.
  std::optional<std::int64_t> lookup_world(std::string_view frame_id) const;
  void remember_lookup_world(std::string frame_id, std::int64_t context) const;
  void forget_lookup_world(std::int64_t context) const;
  // The frame of an execution context the client knows (a frame's default
  // context or its lookup world).
  std::optional<std::string> frame_of_context(std::int64_t context) const;
  // True once the browser detached the session or the connection ended.
  bool detached() const;
  // True from a crash of the tab's renderer until a new document commits in
  // its main frame.
  bool crashed() const;
  // A tab that still shows the blank document it opened with while its main
  // frame's navigation to a new document is on its way: the browser holds
  // every command for the renderer until the commit, so those fail at once
  // instead (with first_document_pending_message), until the navigation
  // ends (a commit, a navigation within the document, a stop or a failure).
  // Nothing is held, and false returned, when no such navigation is on its
  // way (it ended already, or never was one: a javascript: URL) or the main
  // frame's document is no longer the one of `blank_loader`. A tab whose
  // renderer has not answered its set-up yet is taken for one on its way
  // (its navigation began before we heard of it), to `requested_url`, until
  // the answers come.
  bool hold_until_first_document(const std::optional<std::string>& blank_loader,
                                 std::string_view requested_url = "about:blank") const;
  bool first_document_pending() const;
  // Runs `fn` on the read loop each time the tab's renderer crashes, after
  // crashed() turned true, for as long as the returned token is held. For
  // trackers whose waiters sleep on their own condition: `fn` wakes them
  // and must not block.
  std::shared_ptr<void> watch_crashes(std::function<void()> fn) const;
  // True once the browser detached the session (the tab closed or went away);
  // false while only the connection is lost.
  bool session_detached() const;
  // The dialog events of a tab that the browser held at its start and the
  // client set up and let run before anyone built its page
  // (Browser::claim_tabs_opened_by): kept from the session's first moment,
  // so that the first dialog tracker hears a dialog the page opened at once.
  // None for every other tab, and once taken.
  std::optional<EventStream> take_early_dialog_events() const;
  // True when this process started the tab's browser, so the browser reads
  // the same files as we do; false for an attached browser (it may run in a
  // container or on another host).
  bool browser_launched_here() const;
  bool valid() const { return s_ != nullptr; }

 private:
  std::shared_ptr<State> s_;
};

struct NewPageParams {
  std::string url = "about:blank";
  std::optional<std::string> browser_context_id;
  std::optional<bool> new_window;
  std::optional<bool> background;
};

// The client's browser object. Move-only; dropping it closes the connection
// and kills a process that it launched and that still runs.
class Browser {
 public:
  struct State;
  Browser() = default;
  explicit Browser(std::shared_ptr<State> s);
  Browser(Browser&&) noexcept;
  Browser& operator=(Browser&&) noexcept;
  ~Browser();

  const Connection& connection() const;
  // The browser-level session (no session id).
  Session session() const;
  const RuntimePtr& runtime() const;
  const std::string& ws_url() const;
  bool launched() const;
  std::optional<pid_t> pid() const;
  bool ignore_certificate_errors() const;

  Task<Result<nlohmann::json>> execute(std::string_view method, nlohmann::json params = nlohmann::json::object()) const;
  EventStream subscribe(std::initializer_list<std::string_view> methods) const;

  // The live target map, kept by discovery events.
  std::vector<target::TargetInfo> targets() const;
  std::optional<target::TargetInfo> target(std::string_view target_id) const;
  // Target.getTargets, also refreshing the map.
  Task<Result<std::vector<target::TargetInfo>>> fetch_targets() const;

  // Opens a tab and attaches it.
  Task<Result<Page>> new_page(NewPageParams params) const;
  // The page of an existing target, attached (and initialised) once. An
  // unknown target fails with a text containing "Requested value not found.".
  // A tab that a claim holds (below) is waited for until its set-up ends,
  // and a failed set-up is its error. With `hand_out_at`, a page whose
  // set-up has gone out but is not answered by then (the browser answers a
  // tab whose first navigation is on its way only at its commit) is
  // returned as it stands; its set-up goes on.
  Task<Result<Page>> get_page(std::string target_id,
                              std::optional<WaitClock::time_point> hand_out_at = std::nullopt) const;

  // Claims the pages that the tab `opener_target_id` opens from now on,
  // until the returned token is dropped: while any claim stands, the browser
  // holds every new page at its start; a page opened by a claimed tab is
  // set up before its first script (its Page domain on, so that a dialog it
  // opens at once is reported and can be answered) and let run, any other
  // is let run at once. Returns once the browser holds new pages (or
  // refused to: its pages then run at once, as without a claim).
  Task<Result<std::shared_ptr<void>>> claim_tabs_opened_by(std::string opener_target_id) const;
  // Drops a claim; the last one's switch of the hold is done on return.
  Task<void> end_claim(std::shared_ptr<void> token) const;
  // Whether the browser holds new pages for a claim now.
  bool holding_new_tabs() const;
  Task<Result<std::string>> create_browser_context() const;
  Task<Status> dispose_browser_context(std::string browser_context_id) const;

  // Browser.close.
  Task<Status> close() const;
  // Waits for a launched process to exit: its wait status (0 at once for an
  // attached browser).
  Task<Result<int>> wait() const;
  // Kills a launched process and its helpers now (and reaps it).
  void kill() const;
  // Once a launched process has gone: lets its helpers end within `grace`,
  // kills the rest and waits up to `limit` for them (BrowserProcess::
  // end_helpers). True when none runs; at once for an attached browser.
  Task<bool> end_helpers(Duration grace, Duration limit) const;
  // For a launched process: BrowserProcess::remove_at_exit. Nothing for an
  // attached browser.
  void remove_at_exit(std::vector<std::filesystem::path> dirs) const;
  bool valid() const { return s_ != nullptr; }

 private:
  std::shared_ptr<State> s_;
};

struct Connected {
  Browser browser;
  // The read loop: spawn handler.run() as the browser's handler task.
  Handler handler;
};

// Starts a browser (spawn_browser), then connects to its announced address;
// all within `timeout`. Any failure or cancellation kills the child.
Task<Result<Connected>> launch(RuntimePtr rt, BrowserConfig config, Duration timeout);

// Attaches to a running browser: an http(s) address is asked for its
// WebSocket endpoint at json/version; a ws(s) URL is used as it is.
Task<Result<Connected>> connect(RuntimePtr rt, std::string url, Duration timeout);

}  // namespace tarnwick::cdp
