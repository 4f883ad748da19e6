// The JavaScript-dialog tracker of one tab: whether an alert, confirm,
// prompt or before-unload dialog is showing, its message, and answering it.
//
// One task takes Page.javascriptDialogOpening and Page.javascriptDialogClosed
// from one stream, registered before the constructor returns: handled in wire
// order, a closed event can never be taken before the opening it closes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cdp/client.h"
#include "cdp/runtime.h"
#include "error/error.h"
#include "settings/settings.h"

namespace tarnwick {

inline constexpr settings::Word kAlertStateWord{"alert state", "弹窗状态"};

struct AlertAnswer {
  bool accept = true;
  std::optional<std::string> prompt_text;
};

struct AlertState {
  // `message` and `type` hold a value exactly while `open` is set.
  bool open = false;
  std::optional<std::string> message;
  std::optional<std::string> type;
  // Opening events seen so far: an answer ends the dialog it answered only
  // when no newer one opened while it was under way.
  std::uint64_t openings = 0;
  // The last failure the task recorded; cleared by the next dialog.
  std::optional<std::string> last_error;
  // Why the task's events ended (the tab closed, the connection ended):
  // no dialog can come any more.
  std::optional<std::string> ended;
  // Fixed at creation from the settings' `alert_auto_accept`.
  std::optional<AlertAnswer> auto_answer;
  // Owned only: nothing awaits or aborts it.
  std::optional<cdp::TaskHandle> task;
};

struct AlertShared {
  std::mutex mutex;
  std::condition_variable changed;
  AlertState state;
  // Wakes the waiters when the tab's renderer crashes: no dialog can come
  // from it until a navigation gives the tab a new one.
  std::shared_ptr<void> crash_watch;
};

// A cheap value: copies see the same state. Dropping it stops nothing.
class AlertTracker {
 public:
  // Reads the automatic answer from the settings once and starts the task.
  AlertTracker(cdp::RuntimePtr runtime, cdp::Page page);

  Result<bool> has_alert() const;
  // None exactly when no dialog is showing.
  Result<std::optional<std::string>> alert_text() const;
  // The showing dialog as the calls it holds name it ("a JavaScript alert
  // dialog is open: {message}"); none when no dialog is showing.
  std::optional<std::string> open_dialog_text() const;
  // Waits (a zero timeout counts as 1 ms) until a dialog shows or a failure
  // was recorded, answers the dialog and returns its message. None when no
  // dialog showed up in time. A recorded failure wins over a showing dialog;
  // a crash of the tab's renderer, the end of the tab or of the connection
  // fails the wait at once, as every other wait on the tab fails. Once
  // answered, the dialog no longer counts as showing, even before the
  // browser reports it closed.
  // Blocks its caller on the runtime; never call it from a worker thread.
  Result<std::optional<std::string>> handle_alert(bool accept, std::optional<std::string> prompt_text,
                                                  std::uint64_t timeout_ms);

  const std::shared_ptr<AlertShared>& shared() const { return shared_; }

 private:
  cdp::RuntimePtr runtime_;
  cdp::Page page_;
  std::shared_ptr<AlertShared> shared_;
};

// Page.handleJavaScriptDialog under the DevTools timeout, labelled
// "AlertTracker::handle_dialog()".
cdp::Task<Status> handle_dialog(const cdp::Page& page, bool accept, std::optional<std::string> prompt_text);

// The PageOperation error "alert operation {} failed: {}".
TarnwickError alert_operation_error(std::string_view label, std::string_view cause);

}  // namespace tarnwick
