/*
 * Builds the steps of opening a DevTools socket: a TLS client context that verifies the peer
 * against the system's default trust paths, resolve-then-connect returning errors as values, the
 * Host header, and the error reported when opening fails.
 */
#include "cdp/socket_open.h"

#include <fmt/format.h>

#include "cdp/connection_error.h"

namespace tarnwick::cdp {

std::unique_ptr<asio::ssl::context> make_tls_context() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

Task<error_code> connect_tcp(tcp::socket& socket, const ParsedUrl& u) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, eps] = co_await resolver.async_resolve(u.host, u.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return rec;
  auto [cec, ep] = co_await asio::async_connect(socket, eps, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return cec;
  error_code ignored;
  // Disabling Nagle is best effort; its failure never fails the connect.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return error_code{};
}

std::string host_header(const ParsedUrl& u) {
  bool v6 = u.host.find(':') != std::string::npos;
  // A host containing a colon is an IPv6 literal and gets brackets: host ::1 with port 9222 gives
  // [::1]:9222.
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", u.host, v6 ? "]" : "", u.port);
}

TarnwickError open_error(const std::string& url, const error_code& ec, bool timed_out) {
  if (timed_out) return client_error(fmt::format("connecting to {} timed out", url));
  return client_error(fmt::format("cannot connect to {}: {}", url, ec.message()));
}

}  // namespace tarnwick::cdp
