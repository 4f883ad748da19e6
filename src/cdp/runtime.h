// The asynchronous runtime of one browser: an io_context driven by a pool of
// worker threads, with the few primitives the DevTools client and the browser
// layer build on: block_on for ordinary threads, abortable tasks, a timeout in
// which the answer wins a tie, and a FIFO async mutex with a timed acquire.
//
// Coroutines are boost::asio awaitables. Every top-level coroutine that the
// runtime starts (block_on, spawn) runs on its own strand, so cancellation is
// always emitted in the coroutine's own execution context.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error/error.h"
#include "support/deadline.h"

namespace boost::asio {
class io_context;
}

namespace tarnwick::cdp {

template <class T>
using Task = boost::asio::awaitable<T>;
using tarnwick::Duration;

class Runtime;
using RuntimePtr = std::shared_ptr<Runtime>;

// The handle of a spawned task. Copies share the task. Dropping every handle
// does not stop the task; abort() does.
class TaskHandle {
 public:
  struct State;
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // Requests termination: the task stops at its next suspension point, and
  // none of the code after that point runs (destructors do). Idempotent; a
  // no-op on a finished task or an empty handle.
  void abort() const;
  bool finished() const;
  // True when the task ended because of abort().
  bool aborted() const;
  // The text of an exception that escaped the task body, if one did.
  std::optional<std::string> failure() const;
  // Blocks an ordinary thread until the task has finished (refused on a worker).
  Status join() const;
  bool valid() const { return s_ != nullptr; }

 private:
  std::shared_ptr<State> s_;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // threads == 0: one worker per hardware thread.
  static Result<RuntimePtr> create(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context();
  boost::asio::any_io_executor executor();
  // A fresh strand on this runtime.
  boost::asio::any_io_executor make_strand();
  std::size_t thread_count() const;

  // The process that made this runtime. A child made by fork() has none of
  // its worker threads (nor the connection's), so nothing of this runtime
  // can run there: every blocking call fails at once with a clear error.
  long owner_pid() const;
  bool in_owner_process() const;
  Status check_process() const;

  // True on a thread that runs runtime code: a worker of any runtime, a
  // connection's own loop, or a caller inside block_on. Such threads must
  // never block_on.
  static bool in_worker();

  // Runs the coroutine to its end on the calling thread, which serves as the
  // coroutine's strand meanwhile (its I/O objects and timers still live on
  // this runtime). Completions from other threads are queued to the caller.
  // Refused (an error, nothing run) when called from a worker thread.
  template <class T>
  Result<T> block_on(Task<Result<T>> task);
  Status block_on(Task<Status> task);
  // The coroutine's own value is wrapped; an escaping exception is an error.
  Status block_on_void(Task<void> task);

  // Starts a task on its own strand.
  TaskHandle spawn(Task<void> task);
  // Starts a task on the given executor (which should be a strand: abort()
  // emits cancellation through it).
  TaskHandle spawn_on(boost::asio::any_io_executor strand, Task<void> task);

  struct Core;

 private:
  Runtime() = default;
  std::shared_ptr<Core> core_;
};

// Suspends the current coroutine for the duration.
Task<void> sleep_for(Duration d);

namespace detail {
enum class RaceOutcome { completed, timed_out, failed };
struct RaceResult {
  RaceOutcome outcome;
  std::string failure;
};
// Runs `body` as a child on the current executor, cancelling it when the
// deadline passes. The child's own completion is the only result that counts,
// so an answer that is ready when the timer fires still wins.
Task<RaceResult> race_deadline(Task<void> body, Duration d);

template <class T>
Task<void> store_into(Task<T> task, std::optional<T>* out) {
  T value = co_await std::move(task);
  out->emplace(std::move(value));
}

TarnwickError task_failure_error(std::string_view what);

// Marks the current thread as one that runs runtime code (in_worker() is true
// while it lives), so that code running there cannot block_on itself.
class RuntimeThreadScope {
 public:
  RuntimeThreadScope();
  ~RuntimeThreadScope();
  RuntimeThreadScope(const RuntimeThreadScope&) = delete;
  RuntimeThreadScope& operator=(const RuntimeThreadScope&) = delete;
};
}  // namespace detail

// Runs the operation under a deadline: nullopt when the deadline passed first
// (the operation is then abandoned: cancelled at its suspension point).
// Must be awaited from a coroutine started by Runtime (it runs on a strand).
template <class T>
Task<std::optional<Result<T>>> with_timeout(Task<Result<T>> op, Duration d) {
  std::optional<Result<T>> out;
  detail::RaceResult r = co_await detail::race_deadline(detail::store_into(std::move(op), &out), d);
  if (out) co_return out;
  if (r.outcome == detail::RaceOutcome::failed) {
    co_return std::optional<Result<T>>(std::unexpected(detail::task_failure_error(r.failure)));
  }
  co_return std::nullopt;
}

// Runs the tasks side by side on the current executor and returns when all
// have ended (commands they send go out together: one wait for all the
// answers). Cancelling the wait cancels every task.
Task<void> run_all(std::vector<Task<void>> tasks);

// Every result in the given order, or the first failure in that order.
template <class T>
Task<Result<std::vector<T>>> all_of(std::vector<Task<Result<T>>> tasks);

// Runs tasks of different types side by side (as run_all) and returns their
// values in the given order.
template <class... Ts>
Task<std::tuple<Ts...>> together(Task<Ts>... tasks);

// A FIFO asynchronous mutex: waiting parks the coroutine, never a thread.
class AsyncMutex {
 public:
  struct State;
  // Releases the lock when dropped (hands it to the next waiter).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    void unlock();
    bool owns_lock() const { return s_ != nullptr; }

   private:
    std::shared_ptr<State> s_;
  };

  AsyncMutex();
  // Waits in FIFO order. Cancelling the wait gives up the place in the queue.
  Task<Guard> lock();
  // Waits until the deadline; nullopt (and the place given up) when it passes
  // first. The lock is tested before the deadline: a grant and an expiry that
  // happen together give the lock.
  Task<std::optional<Guard>> lock_for(Duration timeout);
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<State> s_;
};

// A value behind an AsyncMutex (the browser lock holds the client's browser).
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    void unlock() { g_.unlock(); }

   private:
    AsyncMutex::Guard g_;
    T* v_;
  };

  explicit AsyncLocked(T value) : value_(std::move(value)) {}
  // The free lock at once, without a coroutine or a suspension (callers take
  // this before a timed wait: the browser lock is almost never contended).
  std::optional<Guard> try_lock() {
    std::optional<AsyncMutex::Guard> g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }
  Task<Guard> lock() {
    AsyncMutex::Guard g = co_await mutex_.lock();
    co_return Guard(std::move(g), &value_);
  }
  Task<std::optional<Guard>> lock_for(Duration timeout) {
    std::optional<AsyncMutex::Guard> g = co_await mutex_.lock_for(timeout);
    if (!g) co_return std::nullopt;
    co_return Guard(std::move(*g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

// ---- template definitions ----

namespace detail {
template <class... Ts, std::size_t... I>
Task<std::tuple<Ts...>> together_in(std::index_sequence<I...>, Task<Ts>... tasks) {
  std::tuple<std::optional<Ts>...> slots;
  std::vector<Task<void>> bodies;
  bodies.reserve(sizeof...(Ts));
  (bodies.push_back(store_into(std::move(tasks), &std::get<I>(slots))), ...);
  co_await run_all(std::move(bodies));
  co_return std::tuple<Ts...>(std::move(*std::get<I>(slots))...);
}
}  // namespace detail

template <class... Ts>
Task<std::tuple<Ts...>> together(Task<Ts>... tasks) {
  return detail::together_in(std::index_sequence_for<Ts...>{}, std::move(tasks)...);
}

template <class T>
Task<Result<std::vector<T>>> all_of(std::vector<Task<Result<T>>> tasks) {
  std::vector<std::optional<Result<T>>> slots(tasks.size());
  std::vector<Task<void>> bodies;
  bodies.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) bodies.push_back(detail::store_into(std::move(tasks[i]), &slots[i]));
  co_await run_all(std::move(bodies));
  std::vector<T> out;
  out.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot) co_return std::unexpected(detail::task_failure_error("a task ended without a result"));
    if (!*slot) co_return std::unexpected(std::move(slot->error()));
    out.push_back(std::move(**slot));
  }
  co_return out;
}

template <class T>
Result<T> Runtime::block_on(Task<Result<T>> task) {
  std::optional<Result<T>> out;
  Status st = block_on_void(detail::store_into(std::move(task), &out));
  if (!st) return std::unexpected(std::move(st.error()));
  if (!out) return std::unexpected(detail::task_failure_error("the task ended without a result"));
  return std::move(*out);
}

}  // namespace tarnwick::cdp
