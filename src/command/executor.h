// The DevTools command runner: one attempt of one command under the DevTools
// command timeout, with the client's errors and the expiry turned into the
// library's errors. It takes no lock and knows nothing of the handles above
// it (pages, elements, frames, shadow roots, the trackers), which all run
// their commands through it.
//
// Two calling forms: code inside the runtime (tracker tasks, multi-step
// bodies) awaits the asynchronous form; a synchronous operation on an
// ordinary thread uses the blocking form, which blocks on the runtime. A
// worker thread never blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "cdp/client.h"
#include "cdp/runtime.h"
#include "error/error.h"
#include "settings/settings.h"
#include "support/deadline.h"

namespace tarnwick {

// A DevTools client error on a page-level call as the PageOperation error
// "page operation {} failed: {}" (the label, then the client's own text).
TarnwickError page_operation_error(std::string_view label, const TarnwickError& client_error);

// What a failed check of a wait means for the wait: the error that ends it at
// once when the failure (or the tab's own state) says that the tab can answer
// no more: the tab was closed or its session detached, the connection to the
// browser ended, or the tab's renderer crashed. nullopt otherwise: the wait
// takes the failure for "not yet". Without a failure, the tab's state alone
// decides.
std::optional<TarnwickError> tab_gone_error(const cdp::Page& page, const TarnwickError* failure = nullptr);

// A failure that ends a poll as it is, with the cause named plainly when it
// is that the tab can answer no more.
inline TarnwickError poll_failure(const cdp::Page& page, TarnwickError failure) {
  if (std::optional<TarnwickError> gone = tab_gone_error(page, &failure)) return std::move(*gone);
  return failure;
}

// True when a failure says that a node id went stale between two commands
// (another lookup asked for the document again, or the frame navigated): a
// poll takes it for "not yet".
bool stale_node_error(const TarnwickError& failure);

// What a client error of a command becomes, given the command's label and
// the client's error. kClientErrorAsIs leaves it as the client made it.
using ClientFailure = TarnwickError (*)(std::string_view label, const TarnwickError& client_error);
inline constexpr ClientFailure kClientErrorAsIs = nullptr;

// Runs one operation of the client under the DevTools command timeout of a
// fresh settings snapshot: its value; `becomes` applied to a client error; the
// Timeout error "{label} timed out after {ms} ms" (the configured timeout, not
// the time spent) when the deadline passes first, the operation then being
// abandoned. An answer ready together with the deadline wins. Must be awaited
// inside the runtime. Every run-under-timeout wrapper is a face of this one.
template <class T>
cdp::Task<Result<T>> run_command_with_cdp_timeout(std::string label, cdp::Task<Result<T>> op,
                                                  ClientFailure becomes) {
  const Duration configured = settings::cdp_timeout_duration();
  // The figure is fixed before the command goes out: the expiry path reads no
  // settings.
  const std::uint64_t millis = settings::timeout_duration_millis(configured);
  std::optional<Result<T>> outcome = co_await cdp::with_timeout(std::move(op), capped_span(configured));
  if (!outcome) co_return fail(settings::timeout_error(label, millis));
  if (!*outcome && becomes != kClientErrorAsIs) co_return fail(becomes(label, outcome->error()));
  co_return std::move(*outcome);
}

// A command that answers nothing as a result with an empty value, for the
// runner, which carries one.
cdp::Task<Result<std::monostate>> valueless(cdp::Task<Status> op);

// A client error on a page's element lookup as ElementNotFound
// "page operation {} failed: {}".
TarnwickError page_lookup_error(std::string_view label, const TarnwickError& client_error);

// One page-level operation under the command timeout; a client error becomes
// page_operation_error.
template <class T>
cdp::Task<Result<T>> run_page_future_with_cdp_timeout(cdp::Task<Result<T>> op, std::string label) {
  return run_command_with_cdp_timeout(std::move(label), std::move(op), page_operation_error);
}

// The same for the page's element lookups: a client error becomes
// page_lookup_error.
template <class T>
cdp::Task<Result<T>> run_page_lookup_future_with_cdp_timeout(std::string label, cdp::Task<Result<T>> lookup) {
  return run_command_with_cdp_timeout(std::move(label), std::move(lookup), page_lookup_error);
}

// Sends `method` with `params` on the page's session: the answer's result
// member, or the errors above. The message is built and the label copied
// when the operation is created, so it keeps no reference to the caller's
// arguments.
cdp::Task<Result<nlohmann::json>> execute_page_command_async(const cdp::Page& page, std::string_view method,
                                                             nlohmann::json params, std::string_view label);

// The blocking form for synchronous operations on an ordinary thread.
Result<nlohmann::json> execute_page_command_blocking(const cdp::RuntimePtr& runtime, const cdp::Page& page,
                                                     std::string_view method, nlohmann::json params,
                                                     std::string_view label);

}  // namespace tarnwick
