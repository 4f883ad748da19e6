// Runtime domain: evaluation and execution contexts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cdp/connection.h"

namespace tarnwick::cdp::runtime {

inline constexpr std::string_view kExecutionContextCreated = "Runtime.executionContextCreated";
inline constexpr std::string_view kExecutionContextDestroyed = "Runtime.executionContextDestroyed";
inline constexpr std::string_view kExecutionContextsCleared = "Runtime.executionContextsCleared";

struct RemoteObject {
  std::string type;
  std::optional<std::string> subtype;
  std::optional<std::string> class_name;
  // Present for primitives and returnByValue results.
  std::optional<nlohmann::json> value;
  std::optional<std::string> unserializable_value;
  std::optional<std::string> description;
  std::optional<std::string> object_id;
};
RemoteObject parse_remote_object(nlohmann::json&& j);

struct EvaluateResult {
  RemoteObject result;
  // The browser's exceptionDetails when the script threw.
  std::optional<nlohmann::json> exception_details;
};

// How a reply's exceptionDetails read as one line of text.
enum class ThrownForm {
  // The exception's description, else the details' text, else the details as JSON.
  Description,
  // The same, but an exception with a value and no description reads as
  // the text followed by the value; an empty text counts as none.
  DescriptionOrValue,
  // The first line of the description or, when that is empty, of the text;
  // the details as JSON when both are.
  FirstLine,
};
std::string thrown_text(const nlohmann::json& details, ThrownForm form);

struct EvaluateParams {
  std::string expression;
  std::optional<std::int64_t> context_id;
  std::optional<std::string> unique_context_id;
  std::optional<bool> return_by_value;
  std::optional<bool> await_promise;
  std::optional<bool> user_gesture;
  std::optional<std::string> object_group;
  std::optional<bool> silent;
};
Task<Result<EvaluateResult>> evaluate(const Session& s, EvaluateParams params);
// Evaluates and returns the value (returnByValue, awaitPromise).
Task<Result<EvaluateResult>> evaluate(const Session& s, std::string expression);

struct CallFunctionOnParams {
  std::string function_declaration;
  std::optional<std::string> object_id;
  std::optional<std::int64_t> execution_context_id;
  nlohmann::json arguments = nlohmann::json::array();
  std::optional<bool> return_by_value;
  std::optional<bool> await_promise;
  std::optional<bool> user_gesture;
  std::optional<bool> silent;
  std::optional<bool> generate_preview;
};
Task<Result<EvaluateResult>> call_function_on(const Session& s, CallFunctionOnParams params);

Task<Status> enable(const Session& s);
// Lets a target that the browser holds at its start (Target.setAutoAttach
// with waitForDebuggerOnStart) run; answered by the browser.
Task<Status> run_if_waiting_for_debugger(const Session& s);

}  // namespace tarnwick::cdp::runtime
