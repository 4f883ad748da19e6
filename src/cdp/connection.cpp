// Calls in flight and event routing over one DevTools WebSocket, and the
// connection's IO thread. The transports live in raw_ws_connection.cpp
// (ws://) and tls_ws_connection.cpp (wss://); the frame codec in
// ws_frame.cpp; the HTTP probe in http_probe.cpp.
#include "cdp/connection.h"

#include <cstdio>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "cdp/connection_impl.h"
#include "cdp/json_text.h"
#include "cdp/raw_ws_connection.h"
#include "cdp/tls_ws_connection.h"

namespace tarnwick::cdp {

// Builds the command text by hand rather than through a JSON object. The browser session (empty
// id) sends no "sessionId" member, and null params are sent as {}. For example, id 7,
// "Page.enable", no session and null params give {"id":7,"method":"Page.enable","params":{}}. The
// reserve covers the fixed keys and a short id; params grow the string past it.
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
    out += compact_json(params);
  }
  out += '}';
  return out;
}

void print_handler_error(const TarnwickError& e) {
  // The line is formatted first and written in one fwrite, then flushed, so it appears whole and
  // at once even when other output is interleaved.
  std::string line = fmt::format("tarnwick handler error: {}\n", e.detail());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// These codes mean the socket ended the ordinary way. The read and write paths report only the
// other codes to the error callback.
bool ordinary_end(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor;
}

// The work guard keeps ctx.run() from returning while no operation is queued. The thread captures
// its own copy of the shared Loop, so a detached thread still owns the context it runs.
IoThread::IoThread() : l_(std::make_shared<Loop>()) {
  l_->work.emplace(l_->ctx.get_executor());
  l_->thread = std::thread([l = l_] {
    // Observers run here: they must not block_on the loop that feeds them.
    detail::RuntimeThreadScope scope;
    l->ctx.run();
  });
}

IoThread::~IoThread() {
  // The guard is dropped and the context stopped before the join; otherwise run() would never
  // return and the join would wait forever.
  l_->work.reset();
  l_->ctx.stop();
  // A thread cannot join itself, so when the last holder lets go on the loop thread, that thread
  // is detached and ends on its own.
  if (l_->thread.get_id() == std::this_thread::get_id()) {
    l_->thread.detach();
  } else {
    l_->thread.join();
  }
}

// The error's "message" and "data" are joined: {"message":"Not found","data":"x"} gives "Not
// found: x". Non-string data is dumped as JSON, and an error with neither member is dumped whole.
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

Task<Result<Connection>> Connection::open(RuntimePtr rt, std::string url, Duration timeout) {
  Result<ParsedUrl> pu = parse_url(url);
  if (!pu) co_return fail(pu.error());
  if (pu->scheme != "ws" && pu->scheme != "wss") {
    co_return fail(client_error(fmt::format("not a WebSocket URL: {}", url)));
  }
  // The wss scheme (secure()) picks the TLS transport; ws picks the plain one. Any other scheme
  // was refused just above.
  auto open_transport = pu->secure() ? &open_tls_ws : &open_raw_ws;
  Result<std::shared_ptr<ConnectionImpl>> impl = co_await open_transport(std::move(rt), url, std::move(*pu), timeout);
  if (!impl) co_return fail(impl.error());
  co_return Connection(std::move(*impl));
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
                                                      "Page.createIsolatedWorld", "Page.setLifecycleEventsEnabled"};
  // Domains are matched by prefix and page methods exactly: "Runtime.evaluate" is true,
  // "Page.navigate" is false.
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

// A default-constructed connection reports no hold.
bool Connection::renderer_held(std::string_view session_id) const { return c_ && c_->renderer_held(session_id); }

json dialog_cut_answer() { return json{{std::string(kDialogCutMember), true}}; }

bool is_dialog_cut_answer(const json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find(kDialogCutMember);
  // Only a boolean true marks a cut answer: {"tarnwickDialogOpened": false} or a string value
  // gives false.
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

void Connection::close() const {
  if (c_) c_->close();
}

// A connection with no core counts as closed.
bool Connection::closed() const { return !c_ || c_->is_closed(); }
std::uint64_t Connection::commands_sent() const { return c_ ? c_->commands_sent() : 0; }
std::shared_ptr<void> Connection::observe_commands(CommandObserverFn fn) const {
  return c_->observe_commands(std::move(fn));
}

// ---- sessions ----

Connection Session::connection() const { return Connection(c_); }

namespace {
Task<Result<json>> await_call(std::shared_ptr<ConnectionImpl> c, std::uint64_t id, std::string session, std::string text,
                              CallKind kind) {
  // The cancellation slot is assigned before start_call, so an answer cannot arrive before
  // cancellation is possible. It holds a weak_ptr, so it does not keep the connection alive, and a
  // cancellation after the connection is gone does nothing.
  auto init = [](auto handler, std::shared_ptr<ConnectionImpl> c, std::uint64_t id, std::string session,
                 std::string text, CallKind kind) {
    // The wrapper listens on the caller's slot; our handler goes into its own.
    CallHandler h(std::move(handler));
    auto slot = h.cancellation_slot();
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

// Wraps a result that is already known in a task, so call() returns the same type without needing
// a coroutine frame of its own.
Task<Result<json>> ready(Result<json> r) { co_return r; }
}  // namespace

// Not a coroutine: the message is built now, so the returned task holds no
// reference to this session or to the arguments. It is sent when awaited.
Task<Result<json>> Session::call(std::string_view method, json params) const {
  if (!c_) return ready(fail(client_error("no DevTools connection")));
  // The id is taken even for a call that is refused at once; ids are then not contiguous on the
  // wire.
  std::uint64_t id = c_->take_id();
  CallKind kind = CallKind::Plain;
  // Calls on the browser session and on unheld sessions stay Plain, so neither dialog holds nor
  // crash holds ever refuse or fail them.
  if (!id_.empty() && !unheld_) {
    if (needs_renderer(method)) {
      kind = CallKind::Renderer;
    } else if (method.starts_with("Input.")) {
      kind = CallKind::Input;
    }
  }
  return await_call(c_, id, id_, build_message(id, method, id_, params), kind);
}

EventStream Session::subscribe(std::initializer_list<std::string_view> methods) const {
  // Without a connection, the returned stream comes from a fresh pair whose sender is dropped
  // here.
  if (!c_) return EventStream::make().second;
  return c_->subscribe(id_, std::span<const std::string_view>(methods.begin(), methods.size()));
}

EventStream Session::subscribe(std::span<const std::string> methods) const {
  // The views point into the caller's strings, which outlive this call; ConnectionImpl::subscribe
  // copies each into a std::string key.
  std::vector<std::string_view> views(methods.begin(), methods.end());
  if (!c_) return EventStream::make().second;
  return c_->subscribe(id_, views);
}

namespace {
Task<void> run_handler(std::shared_ptr<ConnectionImpl> c, HandlerErrorFn on_error) {
  auto init = [](auto handler, std::shared_ptr<ConnectionImpl> c, HandlerErrorFn fn) {
    RunHandler h(std::move(handler));
    auto slot = h.cancellation_slot();
    if (slot.is_connected()) {
      // Cancelling the handler task finishes the whole connection with operation_aborted, so every
      // call in flight fails as well.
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
  // A handler without a connection completes at once.
  if (!c_) return nothing();
  return run_handler(c_, std::move(on_error));
}

}  // namespace tarnwick::cdp
