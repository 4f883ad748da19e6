#include "alert/alert_tracker.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "page/executor.h"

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

// Ends when the stream ends; nothing is recorded then.
cdp::Task<void> dialog_task(cdp::Page page, std::shared_ptr<AlertShared> shared, cdp::EventStream events) {
  for (;;) {
    std::optional<cdp::Event> event = co_await events.next();
    if (!event) co_return;
    std::optional<AlertAnswer> answer;
    {
      std::lock_guard lock(shared->mutex);
      AlertState& state = shared->state;
      if (event->method == kOpening) {
        state.open = true;
        const json& params = event->params;
        auto it = params.is_object() ? params.find("message") : params.end();
        state.message = it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
        // A new dialog wipes out an earlier failure.
        state.last_error.reset();
        answer = state.auto_answer;
      } else {
        state.open = false;
        state.message.reset();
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
  // Registered here, so a dialog that opens right after creation is seen.
  cdp::EventStream events = page_.subscribe({kOpening, kClosed});
  std::lock_guard lock(shared_->mutex);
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

Result<std::optional<std::string>> AlertTracker::handle_alert(bool accept, std::optional<std::string> prompt_text,
                                                              std::uint64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  const std::uint64_t ms = std::clamp<std::uint64_t>(timeout_ms, 1, static_cast<std::uint64_t>(room));
  const auto deadline = now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));

  std::unique_lock lock(shared_->mutex);
  AlertState& state = shared_->state;
  for (;;) {
    if (state.last_error) return fail(TarnwickError::page_operation(*state.last_error));
    if (state.open) {
      std::string message = state.message.value_or(std::string());
      lock.unlock();
      Status answered = runtime_->block_on(handle_dialog(page_, accept, std::move(prompt_text)));
      if (!answered) return fail(alert_operation_error("handle dialog", answered.error().text()));
      return std::optional<std::string>(std::move(message));
    }
    if (Clock::now() >= deadline) return std::optional<std::string>();
    if (shared_->changed.wait_until(lock, deadline) == std::cv_status::timeout) return std::optional<std::string>();
  }
}

}  // namespace tarnwick
