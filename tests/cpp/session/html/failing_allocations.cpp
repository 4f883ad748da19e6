#include "failing_allocations.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "cdp/forked_child.h"

// The C library's allocator under its own names, for the allocator this
// binary puts in front of it.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {

// While armed, allocations left before they fail, and how many fail then.
std::atomic<bool> g_armed{false};
std::atomic<long> g_left{0};
std::atomic<long> g_burst{0};
std::atomic<long> g_counted{0};

// As the C library's allocator does, a refusal sets errno (some of its
// callers return it).
bool refuse() {
  g_counted.fetch_add(1, std::memory_order_relaxed);
  if (!g_armed.load(std::memory_order_relaxed) || g_left.fetch_sub(1, std::memory_order_relaxed) > 0) return false;
  if (g_burst.load(std::memory_order_relaxed) > 0 && g_burst.fetch_sub(1, std::memory_order_relaxed) == 1)
    g_armed = false;
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" void* malloc(std::size_t n) { return refuse() ? nullptr : __libc_malloc(n); }
extern "C" void* calloc(std::size_t n, std::size_t size) { return refuse() ? nullptr : __libc_calloc(n, size); }
extern "C" void* realloc(void* p, std::size_t n) { return refuse() ? nullptr : __libc_realloc(p, n); }
extern "C" void free(void* p) { __libc_free(p); }

namespace tarnwick::testing_alloc {

void fail_from(long k, long burst) {
  g_left = k;
  g_burst = burst;
  g_armed = k >= 0;
  g_counted = 0;
}

void stop_failing() { g_armed = false; }

long counted() { return g_counted; }

void wait_until(std::atomic<int>& count, int at_least) {
  for (int seen = count.load(); seen < at_least; seen = count.load()) count.wait(seen);
}

ParkedThread::ParkedThread(std::size_t stack_bytes, std::function<void()> work) : work_(std::move(work)) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  if (pthread_create(&thread_, &attr, &ParkedThread::main, this) != 0) std::abort();
  pthread_attr_destroy(&attr);
}

void ParkedThread::run() {
  ++asked_;
  asked_.notify_one();
  wait_until(done_, asked_.load());
}

void* ParkedThread::main(void* self) {
  auto& t = *static_cast<ParkedThread*>(self);
  for (int seen = 1;; ++seen) {
    wait_until(t.asked_, seen);
    t.work_();
    ++t.done_;
    t.done_.notify_one();
  }
}

bool long_sweeps() {
  const char* v = std::getenv("TARNWICK_LONG_SWEEPS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

bool in_fresh_process() {
  static constexpr char kMark[] = "TARNWICK_SWEEP_PROCESS=1";
  if (const char* v = std::getenv("TARNWICK_SWEEP_PROCESS"); v != nullptr && std::strcmp(v, "1") == 0) return true;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char self[] = "/proc/self/exe";
  std::vector<char*> argv{self, const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(kMark));
  env.push_back(nullptr);
  pid_t child = -1;
  EXPECT_EQ(::posix_spawn(&child, self, nullptr, nullptr, argv.data(), env.data()), 0);
  if (child < 0) return false;
  int status = -1;
  EXPECT_TRUE(testing_support::child_exits(child, status, std::chrono::minutes(20)));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test->name() << " in a process of its own: " << status;
  return false;
}

namespace {

// An end a sweep allows: an answer, or a failure the caller is told of.
bool allowed(const std::string& end) {
  return end == "answered" || end == "no memory" || end == "no thread" || end == "bad_alloc";
}

}  // namespace

long Tally::faults() const {
  long n = 0;
  for (const auto& [end, count] : ended)
    if (!allowed(end)) n += count;
  return n;
}

std::string Tally::text() const {
  std::string out = std::to_string(children) + " children:";
  for (const auto& [end, count] : ended) out += " " + end + " " + std::to_string(count) + ",";
  if (!ended.empty()) out.pop_back();
  return out;
}

namespace {

// Waits for `child` as testing_support::child_exits does, looking far more
// often: a sweep waits for thousands of children that end within a
// millisecond.
bool exits_within(pid_t child, int& status, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child) return true;
    if (got < 0) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return static_cast<bool>(testing_support::child_exits(child, status, std::chrono::milliseconds(0)));
}

std::string ending(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    return "signal " + std::to_string(sig) + " (SIG" + (name ? name : "?") + ")";
  }
  switch (WIFEXITED(status) ? WEXITSTATUS(status) : -1) {
    case kAnswered: return "answered";
    case kNoMemory: return "no memory";
    case kNoThread: return "no thread";
    case kBadAlloc: return "bad_alloc";
    default: return "other error";
  }
}

// Runs prepare() then call() failing from `k` in a child; its pid. When
// `report` is a pipe, the child writes the allocations it counted there.
pid_t start_child(const std::function<void()>& prepare, const std::function<Outcome()>& call, long k, long burst,
                  int report) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  prepare();
  Outcome outcome;
  fail_from(k, burst);
  try {
    outcome = call();
  } catch (const std::bad_alloc&) {
    outcome = kBadAlloc;
  }
  stop_failing();
  const long allocations = counted();
  if (report >= 0) (void)!::write(report, &allocations, sizeof allocations);
  ::_exit(outcome);
}

}  // namespace

void sweep(const std::string& what, const std::function<void()>& prepare, const std::function<Outcome()>& call,
           Tally& tally, long burst, long stride) {
  // How many allocations the call makes, and how long it takes.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto started = std::chrono::steady_clock::now();
  pid_t child = start_child(prepare, call, -1, 0, fds[1]);
  ASSERT_GE(child, 0);
  int status = -1;
  ASSERT_TRUE(testing_support::child_exits(child, status, std::chrono::seconds(120)));
  const auto took = std::chrono::steady_clock::now() - started;
  long allocations = 0;
  const bool read_count = ::read(fds[0], &allocations, sizeof allocations) == static_cast<ssize_t>(sizeof allocations);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_EQ(ending(status), "answered") << what << " with every allocation succeeding";
  ASSERT_TRUE(read_count && allocations > 0) << what;
  // Passing children end at once: only one that hangs waits this out.
  const auto bound = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(took * 1000),
                              std::chrono::milliseconds(20000));

  const long last = burst > 0 ? allocations + 1 : 4 * allocations + 64;
  Tally here;
  int shown = 0;
  bool answered = false;
  for (long k = 0; k < last && !answered; k += stride) {
    child = start_child(prepare, call, k, burst, -1);
    ASSERT_GE(child, 0);
    ++here.children;
    const bool exited = exits_within(child, status, bound);
    const std::string end = exited ? ending(status) : "hung";
    ++here.ended[end];
    // The first few faults are shown one by one, all of them in the tally.
    if (!allowed(end) && ++shown <= 10)
      ADD_FAILURE() << what << " failing from allocation " << k << " of about " << allocations << ": " << end;
    answered = end == "answered" && burst <= 0;
  }
  if (burst <= 0 && !answered) ADD_FAILURE() << what << ": never answered";
  std::printf("  %s, about %ld allocations: %s\n", what.c_str(), allocations, here.text().c_str());
  tally.children += here.children;
  for (const auto& [end, count] : here.ended) tally.ended[end] += count;
}

}  // namespace tarnwick::testing_alloc
