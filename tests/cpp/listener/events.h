// Builders of the Network events' params as the DevTools client delivers
// them, and a running listener state to feed them to.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "listener/assembly.h"
#include "listener/listener_state.h"

namespace tarnwick::listener_test {

using nlohmann::json;

// Params for a requestWillBeSent event. The defaults are id "1", a GET of an XHR in frame "F1",
// and empty headers. An empty type or frame leaves its key out of the event.
struct Req {
  std::string id = "1";
  std::string url = "https://example.test/api/items?x=1";
  std::string method = "GET";
  std::optional<std::string> type = "XHR";
  std::optional<std::string> frame = "F1";
  json headers = json::object();
  // Null means there is no redirect hop. Any other value is sent as redirectResponse.
  json redirect = nullptr;  // the previous hop's response
};

// Fixed loaderId, documentURL and timestamp surround the request. Keys are added only for the set
// fields, so Req{.frame = std::nullopt} gives no "frameId" key.
inline json request_will_be_sent(const Req& r) {
  json e = {{"requestId", r.id},
            {"loaderId", "L1"},
            {"documentURL", "https://example.test/"},
            {"request", {{"url", r.url}, {"method", r.method}, {"headers", r.headers}}},
            {"timestamp", 1.0}};
  if (r.type) e["type"] = *r.type;
  if (r.frame) e["frameId"] = *r.frame;
  if (!r.redirect.is_null()) e["redirectResponse"] = r.redirect;
  return e;
}

// The response object nested in a response_received event. Headers default to an empty object, the
// MIME type to application/json and the status text to "OK".
inline json cdp_response(const std::string& url, int status, json headers = json::object(),
                         std::string mime = "application/json", std::string status_text = "OK") {
  return {{"url", url}, {"status", status}, {"statusText", status_text}, {"headers", std::move(headers)},
          {"mimeType", std::move(mime)}};
}

// hasExtraInfo defaults to false, and the type repeats the request's default, "XHR".
inline json response_received(const std::string& id, json response, bool has_extra_info = false,
                              std::string type = "XHR") {
  return {{"requestId", id}, {"type", type}, {"response", std::move(response)}, {"hasExtraInfo", has_extra_info}};
}

// Raw request headers of the extra-info event, with an always-empty associatedCookies array.
inline json request_extra(const std::string& id, json headers) {
  return {{"requestId", id}, {"headers", std::move(headers)}, {"associatedCookies", json::array()}};
}

// The status sits beside the raw headers here, and blockedCookies is always an empty array.
inline json response_extra(const std::string& id, int status, json headers) {
  return {{"requestId", id}, {"statusCode", status}, {"headers", std::move(headers)}, {"blockedCookies", json::array()}};
}

// A failure that is never marked as canceled, so only errorText varies.
inline json loading_failed(const std::string& id, std::string error_text, std::string type = "XHR") {
  return {{"requestId", id}, {"type", type}, {"errorText", std::move(error_text)}, {"canceled", false}};
}

// The generation of the task that running_listener() leaves capturing.
inline constexpr std::uint64_t kTask = 0;

// Shared state for tab "TAB-1" with an optional scope, flagged running so waits do not fail with
// "not running". No task generation is bumped, so it stays at kTask.
inline std::shared_ptr<ListenerShared> running_listener(std::optional<std::string> scope = std::nullopt) {
  auto shared = std::make_shared<ListenerShared>("TAB-1", std::move(scope));
  shared->state.running = true;
  return shared;
}

// Asks pop_packets for as many packets as are queued, all under the mutex.
inline std::vector<ListenerPacket> take_ready(ListenerShared& shared) {
  std::lock_guard lock(shared.mutex);
  return pop_packets(shared.state.ready, shared.state.ready.size());
}

// Read under the lock because producer threads push into ready concurrently.
inline std::size_t ready_count(ListenerShared& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.state.ready.size();
}

// Same locking as ready_count, for requests still awaiting completion.
inline std::size_t pending_count(ListenerShared& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.state.pending.size();
}

}  // namespace tarnwick::listener_test
