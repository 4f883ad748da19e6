#include "browser/call.h"

namespace tarnwick {

std::string client_error_text(const TarnwickError& e) {
  // The client keeps its own text (the browser's message, or the transport's)
  // in the detail; the display text would add our variant's heading.
  return e.detail().empty() ? e.text() : e.detail();
}

TarnwickError browser_operation_error(std::string_view label, const TarnwickError& client_error) {
  return TarnwickError::browser_operation(settings::browser_command_failed_message(label, client_error_text(client_error)));
}

cdp::Task<Result<BrowserGuard>> lock_with_cdp_timeout(BrowserLock& lock, std::string_view label) {
  const settings::Duration timeout = settings::cdp_timeout_duration();
  const std::uint64_t figure = settings::timeout_duration_millis(timeout);
  std::optional<BrowserGuard> guard = co_await lock.lock_for(timeout);
  if (!guard) co_return fail(settings::timeout_error(label, figure));
  co_return std::move(*guard);
}

}  // namespace tarnwick
