// Internals shared by the shadow-root sources.
#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cdp/domain_runtime.h"
#include "cdp/runtime.h"
#include "page/executor.h"
#include "settings/settings.h"

namespace tarnwick::shadow_detail {

// The first line of a thrown exception's description.
std::string exception_line(const nlohmann::json& details);

// Runtime.callFunctionOn on an object, not by value; a throw is a client
// error with the exception's first line.
cdp::Task<Result<cdp::runtime::EvaluateResult>> call_on_object(cdp::Page page, std::string object_id,
                                                               std::string declaration, nlohmann::json arguments);

// The operation under the DevTools command timeout: Timeout
// "{label} timed out after {ms} ms" at the deadline, its own result else.
template <class T>
cdp::Task<Result<T>> with_cdp_deadline(cdp::Task<Result<T>> op, std::string label) {
  const cdp::Duration timeout = std::min(settings::cdp_timeout_duration(), tarnwick::detail::kFarDeadline);
  const std::uint64_t millis = settings::timeout_duration_millis(timeout);
  std::optional<Result<T>> outcome = co_await cdp::with_timeout(std::move(op), timeout);
  if (!outcome) co_return fail(settings::timeout_error(label, millis));
  co_return std::move(*outcome);
}

}  // namespace tarnwick::shadow_detail
