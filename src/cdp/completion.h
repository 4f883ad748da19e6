// A type-erased completion handler together with the executor it resumes on,
// for the waits the client parks (a call in flight, an event wait, the async
// mutex) and completes later from another place.
//
// Boost 1.81's any_completion_handler reports its executor as an
// any_completion_executor, and prefer(blocking.never) on that is silently
// ignored: "posting" through it ran the handler inline whenever the completing
// code was already on the waiter's strand. A wait completed inside its own
// initiation (a call on a detached session, an event queue that had been
// raised, a free mutex) then resumed its coroutine in the middle of that
// initiation, which went on using state that the resumed coroutine had
// already destroyed, and a loop of such waits (a listener draining the events
// of a closed tab) nested one resumption inside the other until the stack or
// the heap gave way. The executor kept here is the handler's own, taken before
// its type is erased, on which blocking.never holds.
#pragma once

#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/prefer.hpp>

namespace tarnwick::cdp {

template <class Signature>
class Completion;

template <class... Args>
class Completion<void(Args...)> {
 public:
  Completion() = default;
  // `handler` is the one an initiation receives (the awaiting coroutine's).
  template <class Handler>
    requires(!std::is_same_v<Handler, Completion>)
  explicit Completion(Handler handler) : ex_(boost::asio::get_associated_executor(handler)), h_(std::move(handler)) {}

  Completion(Completion&&) noexcept = default;
  // Boost 1.81's any_completion_handler move-assignment recurses: holders
  // emplace and reset instead.
  Completion& operator=(Completion&&) = delete;

  explicit operator bool() const { return static_cast<bool>(h_); }
  boost::asio::cancellation_slot cancellation_slot() const {
    return boost::asio::get_associated_cancellation_slot(h_);
  }

  // Queues the handler on its executor: it never runs inside this call, so
  // whoever completes a wait may do so from inside the wait's own initiation
  // or while holding its own state.
  void post(Args... args) && {
    boost::asio::prefer(ex_, boost::asio::execution::blocking.never)
        .execute([h = std::move(h_), tuple = std::make_tuple(std::move(args)...)]() mutable {
          std::apply([&](auto&... a) { std::move(h)(std::move(a)...); }, tuple);
        });
  }

  // Runs the handler at once when the caller is already on its executor and
  // that executor allows it; queues it otherwise. Only for a caller that is
  // no initiation and holds nothing the handler may touch.
  void dispatch(Args... args) && {
    boost::asio::dispatch(ex_, [h = std::move(h_), tuple = std::make_tuple(std::move(args)...)]() mutable {
      std::apply([&](auto&... a) { std::move(h)(std::move(a)...); }, tuple);
    });
  }

 private:
  boost::asio::any_io_executor ex_;
  boost::asio::any_completion_handler<void(Args...)> h_;
};

}  // namespace tarnwick::cdp
