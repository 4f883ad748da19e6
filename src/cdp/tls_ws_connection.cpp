#include "cdp/tls_ws_connection.h"

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "cdp/connection_impl.h"
#include "cdp/socket_open.h"

namespace tarnwick::cdp {

namespace {

template <class WS>
class WsConnection final : public ConnectionImpl {
 public:
  WsConnection(RuntimePtr rt, std::unique_ptr<IoThread> io, std::string url, std::unique_ptr<asio::ssl::context> ssl,
               std::unique_ptr<WS> ws)
      : ConnectionImpl(std::move(rt), std::move(io), std::move(url)), ssl_(std::move(ssl)), ws_(std::move(ws)) {}

 protected:
  void do_write() override {
    ws_->async_write(asio::buffer(outbox_.front()),
                     [self = shared_from_this(), this](error_code ec, std::size_t) { on_written(ec); });
  }
  void do_read() override {
    ws_->async_read(rbuf_, [self = shared_from_this(), this](error_code ec, std::size_t) { on_read(ec); });
  }
  void do_close() override {
    error_code ec;
    // Acting on the lowest layer drops TCP with no TLS or WebSocket closing exchange; errors are
    // ignored.
    beast::get_lowest_layer(*ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws_).close(ec);
  }

 private:
  std::unique_ptr<asio::ssl::context> ssl_;  // outlives the stream
  std::unique_ptr<WS> ws_;
};

using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

}  // namespace

Task<Result<std::shared_ptr<ConnectionImpl>>> open_tls_ws(RuntimePtr rt, std::string url, ParsedUrl u, Duration timeout) {
  auto io = std::make_unique<IoThread>();
  asio::any_io_executor loop = io->executor();
  asio::any_io_executor here = co_await asio::this_coro::executor;
  auto tls = make_tls_context();
  auto ws = std::make_unique<TlsWs>(loop, *tls);
  Watchdog dog(here, timeout, beast::get_lowest_layer(*ws));
  error_code ec = co_await connect_tcp(beast::get_lowest_layer(*ws), u);
  if (!ec && !set_sni(ws->next_layer(), u.host)) ec = asio::error::invalid_argument;
  if (!ec) {
    auto [hec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    ec = hec;
  }
  if (!ec) ec = co_await ws_handshake(*ws, u);
  // A fired watchdog fails the open even when every step reported success, and its timeout message
  // takes precedence over ec.
  if (ec || dog.fired()) co_return fail(open_error(url, ec, dog.fired()));
  co_return std::make_shared<WsConnection<TlsWs>>(rt, std::move(io), url, std::move(tls), std::move(ws));
}

}  // namespace tarnwick::cdp
