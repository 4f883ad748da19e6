/*
 * Builds one packet per request id from the Network events of the capture and moves it to `ready`
 * once it is complete. `on_request_will_be_sent` creates the `pending` entry. The response, the
 * two kinds of extra info and the finished load each fill in their part, and may arrive in either
 * order. `take_ready_packet` decides when a packet may leave. Extra info that comes before its
 * request waits in the early maps, and a failed load is queued at once with a late-extra-info
 * slot. Every handler drops its event when its generation is no longer current, and notifies
 * waiters only after it has released the lock.
 */
#include "listener/assembly.h"

#include <utility>

namespace tarnwick {

using nlohmann::json;

namespace {

// Returns none when `obj` is not an object, or the key is missing or not a string: a numeric
// `requestId` counts as missing.
std::optional<std::string> opt_string(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Returns a reference to a static null, so the result never dangles and lookups can be chained:
// `opt_string(member_or_null(params, "request"), "url")` is none when "request" is missing.
const json& member_or_null(const json& obj, const char* key) {
  static const json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// Appends to `ready`; the caller wakes the waiters once the lock is released.
void queue_packet(ListenerState& state, PendingPacket pending) {
  // No fail info: only `on_loading_failed` builds a packet with one.
  state.ready.push_back(std::move(pending).into_packet(std::nullopt));
}

// True when a packet was queued, so the caller knows to notify once its lock is released.
bool queue_if_ready(ListenerState& state, const std::string& request_id) {
  auto packet = take_ready_packet(state, request_id);
  if (!packet) return false;
  queue_packet(state, std::move(*packet));
  return true;
}

}  // namespace

std::optional<PendingPacket> take_ready_packet(ListenerState& state, std::string_view request_id) {
  auto it = state.pending.find(std::string(request_id));
  if (it == state.pending.end()) return std::nullopt;
  const PendingPacket& p = it->second;
  // For example, a packet with its load finished and a response, but whose hasExtraInfo response
  // extra info has not yet come, stays in `pending`.
  if (!p.loading_finished || !p.response || p.awaiting_response_extra_info) return std::nullopt;
  PendingPacket out = std::move(it->second);
  state.pending.erase(it);
  return out;
}

Status on_request_will_be_sent(const std::shared_ptr<ListenerShared>& shared, std::uint64_t generation,
                               const json& params) {
  // A malformed event without a request id cannot be tied to anything.
  auto request_id = opt_string(params, "requestId");
  if (!request_id) return {};
  const auto frame_id = opt_string(params, "frameId");
  const auto resource_type = opt_string(params, "type");
  const json& request = member_or_null(params, "request");
  const std::string url = opt_string(request, "url").value_or("");
  const std::string method = opt_string(request, "method").value_or("");
  bool woke = false;
  {
    std::lock_guard lock(shared->mutex);
    ListenerState& state = shared->state;
    // Checked under the same lock as every change, so a task that `stop` has just replaced changes
    // nothing.
    if (!is_current_task(state, generation)) return {};
    // When a scope is set, an event with no frameId compares unequal and is dropped.
    if (state.scope_frame_id && frame_id != state.scope_frame_id) return {};
    const auto match = state.filters.check(method, resource_type, url);

    // The previous hop of a redirect chain ends here, whatever the filters say
    // of the next hop. Its redirect response is final, so it is queued at once
    // even when it still awaits response extra info: kept in `pending`, it
    // would only be replaced by the next hop under the same request id.
    if (const json& redirect = member_or_null(params, "redirectResponse"); !redirect.is_null()) {
      if (auto it = state.pending.find(*request_id); it != state.pending.end()) {
        PendingPacket hop = std::move(it->second);
        state.pending.erase(it);
        hop.response = listener_response_from_cdp(redirect);
        queue_packet(state, std::move(hop));
      }
      woke = true;
    }

    if (!match) {
      // A request the filters reject also loses any early extra info under its id, so that data
      // cannot attach to a later packet.
      state.pending.erase(*request_id);
      state.early_request_extra_info.erase(*request_id);
      state.early_response_extra_info.erase(*request_id);
    } else {
      PendingPacket packet = PendingPacket::from_request(params, match->target, state.page_target_id);
      // Extra info that came before this event is applied now. A response extra info also clears
      // the wait for it, since it has already arrived.
      if (auto node = state.early_request_extra_info.extract(*request_id)) {
        apply_request_extra_info(packet, std::move(node.mapped()));
      }
      if (auto node = state.early_response_extra_info.extract(*request_id)) {
        merge_response_extra_info(packet.response, packet.request.url, std::move(node.mapped()));
        packet.awaiting_response_extra_info = false;
      }
      // Assigns rather than inserts, so a packet left under the same id is replaced.
      state.pending.insert_or_assign(std::move(*request_id), std::move(packet));
    }
  }
  if (woke) shared->changed.notify_all();
  return {};
}

Status on_response_received(const std::shared_ptr<ListenerShared>& shared, std::uint64_t generation,
                            const json& params) {
  auto request_id = opt_string(params, "requestId");
  if (!request_id) return {};
  bool queued = false;
  {
    std::lock_guard lock(shared->mutex);
    ListenerState& state = shared->state;
    if (!is_current_task(state, generation)) return {};
    if (auto it = state.pending.find(*request_id); it != state.pending.end()) {
      PendingPacket& packet = it->second;
      ListenerResponse response = listener_response_from_cdp(member_or_null(params, "response"));
      // Response extra info that came first made a placeholder: its headers
      // and status carry over to the real response.
      bool carried = false;
      // A response with `extra_info` and no real response yet is the placeholder that
      // `merge_response_extra_info` made when response extra info came first.
      if (packet.response && packet.response->extra_info) {
        ListenerResponseExtraInfo& extra = *packet.response->extra_info;
        merge_headers(response.headers, extra.headers);
        response.status = extra.status_code;
        // As when the extra info comes second, so the order of the two
        // events does not change the MIME type.
        response.mime_type = normalize_mime_type(response.mime_type, response.headers);
        response.extra_info = std::move(extra);
        carried = true;
      }
      // A body fetched before this response was kept on the packet by
      // `on_loading_finished_fetched`. It is copied, not moved, because a later response may
      // replace this one again.
      if (packet.body) {
        response.body = packet.body;
        response.body_base64 = packet.body_base64;
      }
      packet.response = std::move(response);
      packet.resource_type = opt_string(params, "type");
      const json& has_extra = member_or_null(params, "hasExtraInfo");
      // Only an explicit `true` sets the wait: an absent or non-boolean hasExtraInfo means nothing
      // more is awaited.
      packet.awaiting_response_extra_info = !carried && has_extra.is_boolean() && has_extra.get<bool>();
    }
    // Also called when no packet was found; then it returns false and nothing is woken.
    queued = queue_if_ready(state, *request_id);
  }
  if (queued) shared->changed.notify_all();
  return {};
}

Status on_request_will_be_sent_extra_info(const std::shared_ptr<ListenerShared>& shared, std::uint64_t generation,
                                          const json& params) {
  auto request_id = opt_string(params, "requestId");
  if (!request_id) return {};
  // Parsed before the lock is taken, so the lock is held only for the map updates.
  ListenerRequestExtraInfo extra = listener_request_extra_info_from_cdp(params);
  std::lock_guard lock(shared->mutex);
  ListenerState& state = shared->state;
  if (!is_current_task(state, generation)) return {};
  if (auto it = state.pending.find(*request_id); it != state.pending.end()) {
    apply_request_extra_info(it->second, std::move(extra));
  } else if (auto slot = state.late_extra_info.find(*request_id); slot != state.late_extra_info.end()) {
    // Request extra info may still be followed by response extra info, so the
    // slot stays in the map.
    slot->second->store_request_extra_info(std::move(extra));
  } else {
    // Kept until `on_request_will_be_sent` creates the packet and applies it.
    state.early_request_extra_info.insert_or_assign(std::move(*request_id), std::move(extra));
  }
  return {};
}

Status on_response_received_extra_info(const std::shared_ptr<ListenerShared>& shared, std::uint64_t generation,
                                       const json& params) {
  auto request_id = opt_string(params, "requestId");
  if (!request_id) return {};
  ListenerResponseExtraInfo extra = listener_response_extra_info_from_cdp(params);
  bool queued = false;
  {
    std::lock_guard lock(shared->mutex);
    ListenerState& state = shared->state;
    if (!is_current_task(state, generation)) return {};
    if (auto it = state.pending.find(*request_id); it != state.pending.end()) {
      PendingPacket& packet = it->second;
      merge_response_extra_info(packet.response, packet.request.url, std::move(extra));
      packet.awaiting_response_extra_info = false;
    } else if (auto node = state.late_extra_info.extract(*request_id)) {
      // Response extra info is the last thing a failed packet can still get.
      node.mapped()->store_response_extra_info(std::move(extra));
    } else {
      // `request_id` is copied, not moved, because `queue_if_ready` still needs it.
      state.early_response_extra_info.insert_or_assign(*request_id, std::move(extra));
    }
    queued = queue_if_ready(state, *request_id);
  }
  if (queued) shared->changed.notify_all();
  return {};
}

Status on_loading_failed(const std::shared_ptr<ListenerShared>& shared, std::uint64_t generation,
                         const json& params) {
  auto request_id = opt_string(params, "requestId");
  if (!request_id) return {};
  {
    std::lock_guard lock(shared->mutex);
    ListenerState& state = shared->state;
    if (!is_current_task(state, generation)) return {};
    // Extracted, so this packet is queued directly and never passes through `take_ready_packet`.
    auto node = state.pending.extract(*request_id);
    // A request never captured, or already queued, leaves no trace.
    if (!node) return {};
    PendingPacket& pending = node.mapped();
    pending.resource_type = opt_string(params, "type");
    // Read before `into_packet` consumes `pending`.
    const bool has_response_extra = pending.response && pending.response->extra_info;
    ListenerPacket packet = std::move(pending).into_packet(listener_fail_info_from_cdp(params));
    // A slot is made only while response extra info can still come. It is shared between the
    // queued packet and `late_extra_info`, so later extra info reaches a packet that already left.
    if (!has_response_extra) {
      auto slot = std::make_shared<ListenerPacketLateExtraInfo>();
      packet.late_extra_info = slot;
      state.late_extra_info.insert_or_assign(std::move(*request_id), std::move(slot));
    }
    state.ready.push_back(std::move(packet));
  }
  // Always notifies: each path that gets here has queued a packet.
  shared->changed.notify_all();
  return {};
}

std::optional<Status> dispatch_listener_event(const std::shared_ptr<ListenerShared>& shared, std::uint64_t generation,
                                              std::string_view method, const json& params) {
  // Returns none for Network.loadingFinished and any method not listed, so the caller can tell an
  // unhandled event from a handled one.
  if (method == "Network.requestWillBeSent") return on_request_will_be_sent(shared, generation, params);
  if (method == "Network.responseReceived") return on_response_received(shared, generation, params);
  if (method == "Network.requestWillBeSentExtraInfo") {
    return on_request_will_be_sent_extra_info(shared, generation, params);
  }
  if (method == "Network.responseReceivedExtraInfo") return on_response_received_extra_info(shared, generation, params);
  if (method == "Network.loadingFailed") return on_loading_failed(shared, generation, params);
  return std::nullopt;
}

Status on_loading_finished_fetched(const std::shared_ptr<ListenerShared>& shared, std::uint64_t generation,
                                   std::string_view request_id, std::optional<FetchedBody> body,
                                   std::optional<std::string> post_data) {
  const std::string id(request_id);
  bool queued = false;
  {
    std::lock_guard lock(shared->mutex);
    ListenerState& state = shared->state;
    if (!is_current_task(state, generation)) return {};
    if (auto it = state.pending.find(id); it != state.pending.end()) {
      PendingPacket& packet = it->second;
      packet.loading_finished = true;
      // Post data already captured with the request wins over the fetched copy.
      if (!packet.request.post_data && post_data) packet.request.post_data = std::move(post_data);
      if (body) {
        // A packet that is complete now leaves at once, so its body moves
        // straight into the response; otherwise the packet keeps a copy for a
        // response that may still replace this one.
        const bool complete = packet.response && !packet.awaiting_response_extra_info;
        if (packet.response) {
          // Once complete, `queue_if_ready` below sends the packet out now, so the body can be
          // moved. Otherwise it is copied, because the packet also keeps its own copy.
          packet.response->body = complete ? std::move(body->body) : body->body;
          packet.response->body_base64 = body->base64;
        }
        if (!complete) {
          packet.body = std::move(body->body);
          packet.body_base64 = body->base64;
        }
      }
    }
    // Runs even when the request was not pending; then nothing is queued.
    queued = queue_if_ready(state, id);
  }
  if (queued) shared->changed.notify_all();
  return {};
}

}  // namespace tarnwick
