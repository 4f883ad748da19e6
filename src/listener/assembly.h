// Assembly of network events into packets. The capture task calls one handler
// per DevTools event, in wire order, with its generation and the event's
// params; each handler takes the state lock itself, changes nothing unless that
// task is the current one, and wakes every waiter after it queues a packet.
// Events of requests that are unknown or were never captured are stored as
// early extra info or ignored: they are never errors.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.h"
#include "listener/listener_state.h"
#include "listener/records.h"

namespace tarnwick {

Status on_request_will_be_sent(const std::shared_ptr<ListenerShared>& shared, std::uint64_t generation,
                               const nlohmann::json& params);
Status on_response_received(const std::shared_ptr<ListenerShared>& shared, std::uint64_t generation,
                            const nlohmann::json& params);
Status on_request_will_be_sent_extra_info(const std::shared_ptr<ListenerShared>& shared, std::uint64_t generation,
                                          const nlohmann::json& params);
Status on_response_received_extra_info(const std::shared_ptr<ListenerShared>& shared, std::uint64_t generation,
                                       const nlohmann::json& params);
Status on_loading_failed(const std::shared_ptr<ListenerShared>& shared, std::uint64_t generation,
                         const nlohmann::json& params);

// The six Network events of the capture, taken from one subscription so that
// they are handled in wire order.
inline constexpr std::array<std::string_view, 6> kListenerEventMethods = {
    "Network.requestWillBeSent",          "Network.responseReceived",   "Network.requestWillBeSentExtraInfo",
    "Network.responseReceivedExtraInfo", "Network.loadingFinished",    "Network.loadingFailed",
};

// Hands an event to its handler above; none for a method it does not handle
// (Network.loadingFinished needs the task's two commands first).
std::optional<Status> dispatch_listener_event(const std::shared_ptr<ListenerShared>& shared, std::uint64_t generation,
                                              std::string_view method, const nlohmann::json& params);

// What Network.getResponseBody answered.
struct FetchedBody {
  std::string body;
  bool base64 = false;
};

// The locked part of Network.loadingFinished, once the task has fetched the
// body and the post data (either absent when its command failed): marks the
// packet finished, keeps post data already present, stores the body on the
// packet and on its response, and queues the packet when it is complete.
Status on_loading_finished_fetched(const std::shared_ptr<ListenerShared>& shared, std::uint64_t generation,
                                   std::string_view request_id, std::optional<FetchedBody> body,
                                   std::optional<std::string> post_data);

// The pending packet of `request_id` when it is complete (loading finished, a
// response present, no response extra info awaited), removed from `pending`.
// The caller holds the state lock.
std::optional<PendingPacket> take_ready_packet(ListenerState& state, std::string_view request_id);

}  // namespace tarnwick
