/*
 * Runs a loopback test server that answers plain HTTP requests with a settable status and JSON
 * body, and upgrades WebSocket requests to a session. In a session each incoming text message is
 * parsed, recorded and handed to an optional script, which queues actions in an Out (sends,
 * sleeps, fragmented writes, pings, close, drop) that serve_one then replays in order. One
 * background thread accepts and serves a single connection at a time. Recorded messages, pongs,
 * the HTTP answer and the close outcome are shared with the test thread under one mutex. The
 * destructor shuts the live socket and pokes the acceptor so that thread can be joined.
 */
#include "cdp/fake_peer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tarnwick::cdp::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// Copies the request's id, and its sessionId when present, into the response; msg.at throws if the
// request has no id.
void FakePeer::Out::reply(const json& msg, json result) {
  json r{{"id", msg.at("id")}, {"result", std::move(result)}};
  if (msg.contains("sessionId")) r["sessionId"] = msg["sessionId"];
  actions.push_back({Action::Send, r.dump()});
}

// The data member is left out of the error object when data is empty.
void FakePeer::Out::error(const json& msg, std::string message, int code, std::string data) {
  json e{{"code", code}, {"message", std::move(message)}};
  if (!data.empty()) e["data"] = std::move(data);
  actions.push_back({Action::Send, json{{"id", msg.at("id")}, {"error", e}}.dump()});
}

// Events carry no id, and sessionId is added only for a non-empty session.
void FakePeer::Out::event(std::string method, json params, std::string session) {
  json e{{"method", std::move(method)}, {"params", std::move(params)}};
  if (!session.empty()) e["sessionId"] = std::move(session);
  actions.push_back({Action::Send, e.dump()});
}

void FakePeer::Out::raw(std::string text) { actions.push_back({Action::Send, std::move(text)}); }
void FakePeer::Out::sleep_ms(int ms) { actions.push_back({Action::Sleep, {}, ms}); }
void FakePeer::Out::drop() { actions.push_back({Action::Drop}); }
// parts is stored in the action's ms field and becomes a divisor in serve_one, so it must be
// positive.
void FakePeer::Out::fragments(std::string text, int parts) {
  actions.push_back({Action::Fragments, std::move(text), parts});
}
void FakePeer::Out::ping(std::string payload) { actions.push_back({Action::Ping, std::move(payload)}); }
void FakePeer::Out::close() { actions.push_back({Action::Close}); }

struct FakePeer::Impl {
  Script script;
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
  std::thread thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex m;
  std::vector<json> received;
  int http_status = 200;
  std::string http_body;
  // Points into serve_one's stack-local stream, so it is only valid while a session runs; the
  // destructor reads it under m to unblock a pending read.
  tcp::socket* current = nullptr;
  std::vector<std::string> pongs;
  bool close_answered = false;

  void serve_one(tcp::socket socket) {
    boost::system::error_code nd;
    socket.set_option(tcp::no_delay(true), nd);
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    // Only the first request on each connection is read; if it fails, the connection is simply
    // closed.
    http::read(socket, buf, req, ec);
    if (ec) return;
    if (!websocket::is_upgrade(req)) {
      int status;
      std::string body;
      {
        std::lock_guard lk(m);
        status = http_status;
        body = http_body;
      }
      // Status and body are copied under the lock first, so set_http_answer can run concurrently;
      // 11 is HTTP/1.1.
      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      res.set(http::field::content_type, "application/json");
      res.body() = body;
      res.prepare_payload();
      http::write(socket, res, ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(req, ec);
    if (ec) return;
    ws.text(true);
    // Only pong payloads are recorded, so tests can check that their pings were answered.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lk(m);
      pongs.emplace_back(payload);
    });
    {
      std::lock_guard lk(m);
      // Published before the read loop so the destructor can interrupt a blocked ws.read.
      current = &ws.next_layer();
      close_answered = false;
    }
    for (;;) {
      beast::flat_buffer in;
      ws.read(in, ec);
      if (ec) break;
      // Parsing without exceptions turns invalid text into a discarded value, which is still
      // recorded but has no id, so it gets no default reply.
      json msg = json::parse(beast::buffers_to_string(in.data()), nullptr, false);
      {
        std::lock_guard lk(m);
        received.push_back(msg);
      }
      Out out;
      // If the script returns false, the actions it queued still run, with the default reply
      // appended after them.
      if (!script || !script(msg, out)) {
        if (msg.contains("id")) out.reply(msg);
      }
      bool dropped = false;
      for (auto& a : out.actions) {
        if (a.kind == Out::Action::Sleep) {
          std::this_thread::sleep_for(std::chrono::milliseconds(a.ms));
        } else if (a.kind == Out::Action::Fragments) {
          // Ceiling division: 10 characters in 3 parts gives a step of 4, so frames of 4, 4 and 2,
          // with fin set only on the last. Empty text sends no frame.
          std::size_t step = (a.text.size() + a.ms - 1) / a.ms;
          for (std::size_t at = 0; at < a.text.size() && !ec; at += step) {
            std::size_t n = std::min(step, a.text.size() - at);
            ws.write_some(at + n == a.text.size(), asio::buffer(a.text.data() + at, n), ec);
          }
          if (ec) break;
        } else if (a.kind == Out::Action::Ping) {
          ws.ping(websocket::ping_data(a.text), ec);
          if (ec) break;
        } else if (a.kind == Out::Action::Close) {
          // Beast's close waits for the peer's closing frame.
          ws.close(websocket::close_code::going_away, ec);
          std::lock_guard lk(m);
          // True only when the close handshake finished without error.
          close_answered = !ec;
          dropped = true;
          break;
        } else if (a.kind == Out::Action::Drop) {
          // Ends the TCP connection without a close frame.
          ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
          ws.next_layer().close(ec);
          dropped = true;
          break;
        } else {
          ws.write(asio::buffer(a.text), ec);
          if (ec) break;
        }
      }
      if (dropped || ec) break;
    }
    std::lock_guard lk(m);
    current = nullptr;
  }
};

FakePeer::FakePeer(Script script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  // Port 0 lets the OS choose a free port, which is read back into port_.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Built after port_ is known, so the default discovery body points at this peer's WebSocket URL.
  impl_->http_body = json{{"Browser", "Fake/1.0"}, {"webSocketDebuggerUrl", ws_url()}}.dump();
  impl_->thread = std::thread([this] {
    while (!impl_->stopping) {
      boost::system::error_code ec;
      tcp::socket s(impl_->ctx);
      impl_->acceptor.accept(s, ec);
      // Checking stopping after accept keeps the destructor's wake-up connection from being
      // served.
      if (ec || impl_->stopping) break;
      impl_->serve_one(std::move(s));
    }
  });
}

FakePeer::~FakePeer() {
  impl_->stopping = true;
  boost::system::error_code ec;
  {
    std::lock_guard lk(impl_->m);
    if (impl_->current) {
      // Shutting down the socket makes serve_one's blocked read fail, so the session loop exits.
      impl_->current->shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  // Wake a blocked accept.
  tcp::socket poke(impl_->ctx);
  poke.connect(impl_->acceptor.local_endpoint(), ec);
  poke.close(ec);
  impl_->thread.join();
}

std::string FakePeer::ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/fake"; }
std::string FakePeer::http_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakePeer::set_http_answer(int status, std::string body) {
  std::lock_guard lk(impl_->m);
  impl_->http_status = status;
  impl_->http_body = std::move(body);
}

std::vector<json> FakePeer::received() const {
  std::lock_guard lk(impl_->m);
  return impl_->received;
}

std::vector<std::string> FakePeer::pongs() const {
  std::lock_guard lk(impl_->m);
  return impl_->pongs;
}

bool FakePeer::close_answered() const {
  std::lock_guard lk(impl_->m);
  return impl_->close_answered;
}

std::vector<std::string> FakePeer::methods() const {
  std::vector<std::string> out;
  // Messages without a method give an empty string, which keeps positions aligned with received().
  for (auto& m : received()) out.push_back(m.value("method", ""));
  return out;
}

}  // namespace tarnwick::cdp::testing
