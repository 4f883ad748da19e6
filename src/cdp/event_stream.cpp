#include "cdp/event_stream.h"

#include <deque>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cdp/completion.h"

namespace tarnwick::cdp {

namespace asio = boost::asio;

// The queue keeps the events; the wake-up only carries "something changed",
// so a slow consumer never makes a producer (the read loop) wait.
//
// The one waiting consumer's handler is kept here, not in a channel: a
// channel needs an execution context, and the process-wide one is torn down
// by a static destructor at exit, which destroyed the waits still parked in
// it while the runtime's workers were running their coroutines' ends.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  bool push(Event e) {
    {
      std::lock_guard lk(m_);
      if (closed_) return false;
      items_.push_back(std::move(e));
    }
    wake();
    return true;
  }

  void close() {
    {
      std::lock_guard lk(m_);
      if (closed_) return;
      closed_ = true;
    }
    wake();
  }

  // nullopt with `ended` false: nothing yet.
  std::optional<Event> take(bool& ended) {
    std::lock_guard lk(m_);
    ended = false;
    if (!items_.empty()) {
      Event e = std::move(items_.front());
      items_.pop_front();
      return e;
    }
    ended = closed_;
    return std::nullopt;
  }

  bool ended() {
    std::lock_guard lk(m_);
    return closed_ && items_.empty();
  }

  // Ends at the next push or close, or at once when one came since the last
  // wait. Cancelled, it ends with channel_cancelled, as a channel's wait did.
  Task<void> wait() {
    auto init = [](auto handler, std::shared_ptr<EventQueue> q) {
      WaitHandler h(std::move(handler));
      std::unique_lock lk(q->m_);
      if (q->raised_) {
        q->raised_ = false;
        lk.unlock();
        complete(std::move(h), {});
        return;
      }
      const std::uint64_t id = ++q->wait_id_;
      // The wrapper listens on the caller's slot; ours goes into its own.
      auto slot = h.cancellation_slot();
      if (slot.is_connected()) {
        slot.assign([w = std::weak_ptr<EventQueue>(q), id](asio::cancellation_type) {
          if (auto q = w.lock()) q->cancel_wait(id);
        });
      }
      // Boost 1.81's any_completion_handler move-assignment recurses: emplace only.
      q->waiter_.emplace(std::move(h));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        std::move(init), asio::use_awaitable, shared_from_this());
  }

 private:
  using WaitHandler = Completion<void(boost::system::error_code)>;

  // Posted to the waiter's executor, never run inline: a producer must not
  // resume the consumer inside its own handler, nor a raised queue resume it
  // inside its own wait.
  static void complete(WaitHandler h, boost::system::error_code ec) { std::move(h).post(ec); }

  void wake() {
    std::unique_lock lk(m_);
    if (!waiter_) {
      raised_ = true;
      return;
    }
    WaitHandler h(std::move(*waiter_));
    waiter_.reset();
    lk.unlock();
    complete(std::move(h), {});
  }

  void cancel_wait(std::uint64_t id) {
    std::unique_lock lk(m_);
    if (!waiter_ || wait_id_ != id) return;  // already woken: the wake-up wins
    WaitHandler h(std::move(*waiter_));
    waiter_.reset();
    lk.unlock();
    complete(std::move(h), asio::experimental::error::channel_cancelled);
  }

  std::mutex m_;
  std::deque<Event> items_;
  bool closed_ = false;
  // A push or close that found no waiter (at most one is remembered).
  bool raised_ = false;
  std::optional<WaitHandler> waiter_;
  std::uint64_t wait_id_ = 0;
};

bool EventSender::push(Event e) const {
  auto q = q_.lock();
  return q && q->push(std::move(e));
}

void EventSender::close() const {
  if (auto q = q_.lock()) q->close();
}

bool EventSender::live() const { return !q_.expired(); }

EventStream::EventStream(std::shared_ptr<EventQueue> q) : q_(std::move(q)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

std::pair<EventSender, EventStream> EventStream::make() {
  auto q = std::make_shared<EventQueue>();
  return {EventSender(q), EventStream(q)};
}

namespace {
Task<std::optional<Event>> next_of(std::shared_ptr<EventQueue> q) {
  if (!q) co_return std::nullopt;
  for (;;) {
    bool ended = false;
    std::optional<Event> e = q->take(ended);
    if (e) co_return e;
    if (ended) co_return std::nullopt;
    co_await q->wait();
  }
}
}  // namespace

Task<std::optional<Event>> EventStream::next() { return next_of(q_); }

std::optional<Event> EventStream::try_next() {
  if (!q_) return std::nullopt;
  bool ended = false;
  return q_->take(ended);
}

bool EventStream::ended() const { return !q_ || q_->ended(); }

EventSender EventStream::sender() const { return EventSender(q_); }

namespace {
Task<Result<bool>> next_accepted(EventStream* events, bool (*wake)(const Event&)) {
  for (;;) {
    std::optional<Event> e = co_await events->next();
    if (!e) co_return false;
    if (wake == nullptr || wake(*e)) co_return true;
  }
}
}  // namespace

Task<Result<bool>> event_within(EventStream* events, Duration pause, bool (*wake)(const Event&)) {
  std::optional<Result<bool>> r = co_await with_timeout(next_accepted(events, wake), pause);
  if (!r) co_return false;
  co_return std::move(*r);
}

}  // namespace tarnwick::cdp
