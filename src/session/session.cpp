/*
 * Implements a blocking HTTP session whose settings, cookie jar and last response live in one
 * SessionShared behind one mutex, reached through the shared_ptr that every copy of a Session
 * holds. Setters lock the state and change it; client-shaping settings rebuild the HTTP client
 * before anything is committed. A request copies a context out of the state under the lock, then
 * sends without the lock, retrying as the context allows. The answer is written back under the
 * lock, either with its body read in full or as a pending streaming response. Response hooks run
 * afterwards, once the lock is given up.
 */
#include "session/session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "error/interrupt.h"
#include "session/transport.h"
#include "settings/settings.h"
#include "settings/text.h"
#include "support/file.h"

namespace tarnwick {

namespace fs = std::filesystem;
namespace transport = session::transport;
namespace cookies = session::cookies;

// The guard holds the session mutex from construction until it is destroyed; a moved guard carries
// the lock with it.
SessionStateGuard::SessionStateGuard(SessionShared& shared) : shared_(&shared), lock_(shared.mutex) {}

SessionState& SessionStateGuard::operator*() const { return shared_->state; }
SessionState* SessionStateGuard::operator->() const { return &shared_->state; }

// The jar is filled first and handed to the client, so the client and the state share one jar. Any
// failure returns before a Session exists.
Result<Session> Session::create(SessionOptions options) {
  auto jar = std::make_shared<SessionCookieJar>();
  if (auto s = cookies::initialize_session_cookies(*jar, options.cookies); !s) return fail(s.error());
  SessionClientOptions client_options{options.max_redirects, options.http_proxy, options.https_proxy, options.cert,
                                      options.timeout_secs,  options.verify,     options.use_env_proxy};
  auto client = transport::build_session_client(client_options, jar);
  if (!client) return fail(client.error());
  auto download_path = cookies::normalize_session_download_path(options.download_path);
  if (!download_path) return fail(download_path.error());
  DefaultHeaderList headers;
  // Upserting collapses repeated names: a later value replaces an earlier one with the same name,
  // and the name keeps the place where it was first set.
  for (const auto& [name, value] : options.headers) transport::upsert_header_map(headers, name, value);

  Session session;
  session.shared_ = std::make_shared<SessionShared>();
  SessionState& st = session.shared_->state;
  st.client = std::move(*client);
  st.cookie_jar = std::move(jar);
  st.download_path = std::move(*download_path);
  st.headers = std::move(headers);
  st.params = std::move(options.params);
  st.hooks = std::move(options.hooks);
  st.user_agent = std::move(options.user_agent);
  st.http_proxy = std::move(options.http_proxy);
  st.https_proxy = std::move(options.https_proxy);
  st.auth = std::move(options.auth);
  st.cert = std::move(options.cert);
  st.max_redirects = options.max_redirects;
  st.timeout_secs = options.timeout_secs;
  st.retry_times = options.retry_times;
  st.retry_interval_ms = options.retry_interval_ms;
  st.verify = options.verify;
  st.stream = options.stream;
  st.use_env_proxy = options.use_env_proxy;
  st.encoding_override = std::move(options.encoding);
  session.config_ = ElementsOneConfig::create();
  return session;
}

// Taking the state mutex only blocks: locking never fails. The result type
// keeps every session operation reading as a fallible step.
Result<SessionStateGuard> Session::lock_state() const { return SessionStateGuard(*shared_); }

Status Session::set_header(std::string_view name, std::string_view value) const {
  auto st = lock_state();
  if (!st) return fail(st.error());
  transport::upsert_header_map((*st)->headers, name, value);
  return {};
}

Status Session::set_stream(bool stream) const {
  auto st = lock_state();
  if (!st) return fail(st.error());
  (*st)->stream = stream;
  return {};
}

// The build runs under the lock, so no request can copy a half-changed state. A request already in
// flight keeps the old client alive through its own context's shared pointer.
Status Session::rebuild_with(const std::function<void(SessionClientOptions&)>& change,
                             const std::function<void(SessionState&)>& commit) const {
  auto st = lock_state();
  if (!st) return fail(st.error());
  // Starts from the current settings, so only the one setting that `change` edits differs from the
  // running client.
  SessionClientOptions options = (*st)->client_options();
  change(options);
  // The new client gets the same jar, so cookies survive a rebuild.
  auto client = transport::build_session_client(options, (*st)->cookie_jar);
  if (!client) return fail(client.error());
  commit(**st);
  (*st)->client = std::move(*client);
  return {};
}

Status Session::set_verify(bool verify) const {
  return rebuild_with([&](SessionClientOptions& o) { o.verify = verify; }, [&](SessionState& s) { s.verify = verify; });
}

Status Session::set_timeout(std::uint64_t timeout_secs) const {
  return rebuild_with([&](SessionClientOptions& o) { o.timeout_secs = timeout_secs; },
                      [&](SessionState& s) { s.timeout_secs = timeout_secs; });
}

Status Session::set_max_redirects(std::optional<std::size_t> max_redirects) const {
  return rebuild_with([&](SessionClientOptions& o) { o.max_redirects = max_redirects; },
                      [&](SessionState& s) { s.max_redirects = max_redirects; });
}

// The user agent is sent per request from the context, so changing it needs no client rebuild.
Status Session::set_user_agent(std::string_view user_agent) const {
  auto st = lock_state();
  if (!st) return fail(st.error());
  (*st)->user_agent = std::string(user_agent);
  return {};
}

// The path is normalized before the lock is taken; a bad path returns early and leaves the state
// untouched.
Status Session::set_download_path(const fs::path& path) const {
  auto normalized = cookies::normalize_session_download_path(path);
  if (!normalized) return fail(normalized.error());
  auto st = lock_state();
  if (!st) return fail(st.error());
  (*st)->download_path = std::move(*normalized);
  return {};
}

Status Session::set_cookie_header(std::string_view url, std::string_view cookie_header) const {
  auto parsed = net::Url::parse(url);
  if (!parsed) return fail(TarnwickError::http(settings::invalid_url_message(url, parsed.error())));
  // Only the jar pointer is copied under the lock. The jar has a mutex of its own, so cookies are
  // added after the session lock is released.
  std::shared_ptr<SessionCookieJar> jar;
  {
    auto st = lock_state();
    if (!st) return fail(st.error());
    jar = (*st)->cookie_jar;
  }
  // Each cookie is scoped to the whole host (host-only, Path=/) so that
  // downloads from any path of the page's host carry it; an https page's
  // cookies stay off plain http.
  const bool secure = parsed->scheme() == "https";
  std::string_view rest = cookie_header;
  // Splits on ';' and skips empty pieces and pieces with no '='. For example, "a=1; b ;c=2" on an
  // https URL adds "a=1; Path=/; Secure" and "c=2; Path=/; Secure", and drops "b".
  while (true) {
    std::size_t semi = rest.find(';');
    std::string_view piece = text::trim(rest.substr(0, semi));
    if (!piece.empty() && piece.find('=') != std::string_view::npos) {
      std::string set_cookie(piece);
      set_cookie += "; Path=/";
      if (secure) set_cookie += "; Secure";
      jar->add_cookie_str(set_cookie, *parsed);
    }
    // The last piece, with no ';' after it, is handled above before the loop ends, because
    // substr(0, npos) takes the rest of the text.
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  return {};
}

// Snapshots the state under the lock so the send itself runs unlocked. Request headers are merged
// with the defaults, while request params and hooks are added after the session's own. The user
// agent, auth, retry and stream settings from the request win when they are given.
Result<SessionRequestContext> Session::request_context(const std::optional<SessionRequestOptions>& options) const {
  auto st = lock_state();
  if (!st) return fail(st.error());
  const SessionState& s = **st;
  // A shared empty options value lets the code below read every field without first checking
  // whether options were given.
  static const SessionRequestOptions kNone;
  const SessionRequestOptions& o = options ? *options : kNone;
  SessionRequestContext ctx;
  ctx.client = s.client;
  ctx.timeout = o.timeout;
  ctx.headers = transport::merge_request_headers(s.headers, o.headers);
  ctx.params = s.params;
  ctx.params.insert(ctx.params.end(), o.params.begin(), o.params.end());
  ctx.hooks = s.hooks;
  if (o.hooks) ctx.hooks.insert(ctx.hooks.end(), o.hooks->begin(), o.hooks->end());
  ctx.user_agent = o.user_agent ? o.user_agent : s.user_agent;
  // The memo is reused only when the last response came from the URL that was asked for. A request
  // for /x that was redirected to /y stores url /y but memo text /x, so /y goes as plain text to
  // be parsed again.
  if (s.url && s.url_memo && *s.url == s.url_memo->text) ctx.referer_memo = s.url_memo;
  else ctx.referer_source = s.url;
  ctx.url_memo = s.url_memo;
  ctx.auth = o.auth ? o.auth : s.auth;
  ctx.retry_times = o.retry_times.value_or(s.retry_times);
  ctx.retry_interval_ms = o.retry_interval_ms.value_or(s.retry_interval_ms);
  ctx.stream = o.stream.value_or(s.stream);
  return ctx;
}

namespace {

struct ResponseHead {
  std::string final_url;
  std::uint16_t status;
  HeaderPairs headers;
  std::optional<std::string> content_type;
};

// The response's head, its headers taken out of it (nothing reads them there
// afterwards).
ResponseHead take_head(net::HttpResponse& r) {
  // Content-Type is looked up by its lowercase name, and only its first value is kept. This must
  // happen before the header pairs are taken out of the response below.
  ResponseHead h{r.take_url(), r.status(), {}, std::nullopt};
  for (const auto& [name, value] : r.headers())
    if (name == "content-type") {
      h.content_type = transport::header_text(value);
      break;
    }
  h.headers = transport::take_response_header_pairs(r);
  return h;
}

// The state's last response as a `Response`: the body and its text shared,
// not copied.
Response response_of(const SessionState& s) {
  // Copies shared pointers rather than the body bytes. A streaming state, with no content set,
  // gives the shared empty body.
  Response r;
  r.url = s.url;
  r.status = s.status;
  r.headers = s.response_headers;
  r.content_type = s.content_type;
  r.encoding = s.encoding;
  if (s.content) r.content = *s.content;
  if (s.text) r.text = *s.text;
  return r;
}

void store_head(SessionState& s, ResponseHead head, SharedUrlMemo memo) {
  // The memo is replaced only when a new one is given; otherwise the previous request's parse
  // stays.
  if (memo) s.url_memo = std::move(memo);
  s.url = std::move(head.final_url);
  s.status = head.status;
  s.response_headers = std::move(head.headers);
  s.content_type = std::move(head.content_type);
  // Any earlier streaming response that was never read is dropped here.
  s.pending_response.reset();
}

}  // namespace

Result<Response> Session::response_from_state(bool load_body) const {
  auto st = lock_state();
  if (!st) return fail(st.error());
  SessionState& s = **st;
  // Only when asked, a pending streaming body is read into the state first, while the lock is
  // still held.
  if (load_body)
    if (auto ok = transport::ensure_response_body_loaded(s); !ok) return fail(ok.error());
  return response_of(s);
}

Result<Response> Session::store_response(std::string_view request_url, std::unique_ptr<net::HttpResponse> response,
                                         const SessionHooks& hooks, SharedUrlMemo memo) const {
  ResponseHead head = take_head(*response);
  // The body is read from the network before the lock is taken, so other threads can use the
  // session during the read.
  auto body = response->take_body();
  if (!body) return fail(TarnwickError::http(settings::session_response_body_read_failed_message(request_url, body.error())));
  response.reset();
  auto content = std::make_shared<const net::Body>(std::move(*body));
  Response r;
  SessionHookEvent event;
  {
    auto st = lock_state();
    if (!st) return fail(st.error());
    SessionState& s = **st;
    store_head(s, std::move(head), std::move(memo));
    s.content = content;
    transport::refresh_state_body_encoding(s);
    r = response_of(s);
  }
  // Hooks run after the lock is released, so a hook may call back into this session without
  // deadlocking on its non-recursive mutex.
  if (!hooks.empty()) {
    event.url = std::string(request_url);
    event.final_url = r.url;
    event.status = r.status;
    event.headers = r.headers;
    event.content_type = r.content_type;
    event.encoding = r.encoding;
    event.content = content;
    transport::run_response_hooks(hooks, event);
  }
  return r;
}

Result<Response> Session::store_streaming_response(std::string_view request_url,
                                                   std::unique_ptr<net::HttpResponse> response, SharedUrlMemo memo) const {
  ResponseHead head = take_head(*response);
  auto st = lock_state();
  if (!st) return fail(st.error());
  SessionState& s = **st;
  store_head(s, std::move(head), std::move(memo));
  // The previous body and text are cleared so that they are never served as this response's body.
  s.content.reset();
  s.text.reset();
  s.pending_response = PendingSessionResponse{std::string(request_url), std::move(response)};
  transport::refresh_state_body_encoding(s);
  return response_of(s);
}

Result<Response> Session::run_request(std::string_view method, std::string_view url,
                                      const std::optional<SessionRequestOptions>& options,
                                      const std::optional<std::string_view>& body) const {
  auto ctx = request_context(options);
  if (!ctx) return fail(ctx.error());
  // Every attempt sends the same URL and headers: work them out once.
  // A URL that does not parse fails the same way on every attempt.
  auto prepared = transport::prepare_request(url, *ctx);
  if (!prepared) return fail(prepared.error());
  const bool idempotent = transport::is_idempotent_method(method);
  // `attempt` counts every send, including resends that the client made on its own. For example,
  // with retry_times 3, a first send that fails after one resend leaves attempt at 1, and the next
  // pass starts at 2 with max_resends 1. With retry_times 0 there is exactly one send, because
  // `last` is true at once.
  for (std::size_t attempt = 0;; ++attempt) {
    // Each attempt takes the prepared headers; the rare retry works them
    // out again (from the same context, so the same headers).
    if (attempt > 0) {
      auto again = transport::prepare_request(url, *ctx);
      if (!again) return fail(again.error());
      prepared->headers = std::move(again->headers);
    }
    net::HttpRequest req = transport::take_http_request(method, *prepared, *ctx);
    if (body) req.body = std::string(*body);
    // A send curl makes again on its own is an attempt too: it may make
    // only as many as are left.
    req.max_resends = ctx->retry_times - attempt;
    auto sent = ctx->client->send(std::move(req));
    attempt += sent ? (*sent)->resends() : sent.error().resends;
    const bool last = attempt >= ctx->retry_times;
    if (!sent) {
      if (last || !transport::is_retried_failure(sent.error(), method))
        return fail(TarnwickError::http(settings::session_request_failed_message(method, prepared->url, sent.error().message)));
    } else {
      // A streaming response is stored only when no hooks are set, because the hooks are handed
      // the full body.
      Result<Response> stored = ctx->stream && ctx->hooks.empty()
                                    ? store_streaming_response(url, std::move(*sent), prepared->parsed)
                                    : store_response(url, std::move(*sent), ctx->hooks, prepared->parsed);
      if (!stored) return stored;
      // An answered POST or PATCH reached the server: never sent twice.
      if (last || !idempotent || !stored->status || !transport::is_retried_status(*stored->status)) return stored;
    }
    // An interrupted transfer is abandoned, not retried.
    if (interrupt::pending() || !interrupt::sleep_for(std::chrono::milliseconds(ctx->retry_interval_ms))) {
      return fail(interrupt::interrupted_error());
    }
  }
}

Result<Response> Session::get_local_file(const fs::path& path) const {
  std::error_code ec;
  // canonical resolves symlinks and fails for a path that does not exist, so a missing file is
  // reported as a "resolve" failure.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(TarnwickError::io(settings::session_local_file_failed_message("resolve", path, ec.message())));
  std::expected<std::string, int> read = read_whole_file(canonical);
  if (!read) {
    return fail(TarnwickError::io(settings::session_local_file_failed_message("read", canonical, std::strerror(read.error()))));
  }
  std::string data = std::move(*read);
  auto file_url = net::Url::from_file_path(canonical);
  if (!file_url)
    return fail(TarnwickError::io(settings::session_local_file_failed_message("build file url for", canonical, "invalid file path")));
  // The response is built before the lock is given up: another thread's
  // request could otherwise replace the last response in between.
  auto st = lock_state();
  if (!st) return fail(st.error());
  SessionState& s = **st;
  // A local file poses as a 200 response with no headers or content type. url_memo is left alone,
  // so the next request takes its Referer from this file URL.
  s.url = file_url->href();
  s.status = 200;
  s.response_headers.clear();
  s.content_type.reset();
  s.pending_response.reset();
  s.content = std::make_shared<const net::Body>(std::move(data));
  transport::refresh_state_body_encoding(s);
  return response_of(s);
}

Result<Response> Session::get_with_options(std::string_view url, const std::optional<SessionRequestOptions>& options) const {
  // Only GET looks at local paths; every other method always goes to run_request.
  auto local = transport::resolve_local_file_path(url);
  if (!local) return fail(local.error());
  if (*local) return get_local_file(**local);
  return run_request("GET", url, options, std::nullopt);
}
Result<Response> Session::put_with_options(std::string_view url, const std::optional<SessionRequestOptions>& options) const {
  return run_request("PUT", url, options, std::nullopt);
}
Result<Response> Session::head_with_options(std::string_view url, const std::optional<SessionRequestOptions>& options) const {
  return run_request("HEAD", url, options, std::nullopt);
}
Result<Response> Session::post_with_options(std::string_view url, const std::optional<SessionRequestOptions>& options) const {
  return run_request("POST", url, options, std::nullopt);
}
Result<Response> Session::patch_with_options(std::string_view url, const std::optional<SessionRequestOptions>& options) const {
  return run_request("PATCH", url, options, std::nullopt);
}
Result<Response> Session::delete_with_options(std::string_view url, const std::optional<SessionRequestOptions>& options) const {
  return run_request("DELETE", url, options, std::nullopt);
}
Result<Response> Session::options_with_options(std::string_view url, const std::optional<SessionRequestOptions>& options) const {
  return run_request("OPTIONS", url, options, std::nullopt);
}
// No request options are given, so the session's own settings apply.
Result<Response> Session::post_body(std::string_view url, std::string_view body) const {
  return run_request("POST", url, std::nullopt, body);
}

}  // namespace tarnwick
