// Helpers that build each session request and read each response.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "session/session.h"

namespace tarnwick::session::transport {

Result<SessionClient> build_session_client(const SessionClientOptions& options, std::shared_ptr<SessionCookieJar> jar);
// Builds a client from the state's settings; on success it replaces the
// state's client, on failure the state is untouched.
Status rebuild_session_client(SessionState& state);

void upsert_header_map(DefaultHeaderList& map, std::string_view name, std::string_view value);
HeaderPairs merge_request_headers(const DefaultHeaderList& map, const HeaderPairs& extra);
// The headers with the automatic Referer applied (see the .cpp for the rules).
Result<HeaderPairs> effective_request_headers(const HeaderPairs& headers, std::optional<std::string_view> referer_source,
                                              std::string_view url);
// The same with both URLs parsed already: `referer_source` is none when there
// is no source or it does not parse; `target` is the parse of `url`.
Result<HeaderPairs> effective_request_headers(const HeaderPairs& headers, const net::Url* referer_source,
                                              std::string_view url, const net::UrlResult& target);

// What every attempt of one request sends: the URL with the session's query
// parameters, its parse, and the headers with the automatic Referer. URL
// parses the context's memo already holds are reused.
struct PreparedRequest {
  std::string url;
  SharedUrlMemo parsed;  // the parse of `url`
  HeaderPairs headers;
};
Result<PreparedRequest> prepare_request(std::string_view url, const SessionRequestContext& ctx);
// A request for `method` from a prepared one and the context's options.
net::HttpRequest make_http_request(std::string_view method, const PreparedRequest& prepared, const SessionRequestContext& ctx);
// The same, with the prepared headers moved into the request instead of
// copied (`prepared.headers` is empty afterwards).
net::HttpRequest take_http_request(std::string_view method, PreparedRequest& prepared, const SessionRequestContext& ctx);
// The retry policy: only answers and failures that another attempt can
// change are retried, and a POST or PATCH only when it never reached the
// server (a second copy could act twice).
bool is_idempotent_method(std::string_view method);
bool is_retried_status(std::uint16_t status);
bool is_retried_failure(const net::HttpError& error, std::string_view method);
Result<std::string> append_query_params(std::string_view url, const HeaderPairs& params);
void apply_request_options(net::HttpRequest& request, const std::optional<std::string>& user_agent,
                           const HeaderPairs& headers, const std::optional<std::pair<std::string, std::string>>& auth,
                           std::optional<std::uint64_t> timeout_secs);
Result<std::optional<std::filesystem::path>> resolve_local_file_path(std::string_view target);

void run_response_hooks(const SessionHooks& hooks, const SessionHookEvent& event);
Status ensure_response_body_loaded(SessionState& state);
void refresh_state_body_encoding(SessionState& state);
std::optional<std::string> declared_content_type_encoding(std::optional<std::string_view> content_type);

// A header value as text: itself when every byte is a tab or visible ASCII,
// else none.
std::optional<std::string> header_text(std::string_view value);
// Response headers as text pairs (a value that is not text becomes "").
HeaderPairs response_header_pairs(const net::HttpResponse& response);
// The same, taking the headers out of the response instead of copying them.
HeaderPairs take_response_header_pairs(net::HttpResponse& response);

std::string cookie_assignment(std::string_view name, std::string_view value, std::optional<std::string_view> domain,
                              std::optional<std::string_view> path);

}  // namespace tarnwick::session::transport

namespace tarnwick::session::cookies {

std::string cookie_param_to_set_cookie(const SessionCookieParam& param);
Result<net::Url> cookie_scope_url_from_param(const SessionCookieParam& param);
Status initialize_session_cookies(SessionCookieJar& jar, const std::vector<SessionCookieParam>& params);
Result<std::filesystem::path> normalize_session_download_path(const std::filesystem::path& path);

std::optional<std::string> sanitize_download_filename(std::string_view name);
std::optional<std::string> filename_from_url(std::string_view url);
std::string suggested_session_download_filename(std::optional<std::string_view> content_disposition,
                                                std::string_view request_url, std::string_view final_url);

}  // namespace tarnwick::session::cookies
