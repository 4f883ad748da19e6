// A blocking HTTP client over libcurl with our own redirect loop, so every
// hop's cookies go through the cookie provider and credentials never follow
// a redirect to another origin. Connections are kept alive per client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/net/body.h"
#include "session/net/url.h"

namespace tarnwick::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the client asks about cookies: the Cookie header for a request URL,
// and every Set-Cookie value of a response (redirects included).
class CookieProvider {
 public:
  virtual ~CookieProvider() = default;
  virtual void set_cookies(const std::vector<std::string>& set_cookie_values, const Url& url) = 0;
  virtual std::optional<std::string> cookies(const Url& url) = 0;
};

// A certificate chain and its unencrypted private key, both PEM.
struct HttpIdentity {
  std::string cert_chain_pem;
  std::string key_pem;
};

// Parses PEM bytes holding a certificate chain and a private key. Encrypted
// keys are refused without asking for a pass phrase.
std::expected<HttpIdentity, std::string> identity_from_pem(std::string_view pem);
// Checks a proxy text ("host:port" or a URL with an http, https or socks
// scheme) and returns the URL to hand to curl.
std::expected<std::string, std::string> parse_proxy(std::string_view text);

// A method whose request may act twice when sent twice: the client never
// sends POST or PATCH again on its own.
inline bool may_send_twice(std::string_view method) { return method != "POST" && method != "PATCH"; }

// The redirect limit used when none is configured.
inline constexpr std::size_t kDefaultMaxRedirects = 10;

// What a failed send ran into, taken from curl's result code (never from
// the message): the session decides from it whether another attempt can
// help and whether the request may already have reached the server.
enum class HttpErrorKind {
  other,        // final: bad URL or scheme, TLS, redirects, headers, a refused response
  resolve,      // the host or the proxy name did not resolve
  connect,      // no connection could be made
  timeout,      // curl's timeout or the client's own deadline
  send,         // the request could not be written
  receive,      // the connection failed, or closed inside the head, while the answer was read
  empty_reply,  // the server closed the connection without answering
  not_resent,   // a reused connection closed before any answer, and the request was not sent again
};

struct HttpError {
  std::string message;
  HttpErrorKind kind = HttpErrorKind::other;
  // False only when the request surely never reached a server: it failed
  // to resolve or connect, or timed out before a connection was made.
  bool reached_server = true;
  // Sends curl made again on its own (see HttpRequest::max_resends).
  std::size_t resends = 0;

  HttpError(std::string text, HttpErrorKind k = HttpErrorKind::other, bool reached = true)
      : message(std::move(text)), kind(k), reached_server(reached) {}
  HttpError(const char* text) : message(text) {}
  // Worth another attempt: the same request may pass later.
  bool transient() const { return kind != HttpErrorKind::other; }
};

struct HttpClientConfig {
  std::chrono::milliseconds timeout{10000};  // whole request, redirects and body included
  bool use_env_proxy = true;
  std::optional<std::string> http_proxy;   // from parse_proxy
  std::optional<std::string> https_proxy;  // from parse_proxy
  bool verify = true;
  std::optional<HttpIdentity> identity;
  std::size_t max_redirects = kDefaultMaxRedirects;  // 0: a redirect is the response
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;
  // `url` already parsed, when the caller has it: sending then skips a parse.
  std::shared_ptr<const Url> parsed_url;
  HeaderList headers;  // sent in order; duplicates are sent twice
  std::optional<std::pair<std::string, std::string>> basic_auth;
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's
  std::optional<std::string> body;
  // Advertise the content codings curl can undo and undo them; off, the
  // request asks for identity and the body comes as the server sent it.
  bool decode_body = true;
  // curl sends a request again, at once and on a fresh connection, when the
  // kept-alive connection it went out on closed before any answer came.
  // This caps how many such sends one call may make, redirect hops
  // together (5 is curl's own limit); a POST or PATCH hop makes none.
  std::size_t max_resends = 5;
};

class HttpClient;
struct Slot;

// A response whose headers have arrived; the body is read on demand.
class HttpResponse {
 public:
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  const std::string& url() const { return url_; }
  // Hands the URL over without a copy; url() is empty afterwards.
  std::string take_url() { return std::move(url_); }
  std::uint16_t status() const { return status_; }
  // Lower-case names with the raw value bytes, in arrival order.
  const HeaderList& headers() const { return headers_; }
  // Hands the headers over without a copy; headers() is empty afterwards.
  HeaderList take_headers() { return std::move(headers_); }
  std::optional<std::string> header(std::string_view lower_name) const;
  // Sends curl made again on its own before this response came.
  std::size_t resends() const { return resends_; }
  // Reads the rest of the body (once; later calls return the same bytes).
  std::expected<std::string_view, std::string> read_body();
  // Reads the rest of the body and hands it over without a copy; the
  // response keeps none (a later read reports that the body is gone).
  std::expected<Body, std::string> take_body();

 private:
  friend class HttpClient;
  HttpResponse() = default;
  void release();
  void load_body();
  // The body or the error of the slot's finished transfer.
  void take_outcome(Slot& slot);

  std::shared_ptr<const HttpClient> client_;
  std::unique_ptr<Slot> slot_;
  std::string url_;
  std::uint16_t status_ = 0;
  HeaderList headers_;
  std::optional<Body> body_;
  std::optional<std::string> body_error_;
  bool body_taken_ = false;
  std::size_t resends_ = 0;
  std::string content_coding_;  // the Content-Encoding curl undoes, for errors
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static std::expected<std::shared_ptr<HttpClient>, std::string> build(HttpClientConfig config,
                                                                        std::shared_ptr<CookieProvider> cookies);
  ~HttpClient();

  // Sends the request, following redirects, and returns once the final
  // response's headers are in.
  std::expected<std::unique_ptr<HttpResponse>, HttpError> send(HttpRequest request) const;

  const HttpClientConfig& config() const { return config_; }

 private:
  friend class HttpResponse;
  HttpClient(HttpClientConfig config, std::shared_ptr<CookieProvider> cookies);
  std::unique_ptr<Slot> take_slot() const;
  void give_back(std::unique_ptr<Slot> slot) const;
  void apply_fixed_options(Slot& slot) const;

  HttpClientConfig config_;
  std::shared_ptr<CookieProvider> cookies_;
  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<Slot>> idle_;
};

// Header names must be tokens; values must not hold CR, LF, NUL or other
// control bytes except tab. Returns the problem, if any.
std::optional<std::string> invalid_header(std::string_view name, std::string_view value);

}  // namespace tarnwick::net
