// Event streams: an unbounded FIFO of DevTools events with one consumer and
// any number of producers. A stream ends when its producers close it (the
// connection ended, or the session it listens on was detached); events queued
// before the end are still delivered.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cdp/runtime.h"

namespace tarnwick::cdp {

struct Event {
  std::string method;
  // Empty for events of the browser itself.
  std::string session_id;
  nlohmann::json params;
};

class EventQueue;

// The producing side. Copies push into the same stream; thread-safe.
class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<EventQueue> q) : q_(std::move(q)) {}
  // False when the stream has ended or its consumer is gone.
  bool push(Event e) const;
  // Ends the stream (idempotent).
  void close() const;
  // True while the consumer still holds the stream.
  bool live() const;

 private:
  std::weak_ptr<EventQueue> q_;
};

// The consuming side (move-only). Dropping it ends the subscription.
class EventStream {
 public:
  EventStream() = default;
  explicit EventStream(std::shared_ptr<EventQueue> q);
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  // A new stream and its sender, not tied to any connection.
  static std::pair<EventSender, EventStream> make();

  // The next event in arrival order; nullopt once the stream has ended and
  // everything queued has been taken. Cancelling the wait loses no event.
  // Must be awaited on a strand (every Runtime coroutine is).
  Task<std::optional<Event>> next();
  std::optional<Event> try_next();
  bool ended() const;
  EventSender sender() const;
  bool valid() const { return q_ != nullptr; }

 private:
  std::shared_ptr<EventQueue> q_;
};

// Waits up to `pause` for the next event of the stream that `wake` accepts
// (any event when none is given): true for one, false when none came in
// time or the stream ended. Events that `wake` refuses are taken and dropped.
Task<Result<bool>> event_within(EventStream* events, Duration pause, bool (*wake)(const Event&) = nullptr);

}  // namespace tarnwick::cdp
