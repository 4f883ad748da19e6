// Small readers for DevTools JSON records (internal to the client).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "error/error.h"

namespace tarnwick::cdp::fields {

inline std::optional<std::string> opt_string(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

inline std::string string_or_empty(const nlohmann::json& j, std::string_view key) {
  return opt_string(j, key).value_or(std::string());
}

inline bool bool_or(const nlohmann::json& j, std::string_view key, bool fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

inline TarnwickError bad_answer(std::string_view method, std::string_view what) {
  return TarnwickError::serialization(fmt::format("unexpected answer to {}: {}", method, what));
}

// An integer field of an answer, or a serialization error naming the method.
inline Result<std::int64_t> int_field(std::string_view method, const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return fail(bad_answer(method, "not an object"));
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return fail(bad_answer(method, std::string("no ") + key));
  return it->get<std::int64_t>();
}

// Sets key to the value when present.
template <class T>
void put(nlohmann::json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

}  // namespace tarnwick::cdp::fields

#include "cdp/runtime.h"

namespace tarnwick::cdp::fields {

// Awaits an answer and converts it with `f` (a Result<T>(json&&) function).
// Helpers build their command eagerly and hand the pending call here, so no
// coroutine keeps a reference to its caller's arguments.
template <class T, class F>
Task<Result<T>> map_answer(Task<Result<nlohmann::json>> call, F f) {
  Result<nlohmann::json> r = co_await std::move(call);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return f(std::move(*r));
}

inline Task<Status> ignore_answer(Task<Result<nlohmann::json>> call) {
  Result<nlohmann::json> r = co_await std::move(call);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Status{};
}

}  // namespace tarnwick::cdp::fields
