// Session mode: a blocking HTTP client that keeps default headers, query
// parameters, credentials, a cookie jar, retry settings, proxies, a client
// certificate and the last response between requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "element_list/elements_one_config.h"
#include "error/error.h"
#include "session/html/document.h"
#include "session/net/cookie_store.h"
#include "session/net/http_client.h"
#include "session/net/url.h"

namespace tarnwick {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
// Default headers: one entry per name (ASCII case ignored), in the order the
// names were first set.
using DefaultHeaderList = std::vector<std::pair<std::string, std::string>>;
using SharedText = std::shared_ptr<const std::string>;
using SharedBytes = std::shared_ptr<const net::Body>;

// The body's string as a text, shared rather than copied; none when the
// body is not held in a string.
inline SharedText shared_string(const SharedBytes& body) {
  const std::string* s = body->string();
  return s ? SharedText(body, s) : nullptr;
}

// A client certificate: one PEM file with the chain and the key, or a
// certificate file and a key file.
struct SessionCertPem {
  std::filesystem::path path;
};
struct SessionCertAndKey {
  std::filesystem::path cert;
  std::filesystem::path key;
};
using SessionCert = std::variant<SessionCertPem, SessionCertAndKey>;

struct SessionCookieParam {
  std::string name;
  std::string value;
  std::optional<std::string> url;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<std::string> same_site;
  bool secure = false;
  bool http_only = false;
};

struct SessionHookEvent {
  std::string url;  // as the caller gave it, before query parameters
  std::optional<std::string> final_url;
  std::optional<std::uint16_t> status;
  HeaderPairs headers;
  std::optional<std::string> content_type;
  std::optional<std::string> encoding;
  SharedBytes content;
};
using SessionHook = std::function<void(SessionHookEvent)>;
using SessionHooks = std::vector<std::shared_ptr<const SessionHook>>;

struct SessionOptions {
  std::optional<std::size_t> max_redirects = 30;
  HeaderPairs headers;
  std::vector<SessionCookieParam> cookies;
  std::filesystem::path download_path = ".";
  HeaderPairs params;
  SessionHooks hooks;
  std::optional<std::string> user_agent;
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  std::optional<std::pair<std::string, std::string>> auth;
  std::optional<std::string> encoding;
  std::optional<SessionCert> cert;
  std::uint64_t timeout_secs = 10;
  std::size_t retry_times = 3;
  std::uint64_t retry_interval_ms = 2000;
  bool verify = true;
  bool stream = false;
  bool use_env_proxy = true;

  static SessionOptions defaults() { return {}; }
};

// The settings that shape the HTTP client.
struct SessionClientOptions {
  std::optional<std::size_t> max_redirects;
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  std::optional<SessionCert> cert;
  std::uint64_t timeout_secs = 10;
  bool verify = true;
  bool use_env_proxy = true;
};

struct SessionRequestOptions {
  std::optional<std::uint64_t> timeout;  // whole seconds
  std::optional<std::size_t> retry_times;
  std::optional<std::uint64_t> retry_interval_ms;
  HeaderPairs headers;
  HeaderPairs params;
  std::optional<std::string> user_agent;
  std::optional<std::pair<std::string, std::string>> auth;
  std::optional<SessionHooks> hooks;
  std::optional<bool> stream;
};

struct SessionDownload {
  std::string request_url;
  std::string final_url;
  std::string saved_path;
  std::string file_name;
  std::optional<std::string> content_type;
  std::uint64_t size = 0;
  std::uint16_t status = 0;
};

// The session's cookies, shared by the session state and every HTTP client
// built for it.
class SessionCookieJar : public net::CookieProvider {
 public:
  void add_cookie_str(std::string_view set_cookie, const net::Url& url);
  std::optional<std::string> cookie_header(const net::Url& url) const;
  void set_cookies(const std::vector<std::string>& set_cookie_values, const net::Url& url) override;
  std::optional<std::string> cookies(const net::Url& url) override { return cookie_header(url); }

 private:
  mutable std::shared_mutex mutex_;
  net::CookieStore store_;
};

using SessionClient = std::shared_ptr<const net::HttpClient>;

// A URL text and its parse. The session keeps the last request URL's, so
// that asking for the same URL again (or sending the Referer of the response
// it gave) does not parse it again.
struct ParsedUrlMemo {
  std::string text;
  net::UrlResult url;
};
using SharedUrlMemo = std::shared_ptr<const ParsedUrlMemo>;

struct PendingSessionResponse {
  std::string request_url;
  std::unique_ptr<net::HttpResponse> response;
};

// The text of a response body, decoded from the shared body when it is first
// read (a large binary body is never decoded unless asked for). Every copy
// shares the one decoding, which is safe to ask for from any thread.
class BodyText {
 public:
  BodyText();  // the empty text
  explicit BodyText(SharedText text);
  // A body that is valid UTF-8: its own text.
  explicit BodyText(const SharedBytes& body);
  // `encoding`: the WHATWG name to decode with (a name of the label table,
  // which outlives every body), none for UTF-8 with each invalid sequence
  // replaced by U+FFFD; `skip`: the byte-order mark's length.
  BodyText(SharedBytes body, std::optional<std::string_view> encoding, std::size_t skip);

  const SharedText& shared() const { return cell_ ? decoded() : text_; }
  const std::string& operator*() const { return *shared(); }
  const std::string* operator->() const { return shared().get(); }

  // The body and how it decodes, while the text is still to be made, for a
  // caller that makes a text of its own kind straight from the bytes (the
  // Python binding's str) with no UTF-8 in between; none once the text is
  // made, or when it needed no decoding.
  struct Source {
    SharedBytes body;
    std::optional<std::string_view> encoding;  // as the constructor took it
    std::size_t skip = 0;
  };
  std::optional<Source> source() const;

 private:
  struct Cell;
  const SharedText& decoded() const;
  SharedText text_;             // a text that needed no decoding
  std::shared_ptr<Cell> cell_;  // else the one decoding every copy shares
};

struct SessionState {
  SessionClient client;
  std::shared_ptr<SessionCookieJar> cookie_jar;
  std::optional<std::string> user_agent;
  std::filesystem::path download_path;
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  HeaderPairs params;
  std::optional<std::pair<std::string, std::string>> auth;
  SessionHooks hooks;
  std::optional<SessionCert> cert;
  std::optional<std::size_t> max_redirects;
  std::uint64_t timeout_secs = 10;
  std::size_t retry_times = 3;
  std::uint64_t retry_interval_ms = 2000;
  bool verify = true;
  bool stream = false;
  bool use_env_proxy = true;
  DefaultHeaderList headers;
  std::optional<std::string> encoding_override;
  std::optional<SessionDownload> last_download;
  // The last response.
  std::optional<std::string> url;
  std::optional<std::uint16_t> status;
  HeaderPairs response_headers;
  std::optional<std::string> content_type;
  std::optional<std::string> encoding;
  std::optional<BodyText> text;
  std::optional<SharedBytes> content;
  std::optional<PendingSessionResponse> pending_response;
  SharedUrlMemo url_memo;  // the last stored response's request URL, parsed

  SessionClientOptions client_options() const;
};

// One empty text shared by every response that has none (no allocation per
// response).
inline const SharedText& shared_empty_text() {
  static const SharedText empty = std::make_shared<const std::string>();
  return empty;
}
inline const SharedBytes& shared_empty_body() {
  static const SharedBytes empty = std::make_shared<const net::Body>();
  return empty;
}

class Response {
 public:
  std::optional<std::string> url;
  std::optional<std::uint16_t> status;
  HeaderPairs headers;
  std::optional<std::string> content_type;
  std::optional<std::string> encoding;
  SharedBytes content = shared_empty_body();
  BodyText text;

  bool is_success() const { return status && *status >= 200 && *status <= 399; }
  // The response text as a static document (the text is shared, not copied).
  Document document() const { return Document(text.shared(), url); }
};

struct SessionRequestContext {
  SessionClient client;
  std::optional<std::uint64_t> timeout;
  HeaderPairs headers;
  HeaderPairs params;
  SessionHooks hooks;
  std::optional<std::string> user_agent;
  std::optional<std::string> referer_source;
  // In place of `referer_source` when the last response came from the URL
  // that was asked for (no redirect): that URL's parse, text included.
  SharedUrlMemo referer_memo;
  SharedUrlMemo url_memo;
  std::optional<std::pair<std::string, std::string>> auth;
  std::size_t retry_times = 0;
  std::uint64_t retry_interval_ms = 0;
  bool stream = false;
};

struct SessionShared;

// The locked session state.
class SessionStateGuard {
 public:
  SessionStateGuard(SessionStateGuard&&) noexcept = default;
  SessionState& operator*() const;
  SessionState* operator->() const;

 private:
  friend class Session;
  SessionStateGuard(SessionShared& shared);
  SessionShared* shared_;
  std::unique_lock<std::mutex> lock_;
};

class Session {
 public:
  static Result<Session> create(SessionOptions options);

  Result<SessionStateGuard> lock_state() const;
  const ElementsOneConfigHandle& config() const { return config_; }

  Status set_header(std::string_view name, std::string_view value) const;
  Status set_stream(bool stream) const;
  Status set_verify(bool verify) const;
  Status set_timeout(std::uint64_t timeout_secs) const;
  Status set_max_redirects(std::optional<std::size_t> max_redirects) const;
  Status set_user_agent(std::string_view user_agent) const;
  Status set_download_path(const std::filesystem::path& path) const;
  // Imports a browser Cookie header ("a=1; b=2") for the host of `url`.
  Status set_cookie_header(std::string_view url, std::string_view cookie_header) const;

  Result<Response> get(std::string_view url) const { return get_with_options(url, std::nullopt); }
  Result<Response> put(std::string_view url) const { return put_with_options(url, std::nullopt); }
  Result<Response> head(std::string_view url) const { return head_with_options(url, std::nullopt); }
  Result<Response> post(std::string_view url) const { return post_with_options(url, std::nullopt); }
  Result<Response> patch(std::string_view url) const { return patch_with_options(url, std::nullopt); }
  Result<Response> delete_(std::string_view url) const { return delete_with_options(url, std::nullopt); }
  Result<Response> options(std::string_view url) const { return options_with_options(url, std::nullopt); }
  Result<Response> get_with_options(std::string_view url, const std::optional<SessionRequestOptions>& options) const;
  Result<Response> put_with_options(std::string_view url, const std::optional<SessionRequestOptions>& options) const;
  Result<Response> head_with_options(std::string_view url, const std::optional<SessionRequestOptions>& options) const;
  Result<Response> post_with_options(std::string_view url, const std::optional<SessionRequestOptions>& options) const;
  Result<Response> patch_with_options(std::string_view url, const std::optional<SessionRequestOptions>& options) const;
  Result<Response> delete_with_options(std::string_view url, const std::optional<SessionRequestOptions>& options) const;
  Result<Response> options_with_options(std::string_view url, const std::optional<SessionRequestOptions>& options) const;
  Result<Response> post_body(std::string_view url, std::string_view body) const;

  Result<SessionRequestContext> request_context(const std::optional<SessionRequestOptions>& options) const;
  // `memo`, when given, is the parse of the URL that was requested; the
  // session keeps it for the next request.
  Result<Response> store_response(std::string_view request_url, std::unique_ptr<net::HttpResponse> response,
                                  const SessionHooks& hooks, SharedUrlMemo memo = nullptr) const;
  Result<Response> store_streaming_response(std::string_view request_url, std::unique_ptr<net::HttpResponse> response,
                                            SharedUrlMemo memo = nullptr) const;
  Result<Response> response_from_state(bool load_body) const;

  // Saves the body of a GET to `target`, or to the download directory under
  // a name chosen from the response; returns the saved path.
  Result<std::string> download_request(std::string_view url, const SessionRequestOptions& options,
                                       const std::optional<std::filesystem::path>& target) const;
  Result<std::string> download_to(std::string_view url, const std::filesystem::path& path) const;

 private:
  Session() = default;
  Result<Response> run_request(std::string_view method, std::string_view url,
                               const std::optional<SessionRequestOptions>& options,
                               const std::optional<std::string_view>& body) const;
  Result<Response> get_local_file(const std::filesystem::path& path) const;
  // Rebuilds the client with one setting changed; the setting and the client
  // are committed together, so a failed build changes nothing.
  Status rebuild_with(const std::function<void(SessionClientOptions&)>& change,
                      const std::function<void(SessionState&)>& commit) const;

  std::shared_ptr<SessionShared> shared_;
  ElementsOneConfigHandle config_;
};

struct SessionShared {
  std::mutex mutex;
  SessionState state;
};

}  // namespace tarnwick
