#include "failing_allocations.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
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

// libxml2 2.9 sorts node sets with scratch memory it takes from the C
// library's realloc, bypassing its allocation hooks; when that fails it
// prints this (no newline) and ends the process with status 1. No caller
// can prevent it, so a sweep counts it apart (README names the case).
constexpr char kSortExitMessage[] = "Error allocating temporary storage for tim sort";
constexpr char kSortExit[] = "libxml2 sort exit";

// An end a sweep allows: an answer, a failure the caller is told of, or
// libxml2's own exit from its sort.
bool allowed(const std::string& end) {
  return end == "answered" || end == "no memory" || end == "no thread" || end == "bad_alloc" || end == kSortExit;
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

// What a child writes to the sweep just before it exits. An exit that
// comes without it was made by something else in the child.
struct Report {
  int outcome = kOther;
  long allocations = 0;
};

// How one child ended.
struct Child {
  bool started = false;
  bool exited = false;  // false: it hung, and was killed
  int status = -1;
  bool reported = false;
  Report report;
  std::string err;  // what it wrote to standard error (the first 4 KB)

  std::string ending() const {
    if (!started) return "not started";
    if (!exited) return "hung";
    if (WIFSIGNALED(status)) {
      const int sig = WTERMSIG(status);
      const char* name = sigabbrev_np(sig);
      return "signal " + std::to_string(sig) + " (SIG" + (name ? name : "?") + ")";
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!reported) {
      if (code == 1 && err.find(kSortExitMessage) != std::string::npos) return kSortExit;
      return "unexpected exit " + std::to_string(code);
    }
    switch (report.outcome) {
      case kAnswered: return "answered";
      case kNoMemory: return "no memory";
      case kNoThread: return "no thread";
      case kBadAlloc: return "bad_alloc";
      default: return "other error";
    }
  }
};

// Runs prepare() then call() failing from `k` in a child, its standard
// error going to `err` (a file this rewinds), and waits `within` for it.
Child run_child(const std::function<void()>& prepare, const std::function<Outcome()>& call, long k, long burst,
                int err, std::chrono::milliseconds within) {
  Child out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  if (::ftruncate(err, 0) != 0 || ::lseek(err, 0, SEEK_SET) != 0) std::abort();
  // What this process has buffered must not be written again by a child
  // that leaves through exit().
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(err, STDERR_FILENO);
    prepare();
    Report report;
    fail_from(k, burst);
    try {
      report.outcome = call();
    } catch (const std::bad_alloc&) {
      report.outcome = kBadAlloc;
    }
    stop_failing();
    report.allocations = counted();
    (void)!::write(fds[1], &report, sizeof report);
    ::_exit(report.outcome);
  }
  ::close(fds[1]);
  out.started = pid > 0;
  if (out.started) {
    out.exited = exits_within(pid, out.status, within);
    out.reported = ::read(fds[0], &out.report, sizeof out.report) == static_cast<ssize_t>(sizeof out.report);
    char text[4096];
    const ssize_t n = ::pread(err, text, sizeof text, 0);
    if (n > 0) out.err.assign(text, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  return out;
}

}  // namespace

void sweep(const std::string& what, const std::function<void()>& prepare, const std::function<Outcome()>& call,
           Tally& tally, long burst, long stride) {
  const int err = ::memfd_create("sweep-stderr", MFD_CLOEXEC);
  ASSERT_GE(err, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{err};
  // How many allocations the call makes, and how long it takes.
  const auto started = std::chrono::steady_clock::now();
  Child first = run_child(prepare, call, -1, 0, err, std::chrono::seconds(120));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(first.ending(), "answered") << what << " with every allocation succeeding; its stderr: " << first.err;
  const long allocations = first.report.allocations;
  ASSERT_GT(allocations, 0) << what;
  // Passing children end at once: only one that hangs waits this out.
  const auto bound = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(took * 1000),
                              std::chrono::milliseconds(20000));

  const long last = burst > 0 ? allocations + 1 : 4 * allocations + 64;
  Tally here;
  int shown = 0;
  bool answered = false;
  for (long k = 0; k < last && !answered; k += stride) {
    const Child child = run_child(prepare, call, k, burst, err, bound);
    ++here.children;
    const std::string end = child.ending();
    ++here.ended[end];
    // The first few faults are shown one by one, all of them in the tally.
    if (!allowed(end) && ++shown <= 10)
      ADD_FAILURE() << what << " failing from allocation " << k << " of about " << allocations << ": " << end
                    << (child.err.empty() ? "" : "; its stderr: " + child.err);
    answered = end == "answered" && burst <= 0;
  }
  if (burst <= 0 && !answered) ADD_FAILURE() << what << ": never answered";
  std::printf("  %s, about %ld allocations: %s\n", what.c_str(), allocations, here.text().c_str());
  tally.children += here.children;
  for (const auto& [end, count] : here.ended) tally.ended[end] += count;
}

}  // namespace tarnwick::testing_alloc
