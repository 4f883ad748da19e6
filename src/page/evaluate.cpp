// JavaScript evaluation in a page and the page reads (url, html, title).
#include <algorithm>
#include <filesystem>

#include "cdp/domain_dom.h"
#include "cdp/lookup_world.h"
#include "cdp/json_fields.h"
#include "cdp/json_text.h"
#include "command/executor.h"
#include "page/page.h"
#include "support/file.h"
#include "support/utf8.h"

namespace tarnwick {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDefaultBaseTimeoutMs = 10000;

// The text a thrown exception or a rejected promise leaves in the answer.
std::string exception_text(const json& details) {
  return cdp::runtime::thrown_text(details, cdp::runtime::ThrownForm::DescriptionOrValue);
}

// The page reads run in the main frame's lookup world: a failure, thrown or
// not, is the client's (the executor makes it "page operation {} failed: {}").
cdp::Task<Result<json>> read_by_script(cdp::Page page, std::string expression) {
  Result<std::string> frame = cdp::dom::main_frame_of(page);
  if (!frame) co_return fail(std::move(frame.error()));
  Result<cdp::runtime::EvaluateResult> r =
      co_await cdp::dom::evaluate_value_in_lookup_world(page, std::move(*frame), std::move(expression));
  if (!r) co_return fail(std::move(r.error()));
  if (r->exception_details) co_return fail(TarnwickError::browser_operation(exception_text(*r->exception_details)));
  co_return r->result.value ? std::move(*r->result.value) : json(nullptr);
}

cdp::Task<Result<json>> read_with_cdp_timeout(cdp::Page page, std::string expression, std::string label) {
  co_return co_await run_page_future_with_cdp_timeout(read_by_script(std::move(page), std::move(expression)),
                                                       std::move(label));
}

// The blank document a new tab shows until its URL's document commits,
// read without its renderer, which the browser holds meanwhile
// (cdp::Page::hold_until_first_document).
constexpr std::string_view kBlankDocumentHtml = "<html><head></head><body></body></html>";

std::string html_expression() {
  return cdp::dom::dom_expression(
      "const doctype = read(document, 'doctype'); "
      "let html = doctype ? new XMLSerializer().serializeToString(doctype) : ''; "
      "const root = read(document, 'documentElement'); if (root) html += read(root, 'outerHTML'); return html;");
}

}  // namespace

// ---- free functions ----

Result<std::string> build_page_js_expression(std::string_view script, const std::vector<json>& args,
                                             bool as_expression) {
  Result<std::string> args_json = cdp::strict_json(json(args));
  if (!args_json) return fail(std::move(args_json.error()));
  const std::string& array = *args_json;
  std::string out = "(() => { const __args = ";
  out += array;
  if (as_expression) {
    out += "; return ((...args) => (";
    out += script;
    out += "))(...__args); })()";
  } else {
    out += "; return (function(...args) { ";
    out += script;
    out += " }).apply(globalThis, __args); })()";
  }
  return out;
}

// ---- timeouts ----

Result<std::uint64_t> Page::javascript_timeout_ms() const { return script_timeout_ms(browser_); }

Result<std::uint64_t> Page::implicit_wait_timeout_ms() const {
  if (!browser_) return kDefaultBaseTimeoutMs;
  Result<TimeoutConfig> t = browser_->timeouts();
  if (!t) return fail(std::move(t.error()));
  return t->base;
}

// ---- evaluation ----
// No contextId is sent: Runtime.evaluate then runs in the main frame's
// default world as it is when the command arrives. An id looked up on our
// side can name a document that a navigation has just replaced.

Result<json> Page::evaluate(std::string expression) const {
  Result<std::uint64_t> timeout = javascript_timeout_ms();
  if (!timeout) return fail(std::move(timeout.error()));
  cdp::runtime::EvaluateParams params{.expression = std::move(expression), .return_by_value = true,
                                      .await_promise = true};
  return runtime_->block_on(
      run_with_timeout(evaluate_once(client_page_, std::move(params), true), *timeout, javascript_timeout_text()));
}

Result<json> Page::evaluate_with_options(std::string expression, std::optional<std::uint64_t> timeout_ms,
                                         bool await_promise) const {
  Result<std::uint64_t> script_timeout = javascript_timeout_ms();
  if (!script_timeout) return fail(std::move(script_timeout.error()));
  cdp::runtime::EvaluateParams params{.expression = std::move(expression), .return_by_value = true,
                                      .await_promise = await_promise};
  return runtime_->block_on(run_with_timeout(evaluate_once(client_page_, std::move(params), false),
                                             timeout_ms.value_or(*script_timeout), javascript_timeout_text()));
}

Result<json> Page::evaluate_params_with_timeout(cdp::runtime::EvaluateParams params, std::uint64_t timeout_ms,
                                                std::string timeout_text) const {
  return evaluate_params_on_tab(tab_handles(), std::move(params), timeout_ms, std::move(timeout_text));
}

Result<json> Page::run_js_with_options(std::string script, const std::vector<json>& args, bool as_expression,
                                       std::optional<std::uint64_t> timeout_ms) const {
  if (std::optional<std::string> file = read_script_file(script)) script = std::move(*file);
  Result<std::string> wrapped = build_page_js_expression(script, args, as_expression);
  if (!wrapped) return fail(std::move(wrapped.error()));
  return evaluate_with_options(std::move(*wrapped), timeout_ms, true);
}

Result<json> Page::run_js(std::string script) const {
  if (std::optional<std::string> file = read_script_file(script)) {
    return run_js_with_options(std::move(*file), {}, false, std::nullopt);
  }
  return evaluate(std::move(script));
}

Result<json> Page::evaluate_in_lookup_world(std::string expression, std::optional<std::uint64_t> timeout_ms) const {
  Result<std::string> frame = cdp::dom::main_frame_of(client_page_);
  if (!frame) return fail(std::move(frame.error()));
  return evaluate_in_lookup_world_on_tab(tab_handles(), std::move(*frame), std::move(expression), timeout_ms);
}

// ---- reads ----

Result<std::string> Page::url() const {
  // The client keeps the URL from the page's events: no command, nothing
  // that could time out.
  return client_page_.url();
}

Result<std::string> Page::html() const {
  if (client_page_.first_document_pending()) return std::string(kBlankDocumentHtml);
  Result<json> v = runtime_->block_on(read_with_cdp_timeout(client_page_, html_expression(), "read html"));
  if (!v) return fail(std::move(v.error()));
  return v->is_string() ? v->get<std::string>() : std::string();
}

Result<std::string> Page::title() const {
  if (client_page_.first_document_pending()) return std::string();
  Result<json> v = runtime_->block_on(
      read_with_cdp_timeout(client_page_, cdp::dom::dom_expression("return read(document, 'title');"), "read title"));
  if (!v) return fail(std::move(v.error()));
  return v->is_string() ? v->get<std::string>() : std::string();
}

Result<std::string> Page::user_agent() const {
  Result<json> v = evaluate("navigator.userAgent");
  if (!v) return fail(std::move(v.error()));
  if (v->is_string()) return v->get<std::string>();
  return fail(TarnwickError::javascript(
      settings::value_did_not_return_message("navigator.userAgent", {"a string", "字符串"}, cdp::compact_json(*v))));
}

}  // namespace tarnwick
