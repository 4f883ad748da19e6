#include "listener/listener.h"

#include <span>
#include <utility>

#include "listener/assembly.h"
#include "command/executor.h"

namespace tarnwick {

using nlohmann::json;

namespace {

std::optional<std::string> string_member(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

cdp::EventStream subscribe_listener_events(const cdp::Page& page) {
  static const std::vector<std::string> methods(kListenerEventMethods.begin(), kListenerEventMethods.end());
  return page.session().subscribe(std::span<const std::string>(methods));
}

// The capture task: its body, then the record of its end. An aborted task
// stops at a suspension point of the body and never gets here; the
// generation keeps a task that was stopped just as it ended from recording
// its end over a newer one.
cdp::Task<void> capture_task(cdp::Page page, std::shared_ptr<ListenerShared> shared, cdp::EventStream events,
                             std::uint64_t generation) {
  Status outcome = co_await run_listener(page, shared, std::move(events), generation);
  // Only the end of the tab or of the connection ends the stream: the
  // capture stops with that cause, which the waiters report at once.
  std::optional<std::string> error =
      outcome ? (page.session_detached() ? settings::tab_closed_message() : settings::browser_connection_ended_message())
              : outcome.error().text();
  set_listener_stopped(*shared, generation, std::move(error));
}

// Awaits one command and keeps its answer.
cdp::Task<void> answer_into(cdp::Task<Result<json>> command, std::optional<Result<json>>* slot) {
  Result<json> r = co_await std::move(command);
  slot->emplace(std::move(r));
}

}  // namespace

cdp::Task<Status> on_loading_finished(cdp::Page page, std::shared_ptr<ListenerShared> shared,
                                      std::uint64_t generation, json params) {
  // Without a request id nothing can be fetched or tied to a packet.
  const std::optional<std::string> request_id = string_member(params, "requestId");
  if (!request_id) co_return Status{};
  std::optional<std::string> carried_post_data;
  bool fetch_post_data = false;
  {
    // A stopped task's commands would be wasted, and would count against the
    // capture that replaced it.
    std::lock_guard lock(shared->mutex);
    if (!is_current_task(shared->state, generation)) co_return Status{};
    // Only a pending packet takes what the commands bring, and nothing joins
    // `pending` while they are awaited (this task alone adds to it): a
    // request the filters did not take costs no command.
    auto it = shared->state.pending.find(*request_id);
    if (it == shared->state.pending.end()) co_return Status{};
    const ListenerRequest& request = it->second.request;
    if (!request.post_data) {
      // The browser sends short post data with the request, and says when
      // there is any at all.
      carried_post_data = string_member(request.raw, "postData");
      const auto has = request.raw.is_object() ? request.raw.find("hasPostData") : request.raw.end();
      fetch_post_data = !carried_post_data && has != request.raw.end() && has->is_boolean() && has->get<bool>();
    }
  }

  // Built outside the awaiting expressions: g++ 12 miscompiles braced JSON
  // literals inside a co_await.
  json by_id = json::object();
  by_id["requestId"] = *request_id;

  // Both commands go out together: one round trip instead of two.
  std::optional<Result<json>> body_slot;
  std::optional<Result<json>> post_slot;
  std::vector<cdp::Task<void>> commands;
  commands.push_back(answer_into(
      execute_page_command_async(page, "Network.getResponseBody", by_id, "Listener::fetch_response_body()"),
      &body_slot));
  if (fetch_post_data) {
    commands.push_back(answer_into(execute_page_command_async(page, "Network.getRequestPostData", std::move(by_id),
                                                              "Listener::fetch_request_post_data()"),
                                   &post_slot));
  }
  co_await cdp::run_all(std::move(commands));

  std::optional<FetchedBody> body;
  if (body_slot && *body_slot) {
    const json& body_answer = **body_slot;
    if (auto text = string_member(body_answer, "body")) {
      const auto b64 = body_answer.find("base64Encoded");
      body = FetchedBody{.body = std::move(*text),
                         .base64 = b64 != body_answer.end() && b64->is_boolean() && b64->get<bool>()};
    }
  }

  std::optional<std::string> post_data = std::move(carried_post_data);
  if (post_slot && *post_slot) post_data = string_member(**post_slot, "postData");

  co_return on_loading_finished_fetched(shared, generation, *request_id, std::move(body), std::move(post_data));
}

cdp::Task<Status> run_listener(cdp::Page page, std::shared_ptr<ListenerShared> shared, cdp::EventStream events,
                               std::uint64_t generation) {
  for (;;) {
    std::optional<cdp::Event> event = co_await events.next();
    if (!event) co_return Status{};
    if (event->method == "Network.loadingFinished") {
      Status st = co_await on_loading_finished(page, shared, generation, std::move(event->params));
      if (!st) co_return st;
      continue;
    }
    if (std::optional<Status> st = dispatch_listener_event(shared, generation, event->method, event->params);
        st && !*st) {
      co_return std::move(*st);
    }
  }
}

Listener Listener::new_with_scope(cdp::RuntimePtr runtime, cdp::Page page, std::optional<std::string> scope_frame_id) {
  auto shared = std::make_shared<ListenerShared>(page.target_id(), std::move(scope_frame_id));
  return Listener(std::move(runtime), std::move(page), std::move(shared));
}

Status Listener::start(std::optional<std::vector<std::string>> targets, bool is_regex,
                       std::optional<std::vector<std::string>> methods,
                       std::optional<std::vector<std::string>> resource_types) {
  {
    std::lock_guard lock(shared_->mutex);
    ListenerState& state = shared_->state;
    clear_captured(state);
    state.last_error.reset();
    Status updated = update_listener_filters(state, std::move(targets), is_regex, std::move(methods),
                                             std::move(resource_types));
    if (!updated) return updated;
    if (!state.running) {
      // Registered before `start` returns, so the first requests after it are
      // seen; the registration is a short synchronous step of the client and
      // is no command, so it may happen under the lock, which makes the check
      // of `running` and the spawn one step.
      cdp::EventStream events = subscribe_listener_events(page_);
      const std::uint64_t generation = ++state.task_generation;
      cdp::TaskHandle task = runtime_->spawn(capture_task(page_, shared_, std::move(events), generation));
      state.task = ListenerTaskHandle{.abort = [task] { task.abort(); }};
      state.running = true;
    }
  }
  shared_->changed.notify_all();
  return {};
}

Result<std::vector<ListenerPacket>> Listener::wait(std::size_t count, std::optional<std::uint64_t> timeout_ms,
                                                   bool fit_count) {
  return wait_for_packets(*shared_, count, timeout_ms, fit_count);
}

Result<ListenerPacket> Listener::wait_one(std::optional<std::uint64_t> timeout_ms) {
  Result<std::vector<ListenerPacket>> packets = wait(1, timeout_ms, true);
  if (!packets) return fail(std::move(packets.error()));
  return std::move(packets->front());
}

Status Listener::clear() {
  {
    std::lock_guard lock(shared_->mutex);
    clear_captured(shared_->state);
  }
  shared_->changed.notify_all();
  return {};
}

Status Listener::stop() {
  std::optional<ListenerTaskHandle> task;
  {
    std::lock_guard lock(shared_->mutex);
    ListenerState& state = shared_->state;
    clear_captured(state);
    state.last_error.reset();
    state.running = false;
    task = std::exchange(state.task, std::nullopt);
    // The task's abort lands later, on its own strand: until then it must
    // change nothing, and if it is ending right now, not record its end.
    ++state.task_generation;
  }
  if (task && task->abort) task->abort();
  shared_->changed.notify_all();
  return {};
}

Result<bool> Listener::is_listening() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.running;
}

}  // namespace tarnwick
