#include "page/executor.h"

namespace tarnwick {

TarnwickError page_operation_error(std::string_view label, const TarnwickError& client_error) {
  // The client's errors carry their own text as the detail; the variant's
  // heading belongs to the error we make of it.
  return TarnwickError::page_operation(settings::page_operation_failed_message(label, client_error.detail()));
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
