/*
 * Turns raw Network event JSON into the listener's request, response, cookie, extra-info and
 * failure records, reading every field leniently through the helpers below. A PendingPacket holds
 * one request from its request event onward; extra-info events are merged into it by
 * apply_request_extra_info and merge_response_extra_info, and into_packet finally moves it into a
 * ListenerPacket. ListenerRequest::params decodes the URL query as form data, and
 * ListenerResponse::body_bytes undoes base64 when the body came encoded.
 * ListenerPacketLateExtraInfo is a mutex-guarded slot that wakes its condition variable on each
 * store.
 */
#include "listener/records.h"

#include <array>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "settings/settings.h"
#include "settings/text.h"
#include "support/base64.h"
#include "support/utf8.h"
#include "url/url.h"

namespace tarnwick {

using nlohmann::json;

namespace {

// The protocol's optional fields are read leniently: a member that is missing
// or of another type counts as absent, never as an error, since a malformed
// event must not end the capture.
const json* member(const json& obj, std::string_view key) {
  // A non-object parent, such as the JSON null that member_or_null returns for a missing object,
  // yields absent, so lookups can be chained without type checks.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> opt_string(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string string_or_empty(const json& obj, std::string_view key) { return opt_string(obj, key).value_or(""); }

std::optional<bool> opt_bool(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Floats are truncated toward zero (200.9 gives 200); strings, booleans and missing members give
// 0.
std::int64_t int_or_zero(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) return static_cast<std::int64_t>(v->get<double>());
  return 0;
}

// Non-string elements are skipped: ["a", 1, "b"] gives {"a", "b"}.
std::vector<std::string> string_list(const json& obj, std::string_view key) {
  std::vector<std::string> out;
  const json* v = member(obj, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const json& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

json member_or_null(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  return v == nullptr ? json() : *v;
}

// Unlike string_list, every element goes to `convert`, which reads its own fields leniently, so a
// non-object entry becomes a record of empty or absent fields rather than being dropped.
template <class T, class F>
std::vector<T> convert_list(const json& obj, std::string_view key, F convert) {
  std::vector<T> out;
  const json* v = member(obj, key);
  if (v == nullptr || !v->is_array()) return out;
  out.reserve(v->size());
  for (const json& e : *v) out.push_back(convert(e));
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Decoded percent escapes can form invalid UTF-8, so the bytes pass through repair_utf8 before
  // they are returned.
  return repair_utf8(bytes);
}

}  // namespace

// ---- Request and response ----

std::map<std::string, std::string> ListenerRequest::params() const {
  // An unparsable URL or one without a query yields an empty map.
  std::map<std::string, std::string> out;
  auto parsed = url::Url::parse(url);
  if (!parsed || !parsed->query()) return out;
  std::string_view query = *parsed->query();
  std::size_t pos = 0;
  // Empty pairs from "&&" or a trailing '&' are skipped, a name without '=' gets an empty value,
  // and a repeated name keeps its last value: "a=1&a=2&b" gives {a: "2", b: ""}.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string name = form_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      out.insert_or_assign(std::move(name), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

Result<std::optional<std::string>> ListenerResponse::body_bytes() const {
  // No body is not an error but an empty result; a body not marked base64 is returned as the text
  // it is.
  if (!body) return std::optional<std::string>();
  if (!body_base64) return std::optional<std::string>(*body);
  auto decoded = decode_base64_strict(*body);
  if (!decoded) {
    return fail(TarnwickError::serialization(settings::listener_response_body_decode_failed_message(decoded.error())));
  }
  return std::optional<std::string>(std::move(*decoded));
}

// ---- Late extra-info slot ----

std::optional<ListenerRequestExtraInfo> ListenerPacketLateExtraInfo::request_extra_info() const {
  // The value is returned by copy under the lock, so a reader never sees a store half done by the
  // capture task.
  std::lock_guard lock(mutex_);
  return request_extra_info_;
}

std::optional<ListenerResponseExtraInfo> ListenerPacketLateExtraInfo::response_extra_info() const {
  std::lock_guard lock(mutex_);
  return response_extra_info_;
}

void ListenerPacketLateExtraInfo::store_request_extra_info(ListenerRequestExtraInfo info) {
  {
    // Each store replaces any earlier value, and the wake comes after the lock is released.
    std::lock_guard lock(mutex_);
    request_extra_info_ = std::move(info);
  }
  changed_.notify_all();
}

void ListenerPacketLateExtraInfo::store_response_extra_info(ListenerResponseExtraInfo info) {
  {
    std::lock_guard lock(mutex_);
    response_extra_info_ = std::move(info);
  }
  changed_.notify_all();
}

// ---- Pending packets ----

PendingPacket PendingPacket::from_request(const json& event, std::optional<std::string> matched_target,
                                          std::string tab_id) {
  PendingPacket p;
  p.tab_id = std::move(tab_id);
  // A missing "request" member reads as JSON null, leaving URL and method empty, headers empty and
  // `raw` null.
  const json request = member_or_null(event, "request");
  p.request.url = string_or_empty(request, "url");
  p.request.method = string_or_empty(request, "method");
  p.request.headers = headers_to_map(member_or_null(request, "headers"));
  p.request.raw = request;
  p.matched_target = std::move(matched_target);
  p.frame_id = opt_string(event, "frameId");
  p.resource_type = opt_string(event, "type");
  return p;
}

ListenerPacket PendingPacket::into_packet(std::optional<ListenerFailInfo> fail_info) && {
  ListenerPacket packet;
  // URL and method are copied before `request` is moved into the packet; after that move they
  // could no longer be read from it.
  packet.url = request.url;
  packet.method = request.method;
  packet.tab_id = std::move(tab_id);
  packet.request = std::move(request);
  packet.matched_target = std::move(matched_target);
  packet.frame_id = std::move(frame_id);
  packet.resource_type = std::move(resource_type);
  packet.response = std::move(response);
  // A packet counts as failed exactly when failure info is given.
  packet.is_failed = fail_info.has_value();
  packet.fail_info = std::move(fail_info);
  return packet;
}

// ---- Conversions ----

HeaderMap headers_to_map(const json& headers) {
  HeaderMap out;
  if (!headers.is_object()) return out;
  out.reserve(headers.size());
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    // Non-string header values are kept as their JSON text: 5 becomes "5", true becomes "true".
    out.emplace(it.key(), it->is_string() ? it->get<std::string>() : it->dump());
  }
  return out;
}

void merge_headers(HeaderMap& target, const HeaderMap& source) {
  std::unordered_set<std::string> names;
  names.reserve(target.size() + source.size());
  // Names compare case-insensitively and existing entries win: target {"Accept": "a"} with source
  // {"accept": "b", "Cookie": "c"} gains only Cookie, and of two source names that differ only in
  // case just the first visited is added.
  for (const auto& [name, value] : target) names.insert(text::ascii_lower(name));
  for (const auto& [name, value] : source) {
    if (names.insert(text::ascii_lower(name)).second) target.emplace(name, value);
  }
}

std::string normalize_mime_type(const std::optional<std::string>& mime_type, const HeaderMap& headers) {
  // A non-blank explicit MIME type wins, trimmed; otherwise a content-type header, cut at ';' and
  // trimmed, is used, so "text/html; charset=utf-8" gives "text/html"; with neither the result is
  // empty.
  if (mime_type) {
    std::string_view trimmed = text::trim(*mime_type);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  for (const auto& [name, value] : headers) {
    if (text::ascii_lower(name) != "content-type") continue;
    std::string_view v = value;
    return std::string(text::trim(v.substr(0, v.find(';'))));
  }
  return {};
}

ListenerResponse listener_response_from_cdp(const json& response) {
  ListenerResponse r;
  r.url = string_or_empty(response, "url");
  // A missing or non-numeric status becomes 0.
  r.status = int_or_zero(response, "status");
  r.status_text = string_or_empty(response, "statusText");
  r.headers = headers_to_map(member_or_null(response, "headers"));
  r.mime_type = normalize_mime_type(opt_string(response, "mimeType"), r.headers);
  r.raw = response;
  return r;
}

ListenerAssociatedCookie listener_associated_cookie_from_cdp(const json& entry) {
  return ListenerAssociatedCookie{
      .cookie = member_or_null(entry, "cookie"),
      .blocked_reasons = string_list(entry, "blockedReasons"),
      .exemption_reason = opt_string(entry, "exemptionReason"),
  };
}

ListenerBlockedSetCookie listener_blocked_set_cookie_from_cdp(const json& entry) {
  ListenerBlockedSetCookie c;
  c.blocked_reasons = string_list(entry, "blockedReasons");
  c.cookie_line = string_or_empty(entry, "cookieLine");
  // Unlike the associated and exempted cookie records, which store JSON null for a missing cookie,
  // this one assigns only a present non-null cookie and otherwise leaves the field as constructed.
  if (const json* cookie = member(entry, "cookie"); cookie != nullptr && !cookie->is_null()) c.cookie = *cookie;
  return c;
}

ListenerExemptedSetCookie listener_exempted_set_cookie_from_cdp(const json& entry) {
  return ListenerExemptedSetCookie{
      .exemption_reason = string_or_empty(entry, "exemptionReason"),
      .cookie_line = string_or_empty(entry, "cookieLine"),
      .cookie = member_or_null(entry, "cookie"),
  };
}

ListenerRequestExtraInfo listener_request_extra_info_from_cdp(const json& event) {
  return ListenerRequestExtraInfo{
      .headers = headers_to_map(member_or_null(event, "headers")),
      .associated_cookies =
          convert_list<ListenerAssociatedCookie>(event, "associatedCookies", listener_associated_cookie_from_cdp),
      .raw = event,
  };
}

ListenerResponseExtraInfo listener_response_extra_info_from_cdp(const json& event) {
  return ListenerResponseExtraInfo{
      .headers = headers_to_map(member_or_null(event, "headers")),
      .status_code = int_or_zero(event, "statusCode"),
      .headers_text = opt_string(event, "headersText"),
      .blocked_cookies =
          convert_list<ListenerBlockedSetCookie>(event, "blockedCookies", listener_blocked_set_cookie_from_cdp),
      .exempted_cookies =
          convert_list<ListenerExemptedSetCookie>(event, "exemptedCookies", listener_exempted_set_cookie_from_cdp),
      .raw = event,
  };
}

ListenerFailInfo listener_fail_info_from_cdp(const json& event) {
  return ListenerFailInfo{
      .error_text = string_or_empty(event, "errorText"),
      .canceled = opt_bool(event, "canceled"),
      .blocked_reason = opt_string(event, "blockedReason"),
      .raw = event,
  };
}

void apply_request_extra_info(PendingPacket& pending, ListenerRequestExtraInfo extra) {
  // The request's own headers take precedence; the extra-info headers only add names it lacks, and
  // the whole extra info is kept beside them.
  merge_headers(pending.request.headers, extra.headers);
  pending.request.extra_info = std::move(extra);
}

void merge_response_extra_info(std::optional<ListenerResponse>& response, std::string_view request_url,
                               ListenerResponseExtraInfo extra) {
  // With no response recorded yet, a placeholder is built from the request URL and the extra
  // info's status and headers, with a null `raw`.
  if (!response) {
    ListenerResponse placeholder;
    placeholder.url = std::string(request_url);
    placeholder.status = extra.status_code;
    placeholder.headers = extra.headers;
    // The placeholder has no MIME type of its own, so it comes only from a content-type header.
    placeholder.mime_type = normalize_mime_type(std::nullopt, placeholder.headers);
    placeholder.raw = json();
    placeholder.extra_info = std::move(extra);
    response = std::move(placeholder);
    return;
  }
  // The response's headers win on a clash, but the status always becomes the extra info's
  // statusCode (0 when that was missing), and the MIME type is kept unless blank, then rederived
  // from the merged headers.
  merge_headers(response->headers, extra.headers);
  response->status = extra.status_code;
  response->mime_type = normalize_mime_type(response->mime_type, response->headers);
  response->extra_info = std::move(extra);
}

}  // namespace tarnwick
