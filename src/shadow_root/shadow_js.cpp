// Shadow roots: scripts on the root, its reads, its snapshot and XPath.
//
// Neither XPath nor text= runs on a live shadow root (document.evaluate has
// no shadow-tree context), so both are answered on a static copy of the
// root's innerHTML and each hit is picked up live by its CSS path through
// the DOM domain.
#include <algorithm>

#include "browser/call.h"
#include "cdp/domain_dom.h"
#include "cdp/lookup_world.h"
#include "settings/settings.h"
#include "shadow_root/shadow_js.h"
#include "shadow_root/shadow_root.h"

namespace tarnwick {

using json = nlohmann::json;
namespace dom = cdp::dom;
namespace rt = cdp::runtime;

namespace {

constexpr std::string_view kInnerHtmlLabel = "shadow root innerHTML";

std::string field_text(const json& details, const char* key) {
  auto it = details.find(key);
  return it == details.end() ? std::string("None") : it->dump();
}

// The whole record, field by field, so that a script error names its line.
std::string exception_details_text(const json& d) {
  static constexpr std::pair<const char*, const char*> kFields[] = {
      {"exception_id", "exceptionId"},   {"text", "text"},
      {"line_number", "lineNumber"},     {"column_number", "columnNumber"},
      {"script_id", "scriptId"},         {"url", "url"},
      {"stack_trace", "stackTrace"},     {"exception", "exception"},
      {"execution_context_id", "executionContextId"}, {"exception_meta_data", "exceptionMetaData"}};
  std::string out = "ExceptionDetails { ";
  bool first = true;
  for (const auto& [name, key] : kFields) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
    out += field_text(d, key);
  }
  out += " }";
  return out;
}

// A script's answer: its value (null without one); a client failure and a
// throw are JavaScript errors.
Result<json> script_value(Result<rt::EvaluateResult> reply) {
  if (!reply) return fail(TarnwickError::javascript(client_error_text(reply.error())));
  if (reply->exception_details) return fail(TarnwickError::javascript(exception_details_text(*reply->exception_details)));
  if (reply->result.value) return std::move(*reply->result.value);
  return json(nullptr);
}

cdp::Task<Result<json>> call_by_value(cdp::Page page, std::string object_id, std::string declaration) {
  rt::CallFunctionOnParams params{.function_declaration = std::move(declaration),
                                  .object_id = std::move(object_id),
                                  .return_by_value = true,
                                  .await_promise = true};
  Result<rt::EvaluateResult> reply = co_await rt::call_function_on(page.session(), std::move(params));
  co_return script_value(std::move(reply));
}

cdp::Task<Result<json>> world_value(cdp::Page page, std::string root_world_object_id, std::string declaration) {
  Result<rt::EvaluateResult> reply =
      co_await dom::call_value_in_lookup_world(std::move(page), std::move(root_world_object_id), std::move(declaration));
  co_return script_value(std::move(reply));
}

// A read of the root in the lookup world, out of reach of the page's own
// ShadowRoot.prototype: the value `body` returns with the root as `this`,
// null without one, under the root's script timeout. Errors as run_js's.
Result<json> read_in_world(const ShadowRoot& root, std::string_view body) {
  return root.runtime->block_on(
      run_with_timeout(world_value(root.client_page, root.world_object_id, dom::dom_declaration("", body)),
                       std::max<std::uint64_t>(root.javascript_timeout_ms, 1), javascript_timeout_text()));
}

// Anchored at the root: an unanchored first step would match at any depth
// (`div:nth-child(4)` inside a section before the top-level one).
std::string anchored(std::string_view path) { return ":host>" + std::string(path); }

// Every hit found again in the live root by its path, in the lookup world.
// The first path that matches nothing (or fails) ends the call.
cdp::Task<Result<std::vector<Element>>> refind(ShadowRoot root, std::vector<std::string> paths) {
  const std::string label = "ShadowRoot::query_selector()";
  std::vector<Element> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    std::string selector = anchored(path);
    cdp::Task<Result<dom::WorldHits>> query =
        shadow_detail::root_world_query(root.client_page, root.world_object_id, selector, false);
    Result<dom::WorldHits> hits = co_await run_page_future_with_cdp_timeout(std::move(query), label);
    std::optional<TarnwickError> miss;
    if (!hits) {
      miss = shadow_root_selector_error(std::move(hits.error()));
    } else if (hits->exception) {
      miss = shadow_root_selector_error(page_operation_error(
          label, TarnwickError::browser_operation(shadow_detail::rejected_selector_text(false, selector))));
    } else if (hits->elements.empty()) {
      miss = TarnwickError::element_not_found(selector);
    }
    if (miss) {
      co_return fail(TarnwickError::element_not_found(
          settings::shadow_root_xpath_css_path_unresolved_message(path, miss->text())));
    }
    out.push_back(root.element_from(std::move(hits->elements.front())));
  }
  co_return out;
}

}  // namespace

Result<json> ShadowRoot::run_js_with_timeout(std::string script, std::uint64_t timeout_ms) const {
  if (std::optional<std::string> file = read_script_file(script)) script = std::move(*file);
  Result<std::string> invocation = build_js_invocation(script, {}, false);
  if (!invocation) return fail(std::move(invocation.error()));
  return runtime->block_on(run_with_timeout(call_by_value(client_page, object_id, std::move(*invocation)),
                                            std::max<std::uint64_t>(timeout_ms, 1), javascript_timeout_text()));
}

Result<json> ShadowRoot::run_js(std::string script) const {
  return run_js_with_timeout(std::move(script), javascript_timeout_ms);
}

Result<std::string> ShadowRoot::inner_html() const {
  Result<json> value = read_in_world(*this, "return read(this, 'innerHTML');");
  if (!value) return fail(std::move(value.error()));
  if (value->is_string()) return value->get<std::string>();
  if (value->is_null()) return fail(TarnwickError::element_not_found(settings::value_unavailable_message(kInnerHtmlLabel)));
  return fail(TarnwickError::javascript(settings::value_string_required_message(kInnerHtmlLabel, value->dump())));
}

Result<std::string> ShadowRoot::html() const {
  Result<std::string> inner = inner_html();
  if (!inner) return fail(std::move(inner.error()));
  return "<shadow_root>" + *inner + "</shadow_root>";
}

Result<std::optional<std::string>> ShadowRoot::base_uri() const {
  Result<json> value = read_in_world(
      *this, "const host = read(this, 'host'); "
      "return read(this, 'baseURI') || (host && read(host, 'baseURI')) || read(document, 'baseURI') || null;");
  if (!value) return fail(std::move(value.error()));
  return value_as_optional_string(std::optional<json>(std::move(*value)), "baseURI");
}

Result<DocumentElement> ShadowRoot::snapshot_root() const {
  Result<std::string> inner = inner_html();
  if (!inner) return fail(std::move(inner.error()));
  Result<std::optional<std::string>> base = base_uri();
  if (!base) return fail(std::move(base.error()));
  return session::snapshot::snapshot_fragment_wrapper_with_base_url(*inner, std::move(*base));
}

Result<std::vector<Element>> ShadowRoot::find_all_by_xpath(std::string_view xpath) const {
  const std::string query = relative_xpath(xpath);
  Result<std::string> inner = inner_html();
  if (!inner) return fail(std::move(inner.error()));
  Result<std::optional<std::string>> base = base_uri();
  if (!base) return fail(std::move(base.error()));
  Result<std::vector<SessionXPathResult>> hits =
      session::snapshot::snapshot_fragment_query_xpath_with_base_url(*inner, query, std::move(*base));
  if (!hits) return fail(std::move(hits.error()));

  std::vector<std::string> paths;
  for (const SessionXPathResult& hit : *hits) {
    const DocumentElement* element = hit.element();
    if (!element) continue;
    Result<std::string> path = element->css_path();
    if (!path) return fail(std::move(path.error()));
    if (path->empty()) continue;
    paths.push_back(std::move(*path));
  }
  if (paths.empty()) return std::vector<Element>();

  return runtime->block_on(refind(*this, std::move(paths)));
}

}  // namespace tarnwick
