// One DevTools WebSocket: the connection layer of the client. It owns the
// socket, the ids, the calls in flight and the routing of events; above it,
// a Session is "the browser" (empty id) or one flattened target session.
//
// Errors of this layer carry a plain text in TarnwickError::detail(); the
// browser layer wraps it ("browser command {} failed: {}" and the like):
//   - an error answer of the browser: its message text (": " and its data
//     when it has some), variant BrowserOperation;
//   - the connection ended or the session was detached before the answer:
//     BrowserOperation "connection closed: ..." / "session detached: ...";
//   - transport failures while opening: BrowserOperation with the text of
//     the system error.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/event_stream.h"
#include "cdp/runtime.h"
// Where a connection comes from: the endpoint's URL and its HTTP probe.
#include "cdp/endpoint.h"
#include "cdp/http_probe.h"

namespace tarnwick::cdp {

class ConnectionImpl;
class Connection;

// A target's flattened session, or the browser itself when the id is empty.
// A cheap value: copies talk to the same session.
class Session {
 public:
  Session() = default;
  Session(std::shared_ptr<ConnectionImpl> c, std::string id) : c_(std::move(c)), id_(std::move(id)) {}

  // Sends one command and waits for its answer: the "result" member (moved
  // out of the parsed message) or the browser's error. Cancelling the wait
  // abandons the call: it is not withdrawn, and its late answer is dropped.
  Task<Result<nlohmann::json>> call(std::string_view method, nlohmann::json params = nlohmann::json::object()) const;

  // One stream for several event kinds of this session, delivered in wire
  // order. The registration is in place when this returns.
  EventStream subscribe(std::initializer_list<std::string_view> methods) const;
  EventStream subscribe(std::span<const std::string> methods) const;

  // The same session, whose calls no hold of the renderer refuses or fails
  // (hold_renderer_calls): for a page's set-up, which the browser answers
  // once it can, under the caller's own timeout.
  Session unheld() const {
    Session s = *this;
    s.unheld_ = true;
    return s;
  }

  const std::string& id() const { return id_; }
  bool is_browser() const { return id_.empty(); }
  Connection connection() const;
  bool valid() const { return c_ != nullptr; }

 private:
  std::shared_ptr<ConnectionImpl> c_;
  std::string id_;
  bool unheld_ = false;
};

// Per-message problems of the read loop (unparseable text, a message that is
// neither an answer nor an event, an abnormal end of the socket).
using HandlerErrorFn = std::function<void(const TarnwickError&)>;

// The connection's read loop, run as the browser's handler task. Until it
// runs, no answer and no event arrives.
class Handler {
 public:
  Handler() = default;
  explicit Handler(std::shared_ptr<ConnectionImpl> c) : c_(std::move(c)) {}
  // Switches target discovery on, then reads until the connection ends.
  // Error items are handed to on_error; by default each is printed to
  // standard error as the line "tarnwick handler error: {}".
  Task<void> run(HandlerErrorFn on_error = nullptr);
  bool valid() const { return c_ != nullptr; }

 private:
  std::shared_ptr<ConnectionImpl> c_;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<ConnectionImpl> c) : c_(std::move(c)) {}

  // Opens a ws:// or wss:// DevTools endpoint (TLS peers are verified).
  // Bounded by `timeout`; cancelling the wait abandons the attempt.
  static Task<Result<Connection>> open(RuntimePtr rt, std::string ws_url, Duration timeout);

  Session browser() const { return Session(c_, {}); }
  Session session(std::string session_id) const { return Session(c_, std::move(session_id)); }
  Handler handler() const { return Handler(c_); }
  const RuntimePtr& runtime() const;
  const std::string& url() const;

  // Callbacks run on the read loop, in wire order and before later answers
  // are delivered, for every event of one session. The registration lasts
  // as long as the returned token: once it is dropped no call starts, and
  // dropping it waits for a call under way on another thread (one on the
  // dropping thread, where the callback drops its own token, is not waited
  // for).
  //
  // So a callback must never drop another observer's token: two callbacks
  // that drop each other's token while both run, each on its own thread,
  // each wait for the other's call to end, and neither ever does (a
  // deadlock). Drop tokens from outside the callbacks, or a callback its
  // own.
  using ObserverFn = std::function<void(const Event&)>;
  std::shared_ptr<void> observe(std::string session_id, ObserverFn fn) const;

  // Fails the calls in flight on the session and ends its streams (the
  // browser reported Target.detachedFromTarget, or we detached it).
  void end_session(std::string_view session_id, std::string_view reason) const;

  // While a reason is set, calls on the session that the page's renderer
  // answers (scripts, the DOM, the frame tree, layout and capture: see
  // needs_renderer) fail at once with it, and those in flight fail when it is
  // set: an open JavaScript dialog holds the renderer until it is answered,
  // while the browser still answers the rest (the dialog's own answer,
  // navigation, history, input, network). nullopt lifts the hold.
  //
  // Input calls (Input.*) of the session in flight when a reason is set are
  // done at that moment, with dialog_cut_answer(): the input reached the page
  // and opened the dialog, and the browser would answer it only once the
  // dialog is closed. Their late answers are dropped.
  void hold_renderer_calls(std::string_view session_id, std::optional<std::string> reason) const;
  // Whether a reason is set for the session (a dialog is open and unanswered).
  bool renderer_held(std::string_view session_id) const;

  // The same hold, kept apart from the dialogs' own, for a tab whose renderer
  // crashed: set when the crash is reported, lifted when a new document
  // commits (a navigation starts a new renderer). Input calls fail with it
  // too, in flight and later: the browser answers input only once the
  // renderer took it. Calls the browser answers itself (navigation, history)
  // go through meanwhile.
  void renderer_crashed(std::string_view session_id, std::optional<std::string> reason) const;

  // How many commands have been sent on this connection (every session).
  std::uint64_t commands_sent() const;
  // Callbacks for every command as it is sent, with its message text, on the
  // sending thread: for tests that check what an action sends. They must not
  // throw. The registration lasts as long as the returned token, as for
  // observe().
  using CommandObserverFn = std::function<void(std::string_view message)>;
  std::shared_ptr<void> observe_commands(CommandObserverFn fn) const;

  // Closes the socket: every call in flight fails and every stream ends.
  void close() const;
  bool closed() const;
  bool valid() const { return c_ != nullptr; }
  const std::shared_ptr<ConnectionImpl>& impl() const { return c_; }

 private:
  std::shared_ptr<ConnectionImpl> c_;
};

// True for the methods that the page's renderer answers itself.
bool needs_renderer(std::string_view method);

// How a call of a page session stands to an open dialog (hold_renderer_calls).
enum class CallKind { Plain, Renderer, Input };

// The member that marks the answer of an input call cut short by a dialog.
inline constexpr std::string_view kDialogCutMember = "tarnwickDialogOpened";
nlohmann::json dialog_cut_answer();
// True for the answer of an input call that a dialog it opened cut short:
// the input happened, and an action that has more steps ends there.
bool is_dialog_cut_answer(const nlohmann::json& answer);

// The text of one error answer: its message, then ": " and its data if any.
std::string protocol_error_text(const nlohmann::json& error);

}  // namespace tarnwick::cdp
