#include "cdp/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cdp/forked_child.h"
#include "settings/settings.h"

namespace tarnwick::cdp {
namespace {

using namespace std::chrono_literals;

std::thread::id& caller_id() {
  static std::thread::id id;
  return id;
}

RuntimePtr make_runtime(std::size_t threads = 4) {
  auto rt = Runtime::create(threads);
  EXPECT_TRUE(rt.has_value());
  return *rt;
}

Task<Result<int>> value_after(Duration d, int v) {
  if (d > Duration::zero()) co_await sleep_for(d);
  co_return v;
}

// Waits for a condition on an ordinary thread, bounded.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 2000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

TEST(Runtime, BlockOnReturnsTheValueOrTheError) {
  auto rt = make_runtime();
  EXPECT_EQ(rt->block_on(value_after(0ms, 7)).value(), 7);
  EXPECT_EQ(rt->block_on(value_after(5ms, 8)).value(), 8);
  auto failing = []() -> Task<Result<int>> { co_return fail(TarnwickError::io("boom")); };
  Result<int> r = rt->block_on(failing());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "boom");
}

TEST(Runtime, BlockOnFromAWorkerIsRefused) {
  auto rt = make_runtime();
  std::atomic<int> state{0};
  std::string text;
  auto body = [](RuntimePtr rt, std::atomic<int>* state, std::string* text) -> Task<void> {
    Result<int> r = rt->block_on(value_after(0ms, 1));
    *text = r ? "" : r.error().detail();
    state->store(r ? 1 : 2);
    co_return;
  };
  rt->spawn(body(rt, &state, &text));
  ASSERT_TRUE(eventually([&] { return state.load() != 0; }));
  EXPECT_EQ(state.load(), 2);
  EXPECT_NE(text.find("worker"), std::string::npos);
}

// block_on runs the coroutine on the calling thread; code there may not
// block_on again (nor join a task), just as on a worker.
// A child made by fork() has none of the runtime's threads: a call there
// fails at once naming both processes, and dropping the runtime there does
// not wait for workers that do not exist. The parent's runtime is untouched.
TEST(Runtime, AForkedChildIsRefusedAtOnce) {
  RuntimePtr rt = make_runtime();
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto start = std::chrono::steady_clock::now();
    Result<int> r = rt->block_on(value_after(10ms, 7));
    const bool refused = !r && r.error().detail().find("process " + std::to_string(parent) + " and cannot be used from process " +
                                                       std::to_string(::getpid())) != std::string::npos;
    const bool quick = std::chrono::steady_clock::now() - start < 1s;
    rt.reset();
    ::_exit(refused && quick ? 0 : 1);
  }
  int status = -1;
  ASSERT_TRUE(testing_support::child_exits(child, status, 5s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(rt->block_on(value_after(1ms, 8)).value(), 8);
}

TEST(Runtime, BlockOnRunsOnTheCallerAndRefusesNesting) {
  auto rt = make_runtime();
  std::thread::id ran_on;
  std::string nested, joined;
  auto body = [&]() -> Task<Status> {
    ran_on = std::this_thread::get_id();
    co_await sleep_for(1ms);  // resumed here again after a timer of the runtime
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    Result<int> r = rt->block_on(value_after(0ms, 1));
    nested = r ? "" : r.error().detail();
    Status j = rt->spawn(sleep_for(1ms)).join();
    joined = j ? "" : j.error().detail();
    co_return Status{};
  };
  ASSERT_TRUE(rt->block_on(body()));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_NE(nested.find("worker"), std::string::npos);
  EXPECT_NE(joined.find("worker"), std::string::npos);
  EXPECT_FALSE(Runtime::in_worker());
  // The thread is an ordinary one again.
  EXPECT_EQ(rt->block_on(value_after(0ms, 2)).value(), 2);
}

// Work that completes towards a finished block_on (here a detached child on
// the caller's executor) still runs: on the runtime, not on the gone caller.
TEST(Runtime, WorkOutlivingBlockOnRunsOnTheRuntime) {
  auto rt = make_runtime();
  std::atomic<bool> ran{false};
  std::atomic<bool> on_worker{false};
  auto body = [&]() -> Task<Status> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          co_await sleep_for(20ms);
          on_worker = std::this_thread::get_id() != caller_id();
          ran = true;
        },
        boost::asio::detached);
    co_return Status{};
  };
  caller_id() = std::this_thread::get_id();
  ASSERT_TRUE(rt->block_on(body()));
  EXPECT_FALSE(ran.load());
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_TRUE(on_worker.load());
}

// Many threads waiting at once, some under deadlines that expire and some
// whose answers win; every caller gets its own outcome.
TEST(Runtime, ConcurrentCallersWithDeadlines) {
  auto rt = make_runtime();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        bool expires = (t + i) % 3 == 0;
        auto body = [](Duration work, Duration limit, int v) -> Task<Result<int>> {
          std::optional<Result<int>> r = co_await with_timeout(value_after(work, v), limit);
          if (!r) co_return -1;
          co_return std::move(*r);
        };
        // The expiring work is far longer than any scheduling delay, so the answer can never win the race;
        // the timeout cancels the sleep, so the call still returns at once.
        Result<int> r = expires ? rt->block_on(body(10s, 1ms, i)) : rt->block_on(body(Duration::zero(), 10s, i));
        if (!r || *r != (expires ? -1 : i)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Runtime, AbortStopsATaskAtItsSuspensionPointWithoutBookkeeping) {
  auto rt = make_runtime();
  std::atomic<bool> after{false};
  auto body = [](std::atomic<bool>* after) -> Task<void> {
    co_await sleep_for(10s);
    after->store(true);
  };
  TaskHandle h = rt->spawn(body(&after));
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(h.finished());
  h.abort();
  ASSERT_TRUE(h.join());
  EXPECT_TRUE(h.finished());
  EXPECT_TRUE(h.aborted());
  EXPECT_FALSE(h.failure());
  EXPECT_FALSE(after.load());
  h.abort();  // idempotent on a finished task
}

TEST(Runtime, AnExceptionEscapingATaskIsItsFailure) {
  auto rt = make_runtime();
  auto body = []() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("escaped");
  };
  TaskHandle h = rt->spawn(body());
  ASSERT_TRUE(h.join());
  EXPECT_FALSE(h.aborted());
  ASSERT_TRUE(h.failure());
  EXPECT_EQ(*h.failure(), "escaped");
}

struct TimeoutCase {
  const char* name;
  Duration op;
  Duration deadline;
  bool answered;
};

class WithTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(WithTimeout, AnswerOrExpiry) {
  auto rt = make_runtime();
  const TimeoutCase& c = GetParam();
  auto body = [](Duration op, Duration deadline) -> Task<Result<int>> {
    std::optional<Result<int>> r = co_await with_timeout(value_after(op, 42), deadline);
    if (!r) co_return -1;
    co_return std::move(*r);
  };
  Result<int> r = rt->block_on(body(c.op, c.deadline));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, c.answered ? 42 : -1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithTimeout,
    // The pending answers come long after their deadlines, so that a loaded
    // machine that runs the expiry late still sees it first; an expired wait
    // does not wait for them.
    ::testing::Values(TimeoutCase{"fast_answer", 0ms, 200ms, true}, TimeoutCase{"slow_answer", 5000ms, 20ms, false},
                      // The answer is there at the first test: it beats a zero deadline.
                      TimeoutCase{"ready_beats_zero_deadline", 0ms, 0ms, true},
                      TimeoutCase{"pending_with_zero_deadline", 5000ms, 0ms, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Deadlines of every race share one timer per runtime: a deadline earlier
// than the armed one must re-arm it, answers that come first must leave no
// stale expiry behind, and a far deadline must not fire early.
TEST(Runtime, ShortDeadlinesExpireOnTimeBesideALongOne) {
  auto rt = make_runtime();
  std::atomic<bool> long_done{false};
  auto long_body = [](std::atomic<bool>* done) -> Task<void> {
    co_await with_timeout(value_after(10s, 1), 10s);
    done->store(true);
  };
  TaskHandle long_race = rt->spawn(long_body(&long_done));
  std::this_thread::sleep_for(20ms);
  auto timed = [&](Duration op, Duration limit) {
    auto started = std::chrono::steady_clock::now();
    Result<int> r = rt->block_on([](Duration op, Duration limit) -> Task<Result<int>> {
      std::optional<Result<int>> r = co_await with_timeout(value_after(op, 7), limit);
      if (!r) co_return -1;
      co_return std::move(*r);
    }(op, limit));
    return std::make_pair(r.value(), std::chrono::steady_clock::now() - started);
  };
  for (Duration limit : {Duration(80ms), Duration(30ms), Duration(60ms)}) {
    auto [v, took] = timed(5s, limit);
    EXPECT_EQ(v, -1);
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 1s);
  }
  // Many answers that beat their deadlines, then one that does not.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(timed(0ms, 20ms).first, 7);
  auto [v, took] = timed(5s, 40ms);
  EXPECT_EQ(v, -1);
  EXPECT_LT(took, 1s);
  EXPECT_FALSE(long_done.load());
  EXPECT_FALSE(long_race.finished());
  long_race.abort();
  ASSERT_TRUE(eventually([&] { return long_race.finished(); }, 1000ms));
  EXPECT_FALSE(long_done.load());
}

TEST(Runtime, AbortReachesAnOperationUnderATimeout) {
  auto rt = make_runtime();
  std::atomic<bool> after{false};
  auto body = [](std::atomic<bool>* after) -> Task<void> {
    co_await with_timeout(value_after(10s, 1), 10s);
    after->store(true);
  };
  TaskHandle h = rt->spawn(body(&after));
  std::this_thread::sleep_for(5ms);
  h.abort();
  ASSERT_TRUE(eventually([&] { return h.finished(); }, 1000ms));
  EXPECT_TRUE(h.aborted());
  EXPECT_FALSE(after.load());
}

// What a caller's deadline cancels as it starts: tasks side by side, and
// a race within the race.
struct StartCase {
  const char* name;
  Task<Result<int>> (*start)();
};

Task<Result<int>> two_side_by_side() {
  std::vector<Task<void>> tasks;
  tasks.push_back(sleep_for(60s));
  tasks.push_back(sleep_for(60s));
  co_await run_all(std::move(tasks));
  co_return 1;
}

Task<Result<int>> two_values_together() {
  auto [a, b] = co_await together(value_after(60s, 1), value_after(60s, 2));
  if (!a || !b) co_return 0;
  co_return *a + *b;
}

Task<Result<int>> race_within() {
  std::optional<Result<int>> r = co_await with_timeout(value_after(60s, 1), 60s);
  co_return r ? 1 : 0;
}

class CancelledAsTheyStart : public ::testing::TestWithParam<StartCase> {};

// The caller's next step, which starts the children, is queued behind work
// that keeps its thread busy while the deadline passes: the expiry runs
// first, and the children meet its cancellation, passed on from the outer
// race, before their first steps. They end, and the wait with them.
TEST_P(CancelledAsTheyStart, EndWithTheWait) {
  auto rt = make_runtime();
  auto body = [](Task<Result<int>> (*start)()) -> Task<Result<int>> {
    auto late = [](Task<Result<int>> (*start)()) -> Task<Result<int>> {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::post(ex, [] { std::this_thread::sleep_for(50ms); });
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
      co_return co_await start();
    };
    std::optional<Result<int>> r = co_await with_timeout(late(start), 5ms);
    co_return r ? 1 : -1;
  };
  const auto started = std::chrono::steady_clock::now();
  std::packaged_task<Result<int>()> run([&] { return rt->block_on(body(GetParam().start)); });
  std::future<Result<int>> ended = run.get_future();
  std::thread caller(std::move(run));
  if (ended.wait_for(20s) != std::future_status::ready) {
    // A caller that waits for ever cannot be joined: say so and stop.
    std::fprintf(stderr, "%s: the wait never ended\n", GetParam().name);
    std::abort();
  }
  caller.join();
  Result<int> r = ended.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelledAsTheyStart,
                         ::testing::Values(StartCase{"run_all", &two_side_by_side},
                                           StartCase{"together", &two_values_together},
                                           StartCase{"with_timeout", &race_within}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  auto rt = make_runtime();
  AsyncMutex mu;
  std::optional<AsyncMutex::Guard> held = mu.try_lock();
  ASSERT_TRUE(held);
  std::mutex order_m;
  std::vector<int> order;
  auto waiter = [](AsyncMutex* mu, int n, std::mutex* m, std::vector<int>* order) -> Task<void> {
    AsyncMutex::Guard g = co_await mu->lock();
    std::lock_guard lk(*m);
    order->push_back(n);
  };
  // One strand runs each waiter up to its queueing point before the next
  // one starts, so the arrival order is the spawn order on any machine.
  auto strand = rt->make_strand();
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(rt->spawn_on(strand, waiter(&mu, i, &order_m, &order)));
  std::this_thread::sleep_for(20ms);  // let the strand queue them all
  held.reset();
  for (auto& t : tasks) ASSERT_TRUE(t.join());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, TimedAcquireGivesUpItsPlace) {
  auto rt = make_runtime();
  AsyncMutex mu;
  std::optional<AsyncMutex::Guard> held = mu.try_lock();
  auto timed = [](AsyncMutex* mu, Duration d) -> Task<Result<bool>> {
    std::optional<AsyncMutex::Guard> g = co_await mu->lock_for(d);
    co_return g.has_value();
  };
  EXPECT_EQ(rt->block_on(timed(&mu, 20ms)).value(), false);
  held.reset();
  // The expired waiter left the queue, so the lock is free at once.
  EXPECT_EQ(rt->block_on(timed(&mu, 0ms)).value(), true);
  EXPECT_TRUE(mu.try_lock().has_value());
}

TEST(AsyncMutex, AbortedWaiterDoesNotKeepTheLock) {
  auto rt = make_runtime();
  AsyncMutex mu;
  std::optional<AsyncMutex::Guard> held = mu.try_lock();
  auto waiter = [](AsyncMutex* mu) -> Task<void> {
    AsyncMutex::Guard g = co_await mu->lock();
    co_await sleep_for(10s);
  };
  TaskHandle h = rt->spawn(waiter(&mu));
  std::this_thread::sleep_for(5ms);
  h.abort();
  ASSERT_TRUE(h.join());
  held.reset();
  EXPECT_TRUE(eventually([&] { return mu.try_lock().has_value(); }));
}

TEST(Runtime, LastHandleDroppedOnItsOwnWorkerDoesNotJoinItself) {
  std::atomic<bool> dropped{false};
  {
    auto rt = make_runtime(2);
    auto body = [](RuntimePtr rt, std::atomic<bool>* dropped) -> Task<void> {
      co_await sleep_for(10ms);
      rt.reset();  // the last holder: teardown runs here, on a worker
      dropped->store(true);
    };
    rt->spawn(body(rt, &dropped));
  }
  EXPECT_TRUE(eventually([&] { return dropped.load(); }));
}

// ---- a runtime let go just before the process exits ----

// Where a worker and the exiting main thread meet. Never destroyed: the
// worker still uses it while the process exits.
struct ExitMeeting {
  enum Step { task_runs = 1, main_let_go, task_let_go, exit_reached_the_probe };
  std::mutex m;
  std::condition_variable cv;
  int step = 0;
  std::optional<bool> settings_intact;

  void reach(int s) {
    {
      std::lock_guard lk(m);
      step = s;
    }
    cv.notify_all();
  }
  void await(int s) {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return step >= s; });
  }
};

ExitMeeting& exit_meeting() {
  static ExitMeeting* const meeting = new ExitMeeting;
  return *meeting;
}

// Made before the settings are first read, so exit destroys it after
// whatever static it would destroy of theirs: its destructor lets the worker
// read them then, and says whether it found them intact.
struct ExitProbe {
  ~ExitProbe() {
    ExitMeeting& meeting = exit_meeting();
    meeting.reach(ExitMeeting::exit_reached_the_probe);
    std::unique_lock lk(meeting.m);
    meeting.cv.wait(lk, [&] { return meeting.settings_intact.has_value(); });
    if (!*meeting.settings_intact) std::_Exit(1);
    std::fputs("the worker read the settings intact\n", stderr);
  }
};

Task<void> let_go_then_read_the_settings_at_exit(RuntimePtr rt) {
  ExitMeeting& meeting = exit_meeting();
  meeting.reach(ExitMeeting::task_runs);
  meeting.await(ExitMeeting::main_let_go);
  rt.reset();  // the last hold: the pool is let go with this worker inside this task
  meeting.reach(ExitMeeting::task_let_go);
  meeting.await(ExitMeeting::exit_reached_the_probe);
  const SettingsSnapshot s = settings::snapshot();
  {
    std::lock_guard lk(meeting.m);
    meeting.settings_intact =
        s.suffixes_list_path == settings::default_suffixes_list_path() && s.cdp_timeout_secs == 30.0;
  }
  meeting.cv.notify_all();
  co_return;
}

void exit_while_a_let_go_worker_runs() {
  static ExitProbe probe;
  exit_meeting();
  RuntimePtr rt = make_runtime(2);
  (void)settings::snapshot();  // first read here, after the probe was made
  rt->spawn(let_go_then_read_the_settings_at_exit(rt));
  exit_meeting().await(ExitMeeting::task_runs);
  rt.reset();
  exit_meeting().reach(ExitMeeting::main_let_go);
  exit_meeting().await(ExitMeeting::task_let_go);
  std::exit(0);
}

// A runtime whose last hold goes inside one of its tasks lets its workers
// finish on their own, and the process may exit meanwhile. What they read
// (the settings, on every command and message) outlives the exit. Each run
// is a fresh process, in which the settings are first read by this test.
TEST(RuntimeDeathTest, AWorkerLetGoJustBeforeExitReadsIntactSettings) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_while_a_let_go_worker_runs(), ::testing::ExitedWithCode(0), "the worker read the settings intact");
}

}  // namespace
}  // namespace tarnwick::cdp
