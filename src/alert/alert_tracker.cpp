#include "alert/alert_tracker.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "error/interrupt.h"
#include "command/executor.h"
#include "support/deadline.h"

namespace tarnwick {

using nlohmann::json;

namespace {

constexpr std::string_view kOpening = "Page.javascriptDialogOpening";
constexpr std::string_view kClosed = "Page.javascriptDialogClosed";

void set_last_error(AlertShared& shared, std::string text) {
  {
    std::lock_guard lock(shared.mutex);
    shared.state.last_error = std::move(text);
  }
  shared.changed.notify_all();
}

cdp::Task<Status> without_result(cdp::Task<Result<json>> command) {
  Result<json> r = co_await std::move(command);
  if (!r) co_return fail(std::move(r.error()));
  co_return Status{};
}

std::string string_param(const json& params, const char* key) {
  auto it = params.is_object() ? params.find(key) : params.end();
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Ends when the stream ends, recording why (waiters then stop at once).
cdp::Task<void> dialog_task(cdp::Page page, std::shared_ptr<AlertShared> shared, cdp::EventStream events) {
  const cdp::Connection connection = page.session().connection();
  const std::string session_id = page.session().id();
  for (;;) {
    std::optional<cdp::Event> event = co_await events.next();
    if (!event) {
      {
        std::lock_guard lock(shared->mutex);
        shared->state.ended = page.session_detached() ? settings::tab_closed_message()
                                                      : settings::browser_connection_ended_message();
      }
      shared->changed.notify_all();
      co_return;
    }
    std::optional<AlertAnswer> answer;
    {
      std::lock_guard lock(shared->mutex);
      AlertState& state = shared->state;
      if (event->method == kOpening) {
        ++state.openings;
        state.open = true;
        state.message = string_param(event->params, "message");
        state.type = string_param(event->params, "type");
        // A new dialog wipes out an earlier failure.
        state.last_error.reset();
        answer = state.auto_answer;
        // Until it is answered the renderer answers nothing: evaluations and
        // DOM reads fail at once, naming the dialog, instead of waiting out
        // their timeout. An automatic answer follows at once, so nothing is
        // held then.
        if (!answer) {
          connection.hold_renderer_calls(session_id,
                                         settings::javascript_dialog_open_message(*state.type, *state.message));
        }
      } else {
        state.open = false;
        state.message.reset();
        state.type.reset();
        connection.hold_renderer_calls(session_id, std::nullopt);
      }
    }
    shared->changed.notify_all();
    if (answer) {
      // The closed event that follows waits in the stream meanwhile.
      Status st = co_await handle_dialog(page, answer->accept, std::move(answer->prompt_text));
      if (!st) set_last_error(*shared, st.error().text());
    }
  }
}

}  // namespace

TarnwickError alert_operation_error(std::string_view label, std::string_view cause) {
  return TarnwickError::page_operation(settings::alert_operation_failed_message(label, cause));
}

cdp::Task<Status> handle_dialog(const cdp::Page& page, bool accept, std::optional<std::string> prompt_text) {
  json params{{"accept", accept}};
  if (prompt_text) params["promptText"] = std::move(*prompt_text);
  return without_result(execute_page_command_async(page, "Page.handleJavaScriptDialog", std::move(params),
                                                   "AlertTracker::handle_dialog()"));
}

AlertTracker::AlertTracker(cdp::RuntimePtr runtime, cdp::Page page)
    : runtime_(std::move(runtime)), page_(std::move(page)), shared_(std::make_shared<AlertShared>()) {
  if (std::optional<bool> accept = settings::snapshot().alert_auto_accept) {
    shared_->state.auto_answer = AlertAnswer{.accept = *accept};
  }
  // Registered here, so a dialog that opens right after creation is seen;
  // a tab set up before its page was built kept its dialog events from its
  // start.
  std::optional<cdp::EventStream> early = page_.take_early_dialog_events();
  cdp::EventStream events = early ? std::move(*early) : page_.subscribe({kOpening, kClosed});
  // The crash is a flag of the page, not an event of the stream: the waiters
  // read it, and this wakes them for it. Taking the lock first means a waiter
  // that found no crash is already asleep when the notice comes.
  std::shared_ptr<void> crash_watch = page_.watch_crashes([weak = std::weak_ptr<AlertShared>(shared_)] {
    if (std::shared_ptr<AlertShared> shared = weak.lock()) {
      { std::lock_guard lock(shared->mutex); }
      shared->changed.notify_all();
    }
  });
  std::lock_guard lock(shared_->mutex);
  shared_->crash_watch = std::move(crash_watch);
  shared_->state.task = runtime_->spawn(dialog_task(page_, shared_, std::move(events)));
}

Result<bool> AlertTracker::has_alert() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.open;
}

Result<std::optional<std::string>> AlertTracker::alert_text() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.message;
}

std::optional<std::string> AlertTracker::open_dialog_text() const {
  std::lock_guard lock(shared_->mutex);
  const AlertState& state = shared_->state;
  if (!state.open) return std::nullopt;
  return settings::javascript_dialog_open_message(state.type.value_or(std::string()),
                                                 state.message.value_or(std::string()));
}

Result<std::optional<std::string>> AlertTracker::handle_alert(bool accept, std::optional<std::string> prompt_text,
                                                              std::uint64_t timeout_ms) {
  const WaitClock::time_point deadline = deadline_after(timeout_ms);

  std::unique_lock lock(shared_->mutex);
  AlertState& state = shared_->state;
  for (;;) {
    if (state.last_error) return fail(TarnwickError::page_operation(*state.last_error));
    // A dialog still marked open in a crashed tab went down with its
    // renderer: nothing can answer it.
    if (page_.crashed()) return fail(TarnwickError::page_operation(settings::tab_crashed_message()));
    if (state.open) {
      std::string message = state.message.value_or(std::string());
      const std::uint64_t answering = state.openings;
      lock.unlock();
      Status answered = runtime_->block_on(handle_dialog(page_, accept, std::move(prompt_text)));
      if (!answered) return fail(alert_operation_error("handle dialog", answered.error().text()));
      // The closed event may still be on its way. Until it comes, a caller
      // answering the next dialog of a chain must not take this one, already
      // answered, for it, and the renderer answers again meanwhile. A dialog
      // that opened during the answer is the next one and stays as it is.
      lock.lock();
      if (state.openings == answering) {
        state.open = false;
        state.message.reset();
        state.type.reset();
        page_.session().connection().hold_renderer_calls(page_.session().id(), std::nullopt);
        shared_->changed.notify_all();
      }
      return std::optional<std::string>(std::move(message));
    }
    if (state.ended) return fail(TarnwickError::page_operation(*state.ended));
    if (WaitClock::now() >= deadline) return std::optional<std::string>();
    const auto wake = interrupt::slice_end(deadline);
    if (shared_->changed.wait_until(lock, wake) == std::cv_status::timeout) {
      if (wake == deadline) return std::optional<std::string>();
      // Never run the check under the tracker's lock.
      lock.unlock();
      const bool stop = interrupt::requested();
      lock.lock();
      if (stop) return fail(interrupt::interrupted_error());
    }
  }
}

}  // namespace tarnwick
