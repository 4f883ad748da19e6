// Navigation with the load modes, the load waits, reload and history.
//
// Loading is judged by polling document.readyState and reading the HTML.
// Two guards keep those polls from reading the old document:
//   - Page.navigate returns only once the new document has committed (its
//     loaderId seen in Page.frameNavigated), or at once for a same-document
//     target; an errorText (a refused port, a 204, a download) is a failure.
//   - Eager mode navigates by script, so the old document is marked first and
//     the wait starts counting only once the mark is gone.
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "cdp/connection_error.h"
#include "cdp/domain_dom.h"
#include "cdp/domain_page.h"
#include "cdp/json_fields.h"
#include "error/interrupt.h"
#include "command/executor.h"
#include "page/page.h"
#include "url/url.h"
#include "cdp/json_text.h"

namespace tarnwick {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDefaultPageLoadMs = 30000;
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr std::string_view kNavigationTokenName = "__tarnwickNavigationToken";
constexpr std::string_view kFrameStartedLoading = "Page.frameStartedLoading";
constexpr std::uint64_t kMinCheckMs = 50;
constexpr cdp::Duration kCommitAfterStop = std::chrono::milliseconds(100);

// Which progress events end a pause (any, when none is given): a wait for the load need not look
// again when only the DOM became ready.
using WakeFilter = bool (*)(const cdp::Event&);
bool load_progress(const cdp::Event& e) {
  if (e.method != cdp::page::kLifecycleEvent) return true;
  auto name = e.params.find("name");
  return name != e.params.end() && *name == "load";
}

// One check at once, then every 50 ms until the deadline, the last one at
// the deadline. The check is given the time left as the limit of its own
// DevTools call, so the wait never runs past its timeout by more than one
// pause; never less than a pause, which a round trip needs (a wait of 0
// still makes one real check).
// The pause between checks ends early when the tab reports progress of its
// loading (a lifecycle, load or stop event): the state is still judged by
// the check alone, the events only say when to look again. A failed check is
// "not yet", unless the tab closed, the connection ended or the caller was
// interrupted: those end the wait at once with an error.
template <class Check>
Result<bool> poll_until(const cdp::RuntimePtr& runtime, const cdp::Page& page, std::uint64_t timeout_ms,
                        Check check, WakeFilter wake = nullptr) {
  const auto deadline = deadline_after(timeout_ms);
  // Registered before the first check: progress during a check wakes the
  // next pause at once.
  cdp::EventStream progress = page.subscribe({cdp::page::kLifecycleEvent, cdp::page::kLoadEventFired,
                                              cdp::page::kDomContentEventFired, cdp::page::kFrameStoppedLoading});
  while (true) {
    while (progress.try_next()) {
    }
    if (check(std::max<std::uint64_t>(remaining_timeout_ms(deadline), kMinCheckMs))) return true;
    if (std::optional<TarnwickError> gone = tab_gone_error(page)) return fail(std::move(*gone));
    if (interrupt::pending()) return fail(interrupt::interrupted_error());
    const auto now = WaitClock::now();
    if (now >= deadline) return false;
    const auto pause = std::min<WaitClock::duration>(kPollInterval, deadline - now);
    if (progress.ended()) {
      if (!interrupt::sleep_for(pause)) return fail(interrupt::interrupted_error());
      continue;
    }
    (void)runtime->block_on(cdp::event_within(&progress, std::chrono::duration_cast<cdp::Duration>(pause), wake));
    if (interrupt::pending()) return fail(interrupt::interrupted_error());
  }
}

bool is_web_url(std::string_view target) { return target.starts_with("http://") || target.starts_with("https://"); }

std::string_view without_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

// The current URL plus a #fragment: the document stays, only the fragment moves.
bool is_same_document_target(std::string_view current, std::string_view target) {
  if (target.find('#') == std::string_view::npos || current.empty()) return false;
  return without_fragment(current) == without_fragment(target);
}

TarnwickError page_connect_timed_out(std::string_view target) {
  return TarnwickError::timeout(settings::page_connect_timed_out_message(target));
}

// A wait's answer as an attempt's step: its error, or the timeout for false.
Status loaded_or_timed_out(Result<bool> waited, std::string_view target) {
  if (!waited) return fail(std::move(waited.error()));
  if (!*waited) return fail(page_connect_timed_out(target));
  return {};
}

std::string percent_encode_path(std::string_view path) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Page.navigate, then the commit of the document it started. The event
// stream is registered before the command goes out, so the commit cannot be
// missed; events are matched by frame and loader id, which filters stale
// events of earlier navigations.
cdp::Task<Result<bool>> navigate_and_commit(cdp::Page page, std::string url) {
  cdp::EventStream events = page.subscribe({cdp::page::kFrameNavigated});
  Result<cdp::page::NavigateResult> r = co_await cdp::page::navigate(page.session(), std::move(url));
  if (!r) co_return fail(std::move(r.error()));
  if (r->error_text) co_return fail(TarnwickError::browser_operation(*r->error_text));
  if (!r->loader_id) co_return true;
  for (;;) {
    std::optional<cdp::Event> e = co_await events.next();
    if (!e) break;
    auto f = e->params.find("frame");
    if (f == e->params.end() || !f->is_object()) continue;
    if (cdp::fields::string_or_empty(*f, "id") == r->frame_id &&
        cdp::fields::string_or_empty(*f, "loaderId") == *r->loader_id) {
      co_return true;
    }
  }
  co_return fail(TarnwickError::browser_operation(
      settings::localized_message("the tab went away before the navigation committed", "导航提交前标签页已关闭")));
}

cdp::Task<Status> navigate_with_cdp_timeout(cdp::Page page, std::string url) {
  Result<bool> r = co_await run_page_future_with_cdp_timeout(navigate_and_commit(std::move(page), std::move(url)),
                                                             "navigate");
  if (!r) co_return fail(std::move(r.error()));
  co_return Status{};
}

// Page.navigate and its commit under the DevTools command timeout, or under
// the attempt's budget when that is shorter: a server that never answers
// costs the attempt's time, not the command timeout.
cdp::Task<Status> navigate_within(cdp::Page page, std::string url, std::uint64_t budget_ms) {
  const cdp::Duration command_timeout = capped_span(settings::cdp_timeout_duration());
  const cdp::Duration budget = capped_span(std::max<std::uint64_t>(budget_ms, 1));
  if (budget >= command_timeout) co_return co_await navigate_with_cdp_timeout(std::move(page), std::move(url));
  std::optional<Result<bool>> r = co_await cdp::with_timeout(navigate_and_commit(page, url), budget);
  if (!r) co_return fail(page_connect_timed_out(url));
  if (!*r) co_return fail(page_operation_error("navigate", r->error()));
  co_return Status{};
}

// The browser has acted on a reload, a history move or a new tab's first
// navigation: another document committed in the main frame, the same
// document moved, loading stopped without a commit (a 204, a download), or a
// dialog (beforeunload) opened, which is left for the caller to handle. The
// end of the stream (the tab is gone) also ends the wait. A stop counts only
// after a start seen here: the document that the previous navigation
// committed may still be loading, and its own stop can come first.
enum class Moved { Other, Committed, Stopped };
cdp::Task<Result<Moved>> main_frame_moved(cdp::EventStream* events, std::optional<std::string> frame,
                                          std::optional<std::string> old_loader, bool stop_counts) {
  auto is_main = [&](const std::string& id) { return !frame || id == *frame; };
  bool started = false;
  for (;;) {
    std::optional<cdp::Event> e = co_await events->next();
    if (!e) co_return Moved::Other;
    const json& p = e->params;
    if (e->method == cdp::page::kFrameNavigated) {
      auto f = p.find("frame");
      if (f == p.end() || !f->is_object() || f->contains("parentId")) continue;
      if (!old_loader || cdp::fields::string_or_empty(*f, "loaderId") != *old_loader) co_return Moved::Committed;
    } else if (e->method == kFrameStartedLoading) {
      if (is_main(cdp::fields::string_or_empty(p, "frameId"))) started = true;
    } else if (e->method == cdp::page::kFrameStoppedLoading) {
      if (stop_counts && started && is_main(cdp::fields::string_or_empty(p, "frameId"))) co_return Moved::Stopped;
    } else if (e->method == cdp::page::kNavigatedWithinDocument) {
      if (is_main(cdp::fields::string_or_empty(p, "frameId"))) co_return Moved::Other;
    } else if (e->method == cdp::page::kJavascriptDialogOpening) {
      co_return Moved::Other;
    }
  }
}

// For a few milliseconds after the commit event the browser has not yet
// moved the tab's session to the new document: commands it serves itself
// fail then with "Not attached to an active page" (a reload sent at once
// fails that way). Page.getNavigationHistory, which the browser answers
// without the page, marks the end of that gap by answering; events sent
// before its answer (a commit right behind a stop) are in by then.
cdp::Task<Result<bool>> session_follows_commit(cdp::Page page) {
  for (;;) {
    Result<json> history = co_await page.execute("Page.getNavigationHistory");
    if (history) co_return true;
    if (page.detached()) co_return false;
    co_await cdp::sleep_for(std::chrono::milliseconds(1));
  }
}

// After the answer of a command that navigates the main frame: waits until
// the browser has acted on it (above), within the deadline, so that the next
// command meets the new document rather than one being torn down. A commit
// that does not come in time is not waited for any longer.
cdp::Task<Moved> browser_acted(cdp::Page page, cdp::EventStream* events, std::optional<std::string> frame,
                               std::optional<std::string> old_loader, WaitClock::time_point deadline) {
  auto left = [&] { return remaining_span(deadline); };
  std::optional<Result<Moved>> moved =
      co_await cdp::with_timeout(main_frame_moved(events, frame, old_loader, true), left());
  const Moved how = moved && *moved ? **moved : Moved::Other;
  if (how == Moved::Stopped) {
    // A stop may have a commit right behind it (a page restored from the
    // back-forward cache stops loading just before its commit event): look
    // for one a little longer.
    const cdp::Duration grace = std::min<cdp::Duration>(kCommitAfterStop, left());
    (void)co_await cdp::with_timeout(main_frame_moved(events, frame, old_loader, false), grace);
  }
  if (how != Moved::Other) (void)co_await cdp::with_timeout(session_follows_commit(page), left());
  co_return how;
}

cdp::EventStream main_frame_moves(const cdp::Page& page) {
  return page.subscribe({cdp::page::kFrameNavigated, cdp::page::kNavigatedWithinDocument, kFrameStartedLoading,
                         cdp::page::kFrameStoppedLoading, cdp::page::kJavascriptDialogOpening});
}

// Sends a command that navigates the main frame and returns once the browser
// has acted on it (browser_acted). All of it runs under the DevTools command
// timeout: an unanswered command is that timeout's error.
cdp::Task<Status> navigate_main_frame(cdp::Page page, cdp::Task<Status> command, std::string label) {
  const auto deadline = deadline_after(settings::cdp_timeout_duration());
  std::optional<std::string> frame = page.main_frame_id();
  std::optional<std::string> old_loader = page.main_loader_id();
  // Registered before the command goes out: the commit cannot be missed.
  cdp::EventStream events = main_frame_moves(page);
  cdp::Task<Result<std::monostate>> send = run_page_future_with_cdp_timeout(valueless(std::move(command)), label);
  Result<std::monostate> answer = co_await std::move(send);
  if (!answer) co_return fail(std::move(answer.error()));
  (void)co_await browser_acted(page, &events, std::move(frame), std::move(old_loader), deadline);
  co_return Status{};
}

// A tab opened at about:blank and sent on at once keeps the blank document
// as its first history entry; dropped, the tab's history reads as if it had
// opened at its URL. Only that exact history is touched (two entries, the
// blank one first, the new one current): a page that moved on by itself in
// the meantime keeps what it made.
cdp::Task<Result<bool>> forget_blank_start(cdp::Page page) {
  Result<json> history = co_await page.execute("Page.getNavigationHistory");
  if (!history) co_return false;
  auto entries = history->find("entries");
  if (entries == history->end() || !entries->is_array() || entries->size() != 2 ||
      cdp::fields::string_or_empty((*entries)[0], "url") != "about:blank" ||
      history->value("currentIndex", -1) != 1) {
    co_return false;
  }
  Result<json> reset = co_await page.execute("Page.resetNavigationHistory");
  co_return reset.has_value();
}

cdp::Task<Result<std::optional<cdp::Event>>> next_event(cdp::EventStream* events) { co_return co_await events->next(); }

// The answer of a Page.navigate sent by answer_as_event: kept here, and
// announced by an event of its own in the stream the sender reads the
// browser's events from, so that one wait hears whichever comes first.
constexpr std::string_view kNavigateAnswered = "tarnwick.navigateAnswered";
using NavigateAnswer = std::optional<Result<cdp::page::NavigateResult>>;

// Page.navigate under the command timeout, on a task of its own: the caller
// may stop waiting for the answer (a URL still on its way) while the call
// goes on. The answer is stored before the event goes out; the stream's
// queue orders the two for its reader.
cdp::Task<void> answer_as_event(cdp::Session session, std::string url, std::shared_ptr<NavigateAnswer> out,
                                cdp::EventSender to) {
  std::optional<Result<cdp::page::NavigateResult>> r = co_await cdp::with_timeout(
      cdp::page::navigate(session, std::move(url)), capped_span(settings::cdp_timeout_duration()));
  if (!r) co_return;  // the caller has long stopped waiting
  *out = std::move(*r);
  (void)to.push(cdp::Event{std::string(kNavigateAnswered), {}, json::object()});
}

// Page.navigate of a tab still on the blank document it opened with, within
// `budget`: returns once the browser has acted on it (browser_acted: the
// document or the browser's error page committed, or loading stopped without
// one), or when the budget is spent with the document still on its way (a
// server slow to answer); the navigation goes on either way, and no load is
// waited for. Only a refusal of the command (an invalid URL) or the loss of
// the tab fails, with the client's own error.
//
// The browser answers a URL it refuses at once, and one it takes only once
// the server's headers came, after announcing the start of the main frame's
// navigation. So the budget ends the wait only after that announcement: a
// refusal that comes after a short budget is still heard.
cdp::Task<Status> navigate_from_blank(cdp::RuntimePtr runtime, cdp::Page page, std::string url,
                                      cdp::Duration budget) {
  const auto deadline = deadline_after(budget);
  const auto last_chance = deadline_after(settings::cdp_timeout_duration());
  std::optional<std::string> frame = page.main_frame_id();
  std::optional<std::string> old_loader = page.main_loader_id();
  cdp::EventStream events = main_frame_moves(page);
  cdp::EventStream signs = page.subscribe({cdp::page::kFrameStartedNavigating});
  auto answer = std::make_shared<NavigateAnswer>();
  runtime->spawn(answer_as_event(page.session(), url, answer, signs.sender()));
  // Still on its way: until its document commits, the tab shows the blank
  // one, and the browser would hold the renderer's commands until then.
  auto on_its_way = [&] {
    page.hold_until_first_document(old_loader, url);
    return Status{};
  };
  for (bool taken = false;;) {
    const cdp::Duration left = remaining_span(taken ? deadline : last_chance);
    std::optional<Result<std::optional<cdp::Event>>> sign = co_await cdp::with_timeout(next_event(&signs), left);
    if (!sign) co_return on_its_way();
    if (!*sign) co_return fail(std::move(sign->error()));
    if (!**sign) co_return fail(cdp::client_error(settings::tab_closed_message()));
    const cdp::Event& e = ***sign;
    if (e.method == kNavigateAnswered) break;
    if (!frame || cdp::fields::string_or_empty(e.params, "frameId") == *frame) taken = true;
  }
  if (!**answer) co_return fail(std::move((*answer)->error()));
  const Moved how = co_await browser_acted(page, &events, frame, old_loader, deadline);
  if (how == Moved::Committed) {
    (void)co_await cdp::with_timeout(forget_blank_start(page), remaining_span(deadline));
  } else if (how == Moved::Other) {
    co_return on_its_way();
  }
  co_return Status{};
}

std::atomic<std::uint64_t> next_navigation_token{1};

// document.readyState through the document's interface, in the main
// frame's lookup world: neither an image or a form named readyState nor a
// page's own Document.prototype getter stands in for it. The world is the
// current document's: one replaced under the read takes its world along and
// the read goes to the new one, so whatever document is there answers.
std::string ready_state_expression() { return cdp::dom::dom_expression("return read(document, 'readyState');"); }

// document.readyState, under the script timeout or the caller's shorter
// limit; nullopt for any failure.
std::optional<std::string> ready_state_within(const Page& page, std::uint64_t limit_ms) {
  Result<json> v = page.evaluate_in_lookup_world(ready_state_expression(), limit_ms);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

Result<std::string> normalize_navigation_target(const std::string& target) {
  std::optional<fs::path> local;
  // A file URL's query and fragment are the page's own (hash routes, a
  // query its script reads): they stay on the rebuilt URL.
  std::string suffix;
  if (target.starts_with("file://")) {
    url::UrlResult url = url::Url::parse(target);
    if (!url) return fail(TarnwickError::page_operation(settings::invalid_file_url_message(target, url.error())));
    if (!url->host().empty() && url->host() != "localhost") {
      return fail(TarnwickError::page_operation(settings::invalid_file_url_message(target)));
    }
    std::optional<fs::path> path = url->to_file_path();
    if (!path || url->path().empty()) {
      return fail(TarnwickError::page_operation(settings::invalid_file_url_message(target)));
    }
    local = std::move(*path);
    if (url->query()) suffix += "?" + *url->query();
    if (url->fragment()) suffix += "#" + *url->fragment();
  } else {
    std::error_code ec;
    if (!target.empty() && fs::exists(fs::path(target), ec) && !ec) local = fs::path(target);
  }
  if (!local) return target;
  std::error_code ec;
  fs::path canonical = fs::canonical(*local, ec);
  fs::path path = ec ? *local : canonical;
  if (!path.is_absolute()) return fail(TarnwickError::page_operation(settings::build_file_url_failed_message(path)));
  return "file://" + percent_encode_path(path.string()) + suffix;
}

// ---- navigation calls ----

cdp::Task<Status> Page::navigate_via_cdp(std::string target) const {
  return navigate_with_cdp_timeout(client_page_, std::move(target));
}

Status Page::navigate_blank_tab(std::string url, std::uint64_t budget_ms) const {
  return runtime_->block_on(
      navigate_from_blank(runtime_, client_page_, std::move(url), capped_span(std::max<std::uint64_t>(budget_ms, 1))));
}

Status Page::navigate_via_script(std::string target) const {
  Result<std::string> literal = json_string(target);
  if (!literal) return fail(std::move(literal.error()));
  Result<json> r = run_js("(() => { window.location.href = " + *literal + "; return true; })()");
  if (!r) return fail(std::move(r.error()));
  return {};
}

// ---- reads, stop, reload and history ----

Result<std::string> Page::ready_state() const {
  // The blank document a new tab shows until its URL's document commits
  // (cdp::Page::hold_until_first_document).
  if (client_page_.first_document_pending()) return std::string("complete");
  Result<json> v = evaluate_in_lookup_world(ready_state_expression());
  if (!v) return fail(std::move(v.error()));
  if (v->is_string()) return v->get<std::string>();
  return fail(TarnwickError::javascript(settings::value_did_not_return_message(
      "document.readyState", {"a string", "字符串"}, cdp::compact_json(*v))));
}

Result<bool> Page::is_loading() const {
  Result<std::string> state = ready_state();
  if (!state) return fail(std::move(state.error()));
  return *state != "complete";
}

Status Page::stop_loading() const {
  Result<std::monostate> r = runtime_->block_on(
      run_page_future_with_cdp_timeout(valueless(cdp::page::stop_loading(client_page_.session())), "Page::stop_loading()"));
  if (!r) return fail(std::move(r.error()));
  return {};
}

Status Page::refresh(bool ignore_cache) const {
  return runtime_->block_on(
      navigate_main_frame(client_page_, cdp::page::reload(client_page_.session(), ignore_cache), "Page::refresh()"));
}

Result<bool> Page::navigate_history(std::int64_t delta) const {
  if (delta == 0) return true;
  constexpr std::string_view label = "Page::navigate_history()";
  Result<json> history =
      execute_page_command_blocking(runtime_, client_page_, "Page.getNavigationHistory", json::object(), label);
  if (!history) return fail(std::move(history.error()));
  const json& h = *history;
  auto current = h.find("currentIndex");
  auto entries = h.find("entries");
  if (current == h.end() || !current->is_number_integer() || entries == h.end() || !entries->is_array()) {
    return fail(page_operation_error(label, TarnwickError::browser_operation("unexpected navigation history")));
  }
  std::int64_t wanted = 0;
  if (__builtin_add_overflow(current->get<std::int64_t>(), delta, &wanted)) return false;
  if (wanted < 0 || static_cast<std::uint64_t>(wanted) >= entries->size()) return false;
  const json& entry = (*entries)[static_cast<std::size_t>(wanted)];
  auto id = entry.find("id");
  if (id == entry.end() || !id->is_number_integer()) {
    return fail(page_operation_error(label, TarnwickError::browser_operation("history entry without id")));
  }
  Status r = runtime_->block_on(navigate_main_frame(
      client_page_, cdp::page::navigate_to_history_entry(client_page_.session(), id->get<std::int64_t>()),
      std::string(label)));
  if (!r) return fail(std::move(r.error()));
  return true;
}

Result<bool> Page::back(std::uint64_t steps) const {
  return navigate_history(-static_cast<std::int64_t>(std::min<std::uint64_t>(steps, INT64_MAX)));
}

Result<bool> Page::forward(std::uint64_t steps) const {
  return navigate_history(static_cast<std::int64_t>(std::min<std::uint64_t>(steps, INT64_MAX)));
}

// ---- waits ----

Result<bool> Page::wait_for_doc_loaded(std::uint64_t timeout_ms) const {
  Result<bool> loaded = poll_until(runtime_, client_page_, timeout_ms, [&](std::uint64_t limit) {
    std::optional<std::string> state = ready_state_within(*this, limit);
    return state && *state == "complete";
  }, load_progress);
  if (!loaded) return fail(std::move(loaded.error()));
  if (*loaded) return true;
  if (settings::snapshot().raise_on_wait_timeout) {
    return fail(settings::timeout_error("Page::wait_for_doc_loaded()", timeout_ms));
  }
  return false;
}

Result<bool> Page::wait_for_ready_state_change(std::uint64_t timeout_ms) const {
  return poll_until(runtime_, client_page_, timeout_ms, [&](std::uint64_t limit) {
    std::optional<std::string> state = ready_state_within(*this, limit);
    return state && (*state == "interactive" || *state == "complete");
  });
}

Result<bool> Page::wait_for_dom_ready(std::uint64_t timeout_ms) const {
  // A read of the HTML succeeds exactly when the document answers an
  // evaluation, which is all the check needs; the text itself is not sent.
  return poll_until(runtime_, client_page_, timeout_ms, [&](std::uint64_t limit) {
    return evaluate_with_options("typeof document", limit, false).has_value();
  });
}

// ---- goto ----

Status Page::eager_web_attempt(const std::string& target, std::uint64_t /*budget*/, WaitClock::time_point deadline) const {
  const bool same_document = is_same_document_target(client_page_.url(), target);
  // The old document carries a token until it is replaced; before that its
  // own "complete" says nothing about the target. The token and the checks
  // live in the lookup world, where the page sees none of them and cannot
  // change what they read.
  const std::string token = fmt::format("tw-{}", next_navigation_token.fetch_add(1));
  Result<std::string> token_literal = json_string(token);
  if (!token_literal) return fail(std::move(token_literal.error()));
  if (!same_document) {
    Result<json> marked =
        evaluate_in_lookup_world(fmt::format("(window.{} = {}, true)", kNavigationTokenName, *token_literal));
    if (!marked) return fail(std::move(marked.error()));
  }
  if (Status sent = navigate_via_script(target); !sent) return sent;
  const std::string check = cdp::dom::dom_expression(
      fmt::format("return JSON.stringify([window.{} === {}, read(document, 'readyState'), location.href]);",
                  kNavigationTokenName, *token_literal));
  std::string href;
  Result<bool> arrived = poll_until(runtime_, client_page_, remaining_timeout_ms(deadline), [&](std::uint64_t limit) {
    Result<json> v = evaluate_in_lookup_world(check, limit);
    if (!v || !v->is_string()) return false;
    const json a = json::parse(v->get<std::string>(), nullptr, false);
    if (!a.is_array() || a.size() != 3) return false;
    if (!same_document && a[0] == true) return false;
    if (a[1] != "interactive" && a[1] != "complete") return false;
    href = a[2].is_string() ? a[2].get<std::string>() : std::string();
    return true;
  });
  if (!arrived) return fail(std::move(arrived.error()));
  if (!*arrived) return fail(page_connect_timed_out(target));
  if (href.starts_with("chrome-error://")) {
    // The error page names the network error (net::ERR_...) in its text,
    // which makes the failure read as it does in Normal mode.
    (void)wait_for_doc_loaded(remaining_timeout_ms(deadline));
    Result<json> code = evaluate_in_lookup_world(
        "(() => { const m = document.body && document.body.innerText.match(/(?:net::)?ERR_[A-Z0-9_]+/); "
        "return m ? m[0] : ''; })()");
    std::string text = code && code->is_string() ? code->get<std::string>() : std::string();
    if (text.empty()) {
      text = settings::localized_message("the browser showed its error page", "浏览器显示了错误页");
    } else if (!text.starts_with("net::")) {
      text = "net::" + text;
    }
    return fail(page_operation_error("navigate", TarnwickError::browser_operation(text)));
  }
  (void)stop_loading();
  return loaded_or_timed_out(wait_for_dom_ready(remaining_timeout_ms(deadline)), target);
}

Status Page::goto_url(std::string target) const {
  const std::string given = target;
  std::optional<std::uint64_t> diagnostic_timeout = kDefaultPageLoadMs;
  std::size_t retries = 0;
  std::uint64_t interval_ms = 0;

  auto diagnosed = [&](TarnwickError e) -> Status {
    ErrorDiagnostic d;
    d.operation = "goto";
    d.url = given;
    d.timeout_ms = diagnostic_timeout;
    d.failure_reason = e.text();
    return fail(std::move(e).diagnosed(std::move(d)));
  };

  if (browser_) {
    Result<TimeoutConfig> t = browser_->timeouts();
    diagnostic_timeout = t ? std::optional<std::uint64_t>(t->page_load) : std::nullopt;
    Result<std::size_t> r = browser_->retry_times();
    if (!r) return diagnosed(std::move(r.error()));
    retries = *r;
    Result<std::uint64_t> i = browser_->retry_interval_millis();
    if (!i) return diagnosed(std::move(i.error()));
    interval_ms = *i;
  }
  Result<LoadMode> mode = load_mode_value();
  if (!mode) return diagnosed(std::move(mode.error()));
  Result<std::string> normalized = normalize_navigation_target(target);
  if (!normalized) return diagnosed(std::move(normalized.error()));
  const std::string& url = *normalized;
  // A crashed tab runs no script until a navigation gives it a new document,
  // nor does a new tab whose first document is still on its way (the browser
  // holds its renderer until that commits).
  const bool web = is_web_url(url) && !client_page_.crashed() && !client_page_.first_document_pending();

  auto attempt = [&]() -> Status {
    std::uint64_t budget = kDefaultPageLoadMs;
    if (browser_) {
      Result<TimeoutConfig> t = browser_->timeouts();
      if (!t) return fail(std::move(t.error()));
      budget = t->page_load;
    }
    // Every step shares the attempt's deadline: the navigation's own wait
    // included, so the attempt never outlasts its budget.
    const auto deadline = deadline_after(budget);
    auto navigate = [&] { return runtime_->block_on(navigate_within(client_page_, url, remaining_timeout_ms(deadline))); };
    switch (*mode) {
      case LoadMode::Normal: {
        if (Status s = navigate(); !s) return s;
        // The load check that found "complete" was itself an evaluation the
        // document answered: the DOM-ready check has its answer already.
        Result<bool> loaded = wait_for_doc_loaded(remaining_timeout_ms(deadline));
        return loaded_or_timed_out(std::move(loaded), url);
      }
      case LoadMode::Eager:
        if (web) return eager_web_attempt(url, budget, deadline);
        if (Status s = navigate(); !s) return s;
        return loaded_or_timed_out(wait_for_ready_state_change(remaining_timeout_ms(deadline)), url);
      case LoadMode::None:
        if (web) return navigate_via_script(url);
        return navigate();
    }
    return {};
  };

  Status last;
  for (std::size_t i = 0;; ++i) {
    last = attempt();
    if (last) return last;
    if (interrupt::pending() || tab_gone_error(client_page_, &last.error())) break;
    // A dialog that is still open when the attempt's time is up held the
    // load all along (the attempt waited it out: another thread could have
    // answered it). Stopping the load would close the dialog unanswered and
    // a new attempt would meet it again: the goto ends here, naming it, and
    // leaves it open for the caller to answer.
    if (last.error().root_variant() == ErrorVariant::Timeout) {
      if (std::optional<std::string> dialog = alert_tracker().open_dialog_text()) {
        last = fail(TarnwickError::timeout(settings::page_connect_held_by_dialog_message(url, *dialog)));
        break;
      }
    }
    // A navigation the attempt gave up on would go on loading and hold up
    // the tab's next command (the next attempt's, or the caller's).
    (void)stop_loading();
    if (i >= retries) break;
    if (interval_ms > 0 && !interrupt::sleep_for(std::chrono::milliseconds(interval_ms))) break;
  }
  if (interrupt::pending()) return fail(interrupt::interrupted_error());
  return diagnosed(std::move(last.error()));
}

}  // namespace tarnwick
