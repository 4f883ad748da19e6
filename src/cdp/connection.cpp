// The WebSocket and HTTP transport, the calls in flight and event routing.
// All of Beast is compiled here, once.
#include "cdp/connection.h"

#include "cdp/message_json.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "url/url.h"

namespace tarnwick::cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using error_code = boost::system::error_code;

namespace {

// Screenshots, PDFs and response bodies arrive as one message each.
constexpr std::size_t kMaxMessageBytes = std::size_t{512} << 20;
constexpr std::size_t kMaxHttpBodyBytes = std::size_t{64} << 20;

using CallHandler = asio::any_completion_handler<void(error_code, Result<json>)>;
using RunHandler = asio::any_completion_handler<void(error_code)>;

TarnwickError client_error(std::string text) { return TarnwickError::browser_operation(std::move(text)); }

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StrMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

struct ObserverEntry {
  Connection::ObserverFn fn;
};

void append_json_string(std::string& out, std::string_view s) {
  bool plain = true;
  for (char c : s) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
  } else {
    out += json(std::string(s)).dump();
  }
}

std::string build_message(std::uint64_t id, std::string_view method, std::string_view session, const json& params) {
  std::string out;
  out.reserve(48 + method.size() + session.size());
  out += "{\"id\":";
  out += std::to_string(id);
  out += ",\"method\":";
  append_json_string(out, method);
  if (!session.empty()) {
    out += ",\"sessionId\":";
    append_json_string(out, session);
  }
  out += ",\"params\":";
  if (params.is_null()) {
    out += "{}";
  } else {
    out += params.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  out += '}';
  return out;
}

void print_handler_error(const TarnwickError& e) {
  std::string line = fmt::format("tarnwick handler error: {}\n", e.detail());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool ordinary_end(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor;
}

// The connection's own single-threaded loop. Reads complete on the thread
// that waited for them, with no hand-off through the runtime's shared queue;
// a single thread is also the strand that Beast's stream needs.
class IoThread {
 public:
  IoThread() : l_(std::make_shared<Loop>()) {
    l_->work.emplace(l_->ctx.get_executor());
    l_->thread = std::thread([l = l_] {
      // Observers run here: they must not block_on the loop that feeds them.
      detail::RuntimeThreadScope scope;
      l->ctx.run();
    });
  }
  // Stops the loop; joins it unless this is the loop's own thread (the last
  // holder of a connection may let go inside one of its handlers).
  ~IoThread() {
    l_->work.reset();
    l_->ctx.stop();
    if (l_->thread.get_id() == std::this_thread::get_id()) {
      l_->thread.detach();
    } else {
      l_->thread.join();
    }
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::any_io_executor executor() const { return l_->ctx.get_executor(); }

 private:
  struct Loop {
    asio::io_context ctx{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::shared_ptr<Loop> l_;
};

}  // namespace

std::string protocol_error_text(const json& error) {
  std::string text;
  if (error.is_object()) {
    auto m = error.find("message");
    if (m != error.end() && m->is_string()) text = m->get<std::string>();
    auto d = error.find("data");
    if (d != error.end() && !d->is_null()) {
      if (!text.empty()) text += ": ";
      text += d->is_string() ? d->get<std::string>() : d->dump();
    }
  }
  if (text.empty()) text = error.dump();
  return text;
}

// ---- the connection core: everything but the socket type ----

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(RuntimePtr rt, std::unique_ptr<IoThread> io, std::string url)
      : io_(std::move(io)), rt_(std::move(rt)), strand_(io_->executor()), url_(std::move(url)) {}
  virtual ~ConnectionImpl() = default;

  const RuntimePtr& runtime() const { return rt_; }
  const std::string& url() const { return url_; }

  // ---- calls (any thread) ----

  std::uint64_t take_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t commands_sent() const { return commands_sent_.load(std::memory_order_relaxed); }

  // Registers the call, then queues its text. Runs inside the initiation,
  // on the caller's strand, so the answer cannot complete the handler before
  // its cancellation slot is in place.
  void start_call(CallHandler h, std::uint64_t id, std::string session, std::string text, CallKind kind) {
    {
      std::unique_lock lk(mu_);
      if (closed_) {
        std::string reason = close_reason_;
        lk.unlock();
        post_call(std::move(h), {}, fail(client_error("connection closed: " + reason)));
        return;
      }
      // A call that starts after its session ended would never be answered.
      if (auto ended = detached_.find(session); ended != detached_.end()) {
        std::string reason = fmt::format("session detached: {}", ended->second);
        lk.unlock();
        post_call(std::move(h), {}, fail(client_error(std::move(reason))));
        return;
      }
      if (kind == CallKind::Renderer) {
        // A crash is the truer story than a dialog it took down with it.
        const std::string* held = nullptr;
        if (auto it = renderer_crashes_.find(session); it != renderer_crashes_.end()) {
          held = &it->second;
        } else if (auto dialog = renderer_holds_.find(session); dialog != renderer_holds_.end()) {
          held = &dialog->second;
        }
        if (held != nullptr) {
          std::string reason = *held;
          lk.unlock();
          post_call(std::move(h), {}, fail(client_error(std::move(reason))));
          return;
        }
      }
      pending_.emplace(id, Pending{std::move(h), std::move(session), kind});
    }
    commands_sent_.fetch_add(1, std::memory_order_relaxed);
    send(std::move(text));
  }

  void abandon(std::uint64_t id) {
    std::optional<Pending> p = take_pending(id);
    // Already answered: the answer is on its way and wins.
    if (p) post_call(std::move(p->h), asio::error::operation_aborted, fail(client_error("call abandoned")));
  }

  // Queues a message without waiting for an answer (its answer is dropped).
  virtual void send(std::string text) {
    asio::dispatch(strand_, [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->socket_closed_) return;
      self->outbox_.push_back(std::move(text));
      if (!self->writing_) {
        self->writing_ = true;
        self->do_write();
      }
    });
  }

  void hold_renderer_calls(std::string_view session, std::optional<std::string> reason) {
    hold_renderer_calls_in(renderer_holds_, session, std::move(reason), true);
  }

  // A crash fails what waits on the renderer; input in flight is left to the
  // browser, which answers it without the renderer.
  void renderer_crashed(std::string_view session, std::optional<std::string> reason) {
    hold_renderer_calls_in(renderer_crashes_, session, std::move(reason), false);
  }

  void hold_renderer_calls_in(StrMap<std::string>& holds, std::string_view session,
                              std::optional<std::string> reason, bool input_done) {
    std::vector<Pending> failed;
    std::vector<Pending> cut;
    {
      std::lock_guard lk(mu_);
      if (!reason) {
        if (auto it = holds.find(session); it != holds.end()) holds.erase(it);
        return;
      }
      if (closed_) return;
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.session != session || it->second.kind == CallKind::Plain ||
            (it->second.kind == CallKind::Input && !input_done)) {
          ++it;
          continue;
        }
        (it->second.kind == CallKind::Renderer ? failed : cut).push_back(std::move(it->second));
        it = pending_.erase(it);
      }
      holds.insert_or_assign(std::string(session), *reason);
    }
    for (auto& p : failed) post_call(std::move(p.h), {}, fail(client_error(*reason)));
    // The input went in, and it opened the dialog: the browser answers it only
    // once the dialog is closed. It is done; that late answer is dropped.
    for (auto& p : cut) post_call(std::move(p.h), {}, dialog_cut_answer());
  }

  bool renderer_held(std::string_view session) {
    std::lock_guard lk(mu_);
    return renderer_holds_.find(session) != renderer_holds_.end();
  }

  // ---- routing ----

  EventStream subscribe(std::string_view session, std::span<const std::string_view> methods) {
    auto [sender, stream] = EventStream::make();
    std::unique_lock lk(route_mu_);
    // A session that has ended gets no more events: a route for it would
    // never end, and whoever waits on the stream would wait forever.
    if (routes_closed_ || (!session.empty() && ended_sessions_.contains(session))) {
      lk.unlock();
      sender.close();
      return std::move(stream);
    }
    auto& routes = routes_[std::string(session)];
    for (std::string_view m : methods) {
      auto& list = routes.by_method[std::string(m)];
      std::erase_if(list, [](const EventSender& s) { return !s.live(); });
      list.push_back(sender);
    }
    return std::move(stream);
  }

  std::shared_ptr<void> observe(std::string session, Connection::ObserverFn fn) {
    auto entry = std::make_shared<ObserverEntry>(ObserverEntry{std::move(fn)});
    std::lock_guard lk(route_mu_);
    // Nothing more arrives for an ended session: the token is inert.
    if (routes_closed_ || (!session.empty() && ended_sessions_.contains(session))) return entry;
    auto& list = routes_[std::move(session)].observers;
    std::erase_if(list, [](const std::weak_ptr<ObserverEntry>& w) { return w.expired(); });
    list.push_back(entry);
    return entry;
  }

  void end_session(std::string_view session, std::string_view reason) {
    if (session.empty()) return;
    std::vector<Pending> failed;
    {
      std::lock_guard lk(mu_);
      if (auto it = renderer_holds_.find(session); it != renderer_holds_.end()) renderer_holds_.erase(it);
      if (auto it = renderer_crashes_.find(session); it != renderer_crashes_.end()) renderer_crashes_.erase(it);
      // Session ids are never reused by the browser; one short entry per
      // detached session is kept for the connection's lifetime.
      detached_.insert_or_assign(std::string(session), std::string(reason));
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.session == session) {
          failed.push_back(std::move(it->second));
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& p : failed) {
      post_call(std::move(p.h), {}, fail(client_error(fmt::format("session detached: {}", reason))));
    }
    SessionRoutes routes;
    {
      std::lock_guard lk(route_mu_);
      // Session ids are never reused by the browser; one short string per
      // detached session is kept for the connection's lifetime.
      ended_sessions_.emplace(session);
      auto it = routes_.find(session);
      if (it == routes_.end()) return;
      routes = std::move(it->second);
      routes_.erase(it);
    }
    for (auto& [m, list] : routes.by_method) {
      for (auto& s : list) s.close();
    }
  }

  // ---- the handler ----

  void start_handler_async(RunHandler h, HandlerErrorFn on_error) {
    asio::dispatch(strand_, [self = shared_from_this(), h = std::move(h), fn = std::move(on_error)]() mutable {
      self->start_handler(std::move(h), std::move(fn));
    });
  }

  void start_handler(RunHandler h, HandlerErrorFn on_error) {  // on the strand
    if (run_handler_ || handler_started_) {
      post_run(std::move(h), asio::error::already_started);
      return;
    }
    handler_started_ = true;
    on_error_ = on_error ? std::move(on_error) : HandlerErrorFn(print_handler_error);
    if (is_closed()) {
      post_run(std::move(h), error_code{});
      return;
    }
    run_handler_.emplace(std::move(h));
    // The newest-tab tracker and the target map live on these events.
    send(build_message(take_id(), "Target.setDiscoverTargets", {}, json{{"discover", true}}));
    do_read();
  }

  // Ends the connection (on the strand): fails every call in flight, ends
  // every stream and finishes the handler task.
  void finish(const std::string& reason, bool report, error_code run_ec = {}) {
    std::unordered_map<std::uint64_t, Pending> taken;
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        closed_ = true;
        close_reason_ = reason;
      }
      taken.swap(pending_);
    }
    if (!socket_closed_) {
      socket_closed_ = true;
      outbox_.clear();
      do_close();
    }
    for (auto& [id, p] : taken) post_call(std::move(p.h), {}, fail(client_error("connection closed: " + reason)));
    StrMap<SessionRoutes> routes;
    {
      std::lock_guard lk(route_mu_);
      routes_closed_ = true;
      routes.swap(routes_);
    }
    for (auto& [sid, r] : routes) {
      for (auto& [m, list] : r.by_method) {
        for (auto& s : list) s.close();
      }
    }
    if (report && on_error_) on_error_(client_error("connection closed: " + reason));
    if (run_handler_) {
      RunHandler h = std::move(*run_handler_);
      run_handler_.reset();
      post_run(std::move(h), run_ec);
    }
  }

  void close() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->finish("closed by the client", false); });
  }

  void abort_handler() {
    asio::post(strand_, [self = shared_from_this()] {
      self->finish("the handler task was aborted", false, asio::error::operation_aborted);
    });
  }

  bool is_closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 protected:
  virtual void do_write() = 0;
  virtual void do_read() = 0;
  virtual void do_close() = 0;

  void on_written(error_code ec) {
    if (!outbox_.empty()) outbox_.pop_front();
    if (ec) {
      writing_ = false;
      outbox_.clear();
      if (!ordinary_end(ec) || !socket_closed_) finish(ec.message(), !ordinary_end(ec));
      return;
    }
    if (outbox_.empty()) {
      writing_ = false;
    } else {
      do_write();
    }
  }

  void read_failed(error_code ec) {
    finish(ec == websocket::error::closed ? std::string("the browser closed the connection") : ec.message(),
           !ordinary_end(ec) && !socket_closed_);
  }

  void on_read(error_code ec) {
    if (ec) {
      read_failed(ec);
      return;
    }
    auto data = rbuf_.cdata();
    const char* p = static_cast<const char*>(data.data());
    json msg = parse_message(std::string_view(p, data.size()));
    rbuf_.consume(rbuf_.size());
    // The next read is queued behind this handler on the strand, so messages
    // are still handled in wire order.
    do_read();
    handle_parsed(std::move(msg));
  }

  void handle_message(const char* p, std::size_t n) { handle_parsed(parse_message(std::string_view(p, n))); }

  void handle_parsed(json msg) {
    if (msg.is_discarded() || !msg.is_object()) {
      report(client_error("unparseable DevTools message"));
      return;
    }
    route(std::move(msg));
  }

  beast::flat_buffer rbuf_;
  std::deque<std::string> outbox_;

 private:
  struct Pending {
    CallHandler h;
    std::string session;
    // Who answers the call (see hold_renderer_calls).
    CallKind kind = CallKind::Plain;
  };
  struct SessionRoutes {
    StrMap<std::vector<EventSender>> by_method;
    std::vector<std::weak_ptr<ObserverEntry>> observers;
  };

  std::optional<Pending> take_pending(std::uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    Pending p = std::move(it->second);
    pending_.erase(it);
    return p;
  }

  // Resumes the caller: inline when its strand is free and we are on a
  // worker (one thread hop less on the hot path), queued otherwise.
  static void dispatch_call(CallHandler h, error_code ec, Result<json> r, const asio::any_io_executor& fallback) {
    auto ex = asio::get_associated_executor(h, fallback);
    asio::dispatch(ex, [h = std::move(h), ec, r = std::move(r)]() mutable { std::move(h)(ec, std::move(r)); });
  }
  void post_call(CallHandler h, error_code ec, Result<json> r) {
    auto ex = asio::prefer(asio::get_associated_executor(h, strand_), asio::execution::blocking.never);
    ex.execute([h = std::move(h), ec, r = std::move(r)]() mutable { std::move(h)(ec, std::move(r)); });
  }
  // The handler task resumes on its own executor (a strand of the runtime),
  // never on this loop: run here, its coroutine would leave its strand, and
  // if it dropped the last hold on the runtime, the runtime's io_context
  // would be freed under the coroutine still running on this thread.
  void post_run(RunHandler h, error_code ec) {
    auto ex = asio::prefer(asio::get_associated_executor(h, strand_), asio::execution::blocking.never);
    ex.execute([h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }

  void report(const TarnwickError& e) {
    if (on_error_) on_error_(e);
  }

  void route(json&& msg) {
    auto id_it = msg.find("id");
    if (id_it != msg.end()) {
      if (!id_it->is_number_integer()) {
        report(client_error("DevTools answer with an invalid id"));
        return;
      }
      std::optional<Pending> p = take_pending(id_it->get<std::uint64_t>());
      if (!p) return;  // an abandoned call: its late answer is dropped
      Result<json> r = json::object();
      if (auto e = msg.find("error"); e != msg.end()) {
        r = fail(client_error(protocol_error_text(*e)));
      } else if (auto res = msg.find("result"); res != msg.end()) {
        r = std::move(*res);
      }
      dispatch_call(std::move(p->h), {}, std::move(r), strand_);
      return;
    }
    auto m = msg.find("method");
    if (m == msg.end() || !m->is_string()) {
      report(client_error("DevTools message without id or method"));
      return;
    }
    Event ev;
    ev.method = std::move(m->get_ref<std::string&>());
    if (auto s = msg.find("sessionId"); s != msg.end() && s->is_string()) ev.session_id = std::move(s->get_ref<std::string&>());
    if (auto pr = msg.find("params"); pr != msg.end()) {
      ev.params = std::move(*pr);
    } else {
      ev.params = json::object();
    }
    std::string detached;
    if (ev.method == "Target.detachedFromTarget" && ev.session_id.empty()) {
      if (auto s = ev.params.find("sessionId"); s != ev.params.end() && s->is_string()) detached = s->get<std::string>();
    }
    deliver(std::move(ev));
    if (!detached.empty()) end_session(detached, "the target was detached");
  }

  void deliver(Event ev) {
    std::vector<std::shared_ptr<ObserverEntry>> observers;
    std::vector<EventSender> senders;
    {
      std::lock_guard lk(route_mu_);
      auto it = routes_.find(ev.session_id);
      if (it == routes_.end()) return;
      auto& r = it->second;
      for (auto w = r.observers.begin(); w != r.observers.end();) {
        if (auto o = w->lock()) {
          observers.push_back(std::move(o));
          ++w;
        } else {
          w = r.observers.erase(w);
        }
      }
      if (auto mi = r.by_method.find(ev.method); mi != r.by_method.end()) {
        std::erase_if(mi->second, [](const EventSender& s) { return !s.live(); });
        senders = mi->second;
      }
    }
    for (auto& o : observers) {
      try {
        o->fn(ev);
      } catch (const std::exception& e) {
        report(client_error(fmt::format("event observer failed: {}", e.what())));
      }
    }
    for (std::size_t i = 0; i < senders.size(); ++i) {
      if (i + 1 == senders.size()) {
        senders[i].push(std::move(ev));
      } else {
        senders[i].push(ev);
      }
    }
  }

  // Declared before the state that handlers on the loop may touch, so that
  // the loop is stopped and joined only after that state is gone.
  std::unique_ptr<IoThread> io_;
  RuntimePtr rt_;

 protected:
  asio::any_io_executor strand_;

 private:
  std::string url_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::uint64_t> commands_sent_{0};

  std::mutex mu_;  // pending_, closed_, close_reason_, renderer_holds_, renderer_crashes_, detached_
  std::unordered_map<std::uint64_t, Pending> pending_;
  // Session -> why calls that its renderer answers fail at once there.
  StrMap<std::string> renderer_holds_;    // open dialogs
  StrMap<std::string> renderer_crashes_;  // crashed renderers, until a new document commits
  StrMap<std::string> detached_;          // ended sessions -> why; their calls fail at once
  bool closed_ = false;
  std::string close_reason_;

  std::mutex route_mu_;  // routes_, routes_closed_, ended_sessions_
  StrMap<SessionRoutes> routes_;
  bool routes_closed_ = false;
  std::unordered_set<std::string, StringHash, std::equal_to<>> ended_sessions_;

 protected:
  // Strand-only state.
  bool writing_ = false;
  bool socket_closed_ = false;

 private:
  bool handler_started_ = false;
  // Boost 1.81's any_completion_handler move-assignment recurses: emplace only.
  std::optional<RunHandler> run_handler_;
  HandlerErrorFn on_error_;
};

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
    beast::get_lowest_layer(*ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws_).close(ec);
  }

 private:
  std::unique_ptr<asio::ssl::context> ssl_;  // outlives the stream
  std::unique_ptr<WS> ws_;
};

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

// A fast per-thread source of masking keys. The mask only has to be
// unpredictable to intermediaries, and a DevTools socket has none; seeding
// from the system's entropy keeps it unpredictable anyway.
std::uint32_t mask_key() {
  thread_local std::uint64_t state = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd() ^ 0x9e3779b97f4a7c15ULL;
  }();
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::uint32_t>(z ^ (z >> 31));
}

enum Opcode : std::uint8_t { kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

// One complete, masked client frame (RFC 6455 section 5.2).
std::string encode_frame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  std::size_t n = payload.size();
  f.reserve(n + 14);
  f.push_back(static_cast<char>(0x80 | opcode));
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
  }
  std::uint32_t key = mask_key();
  unsigned char k[4];
  std::memcpy(k, &key, 4);
  f.append(reinterpret_cast<const char*>(k), 4);
  std::size_t start = f.size();
  f.append(payload);
  char* p = f.data() + start;
  std::size_t i = 0;
  std::uint64_t k8;
  for (int j = 0; j < 8; ++j) reinterpret_cast<unsigned char*>(&k8)[j] = k[j % 4];
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k8;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ k[i % 4]);
  return f;
}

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
      auto* p = static_cast<unsigned char*>(data.data());
      std::size_t avail = data.size();
      need_ = 0;
      if (avail < 2) return true;
      bool fin = (p[0] & 0x80) != 0;
      std::uint8_t op = p[0] & 0x0F;
      bool masked = (p[1] & 0x80) != 0;
      std::uint64_t len = p[1] & 0x7F;
      std::size_t hdr = 2;
      if (len == 126) {
        if (avail < 4) return true;
        len = (std::uint64_t{p[2]} << 8) | p[3];
        hdr = 4;
      } else if (len == 127) {
        if (avail < 10) return true;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        hdr = 10;
      }
      if (p[0] & 0x70) {
        protocol_failure("reserved bits set");
        return false;
      }
      if (len > kMaxMessageBytes || frag_.size() + len > kMaxMessageBytes) {
        protocol_failure("message larger than the limit");
        return false;
      }
      std::size_t key_at = hdr;
      if (masked) hdr += 4;
      if (avail < hdr + len) {
        need_ = static_cast<std::size_t>(hdr + len - avail);
        return true;
      }
      char* payload = reinterpret_cast<char*>(p + hdr);
      std::size_t n = static_cast<std::size_t>(len);
      if (masked) {
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(payload[i] ^ p[key_at + i % 4]);
      }
      switch (op) {
        case kText:
        case kBinary:
          if (in_fragment_) {
            protocol_failure("a new message inside a fragmented one");
            return false;
          }
          if (fin) {
            handle_message(payload, n);
          } else {
            frag_.assign(payload, n);
            in_fragment_ = true;
          }
          break;
        case kContinuation:
          if (!in_fragment_) {
            protocol_failure("a continuation without a message");
            return false;
          }
          frag_.append(payload, n);
          if (fin) {
            std::string whole = std::move(frag_);
            frag_.clear();
            in_fragment_ = false;
            handle_message(whole.data(), whole.size());
          }
          break;
        case kClose:
          // Answer the closing handshake with the peer's status code.
          send_frame(kClose, std::string_view(payload, std::min<std::size_t>(n, 2)));
          read_failed(websocket::error::closed);
          return false;
        case kPing:
          send_frame(kPong, std::string_view(payload, n));
          break;
        case kPong:
          break;
        default:
          protocol_failure("unknown opcode");
          return false;
      }
      rbuf_.consume(hdr + n);
    }
  }

  tcp::socket sock_;
  int fd_;
  // Loop-only read state.
  std::size_t need_ = 0;
  std::string frag_;
  bool in_fragment_ = false;
  // The write side: callers and the loop's writer.
  std::mutex wmu_;
  bool wclosed_ = false;
  bool async_writing_ = false;
  std::deque<std::string> wqueue_;
};

std::unique_ptr<asio::ssl::context> make_tls_context() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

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

Task<error_code> connect_tcp(tcp::socket& socket, const ParsedUrl& u) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, eps] = co_await resolver.async_resolve(u.host, u.port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return rec;
  auto [cec, ep] = co_await asio::async_connect(socket, eps, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return cec;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return error_code{};
}

template <class Stream>
bool set_sni(Stream& s, const std::string& host) {
  if (!SSL_set_tlsext_host_name(s.native_handle(), host.c_str())) return false;
  s.set_verify_callback(asio::ssl::host_name_verification(host));
  return true;
}

std::string host_header(const ParsedUrl& u) {
  bool v6 = u.host.find(':') != std::string::npos;
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", u.host, v6 ? "]" : "", u.port);
}

TarnwickError open_error(const std::string& url, const error_code& ec, bool timed_out) {
  if (timed_out) return client_error(fmt::format("connecting to {} timed out", url));
  return client_error(fmt::format("cannot connect to {}: {}", url, ec.message()));
}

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

}  // namespace

Task<Result<Connection>> Connection::open(RuntimePtr rt, std::string url, Duration timeout) {
  Result<ParsedUrl> pu = parse_url(url);
  if (!pu) co_return fail(pu.error());
  if (pu->scheme != "ws" && pu->scheme != "wss") {
    co_return fail(client_error(fmt::format("not a WebSocket URL: {}", url)));
  }
  auto io = std::make_unique<IoThread>();
  asio::any_io_executor loop = io->executor();
  asio::any_io_executor here = co_await asio::this_coro::executor;
  if (!pu->secure()) {
    auto ws = std::make_unique<PlainWs>(loop);
    Watchdog dog(here, timeout, ws->next_layer());
    error_code ec = co_await connect_tcp(ws->next_layer(), *pu);
    if (!ec) ec = co_await ws_handshake(*ws, *pu);
    if (ec || dog.fired()) co_return fail(open_error(url, ec, dog.fired()));
    // Only the socket is kept. Nothing of the peer's is left in Beast's
    // buffer: a DevTools server says nothing before our first command.
    tcp::socket socket = std::move(ws->next_layer());
    ws.reset();
    auto impl = std::make_shared<RawWsConnection>(rt, std::move(io), url, std::move(socket));
    co_return Connection(std::move(impl));
  }
  auto tls = make_tls_context();
  auto ws = std::make_unique<TlsWs>(loop, *tls);
  Watchdog dog(here, timeout, beast::get_lowest_layer(*ws));
  error_code ec = co_await connect_tcp(beast::get_lowest_layer(*ws), *pu);
  if (!ec && !set_sni(ws->next_layer(), pu->host)) ec = asio::error::invalid_argument;
  if (!ec) {
    auto [hec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    ec = hec;
  }
  if (!ec) ec = co_await ws_handshake(*ws, *pu);
  if (ec || dog.fired()) co_return fail(open_error(url, ec, dog.fired()));
  auto impl = std::make_shared<WsConnection<TlsWs>>(rt, std::move(io), url, std::move(tls), std::move(ws));
  co_return Connection(std::move(impl));
}

const RuntimePtr& Connection::runtime() const { return c_->runtime(); }
const std::string& Connection::url() const { return c_->url(); }

std::shared_ptr<void> Connection::observe(std::string session_id, ObserverFn fn) const {
  return c_->observe(std::move(session_id), std::move(fn));
}

void Connection::end_session(std::string_view session_id, std::string_view reason) const {
  c_->end_session(session_id, reason);
}

bool needs_renderer(std::string_view method) {
  // Measured against a tab showing an alert: these stay unanswered until the
  // dialog closes, while Page.getNavigationHistory, Page.bringToFront,
  // Input.* and Network.* are answered at once.
  static constexpr std::string_view kDomains[] = {"Runtime.", "DOM.", "DOMSnapshot.", "CSS.", "Accessibility.",
                                                  "Emulation.", "Overlay."};
  static constexpr std::string_view kPageMethods[] = {"Page.getFrameTree", "Page.getLayoutMetrics",
                                                      "Page.captureScreenshot", "Page.printToPDF",
                                                      "Page.createIsolatedWorld"};
  for (std::string_view d : kDomains) {
    if (method.starts_with(d)) return true;
  }
  for (std::string_view m : kPageMethods) {
    if (method == m) return true;
  }
  return false;
}

void Connection::hold_renderer_calls(std::string_view session_id, std::optional<std::string> reason) const {
  if (c_) c_->hold_renderer_calls(session_id, std::move(reason));
}

void Connection::renderer_crashed(std::string_view session_id, std::optional<std::string> reason) const {
  if (c_) c_->renderer_crashed(session_id, std::move(reason));
}

bool Connection::renderer_held(std::string_view session_id) const { return c_ && c_->renderer_held(session_id); }

json dialog_cut_answer() { return json{{std::string(kDialogCutMember), true}}; }

bool is_dialog_cut_answer(const json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find(kDialogCutMember);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

void Connection::close() const {
  if (c_) c_->close();
}

bool Connection::closed() const { return !c_ || c_->is_closed(); }
std::uint64_t Connection::commands_sent() const { return c_ ? c_->commands_sent() : 0; }

// ---- sessions ----

Connection Session::connection() const { return Connection(c_); }

namespace {
Task<Result<json>> await_call(std::shared_ptr<ConnectionImpl> c, std::uint64_t id, std::string session, std::string text,
                              CallKind kind) {
  auto init = [](auto handler, std::shared_ptr<ConnectionImpl> c, std::uint64_t id, std::string session,
                 std::string text, CallKind kind) {
    // The wrapper listens on the caller's slot; our handler goes into its own.
    CallHandler h(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) {
      slot.assign([w = std::weak_ptr<ConnectionImpl>(c), id](asio::cancellation_type) {
        if (auto c = w.lock()) c->abandon(id);
      });
    }
    c->start_call(std::move(h), id, std::move(session), std::move(text), kind);
  };
  Result<json> r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, Result<json>)>(
      std::move(init), asio::use_awaitable, std::move(c), id, std::move(session), std::move(text), kind);
  co_return r;
}

Task<Result<json>> ready(Result<json> r) { co_return r; }
}  // namespace

// Not a coroutine: the message is built now, so the returned task holds no
// reference to this session or to the arguments. It is sent when awaited.
Task<Result<json>> Session::call(std::string_view method, json params) const {
  if (!c_) return ready(fail(client_error("no DevTools connection")));
  std::uint64_t id = c_->take_id();
  CallKind kind = CallKind::Plain;
  if (!id_.empty()) {
    if (needs_renderer(method)) {
      kind = CallKind::Renderer;
    } else if (method.starts_with("Input.")) {
      kind = CallKind::Input;
    }
  }
  return await_call(c_, id, id_, build_message(id, method, id_, params), kind);
}

EventStream Session::subscribe(std::initializer_list<std::string_view> methods) const {
  if (!c_) return EventStream::make().second;
  return c_->subscribe(id_, std::span<const std::string_view>(methods.begin(), methods.size()));
}

EventStream Session::subscribe(std::span<const std::string> methods) const {
  std::vector<std::string_view> views(methods.begin(), methods.end());
  if (!c_) return EventStream::make().second;
  return c_->subscribe(id_, views);
}

namespace {
Task<void> run_handler(std::shared_ptr<ConnectionImpl> c, HandlerErrorFn on_error) {
  auto init = [](auto handler, std::shared_ptr<ConnectionImpl> c, HandlerErrorFn fn) {
    RunHandler h(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) {
      slot.assign([w = std::weak_ptr<ConnectionImpl>(c)](asio::cancellation_type) {
        if (auto c = w.lock()) c->abort_handler();
      });
    }
    c->start_handler_async(std::move(h), std::move(fn));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(init), asio::use_awaitable,
                                                                                  std::move(c), std::move(on_error));
}

Task<void> nothing() { co_return; }
}  // namespace

Task<void> Handler::run(HandlerErrorFn on_error) {
  if (!c_) return nothing();
  return run_handler(c_, std::move(on_error));
}

// ---- URLs and HTTP ----

Result<ParsedUrl> parse_url(std::string_view url) {
  auto parsed = url::Url::parse(url);
  if (!parsed) return fail(client_error(fmt::format("invalid URL {}: {}", url, parsed.error())));
  ParsedUrl u;
  u.scheme = parsed->scheme();
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "ws" && u.scheme != "wss") {
    return fail(client_error(fmt::format("unsupported URL scheme {}", u.scheme)));
  }
  u.host = parsed->host_unbracketed();
  u.port = std::to_string(parsed->port_or_default().value_or(0));
  u.target = parsed->path();
  if (parsed->query()) u.target += "?" + *parsed->query();
  return u;
}

namespace {
template <class Stream>
Task<Result<std::string>> http_exchange(Stream& stream, const ParsedUrl& u, const std::string& url) {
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
  if (res.result() != http::status::ok) {
    co_return fail(client_error(fmt::format("GET {} answered HTTP {}", url, res.result_int())));
  }
  co_return std::move(res.body());
}
}  // namespace

Task<Result<std::string>> http_get(RuntimePtr, std::string url) {
  Result<ParsedUrl> pu = parse_url(url);
  if (!pu) co_return fail(pu.error());
  if (pu->scheme != "http" && pu->scheme != "https") co_return fail(client_error(fmt::format("not an HTTP URL: {}", url)));
  asio::any_io_executor here = co_await asio::this_coro::executor;
  // The caller bounds the request; this only stops a peer that never ends it.
  const Duration guard = std::chrono::seconds(60);
  if (!pu->secure()) {
    tcp::socket s(here);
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
  if (!ec && !set_sni(s, pu->host)) ec = asio::error::invalid_argument;
  if (!ec) {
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
  if (!v->is_object()) co_return fail(client_error("json/version did not answer an object"));
  auto it = v->find("webSocketDebuggerUrl");
  if (it == v->end() || !it->is_string()) {
    co_return fail(client_error(fmt::format("json/version of {} has no webSocketDebuggerUrl", base_url)));
  }
  co_return it->get<std::string>();
}

}  // namespace tarnwick::cdp
