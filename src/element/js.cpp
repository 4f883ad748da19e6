// Scripts run with an element as `this`: one Runtime.callFunctionOn per run.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "browser/call.h"
#include "cdp/domain_dom.h"
#include "element/element.h"
#include "tab/script.h"
#include "cdp/json_text.h"

namespace tarnwick {

using json = nlohmann::json;

// Wraps the script in a function declaration whose arguments are written in as a JSON array
// literal, so they need no separate protocol arguments. For example, script "this.value" with args
// [1] as an expression gives "function() { const __args = [1]; return ((...args) =>
// (this.value))(...__args); }". If the arguments cannot be serialized by strict_json, that error
// is returned and nothing runs.
Result<std::string> build_js_invocation(std::string_view script, const std::vector<json>& args, bool as_expression) {
  Result<std::string> args_json = cdp::strict_json(json(args));
  if (!args_json) return fail(std::move(args_json.error()));
  const std::string& array = *args_json;
  std::string out;
  out.reserve(array.size() + script.size() + 96);
  out += "function() { const __args = ";
  out += array;
  if (as_expression) {
    // The arrow function keeps the outer function's `this`: the element.
    out += "; return ((...args) => (";
    out += script;
    out += "))(...__args); }";
  } else {
    // As a statement body, the script must `return` its own result, and apply() passes the element
    // in as `this` along with the arguments.
    out += "; return (function(...args) { ";
    out += script;
    out += " }).apply(this, __args); }";
  }
  return out;
}

namespace {

// One Runtime.callFunctionOn on `object_id` under the deadline, or none
// when no timeout is given.
cdp::Task<Result<cdp::runtime::EvaluateResult>> call_on_object_with_timeout(
    cdp::Page page, std::string object_id, std::optional<std::uint64_t> timeout_ms, std::string function_declaration,
    bool await_promise, bool user_gesture, bool preview) {
  // generate_preview and user_gesture are set only when asked for; otherwise they keep the
  // defaults of CallFunctionOnParams.
  cdp::runtime::CallFunctionOnParams params{.function_declaration = std::move(function_declaration),
                                            .object_id = std::move(object_id),
                                            .await_promise = await_promise};
  if (preview) params.generate_preview = true;
  if (user_gesture) params.user_gesture = true;
  cdp::Task<Result<cdp::runtime::EvaluateResult>> call = cdp::runtime::call_function_on(page.session(), std::move(params));

  std::optional<Result<cdp::runtime::EvaluateResult>> reply;
  if (timeout_ms) {
    // A deadline the clock cannot hold means none: a very far one.
    const cdp::Duration limit = capped_span(std::max<std::uint64_t>(*timeout_ms, 1));
    reply = co_await cdp::with_timeout(std::move(call), limit);
    // An empty reply from with_timeout means the deadline passed before the browser answered.
    if (!reply) co_return fail(TarnwickError::timeout(javascript_timeout_text()));
  } else {
    Result<cdp::runtime::EvaluateResult> answer = co_await std::move(call);
    reply.emplace(std::move(answer));
  }
  // Here a failed command is reported as a javascript error carrying the client's text.
  if (!*reply) co_return fail(TarnwickError::javascript(client_error_text(reply->error())));
  co_return std::move(**reply);
}

// What a step's script answers, in place of running, on a node that is no
// longer connected (Element::steps_check_connection); none of the library's
// scripts gives this text.
constexpr std::string_view kDetachedAnswer = "tarnwick:node-detached";

// Without returnByValue only primitives carry a value; a thrown error, an
// object or undefined all read as null.
json primitive_value(cdp::runtime::EvaluateResult reply) {
  if (reply.result.value) return std::move(*reply.result.value);
  return json(nullptr);
}

}  // namespace

cdp::Task<Result<cdp::runtime::EvaluateResult>> Element::call_js_fn_with_timeout(
    std::optional<std::uint64_t> timeout_ms, std::string function_declaration, bool await_promise,
    bool user_gesture) const {
  // Uses the element's page-world object, with a preview of the result asked for.
  return call_on_object_with_timeout(client_page, client_element.object_id, timeout_ms,
                                     std::move(function_declaration), await_promise, user_gesture, true);
}

cdp::Task<Result<cdp::runtime::EvaluateResult>> Element::call_world_fn_with_timeout(
    std::optional<std::uint64_t> timeout_ms, std::string function_declaration, bool user_gesture) const {
  // With no object in the lookup world, this returns a task that fails as soon as it is awaited.
  // The immediately called lambda coroutine gives it the same Task type as a real call.
  if (client_element.world_object_id.empty()) {
    return [](TarnwickError e) -> cdp::Task<Result<cdp::runtime::EvaluateResult>> { co_return fail(std::move(e)); }(
        TarnwickError::javascript("the element has no object in the lookup world"));
  }
  // Lookup-world calls always await promises and never ask for a preview.
  return call_on_object_with_timeout(client_page, client_element.world_object_id, timeout_ms,
                                     std::move(function_declaration), true, user_gesture, false);
}

Result<json> Element::run_world_js(std::string_view body, bool user_gesture) const {
  std::string checked;
  if (steps_check_connection) {
    // The guard reads isConnected through read(), so a page that overrides the property cannot
    // make a detached node look connected.
    checked = fmt::format("if (!read(this, 'isConnected')) return '{}'; {}", kDetachedAnswer, body);
    body = checked;
  }
  Result<cdp::runtime::EvaluateResult> reply = runtime->block_on(call_world_fn_with_timeout(
      std::max<std::uint64_t>(javascript_timeout_ms, 1), cdp::dom::dom_declaration("", body), user_gesture));
  if (!reply) return fail(std::move(reply.error()));
  json value = primitive_value(std::move(*reply));
  // Only an answer exactly equal to the marker text counts as detached; any other string is
  // returned as the script's value.
  if (steps_check_connection && value.is_string() && value.get_ref<const std::string&>() == kDetachedAnswer) {
    return fail(node_detached_error());
  }
  return value;
}

Result<json> Element::run_js_with_options(std::string script, const std::vector<json>& args, bool as_expression,
                                          std::optional<std::uint64_t> timeout_ms) const {
  // If the script text names a readable script file, that file's contents run instead.
  if (std::optional<std::string> file = read_script_file(script)) script = std::move(*file);
  Result<std::string> invocation = build_js_invocation(script, args, as_expression);
  if (!invocation) return fail(std::move(invocation.error()));
  // With no timeout given, the element's javascript_timeout_ms is used. A result of 0 becomes 1.
  std::uint64_t limit = timeout_ms.value_or(javascript_timeout_ms);
  if (limit == 0) limit = 1;
  Result<cdp::runtime::EvaluateResult> reply = runtime->block_on(call_js_fn_with_timeout(limit, std::move(*invocation), true));
  if (!reply) return fail(std::move(reply.error()));
  // Objects and undefined come back as null; only primitive results carry a value.
  return primitive_value(std::move(*reply));
}

Result<json> Element::run_js(std::string script) const {
  // Runs the script as a statement body with no arguments and the element's default timeout.
  return run_js_with_options(std::move(script), {}, false, std::nullopt);
}

}  // namespace tarnwick
