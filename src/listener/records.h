// The records of captured network traffic: one packet per request, with its
// request, response, failure, extra info and cookies, and the conversions from
// the DevTools protocol's JSON into them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.h"

namespace tarnwick {

// Header names are kept exactly as received (case preserved, no trimming).
using HeaderMap = std::unordered_map<std::string, std::string>;

struct ListenerAssociatedCookie {
  nlohmann::json cookie;
  std::vector<std::string> blocked_reasons;
  std::optional<std::string> exemption_reason;
};

struct ListenerBlockedSetCookie {
  std::vector<std::string> blocked_reasons;
  std::string cookie_line;
  std::optional<nlohmann::json> cookie;
};

struct ListenerExemptedSetCookie {
  std::string exemption_reason;
  std::string cookie_line;
  nlohmann::json cookie;
};

// From one Network.requestWillBeSentExtraInfo event.
struct ListenerRequestExtraInfo {
  HeaderMap headers;
  std::vector<ListenerAssociatedCookie> associated_cookies;
  nlohmann::json raw;
};

// From one Network.responseReceivedExtraInfo event.
struct ListenerResponseExtraInfo {
  HeaderMap headers;
  std::int64_t status_code = 0;
  std::optional<std::string> headers_text;
  std::vector<ListenerBlockedSetCookie> blocked_cookies;
  std::vector<ListenerExemptedSetCookie> exempted_cookies;
  nlohmann::json raw;
};

struct ListenerRequest {
  std::string url;
  std::string method;
  HeaderMap headers;
  // Filled from Network.getRequestPostData once loading finished.
  std::optional<std::string> post_data;
  std::optional<ListenerRequestExtraInfo> extra_info;
  nlohmann::json raw;

  // The URL's query decoded as a form (plus as space, percent-escapes, bad
  // UTF-8 replaced); a later pair replaces an earlier one of the same name.
  // A URL that does not parse gives an empty map.
  std::map<std::string, std::string> params() const;
};

struct ListenerResponse {
  std::string url;
  std::int64_t status = 0;
  std::string status_text;
  HeaderMap headers;
  std::string mime_type;
  std::optional<std::string> body;
  bool body_base64 = false;
  std::optional<ListenerResponseExtraInfo> extra_info;
  // JSON null for a placeholder made from extra info alone.
  nlohmann::json raw;

  // The body's bytes: base64-decoded when flagged, else the text's own bytes.
  // None without a body; Serialization when the base64 does not decode.
  Result<std::optional<std::string>> body_bytes() const;
};

struct ListenerFailInfo {
  std::string error_text;
  std::optional<bool> canceled;
  std::optional<std::string> blocked_reason;
  nlohmann::json raw;
};

// Extra info that arrives after its failed packet was already queued. The
// packet and every copy of it share one slot. Its lock is only ever taken
// while the listener's state lock is held, or by readers holding no other lock.
class ListenerPacketLateExtraInfo {
 public:
  std::optional<ListenerRequestExtraInfo> request_extra_info() const;
  std::optional<ListenerResponseExtraInfo> response_extra_info() const;

  // Each store replaces the earlier value and wakes every waiter.
  void store_request_extra_info(ListenerRequestExtraInfo info);
  void store_response_extra_info(ListenerResponseExtraInfo info);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<ListenerRequestExtraInfo> request_extra_info_;
  std::optional<ListenerResponseExtraInfo> response_extra_info_;
};

// One captured request.
struct ListenerPacket {
  std::string tab_id;
  std::string url;
  std::string method;
  ListenerRequest request;
  std::optional<std::string> matched_target;
  std::optional<std::string> frame_id;
  std::optional<std::string> resource_type;
  std::optional<ListenerResponse> response;
  std::optional<ListenerFailInfo> fail_info;
  // Only on a failed packet queued without response extra info.
  std::shared_ptr<ListenerPacketLateExtraInfo> late_extra_info;
  bool is_failed = false;
};

// A packet under assembly, kept under its request id until it is complete.
struct PendingPacket {
  std::string tab_id;
  ListenerRequest request;
  std::optional<std::string> matched_target;
  std::optional<std::string> frame_id;
  std::optional<ListenerResponse> response;
  std::optional<std::string> resource_type;
  // A body fetched before its response arrived, handed to that response.
  std::optional<std::string> body;
  bool body_base64 = false;
  bool loading_finished = false;
  bool awaiting_response_extra_info = false;

  // From a Network.requestWillBeSent event's params.
  static PendingPacket from_request(const nlohmann::json& event, std::optional<std::string> matched_target,
                                    std::string tab_id);
  // The finished packet; failed exactly when `fail_info` is given.
  ListenerPacket into_packet(std::optional<ListenerFailInfo> fail_info) &&;
};

// ---- Conversions from the protocol ----

// A JSON object's members as entries (string values as their text, others as
// compact JSON); anything else gives an empty map.
HeaderMap headers_to_map(const nlohmann::json& headers);

// Adds each source entry whose name (ASCII case-insensitively) the target
// lacks; the target wins every conflict.
void merge_headers(HeaderMap& target, const HeaderMap& source);

// The trimmed MIME type when not empty, else the trimmed part before ";" of a
// Content-Type header, else "".
std::string normalize_mime_type(const std::optional<std::string>& mime_type, const HeaderMap& headers);

ListenerResponse listener_response_from_cdp(const nlohmann::json& response);
ListenerRequestExtraInfo listener_request_extra_info_from_cdp(const nlohmann::json& event);
ListenerResponseExtraInfo listener_response_extra_info_from_cdp(const nlohmann::json& event);
ListenerFailInfo listener_fail_info_from_cdp(const nlohmann::json& event);

ListenerAssociatedCookie listener_associated_cookie_from_cdp(const nlohmann::json& entry);
ListenerBlockedSetCookie listener_blocked_set_cookie_from_cdp(const nlohmann::json& entry);
ListenerExemptedSetCookie listener_exempted_set_cookie_from_cdp(const nlohmann::json& entry);

// Merges request extra info into the packet's request headers (the request's
// own win) and keeps it as the request's extra info.
void apply_request_extra_info(PendingPacket& pending, ListenerRequestExtraInfo extra);

// Attaches response extra info: to the response when there is one (its own
// headers win, the status becomes the extra info's), or as a placeholder
// response for `request_url` when there is none yet.
void merge_response_extra_info(std::optional<ListenerResponse>& response, std::string_view request_url,
                               ListenerResponseExtraInfo extra);


}  // namespace tarnwick
