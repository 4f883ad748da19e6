// How the library talks to the browser as a whole: the browser lock (an
// asynchronous mutex around the client's browser object) and one DevTools
// call at a time under the DevTools command timeout.
//
//   lock_with_cdp_timeout               the lock, within one timeout
//   run_browser_future_with_cdp_timeout one client call under a fresh timeout
//   execute_browser_handle_command_async one typed browser-level command
//   execute_browser_command_blocking     lock + command + unlock, blocking
//
// Failures: an expiry is the Timeout error "{} timed out after {} ms" with the
// label and the configured timeout; a client error is BrowserOperation
// "browser command {} failed: {}" with the label and the client's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/client.h"
#include "cdp/domain_browser.h"
#include "cdp/domain_target.h"
#include "cdp/runtime.h"
#include "command/executor.h"
#include "error/error.h"
#include "settings/settings.h"

namespace tarnwick {

using BrowserLock = cdp::AsyncLocked<cdp::Browser>;
using BrowserGuard = BrowserLock::Guard;

// The text a client error contributes to our messages.
std::string client_error_text(const TarnwickError& e);

// Waits for the browser lock until the DevTools timeout passes; on expiry the
// place in the queue is given up. The label is used as given (callers pass
// one ending in ".lock()").
cdp::Task<Result<BrowserGuard>> lock_with_cdp_timeout(BrowserLock& lock, std::string_view label);

// A client error of a browser-level call as BrowserOperation
// "browser command {} failed: {}" (the label, then client_error_text).
TarnwickError browser_operation_error(std::string_view label, const TarnwickError& client_error);

// One pending client call under a fresh DevTools timeout; a client error
// becomes browser_operation_error. On expiry the call is abandoned (it may
// still take effect in the browser; its late answer is dropped).
template <class T>
cdp::Task<Result<T>> run_browser_future_with_cdp_timeout(std::string_view label, cdp::Task<Result<T>> call) {
  return run_command_with_cdp_timeout(std::string(label), std::move(call), browser_operation_error);
}

// ---- typed browser-level commands ----
// A command is a value with an `Output` type and `send(browser) &&`, which
// starts the client's typed execution on the browser's own session.

struct GetTargetsCommand {
  using Output = std::vector<cdp::target::TargetInfo>;
  cdp::Task<Result<Output>> send(const cdp::Browser& b) && { return cdp::target::get_targets(b.session()); }
};

struct ActivateTargetCommand {
  std::string target_id;
  using Output = void;
  cdp::Task<Status> send(const cdp::Browser& b) && {
    return cdp::target::activate_target(b.session(), std::move(target_id));
  }
};

struct CloseTargetCommand {
  std::string target_id;
  using Output = bool;  // the browser's "success"
  cdp::Task<Result<bool>> send(const cdp::Browser& b) && {
    return cdp::target::close_target(b.session(), std::move(target_id));
  }
};

struct SetDownloadBehaviorCommand {
  cdp::browser::DownloadBehavior params;
  using Output = void;
  cdp::Task<Status> send(const cdp::Browser& b) && {
    return cdp::browser::set_download_behavior(b.session(), std::move(params));
  }
};

template <class C>
concept BrowserCommand = requires(C c, const cdp::Browser& b) {
  typename C::Output;
  { std::move(c).send(b) } -> std::same_as<cdp::Task<Result<typename C::Output>>>;
};

// Sends one typed command on the browser's own session; the answer's envelope
// is already gone, so what comes back is the result record itself.
template <BrowserCommand C>
cdp::Task<Result<typename C::Output>> execute_browser_handle_command_async(const cdp::Browser& browser, C command,
                                                                          std::string_view label) {
  return run_browser_future_with_cdp_timeout(label, std::move(command).send(browser));
}

namespace detail {
template <BrowserCommand C>
cdp::Task<Result<typename C::Output>> locked_command(BrowserLock& lock, C command, std::string_view label) {
  // A free lock is taken without waiting (FIFO order holds: a lock with
  // waiters is never free); only a contended one pays for the timed wait.
  std::optional<BrowserGuard> guard = lock.try_lock();
  if (!guard) {
    const std::string lock_label = std::string(label) + ".lock()";
    Result<BrowserGuard> waited = co_await lock_with_cdp_timeout(lock, lock_label);
    if (!waited) co_return fail(std::move(waited.error()));
    guard.emplace(std::move(*waited));
  }
  // The command gets a full timeout of its own; the guard is released when
  // this frame ends, whatever the outcome.
  co_return co_await execute_browser_handle_command_async(**guard, std::move(command), label);
}
}  // namespace detail

// Lock, command, unlock, with the calling thread blocked on the runtime.
// Never call it from a runtime worker or from inside another blocking call.
template <BrowserCommand C>
Result<typename C::Output> execute_browser_command_blocking(cdp::Runtime& runtime, BrowserLock& lock, C command,
                                                           std::string_view label) {
  return runtime.block_on(detail::locked_command(lock, std::move(command), label));
}

}  // namespace tarnwick
