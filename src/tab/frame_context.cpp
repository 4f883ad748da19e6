// Scripts on a tab and in a frame's own execution context.
#include <algorithm>
#include <chrono>
#include <thread>

#include "browser/call.h"
#include "cdp/lookup_world.h"
#include "support/deadline.h"
#include "tab/frames.h"
#include "tab/script.h"

namespace tarnwick {

using json = nlohmann::json;

namespace {

constexpr std::uint64_t kDefaultScriptTimeoutMs = 30000;
constexpr auto kContextRetryPause = std::chrono::milliseconds(50);

bool context_replaced(const TarnwickError& e) {
  return e.root_variant() == ErrorVariant::JavaScript &&
         e.detail().find("Cannot find context with specified id") != std::string::npos;
}

}  // namespace

Result<std::uint64_t> script_timeout_ms(const std::optional<Browser>& browser) {
  if (!browser) return kDefaultScriptTimeoutMs;
  Result<TimeoutConfig> t = browser->timeouts();
  if (!t) return fail(std::move(t.error()));
  return t->script;
}

namespace {

// A script's answer as its callers see it: a client failure and an exception
// in the page are JavaScript errors with the client's text.
Result<json> script_value(Result<cdp::runtime::EvaluateResult> r, bool value_required) {
  if (!r) return fail(TarnwickError::javascript(client_error_text(r.error())));
  if (r->exception_details) return fail(TarnwickError::javascript(
        cdp::runtime::thrown_text(*r->exception_details, cdp::runtime::ThrownForm::DescriptionOrValue)));
  if (r->result.value) return std::move(*r->result.value);
  if (value_required) return fail(TarnwickError::javascript("No value found"));
  return json(nullptr);
}

cdp::Task<Result<json>> world_value(cdp::Page page, std::string frame_id, std::string expression) {
  Result<cdp::runtime::EvaluateResult> r =
      co_await cdp::dom::evaluate_value_in_lookup_world(std::move(page), std::move(frame_id), std::move(expression));
  co_return script_value(std::move(r), false);
}

}  // namespace

cdp::Task<Result<json>> evaluate_once(cdp::Page page, cdp::runtime::EvaluateParams params, bool value_required) {
  Result<cdp::runtime::EvaluateResult> r = co_await cdp::runtime::evaluate(page.session(), std::move(params));
  co_return script_value(std::move(r), value_required);
}

Result<json> evaluate_in_lookup_world_on_tab(const TabHandles& tab, std::string frame_id, std::string expression,
                                             std::optional<std::uint64_t> timeout_ms) {
  Result<std::uint64_t> timeout = script_timeout_ms(tab.browser);
  if (!timeout) return fail(std::move(timeout.error()));
  const std::uint64_t limit = timeout_ms ? std::min(*timeout, *timeout_ms) : *timeout;
  cdp::Task<Result<json>> value = world_value(tab.client_page, std::move(frame_id), std::move(expression));
  return tab.runtime->block_on(run_with_timeout(std::move(value), limit, javascript_timeout_text()));
}

Result<json> evaluate_params_on_tab(const TabHandles& tab, cdp::runtime::EvaluateParams params,
                                    std::uint64_t timeout_ms, std::string timeout_text) {
  if (!params.await_promise) params.await_promise = true;
  if (!params.return_by_value) params.return_by_value = true;
  return tab.runtime->block_on(
      run_with_timeout(evaluate_once(tab.client_page, std::move(params), false), timeout_ms, std::move(timeout_text)));
}

// The client learns contexts from the tab's events; there is nothing to wait
// for, so this answers at once.
Result<std::int64_t> frame_context_of(const cdp::Page& page, std::string_view frame_id) {
  if (std::optional<std::int64_t> context = page.execution_context(frame_id)) return *context;
  return fail(TarnwickError::page_operation(settings::frame_execution_context_unavailable_message(frame_id)));
}

cdp::Task<Result<std::int64_t>> read_frame_context_id(cdp::Page page, std::string frame_id) {
  co_return frame_context_of(page, frame_id);
}

TarnwickError frame_world_failure(std::string_view frame_id, TarnwickError e) {
  // A frame that went, or whose document went before the call was done
  // (one being replaced again and again), has no document to run in now.
  if (!cdp::dom::frame_gone(e) && !cdp::dom::document_went(e)) return e;
  return TarnwickError::page_operation(settings::frame_execution_context_unavailable_message(frame_id));
}

Result<json> evaluate_in_frame(const TabHandles& tab, std::string_view frame_id, std::string expression,
                               std::optional<std::uint64_t> timeout_ms, bool await_promise) {
  std::uint64_t limit = 0;
  if (timeout_ms) {
    limit = *timeout_ms;
  } else {
    Result<std::uint64_t> script_timeout = script_timeout_ms(tab.browser);
    if (!script_timeout) return fail(std::move(script_timeout.error()));
    limit = *script_timeout;
  }
  const WaitClock::time_point deadline = deadline_after(limit);

  for (;;) {
    Result<std::int64_t> context = frame_context_of(tab.client_page, frame_id);
    if (!context) return fail(std::move(context.error()));
    cdp::runtime::EvaluateParams params{.expression = expression, .context_id = *context,
                                        .await_promise = await_promise};
    Result<json> value =
        evaluate_params_on_tab(tab, std::move(params), remaining_timeout_ms(deadline), javascript_timeout_text());
    if (value) return value;
    // The frame navigated (or reloaded) between our reading its context and
    // the browser running the script; its new context is announced before
    // the answer arrives, so the next read normally has it.
    if (!context_replaced(value.error()) || WaitClock::now() >= deadline) return value;
    std::this_thread::sleep_for(kContextRetryPause);
  }
}

}  // namespace tarnwick
