// The connection core shared by the connection and its transports: calls
// in flight, routing and the handler, over a socket that a transport owns
// behind the virtuals do_write, do_read and do_close (and send, for a
// transport that writes from the calling thread).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cdp/completion.h"
#include "cdp/connection.h"
#include "cdp/connection_error.h"
#include "cdp/message_json.h"

namespace tarnwick::cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using json = nlohmann::json;
using error_code = boost::system::error_code;

using CallHandler = Completion<void(error_code, Result<json>)>;
using RunHandler = Completion<void(error_code)>;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StrMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// A registered callback and the calls of it under way. Its token retires it
// when dropped: no call starts after that, and the drop waits for the calls
// under way on other threads. A call on the dropping thread itself (a
// callback that drops its own token, or the last hold on what owns it) is
// not waited for: it can only end after the drop.
template <class Fn>
class Registered {
 public:
  explicit Registered(Fn fn) : fn_(std::move(fn)) {}

  // Runs the callback unless its token is gone.
  template <class... Args>
  void call(Args&&... args) {
    {
      std::lock_guard lk(m_);
      if (retired_) return;
      callers_.push_back(std::this_thread::get_id());
    }
    struct Leave {
      Registered* r;
      ~Leave() { r->leave(); }
    } leave{this};
    fn_(std::forward<Args>(args)...);
  }

  // The token that retires the registration when dropped.
  static std::shared_ptr<void> token(std::shared_ptr<Registered> r) { return std::make_shared<Token>(std::move(r)); }

 private:
  struct Token {
    explicit Token(std::shared_ptr<Registered> r) : r(std::move(r)) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { r->retire(); }
    std::shared_ptr<Registered> r;
  };

  void retire() {
    std::unique_lock lk(m_);
    retired_ = true;
    const std::thread::id self = std::this_thread::get_id();
    done_.wait(lk, [&] { return std::ranges::all_of(callers_, [&](std::thread::id t) { return t == self; }); });
  }

  void leave() {
    std::lock_guard lk(m_);
    callers_.erase(std::ranges::find(callers_, std::this_thread::get_id()));
    if (retired_) done_.notify_all();
  }

  Fn fn_;
  std::mutex m_;
  std::condition_variable done_;
  std::vector<std::thread::id> callers_;  // one entry per call under way
  bool retired_ = false;
};
using EventObserver = Registered<Connection::ObserverFn>;
using CommandObserver = Registered<Connection::CommandObserverFn>;

// The text of one command: {"id":..,"method":..,"sessionId":..,"params":..}.
std::string build_message(std::uint64_t id, std::string_view method, std::string_view session, const json& params);

// The default handler error callback: one line on standard error.
void print_handler_error(const TarnwickError& e);

// The socket ended the ordinary way (closed by either side, or aborted).
bool ordinary_end(const error_code& ec);

// The connection's own single-threaded loop. Reads complete on the thread
// that waited for them, with no hand-off through the runtime's shared queue;
// a single thread is also the strand that Beast's stream needs.
class IoThread {
 public:
  IoThread();
  // Stops the loop; joins it unless this is the loop's own thread (the last
  // holder of a connection may let go inside one of its handlers).
  ~IoThread();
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
    std::vector<std::shared_ptr<CommandObserver>> observers;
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
      if (kind != CallKind::Plain) {
        // A crash is the truer story than a dialog it took down with it. A
        // dialog holds no input (the browser answers it), a dead renderer
        // does: nothing would ever answer it.
        const std::string* held = nullptr;
        if (auto it = renderer_crashes_.find(session); it != renderer_crashes_.end()) {
          held = &it->second;
        } else if (auto dialog = renderer_holds_.find(session);
                   kind == CallKind::Renderer && dialog != renderer_holds_.end()) {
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
      if (!command_observers_.empty()) {
        std::erase_if(command_observers_, [](const auto& w) { return w.expired(); });
        for (const auto& w : command_observers_) {
          if (auto o = w.lock()) observers.push_back(std::move(o));
        }
      }
    }
    commands_sent_.fetch_add(1, std::memory_order_relaxed);
    for (const auto& o : observers) o->call(std::string_view(text));
    send(std::move(text));
  }

  std::shared_ptr<void> observe_commands(Connection::CommandObserverFn fn) {
    auto entry = std::make_shared<CommandObserver>(std::move(fn));
    {
      std::lock_guard lk(mu_);
      command_observers_.push_back(entry);
    }
    return CommandObserver::token(std::move(entry));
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

  // A crash fails what waits on the renderer, input included: the browser
  // answers input only once the renderer has taken it, and a dead renderer
  // (killed while it spun in a handler, say) never does.
  void renderer_crashed(std::string_view session, std::optional<std::string> reason) {
    hold_renderer_calls_in(renderer_crashes_, session, std::move(reason), false);
  }

  // input_done: input in flight went in and is done (a dialog it opened
  // holds its answer); otherwise it fails with the reason.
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
        if (it->second.session != session || it->second.kind == CallKind::Plain) {
          ++it;
          continue;
        }
        (it->second.kind == CallKind::Input && input_done ? cut : failed).push_back(std::move(it->second));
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
    auto entry = std::make_shared<EventObserver>(std::move(fn));
    {
      std::lock_guard lk(route_mu_);
      // Nothing more arrives for an ended session: the token is inert.
      if (!routes_closed_ && (session.empty() || !ended_sessions_.contains(session))) {
        auto& list = routes_[std::move(session)].observers;
        std::erase_if(list, [](const std::weak_ptr<EventObserver>& w) { return w.expired(); });
        list.push_back(entry);
      }
    }
    return EventObserver::token(std::move(entry));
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
    std::vector<std::weak_ptr<EventObserver>> observers;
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
  static void dispatch_call(CallHandler h, error_code ec, Result<json> r) {
    std::move(h).dispatch(ec, std::move(r));
  }
  // Never inline: a call refused at its start is failed from inside its own
  // initiation, on the caller's strand.
  static void post_call(CallHandler h, error_code ec, Result<json> r) { std::move(h).post(ec, std::move(r)); }
  // The handler task resumes on its own executor (a strand of the runtime),
  // never on this loop: run here, its coroutine would leave its strand, and
  // if it dropped the last hold on the runtime, the runtime's io_context
  // would be freed under the coroutine still running on this thread.
  static void post_run(RunHandler h, error_code ec) { std::move(h).post(ec); }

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
      dispatch_call(std::move(p->h), {}, std::move(r));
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
    std::vector<std::shared_ptr<EventObserver>> observers;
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
        o->call(ev);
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

  std::mutex mu_;  // pending_, closed_, close_reason_, renderer_holds_, renderer_crashes_, detached_,
                   // command_observers_
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::vector<std::weak_ptr<CommandObserver>> command_observers_;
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

}  // namespace tarnwick::cdp
