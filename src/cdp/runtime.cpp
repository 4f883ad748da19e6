#include "cdp/runtime.h"

#include "cdp/completion.h"
#include "error/interrupt.h"
#include "settings/settings.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::cdp {

namespace asio = boost::asio;

namespace {
// Set on every worker thread of every runtime.
thread_local const void* tl_worker_core = nullptr;
// Non-zero while the thread runs runtime code outside the pool (a connection
// loop, or a caller inside block_on).
thread_local int tl_runtime_depth = 0;

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool is_operation_aborted(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}
}  // namespace

struct Runtime::Core {
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::size_t count = 0;
  const pid_t owner = ::getpid();

  explicit Core(int hint) : ctx(hint) {}
};

Result<RuntimePtr> Runtime::create(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  RuntimePtr rt(new Runtime());
  try {
    rt->core_ = std::make_shared<Core>(static_cast<int>(threads));
    rt->core_->work.emplace(rt->core_->ctx.get_executor());
    rt->core_->count = threads;
    for (std::size_t i = 0; i < threads; ++i) {
      // Each worker keeps the core alive, so a runtime released on one of its
      // own workers can detach the pool instead of joining it.
      std::shared_ptr<Core> core = rt->core_;
      rt->core_->threads.emplace_back([core] {
        tl_worker_core = core.get();
        core->ctx.run();
        tl_worker_core = nullptr;
      });
    }
  } catch (const std::exception& e) {
    return fail(TarnwickError::browser_operation(e.what()));
  }
  return rt;
}

Runtime::~Runtime() {
  if (!core_) return;
  if (!in_owner_process()) {
    // A forked child: the workers do not exist (joining one would wait for
    // ever), and a lock of the context may have been held by one of them at
    // the fork. The core is left as it is.
    new std::shared_ptr<Core>(std::move(core_));
    return;
  }
  core_->work.reset();
  core_->ctx.stop();
  std::vector<std::thread> threads = std::move(core_->threads);
  // Released on one of its own workers, the pool cannot be joined here (that
  // worker is in the middle of a handler): it finishes its handlers on its
  // own, and the process may exit meanwhile, destroying its statics. Nothing
  // runtime code reads may therefore be a static that exit destroys: the
  // settings store, which every command and message reads, never is.
  bool on_own_worker = tl_worker_core == core_.get();
  for (auto& t : threads) {
    if (on_own_worker || t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

asio::io_context& Runtime::context() { return core_->ctx; }
asio::any_io_executor Runtime::executor() { return core_->ctx.get_executor(); }
asio::any_io_executor Runtime::make_strand() { return asio::make_strand(core_->ctx); }
std::size_t Runtime::thread_count() const { return core_->count; }
bool Runtime::in_worker() { return tl_worker_core != nullptr || tl_runtime_depth > 0; }

namespace detail {
TarnwickError task_failure_error(std::string_view what) {
  return TarnwickError::browser_operation(std::string("task failed: ").append(what));
}

RuntimeThreadScope::RuntimeThreadScope() { ++tl_runtime_depth; }
RuntimeThreadScope::~RuntimeThreadScope() { --tl_runtime_depth; }
}  // namespace detail

namespace {
TarnwickError worker_block_error() {
  return TarnwickError::browser_operation("block_on called from a runtime worker thread");
}
}  // namespace

namespace {
// The run queue of a thread inside block_on. Running the coroutine there,
// rather than on a worker, saves the two thread wake-ups per call that
// dominate a DevTools round trip (posting to a worker, and the worker waking
// the caller); a completion from another thread costs only a queue push,
// seen by a caller that is still spinning.
struct CallerLoop {
  using Fn = std::move_only_function<void()>;

  CallerLoop(asio::io_context& c, std::weak_ptr<Runtime::Core> core) : ctx(&c), core(std::move(core)) {}

  void post(Fn f) {
    std::unique_lock lk(m);
    if (closed) {
      lk.unlock();
      forward(std::move(f));
      return;
    }
    q.push_back(std::move(f));
    queued.store(true, std::memory_order_release);
    bool wake = sleeping;
    lk.unlock();
    if (wake) cv.notify_one();
  }

  // Runs queued work until `done` is set by some of it. Exceptions escaping
  // a handler are kept (the first one) and the loop goes on: the coroutine
  // must still reach its end here, as it writes into the caller's frame.
  // `on_idle`, when given, runs (with no lock held) whenever the queue has
  // stayed empty for interrupt::kInterval.
  void run_until(const bool& done, std::optional<std::string>& failure,
                 std::move_only_function<void()> on_idle = nullptr) {
    std::deque<Fn> batch;
    while (!done) {
      {
        std::unique_lock lk(m);
        if (q.empty()) {
          lk.unlock();
          // Most DevTools answers arrive within a millisecond; a sleeping
          // caller would pay a futex wake (tens of microseconds on a virtual
          // machine) on each of them. The spin never yields: on a busy
          // machine a yield gives the CPU away for a whole time slice.
          // Measured against 200 us and none: a shorter spin misses page
          // answers (an evaluate takes 300-500 us) and pays the wake-up on
          // each; on two cores the spin costs CPU but no latency.
          auto spin_until = std::chrono::steady_clock::now() + kSpin;
          while (!queued.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spin_until) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
          }
          lk.lock();
          while (q.empty()) {
            sleeping = true;
            if (!on_idle) {
              cv.wait(lk);
            } else if (cv.wait_for(lk, interrupt::kInterval) == std::cv_status::timeout && q.empty()) {
              sleeping = false;
              lk.unlock();
              on_idle();
              lk.lock();
            }
            sleeping = false;
          }
        }
        batch.swap(q);
        queued.store(false, std::memory_order_relaxed);
      }
      for (auto& f : batch) {
        try {
          f();
        } catch (...) {
          if (!failure) failure = exception_text(std::current_exception());
        }
      }
      batch.clear();
    }
  }

  // The caller leaves: whatever still completes towards this executor (the
  // cancellation notice of a timer, say) runs on a strand of the runtime.
  void close() {
    std::deque<Fn> rest;
    {
      std::lock_guard lk(m);
      if (auto c = core.lock()) after.emplace(asio::make_strand(c->ctx));
      closed = true;
      rest.swap(q);
    }
    for (auto& f : rest) forward(std::move(f));
  }

  void forward(Fn f) {
    auto c = core.lock();
    if (!c || !after) return;  // the runtime is gone: the work is dropped unrun
    asio::post(*after, std::move(f));
  }

  static constexpr std::chrono::microseconds kSpin{1000};

  asio::io_context* ctx;
  std::weak_ptr<Runtime::Core> core;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Fn> q;
  std::atomic<bool> queued{false};
  bool sleeping = false;
  bool closed = false;
  std::optional<asio::strand<asio::io_context::executor_type>> after;
};

// The executor of a coroutine run by block_on. I/O objects made from it
// register with the runtime's io_context; their completions come back here.
class CallerExecutor {
 public:
  explicit CallerExecutor(std::shared_ptr<CallerLoop> l) : l_(std::move(l)) {}

  template <class F>
  void execute(F&& f) const {
    l_->post(CallerLoop::Fn(std::forward<F>(f)));
  }
  asio::io_context& query(asio::execution::context_t) const noexcept { return *l_->ctx; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  CallerExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  friend bool operator==(const CallerExecutor& a, const CallerExecutor& b) noexcept { return a.l_ == b.l_; }
  friend bool operator!=(const CallerExecutor& a, const CallerExecutor& b) noexcept { return a.l_ != b.l_; }

 private:
  std::shared_ptr<CallerLoop> l_;
};
}  // namespace

long Runtime::owner_pid() const { return core_->owner; }
bool Runtime::in_owner_process() const { return core_->owner == ::getpid(); }
Status Runtime::check_process() const {
  if (in_owner_process()) return {};
  return fail(TarnwickError::browser_operation(settings::foreign_process_message(core_->owner, ::getpid())));
}

Status Runtime::block_on_void(Task<void> task) {
  if (Status here = check_process(); !here) return here;
  if (in_worker()) return fail(worker_block_error());
  if (interrupt::pending()) return fail(interrupt::interrupted_error());
  auto loop = std::make_shared<CallerLoop>(core_->ctx, core_);
  bool done = false;
  std::exception_ptr error;
  std::optional<std::string> handler_failure;
  // A caller that may be interrupted abandons the coroutine by cancelling it
  // here, on the thread that is its executor, then still runs it to its end:
  // calls in flight are left to the connection's rule for abandoned calls.
  asio::cancellation_signal cancel;
  bool cancelled = false;
  {
    // Code of the coroutine runs on this thread now and must not block_on.
    detail::RuntimeThreadScope scope;
    asio::co_spawn(asio::any_io_executor(CallerExecutor(loop)), std::move(task),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     error = e;
                     done = true;
                   }));
    std::move_only_function<void()> on_idle;
    if (interrupt::active()) {
      on_idle = [&] {
        if (cancelled || !interrupt::requested()) return;
        cancelled = true;
        cancel.emit(asio::cancellation_type::terminal);
      };
    }
    loop->run_until(done, handler_failure, std::move(on_idle));
  }
  loop->close();
  if (cancelled) return fail(interrupt::interrupted_error());
  if (error) return fail(detail::task_failure_error(exception_text(error)));
  if (handler_failure) return fail(detail::task_failure_error(*handler_failure));
  return {};
}

Status Runtime::block_on(Task<Status> task) {
  std::optional<Status> out;
  Status st = block_on_void(detail::store_into(std::move(task), &out));
  if (!st) return st;
  if (!out) return fail(detail::task_failure_error("the task ended without a result"));
  return std::move(*out);
}

// ---- tasks ----

struct TaskHandle::State {
  asio::any_io_executor ex;
  asio::cancellation_signal sig;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool abort_requested = false;
  bool aborted = false;
  std::optional<std::string> failure;
};

TaskHandle Runtime::spawn(Task<void> task) { return spawn_on(make_strand(), std::move(task)); }

TaskHandle Runtime::spawn_on(asio::any_io_executor strand, Task<void> task) {
  auto s = std::make_shared<TaskHandle::State>();
  s->ex = strand;
  asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(s->sig.slot(), [s](std::exception_ptr e) {
                   std::lock_guard lk(s->m);
                   if (e) {
                     if (s->abort_requested && is_operation_aborted(e)) {
                       s->aborted = true;
                     } else {
                       s->failure = exception_text(e);
                     }
                   }
                   s->done = true;
                   s->cv.notify_all();
                 }));
  return TaskHandle(std::move(s));
}

void TaskHandle::abort() const {
  if (!s_) return;
  {
    std::lock_guard lk(s_->m);
    if (s_->done) return;
  }
  // The signal belongs to the task's strand: emit it there.
  asio::post(s_->ex, [s = s_] {
    {
      std::lock_guard lk(s->m);
      if (s->done) return;
      s->abort_requested = true;
    }
    s->sig.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const {
  if (!s_) return true;
  std::lock_guard lk(s_->m);
  return s_->done;
}

bool TaskHandle::aborted() const {
  if (!s_) return false;
  std::lock_guard lk(s_->m);
  return s_->aborted;
}

std::optional<std::string> TaskHandle::failure() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->m);
  return s_->failure;
}

Status TaskHandle::join() const {
  if (!s_) return {};
  if (Runtime::in_worker()) return fail(worker_block_error());
  std::unique_lock lk(s_->m);
  s_->cv.wait(lk, [&] { return s_->done; });
  return {};
}

// ---- timers and the deadline race ----

Task<void> sleep_for(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

namespace detail {
namespace {

// The deadlines of every race on one io_context, behind one timer. A race of
// its own steady_timer paid, on every call, a timerfd update to arm it and a
// worker wake-up to deliver the cancelled wait when the answer came first.
// Here adding a deadline later than the armed one (the usual case: the same
// DevTools timeout over and over) and removing a deadline that has not passed
// touch only a map under a mutex; the timer is re-armed only for an earlier
// deadline, and when it fires it re-arms itself for the earliest one left.
class DeadlineService : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::move_only_function<void()> fire;
    std::multimap<Clock::time_point, std::shared_ptr<Entry>>::iterator at;
    bool queued = false;  // under the service's mutex
  };
  using EntryPtr = std::shared_ptr<Entry>;

  static asio::execution_context::id id;

  explicit DeadlineService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), timer_(static_cast<asio::io_context&>(ctx)) {}

  static DeadlineService& of(const asio::any_io_executor& ex) {
    return asio::use_service<DeadlineService>(asio::query(ex, asio::execution::context));
  }

  // `fire` runs on a worker once the deadline has passed, unless cancel()
  // came first.
  EntryPtr add(Clock::time_point deadline, std::move_only_function<void()> fire) {
    auto e = std::make_shared<Entry>();
    e->fire = std::move(fire);
    std::lock_guard lk(m_);
    if (shut_) return e;
    e->at = entries_.emplace(deadline, e);
    e->queued = true;
    if (!armed_ || deadline < armed_at_) arm(deadline);
    return e;
  }

  // The armed time stays: a timer that finds nothing due only re-arms.
  void cancel(const EntryPtr& e) {
    std::lock_guard lk(m_);
    if (!e->queued) return;
    entries_.erase(e->at);
    e->queued = false;
  }

 private:
  void arm(Clock::time_point at) {  // m_ held: the timer is only touched under it
    armed_ = true;
    armed_at_ = at;
    std::uint64_t gen = ++generation_;
    timer_.expires_at(at);
    timer_.async_wait([this, gen](boost::system::error_code) { on_timer(gen); });
  }

  void on_timer(std::uint64_t gen) {
    std::vector<EntryPtr> due;
    {
      std::lock_guard lk(m_);
      // A wait replaced by an earlier deadline, or the service going away.
      if (gen != generation_ || shut_) return;
      armed_ = false;
      auto now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        due.back()->queued = false;
        entries_.erase(entries_.begin());
      }
      if (!entries_.empty()) arm(entries_.begin()->first);
    }
    for (auto& e : due) e->fire();
  }

  void shutdown() override {
    std::multimap<Clock::time_point, EntryPtr> dropped;
    std::lock_guard lk(m_);
    shut_ = true;
    ++generation_;
    for (auto& [at, e] : entries_) e->queued = false;
    dropped.swap(entries_);
  }

  std::mutex m_;
  asio::steady_timer timer_;
  std::multimap<Clock::time_point, EntryPtr> entries_;
  bool armed_ = false;
  Clock::time_point armed_at_;
  std::uint64_t generation_ = 0;
  bool shut_ = false;
};

asio::execution_context::id DeadlineService::id;

// A child coroutine that a cancellation reaches only once it has started.
// A spawned coroutine cancelled while its first hop onto its executor is
// still queued never calls its completion handler: the check at its first
// await skips its body, and the same check then refuses the hop back that
// the spawn takes to complete, so the exception leaves the spawn's frame
// instead of reaching the handler, and whoever waits for the child waits for
// ever. Until the child starts, a cancellation is kept here, and the child
// ends at its start, before its body runs.
//
// Boost's own ordering keeps such a child out of reach for now: a
// cancellation reaches a child through co_spawn's cancellation handler,
// which, for the handler below (bound to the gate's slot), passes it on
// through the child's executor. On a strand the spawn runs the child's first
// step at once, inside the spawn; on a caller's queue (block_on) that step is
// queued at the spawn and the passed-on cancellation behind it. The gate does
// not lean on that: a completion handler that co_spawn sees as having no
// executor of its own gets the cancellation passed on at once, while the
// first step is still queued.
struct ChildGate {
  asio::cancellation_signal signal;
  bool started = false;
  bool ended = false;
  asio::cancellation_type pending = asio::cancellation_type::none;
};

Task<void> gated(std::shared_ptr<ChildGate> gate, Task<void> body) {
  gate->started = true;
  if (gate->pending != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  co_await std::move(body);
}

// How the children of one group ended: each one's exception (null for one
// that ended normally), in their order, and whether the deadline passed.
struct GroupEnd {
  std::vector<std::exception_ptr> errors;
  bool timed_out = false;
};

// Children run side by side on the executor of the coroutine that waits for
// them. Everything here is touched on that executor only.
struct GroupState {
  explicit GroupState(asio::any_io_executor ex) : ex(std::move(ex)) {}
  asio::any_io_executor ex;
  std::vector<std::shared_ptr<ChildGate>> children;
  GroupEnd end;
  std::size_t running = 0;
  bool parent_cancelled = false;
  asio::cancellation_slot parent;
  DeadlineService::EntryPtr deadline;
  // Boost 1.81's any_completion_handler move-assignment recurses: emplace only.
  std::optional<asio::any_completion_handler<void(boost::system::error_code, GroupEnd)>> handler;
};

// A started child hears the cancellation through its spawn's cancellation
// handler, which passes it on through the child's executor; a caller's queue
// (block_on) defers that step, and the deferred step points into the handler,
// which lives inside the gate's signal. Queued behind it on the same
// executor, the hold keeps the gate until that step has run, even if the
// child ends in between.
void cancel_children(const std::shared_ptr<GroupState>& st, asio::cancellation_type t) {
  for (const std::shared_ptr<ChildGate>& gate : st->children) {
    if (gate->ended) continue;
    if (!gate->started) {
      gate->pending |= t & asio::cancellation_type::terminal;  // what a started child would heed
      continue;
    }
    gate->signal.emit(t);
    asio::post(st->ex, [gate] {});
  }
}

void child_ended(const std::shared_ptr<GroupState>& st, std::size_t i, std::exception_ptr e) {
  st->children[i]->ended = true;
  st->end.errors[i] = std::move(e);
  if (--st->running != 0) return;
  if (st->deadline) DeadlineService::of(st->ex).cancel(st->deadline);
  if (st->parent.is_connected()) st->parent.clear();
  auto h = std::move(*st->handler);
  st->handler.reset();
  // A cancelled caller stops here, at its suspension point.
  boost::system::error_code ec;
  if (st->parent_cancelled) ec = asio::error::operation_aborted;
  std::move(h)(ec, std::move(st->end));
}

// Runs the bodies as children on the current executor and waits for all of
// them. The caller's cancellation reaches every child, and so does the
// deadline when one is given; the children's own ends are the only results
// that count, so an answer that is ready when the deadline passes still wins.
Task<GroupEnd> run_children(std::vector<Task<void>> bodies, std::optional<Duration> limit) {
  if (bodies.empty()) co_return GroupEnd{};
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto init = [ex, limit](auto handler, std::vector<Task<void>> bodies) {
    auto st = std::make_shared<GroupState>(ex);
    // Wrapping the handler gives it a cancellation state of its own that
    // listens on the caller's slot; ours goes into that state's slot.
    st->handler.emplace(std::move(handler));
    st->parent = asio::get_associated_cancellation_slot(*st->handler);
    st->end.errors.resize(bodies.size());
    st->running = bodies.size();
    st->children.reserve(bodies.size());
    // Each child starts (posted to the executor) before the deadline can
    // pass, so its operation is submitted once even with a zero deadline.
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      auto gate = std::make_shared<ChildGate>();
      st->children.push_back(gate);
      asio::co_spawn(ex, gated(gate, std::move(bodies[i])),
                     asio::bind_cancellation_slot(gate->signal.slot(), [st, i](std::exception_ptr e) {
                       child_ended(st, i, std::move(e));
                     }));
    }
    if (st->parent.is_connected()) {
      st->parent.assign([w = std::weak_ptr<GroupState>(st)](asio::cancellation_type t) {
        if (auto s = w.lock()) {
          s->parent_cancelled = true;
          cancel_children(s, t);
        }
      });
    }
    if (!limit) return;
    // The expiry is handed to the group's own executor, where `running` lives.
    // A weak reference: a group that ended takes nothing with it.
    st->deadline = DeadlineService::of(ex).add(deadline_after(*limit), [w = std::weak_ptr<GroupState>(st)] {
      auto s = w.lock();
      if (!s) return;
      asio::post(s->ex, [s] {
        if (s->running == 0) return;
        s->end.timed_out = true;
        cancel_children(s, asio::cancellation_type::terminal);
      });
    });
  };
  GroupEnd end = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, GroupEnd)>(
      std::move(init), asio::use_awaitable, std::move(bodies));
  co_return end;
}
}  // namespace

Task<RaceResult> race_deadline(Task<void> body, Duration d) {
  std::vector<Task<void>> bodies;
  bodies.push_back(std::move(body));
  GroupEnd end = co_await run_children(std::move(bodies), d);
  RaceResult r{RaceOutcome::completed, {}};
  if (const std::exception_ptr& e = end.errors.front()) {
    // Whatever the child ends with once the deadline cancelled it (an
    // aborted wait, a cancelled channel) is that deadline's doing.
    if (end.timed_out || is_operation_aborted(e)) {
      r.outcome = RaceOutcome::timed_out;
    } else {
      r.outcome = RaceOutcome::failed;
      r.failure = exception_text(e);
    }
  }
  co_return r;
}
}  // namespace detail

Task<void> run_all(std::vector<Task<void>> tasks) {
  if (tasks.empty()) co_return;
  if (tasks.size() == 1) {
    co_await std::move(tasks.front());
    co_return;
  }
  // The bodies keep their failures to themselves (they store results); an
  // escaping exception is rethrown here for the caller's task to record.
  detail::GroupEnd end = co_await detail::run_children(std::move(tasks), std::nullopt);
  for (const std::exception_ptr& e : end.errors) {
    if (e) std::rethrow_exception(e);
  }
}

// ---- the async mutex ----

namespace {
using LockHandler = Completion<void(boost::system::error_code, AsyncMutex::Guard)>;
}

struct AsyncMutex::State : std::enable_shared_from_this<AsyncMutex::State> {
  struct Waiter {
    std::uint64_t id;
    LockHandler handler;
  };
  std::mutex m;
  bool locked = false;
  std::uint64_t next_id = 1;
  std::list<Waiter> waiters;

  // Posted, never run inline: a Guard released inside another handler must
  // not resume the next holder in the middle of it, nor a free lock resume
  // its taker inside the wait. If the handler is destroyed unrun, the guard
  // inside it releases the lock.
  static void complete(LockHandler h, boost::system::error_code ec, Guard g) { std::move(h).post(ec, std::move(g)); }

  void release() {
    std::unique_lock lk(m);
    if (waiters.empty()) {
      locked = false;
      return;
    }
    LockHandler h = std::move(waiters.front().handler);
    waiters.pop_front();
    lk.unlock();
    complete(std::move(h), {}, Guard(shared_from_this()));
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lk(m);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        LockHandler h = std::move(it->handler);
        waiters.erase(it);
        lk.unlock();
        complete(std::move(h), asio::error::operation_aborted, Guard());
        return;
      }
    }
    // Not queued any more: the lock was already handed over, and the grant wins.
  }
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    s_ = std::move(o.s_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  if (auto s = std::move(s_)) s->release();
}

AsyncMutex::AsyncMutex() : s_(std::make_shared<State>()) {}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(s_->m);
  if (s_->locked) return std::nullopt;
  s_->locked = true;
  return Guard(s_);
}

namespace {
Task<AsyncMutex::Guard> async_lock(std::shared_ptr<AsyncMutex::State> s) {
  auto init = [](auto handler, std::shared_ptr<AsyncMutex::State> s) {
    std::unique_lock lk(s->m);
    if (!s->locked) {
      s->locked = true;
      lk.unlock();
      AsyncMutex::State::complete(LockHandler(std::move(handler)), {}, AsyncMutex::Guard(s));
      return;
    }
    std::uint64_t id = s->next_id++;
    // The wrapper listens on the caller's slot; our handler goes into its own.
    LockHandler h(std::move(handler));
    auto slot = h.cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([w = std::weak_ptr<AsyncMutex::State>(s), id](asio::cancellation_type) {
        if (auto st = w.lock()) st->cancel(id);
      });
    }
    s->waiters.push_back({id, std::move(h)});
  };
  AsyncMutex::Guard g =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, AsyncMutex::Guard)>(
          std::move(init), asio::use_awaitable, std::move(s));
  co_return g;
}
}  // namespace

namespace {
Task<AsyncMutex::Guard> lock_of(std::shared_ptr<AsyncMutex::State> s) {
  AsyncMutex::Guard g = co_await async_lock(std::move(s));
  co_return g;
}

Task<AsyncMutex::Guard> ready_guard(AsyncMutex::Guard g) { co_return g; }

Task<std::optional<AsyncMutex::Guard>> lock_for_of(std::shared_ptr<AsyncMutex::State> s, Duration timeout) {
  std::optional<AsyncMutex::Guard> out;
  co_await detail::race_deadline(detail::store_into(async_lock(std::move(s)), &out), timeout);
  co_return out;
}

Task<std::optional<AsyncMutex::Guard>> ready_opt_guard(AsyncMutex::Guard g) {
  co_return std::optional<AsyncMutex::Guard>(std::move(g));
}
}  // namespace

// The free lock is taken at once (no hop through the scheduler); otherwise
// the waiter queues when the returned task is awaited.
Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) return ready_guard(std::move(*g));
  return lock_of(s_);
}

Task<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_for(Duration timeout) {
  if (auto g = try_lock()) return ready_opt_guard(std::move(*g));
  return lock_for_of(s_, timeout);
}

}  // namespace tarnwick::cdp
