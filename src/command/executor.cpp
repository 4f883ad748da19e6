#include "command/executor.h"

namespace tarnwick {

TarnwickError page_operation_error(std::string_view label, const TarnwickError& client_error) {
  // The client's errors carry their own text as the detail; the variant's
  // heading belongs to the error we make of it.
  return TarnwickError::page_operation(settings::page_operation_failed_message(label, client_error.detail()));
}

TarnwickError page_lookup_error(std::string_view label, const TarnwickError& client_error) {
  return TarnwickError::element_not_found(settings::page_operation_failed_message(label, client_error.detail()));
}

namespace {

// The client's own texts for a call that met a detached session or an ended
// connection, and the browser's for a command sent on a session it already
// let go: the failure can say so before the tab's state does, since the
// state is kept by an event that may be handled after the failed call wakes.
constexpr std::string_view kSessionGoneTexts[] = {"session detached:", "Session with given id not found"};
constexpr std::string_view kConnectionGoneText = "connection closed:";

bool says(const TarnwickError& failure, std::string_view text) {
  return failure.text().find(text) != std::string::npos;
}

}  // namespace

std::optional<TarnwickError> tab_gone_error(const cdp::Page& page, const TarnwickError* failure) {
  if (!page.valid()) return std::nullopt;
  if (page.crashed()) return TarnwickError::page_operation(settings::tab_crashed_message());
  if (page.session_detached()) return TarnwickError::page_operation(settings::tab_closed_message());
  if (page.detached()) return TarnwickError::page_operation(settings::browser_connection_ended_message());
  if (failure == nullptr) return std::nullopt;
  if (says(*failure, kConnectionGoneText)) {
    return TarnwickError::page_operation(settings::browser_connection_ended_message());
  }
  for (std::string_view text : kSessionGoneTexts) {
    if (says(*failure, text)) return TarnwickError::page_operation(settings::tab_closed_message());
  }
  return std::nullopt;
}

bool stale_node_error(const TarnwickError& failure) {
  static constexpr std::string_view kStaleTexts[] = {"Could not find node with given id", "No node with given id found"};
  for (std::string_view text : kStaleTexts) {
    if (says(failure, text)) return true;
  }
  return false;
}

cdp::Task<Result<std::monostate>> valueless(cdp::Task<Status> op) {
  Status done = co_await std::move(op);
  if (!done) co_return fail(std::move(done.error()));
  co_return std::monostate{};
}

cdp::Task<Result<nlohmann::json>> execute_page_command_async(const cdp::Page& page, std::string_view method,
                                                             nlohmann::json params, std::string_view label) {
  return run_page_future_with_cdp_timeout(page.execute(method, std::move(params)), std::string(label));
}

Result<nlohmann::json> execute_page_command_blocking(const cdp::RuntimePtr& runtime, const cdp::Page& page,
                                                     std::string_view method, nlohmann::json params,
                                                     std::string_view label) {
  return runtime->block_on(execute_page_command_async(page, method, std::move(params), label));
}

}  // namespace tarnwick
