// Opening a socket to a DevTools endpoint, shared by the transports and the
// HTTP probe: TCP under a watchdog, TLS with a verified peer, the WebSocket
// opening handshake, and the errors of these steps.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "cdp/endpoint.h"
#include "cdp/runtime.h"
#include "cdp/ws_frame.h"
#include "error/error.h"

namespace tarnwick::cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

std::unique_ptr<asio::ssl::context> make_tls_context();

// Closes the socket when the deadline passes, so that no step of opening can
// outlive its bound even if it ignores cancellation.
struct Watchdog {
  Watchdog(asio::any_io_executor ex, Duration d, tcp::socket& s) : timer(ex), socket(&s) {
    timer.expires_after(d);
    timer.async_wait([state = state](error_code ec) {
      if (ec || state->done) return;
      state->fired = true;
      error_code ignored;
      state->socket->close(ignored);
    });
    state->socket = socket;
  }
  ~Watchdog() {
    state->done = true;
    timer.cancel();
  }
  bool fired() const { return state->fired; }

  struct Shared {
    bool done = false;
    bool fired = false;
    tcp::socket* socket = nullptr;
  };
  std::shared_ptr<Shared> state = std::make_shared<Shared>();
  asio::steady_timer timer;
  tcp::socket* socket;
};

Task<error_code> connect_tcp(tcp::socket& socket, const ParsedUrl& u);

template <class Stream>
bool set_sni(Stream& s, const std::string& host) {
  if (!SSL_set_tlsext_host_name(s.native_handle(), host.c_str())) return false;
  s.set_verify_callback(asio::ssl::host_name_verification(host));
  return true;
}

std::string host_header(const ParsedUrl& u);

TarnwickError open_error(const std::string& url, const error_code& ec, bool timed_out);

template <class WS>
Task<error_code> ws_handshake(WS& ws, const ParsedUrl& u) {
  ws.read_message_max(kMaxMessageBytes);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(http::field::user_agent, "tarnwick"); }));
  auto [ec] = co_await ws.async_handshake(host_header(u), u.target, asio::as_tuple(asio::use_awaitable));
  if (!ec) ws.text(true);
  co_return ec;
}

}  // namespace tarnwick::cdp
