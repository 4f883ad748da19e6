/*
 * Wraps the Runtime evaluation commands and turns their answers into RemoteObject and
 * EvaluateResult values. evaluate and call_function_on share parse_evaluate, which requires a
 * result member and keeps exceptionDetails as the browser sent it. thrown_text renders such
 * details as one line of text in one of three forms.
 */
#include "cdp/domain_runtime.h"

#include "cdp/json_fields.h"
#include "cdp/json_text.h"

namespace tarnwick::cdp::runtime {

using json = nlohmann::json;
using namespace fields;

// Absent members stay empty, and type becomes an empty string. The is_object check keeps find off
// a non-object j. value is moved out, which leaves j's own value member moved-from.
RemoteObject parse_remote_object(json&& j) {
  RemoteObject o;
  o.type = string_or_empty(j, "type");
  o.subtype = opt_string(j, "subtype");
  o.class_name = opt_string(j, "className");
  if (j.is_object()) {
    if (auto v = j.find("value"); v != j.end()) o.value = std::move(*v);
  }
  o.unserializable_value = opt_string(j, "unserializableValue");
  o.description = opt_string(j, "description");
  o.object_id = opt_string(j, "objectId");
  return o;
}

namespace {

// A script that threw still yields a successful result here. The throw shows only in
// exception_details, so callers must check that member.
Result<EvaluateResult> parse_evaluate(std::string_view method, json&& r) {
  auto res = r.find("result");
  if (res == r.end()) return fail(bad_answer(method, "no result"));
  EvaluateResult out;
  out.result = parse_remote_object(std::move(*res));
  if (auto ex = r.find("exceptionDetails"); ex != r.end()) out.exception_details = std::move(*ex);
  return out;
}
}  // namespace

// context_id and unique_context_id are both passed through as given, with no check that only one
// is set.
Task<Result<EvaluateResult>> evaluate(const Session& s, EvaluateParams params) {
  json p{{"expression", std::move(params.expression)}};
  put(p, "contextId", params.context_id);
  put(p, "uniqueContextId", params.unique_context_id);
  put(p, "returnByValue", params.return_by_value);
  put(p, "awaitPromise", params.await_promise);
  put(p, "userGesture", params.user_gesture);
  put(p, "objectGroup", params.object_group);
  put(p, "silent", params.silent);
  return map_answer<EvaluateResult>(s.call("Runtime.evaluate", std::move(p)),
                                    [](json&& r) { return parse_evaluate("Runtime.evaluate", std::move(r)); });
}

// With return_by_value and await_promise set, a promise's resolved value comes back in
// result.value instead of as a promise object.
Task<Result<EvaluateResult>> evaluate(const Session& s, std::string expression) {
  return evaluate(s, EvaluateParams{.expression = std::move(expression), .return_by_value = true, .await_promise = true});
}

// Nothing here checks that object_id or execution_context_id is set; choosing the target of the
// call is left to the caller.
Task<Result<EvaluateResult>> call_function_on(const Session& s, CallFunctionOnParams params) {
  json p{{"functionDeclaration", std::move(params.function_declaration)}};
  // An empty list means the same to the browser as none; leave it out.
  if (!params.arguments.empty()) p["arguments"] = std::move(params.arguments);
  put(p, "objectId", params.object_id);
  put(p, "executionContextId", params.execution_context_id);
  put(p, "returnByValue", params.return_by_value);
  put(p, "awaitPromise", params.await_promise);
  put(p, "userGesture", params.user_gesture);
  put(p, "silent", params.silent);
  put(p, "generatePreview", params.generate_preview);
  return map_answer<EvaluateResult>(s.call("Runtime.callFunctionOn", std::move(p)),
                                    [](json&& r) { return parse_evaluate("Runtime.callFunctionOn", std::move(r)); });
}

Task<Status> enable(const Session& s) { return ignore_answer(s.call("Runtime.enable")); }

Task<Status> run_if_waiting_for_debugger(const Session& s) {
  return ignore_answer(s.call("Runtime.runIfWaitingForDebugger"));
}

// Example: details {text:"Uncaught", exception:{value:42}}. With Description there is no
// description, so the result is "Uncaught". With DescriptionOrValue the value is not a string and
// goes through compact_json, giving "Uncaught 42". With FirstLine the result is "Uncaught" as
// well.
std::string thrown_text(const json& details, ThrownForm form) {
  const json* exception = nullptr;
  if (details.is_object()) {
    if (auto it = details.find("exception"); it != details.end() && it->is_object()) exception = &*it;
  }
  const std::optional<std::string> description =
      exception ? fields::opt_string(*exception, "description") : std::nullopt;
  const std::optional<std::string> text = fields::opt_string(details, "text");
  switch (form) {
    case ThrownForm::Description:
      // A description that is present but empty is still returned as it is; only FirstLine falls
      // back from an empty one.
      if (description) return *description;
      if (text && !text->empty()) return *text;
      return compact_json(details);
    case ThrownForm::DescriptionOrValue:
      if (description) return *description;
      if (exception) {
        if (auto v = exception->find("value"); v != exception->end()) {
          const std::string head = text.value_or(std::string());
          const std::string value = v->is_string() ? v->get<std::string>() : compact_json(*v);
          // A string value is used raw, without JSON quotes. Example: text "Uncaught" and value
          // "boom" give "Uncaught boom".
          return head.empty() ? value : head + " " + value;
        }
      }
      if (text && !text->empty()) return *text;
      return compact_json(details);
    case ThrownForm::FirstLine: {
      std::string line = description.value_or(std::string());
      if (line.empty()) line = text.value_or(std::string());
      // Example: "Error: x\n    at f" is cut to "Error: x". A line that starts with a newline
      // becomes empty and falls back to the JSON.
      if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
      return line.empty() ? compact_json(details) : line;
    }
  }
  // Reached only for a form value outside the enum's three cases.
  return compact_json(details);
}

}  // namespace tarnwick::cdp::runtime
