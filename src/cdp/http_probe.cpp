/*
 * Reads DevTools endpoint pages with one HTTP GET per connection. http_get parses the URL,
 * connects over TCP (adding a TLS handshake for secure URLs) under a watchdog, and hands the
 * stream to http_exchange, which writes the request and reads one size-capped response. fetch_json
 * parses that body as JSON. The endpoint helpers build their URLs from a base with join_url before
 * calling it.
 */
#include "cdp/http_probe.h"

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "cdp/connection_error.h"
#include "cdp/socket_open.h"

namespace tarnwick::cdp {

using json = nlohmann::json;

namespace {
// 64 << 20 is 67,108,864 bytes (64 MiB); a body longer than that makes the read fail rather than
// grow without bound.
constexpr std::size_t kMaxHttpBodyBytes = std::size_t{64} << 20;

template <class Stream>
Task<Result<std::string>> http_exchange(Stream& stream, const ParsedUrl& u, const std::string& url) {
  // An HTTP/1.1 GET with no body; Connection: close asks the peer to end the connection after its
  // one answer.
  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  req.set(http::field::host, host_header(u));
  req.set(http::field::user_agent, "tarnwick");
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return fail(open_error(url, wec, false));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxHttpBodyBytes);
  auto [rec, rn] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(open_error(url, rec, false));
  auto res = parser.release();
  // Only 200 counts as success; any other status, a redirect included, becomes an error that
  // quotes the code.
  if (res.result() != http::status::ok) {
    co_return fail(client_error(fmt::format("GET {} answered HTTP {}", url, res.result_int())));
  }
  co_return std::move(res.body());
}
}  // namespace

Task<Result<std::string>> http_get(RuntimePtr, std::string url) {
  Result<ParsedUrl> pu = parse_url(url);
  if (!pu) co_return fail(pu.error());
  // Other schemes, such as ws or file, are refused before any connection is opened.
  if (pu->scheme != "http" && pu->scheme != "https") co_return fail(client_error(fmt::format("not an HTTP URL: {}", url)));
  asio::any_io_executor here = co_await asio::this_coro::executor;
  // The caller bounds the request; this only stops a peer that never ends it.
  const Duration guard = std::chrono::seconds(60);
  if (!pu->secure()) {
    tcp::socket s(here);
    // The watchdog lives until the function returns, so its 60-second span covers connect and
    // exchange alike.
    Watchdog dog(here, guard, s);
    error_code ec = co_await connect_tcp(s, *pu);
    if (ec) co_return fail(open_error(url, ec, dog.fired()));
    Result<std::string> r = co_await http_exchange(s, *pu, url);
    co_return r;
  }
  auto tls = make_tls_context();
  asio::ssl::stream<tcp::socket> s(here, *tls);
  Watchdog dog(here, guard, s.next_layer());
  error_code ec = co_await connect_tcp(s.next_layer(), *pu);
  // A failure to set SNI joins the same error path as a failed connect, so a single open_error
  // reports either.
  if (!ec && !set_sni(s, pu->host)) ec = asio::error::invalid_argument;
  if (!ec) {
    // The handshake runs only when connect and SNI both succeeded.
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    ec = hec;
  }
  if (ec) co_return fail(open_error(url, ec, dog.fired()));
  Result<std::string> r = co_await http_exchange(s, *pu, url);
  co_return r;
}

namespace {
std::string join_url(std::string_view base, std::string_view path) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + std::string(path);
}

Task<Result<json>> fetch_json(RuntimePtr rt, std::string url) {
  Result<std::string> body = co_await http_get(std::move(rt), url);
  if (!body) co_return fail(body.error());
  // Parsed with exceptions off: invalid JSON yields a discarded value, turned here into an error,
  // while valid JSON of any type passes.
  json j = json::parse(*body, nullptr, false);
  if (j.is_discarded()) co_return fail(client_error(fmt::format("GET {} did not answer JSON", url)));
  co_return j;
}
}  // namespace

Task<Result<json>> fetch_version(RuntimePtr rt, std::string base_url) {
  Result<json> r = co_await fetch_json(std::move(rt), join_url(base_url, "/json/version"));
  co_return r;
}

Task<Result<json>> fetch_protocol(RuntimePtr rt, std::string base_url) {
  Result<json> r = co_await fetch_json(std::move(rt), join_url(base_url, "/json/protocol"));
  co_return r;
}

Task<Result<std::string>> resolve_ws_url(RuntimePtr rt, std::string base_url) {
  Result<json> v = co_await fetch_version(std::move(rt), base_url);
  if (!v) co_return fail(v.error());
  // fetch_version accepts any JSON value, so the object shape is checked here before the field
  // lookup.
  if (!v->is_object()) co_return fail(client_error("json/version did not answer an object"));
  auto it = v->find("webSocketDebuggerUrl");
  if (it == v->end() || !it->is_string()) {
    co_return fail(client_error(fmt::format("json/version of {} has no webSocketDebuggerUrl", base_url)));
  }
  co_return it->get<std::string>();
}

}  // namespace tarnwick::cdp
