// Internals shared by the shadow-root sources.
#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cdp/domain_dom.h"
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

// A CSS query on a root (by backend node) in the lookup world: the first
// match, or every match in document order.
cdp::Task<Result<cdp::dom::WorldHits>> root_world_query(cdp::Page page, std::int64_t root_backend_node_id,
                                                        std::string selector, bool all);
// The text a rejected selector leaves, as the DOM domain's query gave it.
std::string rejected_selector_text(bool all, std::string_view selector);

// The tab's DOM lock, waited for no longer than the DevTools command timeout
// (then Timeout "{label} timed out after {ms} ms").
cdp::Task<Result<cdp::AsyncMutex::Guard>> lock_tab_dom(cdp::Page page, std::string_view label);

// The operation under the DevTools command timeout: Timeout
// "{label} timed out after {ms} ms" at the deadline, its own result else.
template <class T>
cdp::Task<Result<T>> with_cdp_deadline(cdp::Task<Result<T>> op, std::string label) {
  const cdp::Duration timeout = capped_span(settings::cdp_timeout_duration());
  const std::uint64_t millis = settings::timeout_duration_millis(timeout);
  std::optional<Result<T>> outcome = co_await cdp::with_timeout(std::move(op), timeout);
  if (!outcome) co_return fail(settings::timeout_error(label, millis));
  co_return std::move(*outcome);
}

}  // namespace tarnwick::shadow_detail

namespace tarnwick {

// One lookup step of a root (building its hits) under the
// DevTools command timeout: Timeout "{label} timed out after {ms} ms" at the
// deadline; a client error becomes ElementNotFound
// "ShadowRoot operation {label} failed: {client text}".
template <class T>
cdp::Task<Result<T>> run_shadow_root_lookup_future_with_cdp_timeout(std::string label, cdp::Task<Result<T>> lookup) {
  const cdp::Duration timeout = capped_span(settings::cdp_timeout_duration());
  const std::uint64_t millis = settings::timeout_duration_millis(timeout);
  std::optional<Result<T>> outcome = co_await cdp::with_timeout(std::move(lookup), timeout);
  if (!outcome) co_return fail(settings::timeout_error(label, millis));
  if (!*outcome) {
    co_return fail(TarnwickError::element_not_found(
        settings::shadow_root_operation_failed_message(label, outcome->error().detail())));
  }
  co_return std::move(**outcome);
}

// A failed selector query of a root: a Timeout stays as it is; anything else
// (a selector the browser rejects, a failed command) becomes ElementNotFound
// "ShadowRoot operation selector lookup failed: {error}".
TarnwickError shadow_root_selector_error(TarnwickError error);

}  // namespace tarnwick
