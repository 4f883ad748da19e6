#include "cdp/event_stream.h"

#include <deque>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::cdp {

namespace asio = boost::asio;

// The queue keeps the events; the channel only carries "something changed",
// so a slow consumer never makes a producer (the read loop) wait.
class EventQueue {
 public:
  EventQueue() : signal_(asio::system_executor(), 1) {}

  bool push(Event e) {
    {
      std::lock_guard lk(m_);
      if (closed_) return false;
      items_.push_back(std::move(e));
    }
    signal_.try_send(boost::system::error_code{});
    return true;
  }

  void close() {
    {
      std::lock_guard lk(m_);
      if (closed_) return;
      closed_ = true;
    }
    signal_.try_send(boost::system::error_code{});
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

  Task<void> wait() { co_await signal_.async_receive(asio::use_awaitable); }

 private:
  std::mutex m_;
  std::deque<Event> items_;
  bool closed_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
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

}  // namespace tarnwick::cdp
