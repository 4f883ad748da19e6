#include "cdp/raw_ws_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/write.hpp>

#include "cdp/connection_impl.h"
#include "cdp/socket_open.h"
#include "cdp/ws_frame.h"

namespace tarnwick::cdp {

namespace {

// ws:// after the opening handshake, without Beast: the calling thread
// frames its command and writes it to the socket itself, so a call reaches
// the browser with no thread hand-off; the connection's loop reads and
// parses the frames. Beast's stream could not be shared that way (it is not
// thread-safe), hence our own framing. wss:// keeps Beast on the loop.
class RawWsConnection final : public ConnectionImpl {
 public:
  RawWsConnection(RuntimePtr rt, std::unique_ptr<IoThread> io, std::string url, tcp::socket socket)
      : ConnectionImpl(std::move(rt), std::move(io), std::move(url)), sock_(std::move(socket)), fd_(sock_.native_handle()) {}

  void send(std::string text) override { send_frame(kText, text); }

 protected:
  void do_write() override {}  // writes never go through the shared outbox here

  void do_read() override {
    // Room for the rest of a frame already announced, so a large answer is
    // read in few system calls.
    std::size_t want = std::max<std::size_t>(need_, 64 * 1024);
    sock_.async_read_some(rbuf_.prepare(want),
                          [self = shared_from_this(), this](error_code ec, std::size_t n) { on_bytes(ec, n); });
  }

  void do_close() override {
    // Under the write lock: no caller is inside send() on this descriptor
    // when it is closed (and possibly reused by another socket).
    std::lock_guard lk(wmu_);
    wclosed_ = true;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  void send_frame(std::uint8_t opcode, std::string_view payload) {
    std::string frame = encode_frame(opcode, payload);
    std::unique_lock lk(wmu_);
    if (wclosed_) return;
    // Frames already waiting for the loop's writer go first.
    if (async_writing_) {
      wqueue_.push_back(std::move(frame));
      return;
    }
    std::size_t off = 0;
    while (off < frame.size()) {
      ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        error_code ec(n < 0 ? errno : EPIPE, boost::system::system_category());
        lk.unlock();
        asio::post(strand_, [self = shared_from_this(), this, ec] {
          if (!socket_closed_) finish(ec.message(), !ordinary_end(ec));
        });
        return;
      }
    }
    if (off == frame.size()) return;
    // The socket buffer is full: the loop writes the rest when it drains.
    frame.erase(0, off);
    wqueue_.push_back(std::move(frame));
    async_writing_ = true;
    lk.unlock();
    asio::post(strand_, [self = shared_from_this(), this] { write_next(); });
  }

  void write_next() {  // on the loop
    const std::string* front;
    {
      std::lock_guard lk(wmu_);
      if (wclosed_ || wqueue_.empty()) {
        async_writing_ = false;
        wqueue_.clear();
        return;
      }
      front = &wqueue_.front();  // a deque keeps it in place while others push
    }
    asio::async_write(sock_, asio::buffer(*front), [self = shared_from_this(), this](error_code ec, std::size_t) {
      {
        std::lock_guard lk(wmu_);
        wqueue_.pop_front();
        if (ec) {
          async_writing_ = false;
          wqueue_.clear();
        }
      }
      if (ec) {
        if (!socket_closed_) finish(ec.message(), !ordinary_end(ec));
        return;
      }
      write_next();
    });
  }

  void on_bytes(error_code ec, std::size_t n) {
    if (ec) {
      read_failed(ec);
      return;
    }
    rbuf_.commit(n);
    if (parse_frames()) do_read();
  }

  void protocol_failure(std::string text) { finish("invalid WebSocket data: " + text, true); }

  // Handles every complete frame in the buffer; false once the connection
  // has ended.
  bool parse_frames() {
    for (;;) {
      if (socket_closed_) return false;
      auto data = rbuf_.data();
      FrameDecoder::Step step = decoder_.next(static_cast<char*>(data.data()), data.size());
      need_ = step.need;
      switch (step.kind) {
        case FrameDecoder::Kind::need_more:
          return true;
        case FrameDecoder::Kind::invalid:
          protocol_failure(std::string(step.error));
          return false;
        case FrameDecoder::Kind::message:
          handle_message(step.payload.data(), step.payload.size());
          break;
        case FrameDecoder::Kind::close:
          // Answer the closing handshake with the peer's status code.
          send_frame(kClose, step.payload.substr(0, 2));
          read_failed(websocket::error::closed);
          return false;
        case FrameDecoder::Kind::ping:
          send_frame(kPong, step.payload);
          break;
        case FrameDecoder::Kind::fragment:
        case FrameDecoder::Kind::pong:
          break;
      }
      rbuf_.consume(step.consumed);
    }
  }

  tcp::socket sock_;
  int fd_;
  // Loop-only read state.
  std::size_t need_ = 0;
  FrameDecoder decoder_;
  // The write side: callers and the loop's writer.
  std::mutex wmu_;
  bool wclosed_ = false;
  bool async_writing_ = false;
  std::deque<std::string> wqueue_;
};

using PlainWs = websocket::stream<tcp::socket>;

}  // namespace

Task<Result<std::shared_ptr<ConnectionImpl>>> open_raw_ws(RuntimePtr rt, std::string url, ParsedUrl u, Duration timeout) {
  auto io = std::make_unique<IoThread>();
  asio::any_io_executor loop = io->executor();
  asio::any_io_executor here = co_await asio::this_coro::executor;
  auto ws = std::make_unique<PlainWs>(loop);
  Watchdog dog(here, timeout, ws->next_layer());
  error_code ec = co_await connect_tcp(ws->next_layer(), u);
  if (!ec) ec = co_await ws_handshake(*ws, u);
  if (ec || dog.fired()) co_return fail(open_error(url, ec, dog.fired()));
  // Only the socket is kept. Nothing of the peer's is left in Beast's
  // buffer: a DevTools server says nothing before our first command.
  tcp::socket socket = std::move(ws->next_layer());
  ws.reset();
  co_return std::make_shared<RawWsConnection>(rt, std::move(io), url, std::move(socket));
}

}  // namespace tarnwick::cdp
