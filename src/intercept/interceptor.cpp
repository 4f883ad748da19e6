/*
 * Pauses every request of a tab through the browser's Fetch domain and hands the ones matching the
 * filters to callers of `wait`; the rest are continued at once. `start_interceptor` subscribes to
 * `Fetch.requestPaused`, enables pausing and spawns `pause_task`, which passes each event to
 * `on_request_paused`; matching requests go into `pending` and `queue`, and `wait` turns queued
 * ones into `InterceptedRequest` values whose answers first remove the id from `pending`. All of
 * this state lives in `InterceptShared`, guarded by `mutex`, with `changed` waking waiters and the
 * async `start_stop` lock keeping start, stop and post-task cleanup from interleaving.
 * `task_generation` names the current pause task, so a replaced task's events and end notice are
 * ignored.
 */
#include "intercept/interceptor.h"

#include <array>
#include <algorithm>
#include <chrono>
#include <utility>

#include "error/interrupt.h"
#include "command/executor.h"
#include "support/base64.h"
#include "support/deadline.h"

namespace tarnwick {

using nlohmann::json;

namespace {

// One label for every plain continue (releases, the blocking wrapper and
// `InterceptedRequest::continue_request`), so their errors name the same source.
constexpr std::string_view kContinueLabel = "Interceptor::continue_request()";


// Keeps only success or failure of a command and drops its answer.
cdp::Task<Status> without_result(cdp::Task<Result<json>> command) {
  Result<json> r = co_await std::move(command);
  if (!r) co_return fail(std::move(r.error()));
  co_return Status{};
}

// A command whose answer carries nothing we read.
cdp::Task<Status> send_command(const cdp::Page& page, std::string_view method, json params, std::string_view label) {
  return without_result(execute_page_command_async(page, method, std::move(params), label));
}

// Builds the name/value list the Fetch commands take, e.g. {"A": "1"} becomes [{"name": "A",
// "value": "1"}], in the map's iteration order.
json header_entries(const HeaderMap& headers) {
  json list = json::array();
  for (const auto& [name, value] : headers) list.push_back({{"name", name}, {"value", value}});
  return list;
}

// Gives an empty string when `obj` is not an object, lacks `key` or holds a non-string there, so a
// malformed event yields empty fields instead of an error.
std::string string_or_empty(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Includes the cause recorded by `set_interceptor_stopped` when the task ended with one.
TarnwickError not_running_error(const InterceptState& state) {
  if (!state.last_error) {
    return TarnwickError::browser_operation(settings::component_not_running_message(kInterceptorWord));
  }
  return TarnwickError::browser_operation(
      settings::component_not_running_with_error_message(kInterceptorWord, *state.last_error));
}

// Lets each request go on unchanged; one that cannot is left to the next
// step (switching pausing off releases it too).
cdp::Task<void> let_go(cdp::Page page, std::vector<std::string> ids) {
  // The ids are continued one after another, each awaited before the next is sent.
  for (std::string& id : ids) {
    (void)co_await continue_request_async(page, std::move(id), {}, kContinueLabel);
  }
}

// After the task ended by itself: the requests it still held go on and
// pausing is switched off, so the tab never freezes. Errors are swallowed and
// `last_error` is never touched. Nothing is sent to a tab that is gone, and
// pausing stays on when a `start` since the end runs a newer task.
cdp::Task<void> clean_up_after_task(cdp::Page page, std::shared_ptr<InterceptShared> shared,
                                    std::vector<std::string> released) {
  // A tab that is already gone is checked before taking the serial lock, so no wait is spent on
  // it.
  if (page.detached()) co_return;
  // Holding `start_stop` means no start can enable pausing between the task check below and the
  // `Fetch.disable`.
  cdp::AsyncMutex::Guard serial = co_await shared->start_stop.lock();
  co_await let_go(page, std::move(released));
  bool newer_task = false;
  {
    std::lock_guard lock(shared->mutex);
    // A task present here can only come from a start that ran after `set_interceptor_stopped`
    // cleared the old one.
    newer_task = shared->state.task.has_value();
  }
  if (newer_task || page.detached()) co_return;
  (void)co_await execute_page_command_async(page, "Fetch.disable", json::object(), "Interceptor::stop()");
}

// Built outside coroutines: g++ 12 miscompiles braced JSON literals inside
// them.
json fetch_enable_params() { return json{{"patterns", json::array({json{{"urlPattern", "*"}}})}}; }

// Runs until the event stream ends or a handler fails, then hands that cause to
// `set_interceptor_stopped` under its own generation.
cdp::Task<void> pause_task(cdp::Page page, std::shared_ptr<InterceptShared> shared, cdp::EventStream events,
                           std::uint64_t generation) {
  std::optional<std::string> error;
  for (;;) {
    std::optional<cdp::Event> event = co_await events.next();
    if (!event) {
      // Only the end of the tab or of the connection ends the stream; the
      // waiters report that cause at once.
      error = page.session_detached() ? settings::tab_closed_message() : settings::browser_connection_ended_message();
      break;
    }
    Status st = co_await on_request_paused(page, shared, std::move(event->params), generation);
    if (!st) {
      error = st.error().text();
      break;
    }
  }
  // Empty when the generation no longer matches, which is how a stop (or restart) that bumped it
  // shows up here.
  std::optional<std::vector<std::string>> released = set_interceptor_stopped(*shared, generation, std::move(error));
  // A stop took this task over and does the letting go itself.
  if (!released) co_return;
  co_await clean_up_after_task(std::move(page), std::move(shared), std::move(*released));
}

// With a task already running, a start only swaps the filters, clears the queue and error and sets
// `active` again without contacting the browser; otherwise it subscribes, enables pausing and
// spawns the task.
cdp::Task<Status> start_interceptor(cdp::RuntimePtr runtime, cdp::Page page, std::shared_ptr<InterceptShared> shared,
                                    InterceptFilters filters) {
  cdp::AsyncMutex::Guard serial = co_await shared->start_stop.lock();
  std::vector<std::string> dropped;
  bool running = false;
  {
    std::lock_guard lock(shared->mutex);
    InterceptState& state = shared->state;
    // Every queued request is also in `pending`, so clearing both drops the undelivered ones too,
    // and all of them are released by `let_go` after the lock.
    dropped.assign(state.pending.begin(), state.pending.end());
    state.queue.clear();
    state.pending.clear();
    state.last_error.reset();
    state.filters = std::move(filters);
    running = state.task.has_value();
    // A running task can be inactive after a stop whose `Fetch.disable` failed; this makes it
    // queue matching requests again.
    if (running) state.active = true;
  }
  if (running) shared->changed.notify_all();
  // Handed-out requests now fail with the no-longer-pending error; the
  // browser must not keep them paused for nobody.
  co_await let_go(page, std::move(dropped));
  if (running) co_return Status{};

  // Subscribed before pausing is switched on, so no paused request is missed.
  cdp::EventStream events = page.subscribe({"Fetch.requestPaused"});
  // The browser pauses every request of the tab, at the request stage.
  json params = fetch_enable_params();
  Result<json> enabled =
      co_await execute_page_command_async(page, "Fetch.enable", std::move(params), "Interceptor::start()");
  if (!enabled) {
    // An expired enable may still take effect: with no task to answer the
    // pauses, the tab would freeze. A refused one changed nothing.
    if (enabled.error().variant() == ErrorVariant::Timeout && !page.detached()) {
      (void)co_await execute_page_command_async(page, "Fetch.disable", json::object(), "Interceptor::start()");
    }
    // Waiters re-check the state, which is unchanged: no task was stored.
    shared->changed.notify_all();
    co_return fail(std::move(enabled.error()));
  }
  {
    std::lock_guard lock(shared->mutex);
    InterceptState& state = shared->state;
    state.active = true;
    // The new generation is given to the task, so its later events and its end can be told apart
    // from any older task's.
    const std::uint64_t generation = ++state.task_generation;
    // Spawned and stored in one step: the task only starts once it is posted,
    // and nobody can see the interceptor running without its handle.
    state.task = runtime->spawn(pause_task(page, shared, std::move(events), generation));
  }
  shared->changed.notify_all();
  co_return Status{};
}

// Stops under the serial lock: releases every pending request, switches pausing off and only then
// drops and aborts the task.
cdp::Task<Status> stop_interceptor(cdp::Page page, std::shared_ptr<InterceptShared> shared) {
  cdp::AsyncMutex::Guard serial = co_await shared->start_stop.lock();
  std::vector<std::string> ids;
  {
    std::lock_guard lock(shared->mutex);
    InterceptState& state = shared->state;
    ids.assign(state.pending.begin(), state.pending.end());
    state.queue.clear();
    state.pending.clear();
    state.last_error.reset();
    // Cleared before the releases, so `on_request_paused` lets new pauses through instead of
    // queuing them while the stop proceeds.
    state.active = false;
  }
  co_await let_go(page, std::move(ids));
  Result<json> disabled =
      co_await execute_page_command_async(page, "Fetch.disable", json::object(), "Interceptor::stop()");
  if (!disabled) {
    // The task keeps running, letting every request through; waiters learn
    // that the interceptor is no longer active.
    shared->changed.notify_all();
    co_return fail(std::move(disabled.error()));
  }
  std::optional<cdp::TaskHandle> task;
  {
    std::lock_guard lock(shared->mutex);
    // Taking the handle and bumping the generation together makes the old task, if it still runs
    // before its abort, ignore pauses and skip its own cleanup.
    task = std::exchange(shared->state.task, std::nullopt);
    ++shared->state.task_generation;
  }
  if (task) task->abort();
  shared->changed.notify_all();
  co_return Status{};
}

}  // namespace

// Absent means no filter on that field; given values are upper-cased so matching ignores ASCII
// case, e.g. ["get"] accepts "GET".
std::optional<std::set<std::string>> normalize_intercept_set(const std::optional<std::vector<std::string>>& list) {
  if (!list) return std::nullopt;
  return upper_ascii_set(*list);
}

Result<InterceptFilters> InterceptFilters::compile(const std::optional<std::vector<std::string>>& targets,
                                                   bool is_regex,
                                                   const std::optional<std::vector<std::string>>& methods,
                                                   const std::optional<std::vector<std::string>>& resource_types) {
  auto matcher = TargetMatcher::compile(targets, is_regex, kInterceptRuleWord);
  if (!matcher) return fail(std::move(matcher.error()));
  return InterceptFilters{
      .targets = std::move(*matcher),
      .methods = normalize_intercept_set(methods),
      .resource_types = normalize_intercept_set(resource_types),
  };
}

// Every given filter must match; method and resource type are compared upper-cased and an absent
// set accepts anything, the URL matcher deciding last.
bool InterceptFilters::matches(std::string_view url, std::string_view method, std::string_view resource_type) const {
  if (methods && !methods->contains(ascii_upper(method))) return false;
  if (resource_types && !resource_types->contains(ascii_upper(resource_type))) return false;
  return targets.matches(url);
}

namespace {
// Names sent as `errorReason` to `Fetch.failRequest`; both lookups below scan this table in order.
constexpr std::array<std::pair<NetworkErrorReason, std::string_view>, 14> kErrorReasons = {{
    {NetworkErrorReason::Failed, "Failed"},
    {NetworkErrorReason::Aborted, "Aborted"},
    {NetworkErrorReason::TimedOut, "TimedOut"},
    {NetworkErrorReason::AccessDenied, "AccessDenied"},
    {NetworkErrorReason::ConnectionClosed, "ConnectionClosed"},
    {NetworkErrorReason::ConnectionReset, "ConnectionReset"},
    {NetworkErrorReason::ConnectionRefused, "ConnectionRefused"},
    {NetworkErrorReason::ConnectionAborted, "ConnectionAborted"},
    {NetworkErrorReason::ConnectionFailed, "ConnectionFailed"},
    {NetworkErrorReason::NameNotResolved, "NameNotResolved"},
    {NetworkErrorReason::InternetDisconnected, "InternetDisconnected"},
    {NetworkErrorReason::AddressUnreachable, "AddressUnreachable"},
    {NetworkErrorReason::BlockedByClient, "BlockedByClient"},
    {NetworkErrorReason::BlockedByResponse, "BlockedByResponse"},
}};
}  // namespace

std::string_view network_error_reason_name(NetworkErrorReason reason) {
  for (const auto& [r, name] : kErrorReasons) {
    if (r == reason) return name;
  }
  // A reason missing from the table is sent as "Failed".
  return "Failed";
}

// Exact, case-sensitive match on the names above; any other text gives none.
std::optional<NetworkErrorReason> parse_network_error_reason(std::string_view name) {
  for (const auto& [r, n] : kErrorReasons) {
    if (n == name) return r;
  }
  return std::nullopt;
}

cdp::Task<Status> continue_request_async(const cdp::Page& page, std::string request_id, ContinueOverrides overrides,
                                         std::string_view label) {
  // Only the given overrides are sent, so the browser keeps the rest of the request; post data
  // goes base64-encoded.
  json params{{"requestId", std::move(request_id)}};
  if (overrides.url) params["url"] = std::move(*overrides.url);
  if (overrides.method) params["method"] = std::move(*overrides.method);
  if (overrides.headers) params["headers"] = header_entries(*overrides.headers);
  if (overrides.post_data) params["postData"] = encode_base64(*overrides.post_data);
  return send_command(page, "Fetch.continueRequest", std::move(params), label);
}

// Sends at once without touching `pending`, so it works for any request id, queued or not.
Status continue_request(const cdp::RuntimePtr& runtime, const cdp::Page& page, std::string request_id,
                        ContinueOverrides overrides) {
  return runtime->block_on(
      continue_request_async(page, std::move(request_id), std::move(overrides), kContinueLabel));
}

cdp::Task<Status> on_request_paused(cdp::Page page, std::shared_ptr<InterceptShared> shared, json params,
                                    std::uint64_t generation) {
  // An event without a request id gives an empty id, which the continue below still sends.
  std::string request_id = string_or_empty(params, "requestId");
  {
    // A task that a stop replaced (its abort not yet run) leaves every pause
    // alone: those of its own period were released by Fetch.disable, and the
    // newer task, subscribed before its Fetch.enable, sees all of its own.
    std::lock_guard lock(shared->mutex);
    if (shared->state.task_generation != generation) co_return Status{};
  }
  // A pause at the response stage is not ours to judge: we only ask for the
  // request stage.
  const bool response_stage = params.is_object() && params.contains("responseStatusCode");
  std::optional<InterceptedRequestInfo> info;
  if (!response_stage) {
    // A missing request object reads as null, so URL and method come out empty and the filters
    // judge those.
    const json& request = params.is_object() && params.contains("request") ? params["request"] : json();
    std::string url = string_or_empty(request, "url");
    std::string method = string_or_empty(request, "method");
    std::string resource_type = string_or_empty(params, "resourceType");
    bool wanted = false;
    {
      std::lock_guard lock(shared->mutex);
      // The filters are read under the lock, since a start on another thread may replace them.
      wanted = shared->state.active && shared->state.filters.matches(url, method, resource_type);
    }
    if (wanted) {
      info = InterceptedRequestInfo{
          .request_id = request_id,
          .url = std::move(url),
          .method = std::move(method),
          .resource_type = std::move(resource_type),
          .headers = request.is_object() && request.contains("headers") ? headers_to_map(request["headers"])
                                                                         : HeaderMap{},
      };
    }
  }
  if (info) {
    bool queued = false;
    {
      std::lock_guard lock(shared->mutex);
      InterceptState& state = shared->state;
      // A stop since the check lets it through instead.
      if (state.active && state.task_generation == generation) {
        // `pending` marks the id as answerable once; `queue` holds what `wait` hands out.
        state.pending.insert(info->request_id);
        state.queue.push_back(std::move(*info));
        queued = true;
      }
    }
    if (queued) {
      shared->changed.notify_all();
      co_return Status{};
    }
  }
  // Reached for response-stage pauses, unwanted requests and ones a stop overtook; a failure here
  // ends the pause task with its error.
  Status sent = co_await continue_request_async(page, std::move(request_id), {}, "Interceptor::on_request_paused()");
  co_return sent;
}

// Returns the pending ids for the caller to release, or none when the generation is stale; the
// queue is left as is.
std::optional<std::vector<std::string>> set_interceptor_stopped(InterceptShared& shared, std::uint64_t generation,
                                                                std::optional<std::string> message) {
  std::vector<std::string> released;
  {
    std::lock_guard lock(shared.mutex);
    InterceptState& state = shared.state;
    if (state.task_generation != generation) return std::nullopt;
    state.active = false;
    released.assign(state.pending.begin(), state.pending.end());
    state.pending.clear();
    state.task.reset();
    state.last_error = std::move(message);
  }
  shared.changed.notify_all();
  return released;
}

Interceptor::Interceptor(cdp::RuntimePtr runtime, cdp::Page page)
    : runtime_(std::move(runtime)), page_(std::move(page)), shared_(std::make_shared<InterceptShared>()) {}

Status Interceptor::start(std::optional<std::vector<std::string>> targets, bool is_regex,
                          std::optional<std::vector<std::string>> methods,
                          std::optional<std::vector<std::string>> resource_types) {
  Result<InterceptFilters> filters = InterceptFilters::compile(targets, is_regex, methods, resource_types);
  if (!filters) return fail(std::move(filters.error()));
  return runtime_->block_on(start_interceptor(runtime_, page_, shared_, std::move(*filters)));
}

// Without a timeout and with no interrupt active it blocks on `changed` until woken; otherwise it
// waits in slices so an interrupt request can be polled, and gives none when the deadline passes.
Result<std::optional<InterceptedRequest>> Interceptor::wait(std::optional<std::uint64_t> timeout_ms) {
  std::optional<WaitClock::time_point> deadline;
  if (timeout_ms) {
    deadline = check_once_deadline(*timeout_ms);
  }
  std::unique_lock lock(shared_->mutex);
  InterceptState& state = shared_->state;
  if (!state.task) return fail(not_running_error(state));
  if (!state.active) {
    return fail(TarnwickError::browser_operation(settings::component_not_active_start_message(kInterceptorWord)));
  }
  for (;;) {
    // The queue is read before the task and `active` checks, so requests queued before the task
    // ended by itself can still be handed out.
    if (!state.queue.empty()) {
      InterceptedRequestInfo info = std::move(state.queue.front());
      state.queue.pop_front();
      return std::optional<InterceptedRequest>(InterceptedRequest(std::move(info), runtime_, page_, shared_));
    }
    if (!state.task) return fail(not_running_error(state));
    if (!state.active) {
      return fail(
          TarnwickError::browser_operation(settings::component_stopped_while_waiting_message(kInterceptorWord)));
    }
    if (!deadline && !interrupt::active()) {
      shared_->changed.wait(lock);
      continue;
    }
    // Checked before each wait so a deadline already past gives none without sleeping.
    if (deadline && WaitClock::now() >= *deadline) return std::optional<InterceptedRequest>();
    const auto wake = interrupt::slice_end(deadline ? *deadline : WaitClock::now() + interrupt::kInterval);
    // A timeout at the deadline itself means none arrived; a timeout at a slice end only polls for
    // an interrupt.
    if (shared_->changed.wait_until(lock, wake) == std::cv_status::timeout) {
      if (deadline && wake == *deadline) return std::optional<InterceptedRequest>();
      // Never run the check under the interceptor's lock.
      lock.unlock();
      const bool stop = interrupt::requested();
      lock.lock();
      if (stop) return fail(interrupt::interrupted_error());
    }
  }
}

Status Interceptor::stop() { return runtime_->block_on(stop_interceptor(page_, shared_)); }

// Reports only `active`: after a stop whose disable failed, a task still runs while this reads
// false.
Result<bool> Interceptor::is_listening() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.active;
}

// Removing the id first lets only one of two concurrent answers proceed; the other gets the
// no-longer-pending error.
Status InterceptedRequest::answer(cdp::Task<Status> command) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->state.pending.erase(info_.request_id) == 0) {
      return tarnwick::fail(
          TarnwickError::browser_operation(settings::intercepted_request_no_longer_pending_message(info_.request_id)));
    }
  }
  Status sent = runtime_->block_on(std::move(command));
  if (!sent) {
    // Not answered after all: the same request may be answered again.
    std::lock_guard lock(shared_->mutex);
    shared_->state.pending.insert(info_.request_id);
  }
  shared_->changed.notify_all();
  return sent;
}

Status InterceptedRequest::continue_request(ContinueOverrides overrides) {
  return answer(continue_request_async(page_, info_.request_id, std::move(overrides), kContinueLabel));
}

Status InterceptedRequest::fulfill(std::int64_t status, std::optional<std::string> body,
                                   std::optional<HeaderMap> headers, std::optional<std::string> phrase) {
  // Status code is always sent; headers, a base64 body and a reason phrase only when given.
  json params{{"requestId", info_.request_id}, {"responseCode", status}};
  if (headers) params["responseHeaders"] = header_entries(*headers);
  if (body) params["body"] = encode_base64(*body);
  if (phrase) params["responsePhrase"] = std::move(*phrase);
  return answer(send_command(page_, "Fetch.fulfillRequest", std::move(params), "InterceptedRequest::fulfill()"));
}

Status InterceptedRequest::fail(NetworkErrorReason reason) {
  // Unknown reasons reach the browser as "Failed", per `network_error_reason_name`.
  return answer(send_command(page_, "Fetch.failRequest",
                              json{{"requestId", info_.request_id}, {"errorReason", network_error_reason_name(reason)}},
                              "InterceptedRequest::fail()"));
}

}  // namespace tarnwick
