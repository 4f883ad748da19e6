#include "cdp/client.h"

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "cdp/domain_browser.h"
#include "cdp/domain_network.h"
#include "cdp/domain_page.h"
#include "cdp/domain_runtime.h"
#include "cdp/held_pages.h"
#include "cdp/page_setup.h"
#include "cdp/json_fields.h"
#include "cdp/lookup_world.h"
#include "settings/settings.h"

namespace tarnwick::cdp {

using json = nlohmann::json;
using namespace fields;

namespace {
constexpr std::string_view kInspectorTargetCrashed = "Inspector.targetCrashed";
constexpr std::string_view kTargetCrashed = "Target.targetCrashed";

TarnwickError client_error(std::string text) { return TarnwickError::browser_operation(std::move(text)); }

template <class T>
Task<Result<T>> ready(Result<T> r) {
  co_return r;
}
}  // namespace

// ---- pages ----

struct Page::State {
  std::string target_id;
  Session session;
  std::shared_ptr<void> observer;

  mutable std::mutex m;
  std::optional<std::string> main_frame;
  std::optional<std::string> main_loader;
  // A tab shows its initial blank document until something else commits.
  std::string url = "about:blank";
  std::unordered_map<std::string, std::int64_t> frame_contexts;  // frame id -> default context
  std::unordered_map<std::int64_t, std::string> context_frames;  // default context -> frame id
  dom::LookupWorldRecords lookup_worlds;
  bool detached = false;
  bool crashed = false;
  // The URL of the main frame's navigation to a new document while it is on
  // its way: from its start until it commits, turns out to stay within the
  // document, or ends without a document (a stop, a 204, a download).
  std::optional<std::string> navigating_to;
  // Set once the renderer answered the page's set-up. A tab whose first
  // navigation began before we could hear of it (a link's popup in a
  // renderer of its own) answers nothing before its commit.
  bool set_up_answered = false;
  bool first_document_pending = false;
  bool launched_here = false;
  std::vector<std::weak_ptr<std::function<void()>>> crash_watchers;
  std::optional<EventStream> early_dialogs;
  // Set before the first event; see PageMaking::on_dialog.
  std::function<void()> on_dialog;
  // The session of the tab that opened this one, when this page can reach
  // it (set once, before the first event).
  std::string opener_session;

  // The renderer crashed (the tab's own Inspector.targetCrashed, or the
  // browser's Target.targetCrashed): calls it would answer fail at once from
  // now on, and those in flight fail now; waits that hear of no command
  // learn it from their watchers. Runs on the read loop.
  void mark_crashed() {
    std::vector<std::shared_ptr<std::function<void()>>> watchers;
    {
      std::lock_guard lk(m);
      if (crashed) return;
      crashed = true;
      std::erase_if(crash_watchers, [](const auto& w) { return w.expired(); });
      for (const auto& w : crash_watchers) {
        if (auto fn = w.lock()) watchers.push_back(std::move(fn));
      }
    }
    session.connection().renderer_crashed(session.id(), settings::tab_crashed_message());
    for (const auto& fn : watchers) (*fn)();
  }

  // Runs on the read loop, before any later answer of this session.
  void on_event(const Event& e) {
    const json& p = e.params;
    if (e.method == kInspectorTargetCrashed) {
      mark_crashed();
      return;
    }
    if (e.method == "Page.javascriptDialogOpening") {
      if (!opener_session.empty()) release_opener_input(p);
      if (on_dialog) on_dialog();
    }
    bool recovered = false;
    {
      std::lock_guard lk(m);
      on_event_locked(e, p);
      const bool committed = e.method == "Page.frameNavigated" && main_frame_committed(p);
      if (crashed && committed) {
        crashed = false;
        recovered = true;
      }
      follow_navigation(e, p, committed);
    }
    if (recovered) session.connection().renderer_crashed(session.id(), std::nullopt);
  }

  // A page target's main frame has the target's id; the events name it so
  // before the frame tree or a commit told us.
  bool is_main_frame(std::string_view frame_id) const {
    return main_frame ? frame_id == *main_frame : frame_id == target_id;
  }

  // Keeps navigating_to, and lifts the first-document hold once nothing is
  // on its way any more, in whichever order the events and the hold come:
  // both change under the lock, so an end that slipped in before the hold
  // leaves nothing to hold for. Under m.
  void follow_navigation(const Event& e, const json& p, bool committed) {
    if (e.method == page::kFrameStartedNavigating) {
      if (!is_main_frame(string_or_empty(p, "frameId"))) return;
      const std::string type = string_or_empty(p, "navigationType");
      if (type == "sameDocument" || type == "historySameDocument") return;
      navigating_to = string_or_empty(p, "url");
      return;
    }
    const bool ended = committed ||
                       ((e.method == page::kNavigatedWithinDocument || e.method == page::kFrameStoppedLoading) &&
                        is_main_frame(string_or_empty(p, "frameId")));
    if (!ended) return;
    navigating_to.reset();
    lift_first_document_hold();
  }

  void lift_first_document_hold() {
    if (!first_document_pending) return;
    first_document_pending = false;
    session.connection().hold_renderer_calls(session.id(), std::nullopt);
  }

  // The renderer answered the set-up: it holds no command, whatever we
  // heard of the navigation.
  void mark_set_up_answered() {
    std::lock_guard lk(m);
    set_up_answered = true;
    if (!navigating_to) lift_first_document_hold();
  }

  // A page that can reach its opener shares its opener's renderer when both
  // are of one site, and a dialog it shows holds that renderer: the
  // opener's input in flight (the click whose handler opened this page) is
  // answered only once the dialog closes. That input went in, so it is done
  // now, as it is for a dialog of the opener's own; a hold of the opener's
  // own dialog is left as it is.
  void release_opener_input(const json& p) {
    const Connection c = session.connection();
    if (c.renderer_held(opener_session)) return;
    c.hold_renderer_calls(opener_session, settings::javascript_dialog_open_message(string_or_empty(p, "type"),
                                                                                   string_or_empty(p, "message")));
    c.hold_renderer_calls(opener_session, std::nullopt);
  }

  static bool main_frame_committed(const json& p) {
    auto f = p.find("frame");
    return f != p.end() && f->is_object() && !f->contains("parentId");
  }

  // The URL of a frame as the browser reports it; a tab's initial empty
  // document, which nothing committed, is reported without one.
  static std::string shown_url(const json& frame) {
    std::string u = string_or_empty(frame, "url") + string_or_empty(frame, "urlFragment");
    return u.empty() ? std::string("about:blank") : u;
  }

  void on_event_locked(const Event& e, const json& p) {
    // A document its opener opened and writes (document.open) takes the
    // opener's URL without a navigation.
    if (e.method == "Page.frameNavigated" || e.method == page::kDocumentOpened) {
      auto f = p.find("frame");
      if (f == p.end() || !f->is_object() || f->contains("parentId")) return;
      main_frame = string_or_empty(*f, "id");
      main_loader = string_or_empty(*f, "loaderId");
      url = shown_url(*f);
    } else if (e.method == "Page.navigatedWithinDocument") {
      if (main_frame && string_or_empty(p, "frameId") == *main_frame) url = string_or_empty(p, "url");
    } else if (e.method == "Runtime.executionContextCreated") {
      auto c = p.find("context");
      if (c == p.end() || !c->is_object()) return;
      auto id = c->find("id");
      auto aux = c->find("auxData");
      if (id == c->end() || !id->is_number_integer() || aux == c->end()) return;
      std::string frame = string_or_empty(*aux, "frameId");
      if (frame.empty()) return;
      std::int64_t ctx = id->get<std::int64_t>();
      if (!bool_or(*aux, "isDefault", false)) {
        lookup_worlds.created(frame, *c);
        return;
      }
      if (auto old = frame_contexts.find(frame); old != frame_contexts.end()) context_frames.erase(old->second);
      frame_contexts[frame] = ctx;
      context_frames[ctx] = std::move(frame);
    } else if (e.method == "Runtime.executionContextDestroyed") {
      auto id = p.find("executionContextId");
      if (id == p.end() || !id->is_number_integer()) return;
      lookup_worlds.forget(id->get<std::int64_t>());
      auto it = context_frames.find(id->get<std::int64_t>());
      if (it == context_frames.end()) return;
      frame_contexts.erase(it->second);
      context_frames.erase(it);
    } else if (e.method == "Runtime.executionContextsCleared") {
      frame_contexts.clear();
      context_frames.clear();
      lookup_worlds.clear();
    }
  }

  void seed_from_frame_tree(const json& tree) {
    auto f = tree.find("frame");
    if (f == tree.end()) return;
    std::lock_guard lk(m);
    if (main_frame) return;  // an event already said more
    main_frame = string_or_empty(*f, "id");
    main_loader = string_or_empty(*f, "loaderId");
    url = shown_url(*f);
  }
};

const std::string& Page::target_id() const { return s_->target_id; }
const Session& Page::session() const { return s_->session; }

Task<Result<json>> Page::execute(std::string_view method, json params) const {
  return s_->session.call(method, std::move(params));
}

EventStream Page::subscribe(std::initializer_list<std::string_view> methods) const {
  return s_->session.subscribe(methods);
}

std::string Page::url() const {
  std::lock_guard lk(s_->m);
  return s_->url;
}

std::optional<std::string> Page::main_frame_id() const {
  std::lock_guard lk(s_->m);
  // Before the frame tree or a commit named it (a new tab whose renderer
  // answers nothing yet), the main frame is known by its target's id.
  return s_->main_frame ? s_->main_frame : std::optional<std::string>(s_->target_id);
}

std::optional<std::string> Page::main_loader_id() const {
  std::lock_guard lk(s_->m);
  return s_->main_loader;
}

std::optional<std::int64_t> Page::execution_context(std::string_view frame_id) const {
  std::lock_guard lk(s_->m);
  auto it = s_->frame_contexts.find(std::string(frame_id));
  if (it == s_->frame_contexts.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> Page::main_execution_context() const {
  std::lock_guard lk(s_->m);
  if (!s_->main_frame) return std::nullopt;
  auto it = s_->frame_contexts.find(*s_->main_frame);
  if (it == s_->frame_contexts.end()) return std::nullopt;
  return it->second;
}

std::size_t Page::context_count() const {
  std::lock_guard lk(s_->m);
  return s_->frame_contexts.size();
}

bool Page::hold_until_first_document(const std::optional<std::string>& blank_loader,
                                     std::string_view requested_url) const {
  std::lock_guard lk(s_->m);
  if (s_->detached || s_->main_loader != blank_loader || (!s_->navigating_to && s_->set_up_answered)) return false;
  s_->first_document_pending = true;
  s_->session.connection().hold_renderer_calls(
      s_->session.id(), settings::first_document_pending_message(s_->navigating_to.value_or(std::string(requested_url))));
  return true;
}

bool Page::first_document_pending() const {
  std::lock_guard lk(s_->m);
  // A tab that closed or crashed shows nothing any more: its reads fail as
  // any others do.
  return s_->first_document_pending && !s_->detached && !s_->crashed && !s_->session.connection().closed();
}

bool Page::crashed() const {
  std::lock_guard lk(s_->m);
  return s_->crashed;
}

std::shared_ptr<void> Page::watch_crashes(std::function<void()> fn) const {
  auto watcher = std::make_shared<std::function<void()>>(std::move(fn));
  std::lock_guard lk(s_->m);
  std::erase_if(s_->crash_watchers, [](const auto& w) { return w.expired(); });
  s_->crash_watchers.push_back(watcher);
  return watcher;
}

std::optional<std::int64_t> Page::lookup_world(std::string_view frame_id) const {
  std::lock_guard lk(s_->m);
  return s_->lookup_worlds.of_frame(frame_id);
}

void Page::remember_lookup_world(std::string frame_id, std::int64_t context) const {
  std::lock_guard lk(s_->m);
  s_->lookup_worlds.remember(std::move(frame_id), context);
}

void Page::forget_lookup_world(std::int64_t context) const {
  std::lock_guard lk(s_->m);
  s_->lookup_worlds.forget(context);
}

std::optional<std::string> Page::frame_of_context(std::int64_t context) const {
  std::lock_guard lk(s_->m);
  if (auto it = s_->context_frames.find(context); it != s_->context_frames.end()) return it->second;
  return s_->lookup_worlds.frame_of(context);
}

bool Page::session_detached() const {
  std::lock_guard lk(s_->m);
  return s_->detached;
}


bool Page::browser_launched_here() const { return s_->launched_here; }

std::optional<EventStream> Page::take_early_dialog_events() const {
  std::lock_guard lk(s_->m);
  return std::exchange(s_->early_dialogs, std::nullopt);
}

bool Page::detached() const {
  {
    std::lock_guard lk(s_->m);
    if (s_->detached) return true;
  }
  return s_->session.connection().closed();
}

// ---- making and setting up pages ----

std::shared_ptr<Page::State> make_page_state(PageMaking making) {
  auto ps = std::make_shared<Page::State>();
  ps->target_id = std::move(making.target_id);
  ps->launched_here = making.launched_here;
  ps->session = making.conn.session(making.session_id);
  ps->opener_session = std::move(making.opener_session);
  ps->observer = making.conn.observe(making.session_id, [w = std::weak_ptr<Page::State>(ps)](const Event& e) {
    if (auto p = w.lock()) p->on_event(e);
  });
  ps->on_dialog = std::move(making.on_dialog);
  if (making.keep_early_dialogs) {
    ps->early_dialogs = ps->session.subscribe({"Page.javascriptDialogOpening", "Page.javascriptDialogClosed"});
  }
  return ps;
}

// The children of `together` start in turn on this strand, each sending its
// command at its first step: so the commands go out in this order, and the
// run, when there is one, last.
Task<Status> set_up_page(std::shared_ptr<Page::State> ps, bool ignore_certificate_errors,
                         std::optional<Session> held) {
  const Session s = ps->session.unheld();
  Task<Status> security = ignore_certificate_errors ? security::set_ignore_certificate_errors(s, true)
                                                    : ready(Status{});
  Task<Status> run = held ? runtime::run_if_waiting_for_debugger(*held) : ready(Status{});
  // Focus emulation: a tab behind the front one is otherwise hidden to its
  // page and throttled by the browser (input answered seconds late).
  // The lookup world is made by the browser in every document from now on
  // (domain_dom.h); where that is refused, each document's world is made on
  // first use instead. The frame tree comes after Page.enable: a commit
  // between the two is then both in the tree or reported by an event.
  auto [a, b, c, d, e, world, tree, ran] =
      co_await together(page::enable(s), runtime::enable(s), network::enable(s), std::move(security),
                        emulation::set_focus_emulation_enabled(s, true),
                        page::make_world_in_every_document(s, std::string(kLookupWorldName)), page::get_frame_tree(s),
                        std::move(run));
  (void)world;
  if (tree) ps->seed_from_frame_tree(*tree);
  ps->mark_set_up_answered();
  for (Status* st : {&ran, &a, &b, &c, &d, &e}) {
    if (!*st) co_return fail(st->error());
  }
  co_return Status{};
}

Task<void> PendingSetUp::wait(Duration d) { (void)co_await settled.lock_for(capped_span(d)); }

Task<Result<Page>> page_when_set_up(std::shared_ptr<PendingSetUp> p,
                                    std::optional<WaitClock::time_point> hand_out_at) {
  for (;;) {
    {
      std::unique_lock lk(p->m);
      if (p->outcome) {
        if (!*p->outcome) co_return fail(p->outcome->error());
        co_return Page(p->page);
      }
      if (p->page && (p->dialog_shown || (hand_out_at && WaitClock::now() >= *hand_out_at))) {
        p->handed_out = true;
        std::function<void()> keep = p->keep;
        std::shared_ptr<Page::State> page = p->page;
        lk.unlock();
        if (keep) keep();
        co_return Page(std::move(page));
      }
    }
    co_await p->wait(hand_out_at ? remaining_span(*hand_out_at) : kFarSpan);
  }
}

// ---- the browser ----

struct Browser::State {
  RuntimePtr rt;
  Connection conn;
  std::shared_ptr<BrowserProcess> process;
  std::string ws_url;
  bool ignore_certificate_errors = false;
  std::shared_ptr<void> observer;
  std::shared_ptr<HeldPages> held;

  mutable std::mutex m;
  std::vector<target::TargetInfo> targets;  // in discovery order
  std::unordered_map<std::string, std::weak_ptr<Page::State>> pages;

  void on_event(const Event& e) {
    if (e.method == target::kAttachedToTarget) {
      held->on_attached(e);
      return;
    }
    if (e.method == target::kTargetCreated || e.method == target::kTargetInfoChanged) {
      Result<target::TargetInfo> t = target::target_info_of(e);
      if (!t) return;
      if (e.method == target::kTargetCreated) held->on_target_created(*t);
      std::lock_guard lk(m);
      for (auto& known : targets) {
        if (known.target_id == t->target_id) {
          known = std::move(*t);
          return;
        }
      }
      targets.push_back(std::move(*t));
    } else if (e.method == target::kTargetDestroyed) {
      Result<std::string> id = target::destroyed_target_id(e);
      if (!id) return;
      {
        std::lock_guard lk(m);
        std::erase_if(targets, [&](const target::TargetInfo& t) { return t.target_id == *id; });
        pages.erase(*id);
      }
      held->on_target_destroyed(*id);
    } else if (e.method == kTargetCrashed) {
      std::shared_ptr<Page::State> crashed;
      {
        std::lock_guard lk(m);
        if (auto it = pages.find(string_or_empty(e.params, "targetId")); it != pages.end()) crashed = it->second.lock();
      }
      if (crashed) crashed->mark_crashed();
    } else if (e.method == target::kDetachedFromTarget) {
      std::string sid = string_or_empty(e.params, "sessionId");
      std::lock_guard lk(m);
      for (auto it = pages.begin(); it != pages.end(); ++it) {
        auto p = it->second.lock();
        if (p && p->session.id() == sid) {
          std::lock_guard plk(p->m);
          p->detached = true;
          pages.erase(it);
          break;
        }
      }
    }
  }

  // The session of the live page of a target, or "".
  std::string session_of(const std::string& target_id) const {
    std::lock_guard lk(m);
    auto it = pages.find(target_id);
    if (it == pages.end()) return {};
    auto p = it->second.lock();
    return p ? p->session.id() : std::string();
  }

  void keep(const std::string& target_id, const std::shared_ptr<Page::State>& ps) {
    std::lock_guard lk(m);
    pages[target_id] = ps;
  }

  void shutdown() {
    conn.close();
    if (process) process->kill();
  }
};

Browser::Browser(std::shared_ptr<State> s) : s_(std::move(s)) {}
Browser::Browser(Browser&&) noexcept = default;
Browser& Browser::operator=(Browser&& o) noexcept {
  if (this != &o) {
    if (s_) s_->shutdown();
    s_ = std::move(o.s_);
  }
  return *this;
}
Browser::~Browser() {
  if (s_) s_->shutdown();
}

const Connection& Browser::connection() const { return s_->conn; }
Session Browser::session() const { return s_->conn.browser(); }
const RuntimePtr& Browser::runtime() const { return s_->rt; }
const std::string& Browser::ws_url() const { return s_->ws_url; }
bool Browser::launched() const { return s_->process != nullptr; }
void Browser::remove_at_exit(std::vector<std::filesystem::path> dirs) const {
  if (s_->process) s_->process->remove_at_exit(std::move(dirs));
}
std::optional<pid_t> Browser::pid() const {
  if (!s_->process) return std::nullopt;
  return s_->process->pid();
}
bool Browser::ignore_certificate_errors() const { return s_->ignore_certificate_errors; }

Task<Result<json>> Browser::execute(std::string_view method, json params) const {
  return s_->conn.browser().call(method, std::move(params));
}

EventStream Browser::subscribe(std::initializer_list<std::string_view> methods) const {
  return s_->conn.browser().subscribe(methods);
}

std::vector<target::TargetInfo> Browser::targets() const {
  std::lock_guard lk(s_->m);
  return s_->targets;
}

std::optional<target::TargetInfo> Browser::target(std::string_view target_id) const {
  std::lock_guard lk(s_->m);
  for (const auto& t : s_->targets) {
    if (t.target_id == target_id) return t;
  }
  return std::nullopt;
}

namespace {
Task<Result<std::vector<target::TargetInfo>>> fetch_and_store(std::shared_ptr<Browser::State> st,
                                                              Task<Result<std::vector<target::TargetInfo>>> call) {
  Result<std::vector<target::TargetInfo>> r = co_await std::move(call);
  if (r) {
    std::lock_guard lk(st->m);
    st->targets = *r;
  }
  co_return r;
}

bool is_unknown_target(const TarnwickError& e) {
  const std::string& d = e.detail();
  return d.find("No target with given id") != std::string::npos || d.find("not found") != std::string::npos;
}

// The set-up of a page attached by get_page, on a task of its own: a caller
// that takes the page before the answers leaves it running.
Task<void> run_set_up(std::shared_ptr<Browser::State> st, std::shared_ptr<Page::State> ps,
                      std::shared_ptr<PendingSetUp> pending) {
  std::optional<Status> done = co_await with_timeout(set_up_page(ps, st->ignore_certificate_errors, std::nullopt),
                                                     capped_span(settings::cdp_timeout_duration()));
  Status outcome = done ? std::move(*done)
                        : Status(fail(TarnwickError::timeout(fmt::format(
                              "setting up the tab {}: the browser did not answer within the command timeout",
                              ps->target_id))));
  if (outcome) st->keep(ps->target_id, ps);
  pending->settle(std::move(outcome));
}

Task<Result<Page>> attach_page(std::shared_ptr<Browser::State> st, std::string target_id,
                               std::optional<WaitClock::time_point> hand_out_at) {
  Result<std::string> sid;
  {
    HeldPages::Attaching mark = st->held->attaching(target_id);
    sid = co_await target::attach_to_target(st->conn.browser(), target_id);
  }
  if (!sid) {
    if (is_unknown_target(sid.error())) {
      co_return fail(client_error(fmt::format("no target {}: Requested value not found. ({})", target_id, sid.error().detail())));
    }
    co_return fail(sid.error());
  }
  std::shared_ptr<Page::State> ps =
      make_page_state(PageMaking{st->conn, *sid, target_id, st->process != nullptr, {}, false});
  auto pending = std::make_shared<PendingSetUp>();
  pending->page = ps;
  pending->keep = [w = std::weak_ptr<Browser::State>(st), ps] {
    if (auto s = w.lock()) s->keep(ps->target_id, ps);
  };
  st->rt->spawn(run_set_up(st, ps, pending));
  Result<Page> page = co_await page_when_set_up(std::move(pending), hand_out_at);
  co_return page;
}

Task<Result<Page>> get_page_of(std::shared_ptr<Browser::State> st, std::string target_id,
                               std::optional<WaitClock::time_point> hand_out_at) {
  std::optional<Result<Page>> adopted = co_await st->held->adopted(target_id, hand_out_at);
  if (adopted) co_return std::move(*adopted);
  {
    std::lock_guard lk(st->m);
    auto it = st->pages.find(target_id);
    if (it != st->pages.end()) {
      if (auto p = it->second.lock()) {
        bool gone;
        {
          std::lock_guard plk(p->m);
          gone = p->detached;
        }
        if (!gone) co_return Page(p);
      }
    }
  }
  Result<Page> r = co_await attach_page(std::move(st), std::move(target_id), hand_out_at);
  co_return r;
}

Task<Result<Page>> new_page_of(std::shared_ptr<Browser::State> st, NewPageParams params) {
  target::CreateTargetParams p;
  p.url = std::move(params.url);
  p.browser_context_id = std::move(params.browser_context_id);
  p.new_window = params.new_window;
  p.background = params.background;
  Result<std::string> id = co_await target::create_target(st->conn.browser(), std::move(p));
  if (!id) co_return fail(id.error());
  Result<Page> r = co_await attach_page(std::move(st), std::move(*id), std::nullopt);
  co_return r;
}
}  // namespace

Task<Result<std::vector<target::TargetInfo>>> Browser::fetch_targets() const {
  return fetch_and_store(s_, target::get_targets(s_->conn.browser()));
}

Task<Result<Page>> Browser::new_page(NewPageParams params) const { return new_page_of(s_, std::move(params)); }

Task<Result<Page>> Browser::get_page(std::string target_id, std::optional<WaitClock::time_point> hand_out_at) const {
  return get_page_of(s_, std::move(target_id), hand_out_at);
}

Task<Result<std::shared_ptr<void>>> Browser::claim_tabs_opened_by(std::string opener_target_id) const {
  return s_->held->claim(std::move(opener_target_id));
}

Task<void> Browser::end_claim(std::shared_ptr<void> token) const { return s_->held->end_claim(std::move(token)); }

bool Browser::holding_new_tabs() const { return s_->held->holding(); }

Task<Result<std::string>> Browser::create_browser_context() const {
  return target::create_browser_context(s_->conn.browser());
}

Task<Status> Browser::dispose_browser_context(std::string browser_context_id) const {
  return target::dispose_browser_context(s_->conn.browser(), std::move(browser_context_id));
}

Task<Status> Browser::close() const { return browser::close(s_->conn.browser()); }

Task<Result<int>> Browser::wait() const {
  if (!s_->process) return ready<int>(0);
  return s_->process->wait();
}

void Browser::kill() const {
  if (s_->process) s_->process->kill();
}

Task<bool> Browser::end_helpers(Duration grace, Duration limit) const {
  if (!s_->process) return [](bool v) -> Task<bool> { co_return v; }(true);
  return s_->process->end_helpers(grace, limit);
}

// ---- launch and connect ----

namespace {
Connected assemble(RuntimePtr rt, Connection conn, std::shared_ptr<BrowserProcess> process, std::string ws_url,
                   bool ignore_certificate_errors) {
  auto st = std::make_shared<Browser::State>();
  st->rt = std::move(rt);
  st->conn = conn;
  st->process = std::move(process);
  st->ws_url = std::move(ws_url);
  st->ignore_certificate_errors = ignore_certificate_errors;
  std::weak_ptr<Browser::State> w = st;
  st->held = std::make_shared<HeldPages>(HeldPages::Host{
      st->rt, conn, st->process != nullptr, ignore_certificate_errors,
      [w](const std::string& id) {
        auto s = w.lock();
        return s ? s->session_of(id) : std::string();
      },
      [w](const std::string& id, const std::shared_ptr<Page::State>& ps) {
        if (auto s = w.lock()) s->keep(id, ps);
      }});
  st->observer = conn.observe({}, [w = std::weak_ptr<Browser::State>(st)](const Event& e) {
    if (auto s = w.lock()) s->on_event(e);
  });
  return Connected{Browser(std::move(st)), conn.handler()};
}

}  // namespace

Task<Result<Connected>> launch(RuntimePtr rt, BrowserConfig config, Duration timeout) {
  const WaitClock::time_point deadline = deadline_after(timeout);
  bool ignore = config.ignore_certificate_errors;
  Result<Launched> l = co_await spawn_browser(rt, std::move(config), timeout);
  if (!l) co_return fail(l.error());
  // Leaving on any road but success drops l->process, which kills the child.
  Result<Connection> c = co_await Connection::open(rt, l->ws_url, remaining_span(deadline));
  if (!c) co_return fail(TarnwickError::browser_launch(c.error().detail()));
  co_return assemble(rt, std::move(*c), std::move(l->process), l->ws_url, ignore);
}

Task<Result<Connected>> connect(RuntimePtr rt, std::string url, Duration timeout) {
  const WaitClock::time_point deadline = deadline_after(timeout);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  Result<ParsedUrl> pu = parse_url(url);
  if (!pu) co_return fail(pu.error());
  std::string ws_url = url;
  if (pu->scheme == "http" || pu->scheme == "https") {
    std::optional<Result<std::string>> r = co_await with_timeout(resolve_ws_url(rt, url), timeout);
    if (!r) co_return fail(client_error(fmt::format("asking {} for its DevTools address timed out", url)));
    if (!*r) co_return fail(r->error());
    ws_url = std::move(**r);
  }
  Result<Connection> c = co_await Connection::open(rt, ws_url, remaining_span(deadline));
  if (!c) co_return fail(c.error());
  co_return assemble(rt, std::move(*c), nullptr, ws_url, false);
}

}  // namespace tarnwick::cdp
