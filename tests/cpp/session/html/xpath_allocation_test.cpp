// XPath when allocations fail one after another, as when memory has run out:
// from the k-th allocation of a call on, every malloc, calloc and realloc of
// the process fails, for every k from the call's first allocation to its
// last. libxml2 meets the failures inside its compiler and evaluator, the
// helper thread before it starts, our code while it gathers the answer. Each
// call answers or fails with "io" or bad_alloc (MemoryError in Python), in a
// forked child that must neither crash nor hang.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "cdp/forked_child.h"
#include "session/html/document.h"
#include "support/on_stack.h"

// The C library's allocator under its own names, for the allocator this
// binary puts in front of it.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {

// While armed, allocations left before every one fails.
std::atomic<bool> g_armed{false};
std::atomic<long> g_left{0};
std::atomic<long> g_counted{0};

// As the C library's allocator does, a refusal sets errno (some of its
// callers return it).
bool refuse() {
  g_counted.fetch_add(1, std::memory_order_relaxed);
  if (!g_armed.load(std::memory_order_relaxed) || g_left.fetch_sub(1, std::memory_order_relaxed) > 0) return false;
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" void* malloc(std::size_t n) { return refuse() ? nullptr : __libc_malloc(n); }
extern "C" void* calloc(std::size_t n, std::size_t size) { return refuse() ? nullptr : __libc_calloc(n, size); }
extern "C" void* realloc(void* p, std::size_t n) { return refuse() ? nullptr : __libc_realloc(p, n); }
extern "C" void free(void* p) { __libc_free(p); }

namespace tarnwick {
namespace {

enum Outcome : int { kAnswered = 0, kNoMemory = 1, kNoThread = 2, kBadAlloc = 3, kOther = 4 };

// Runs `locator` with allocations failing from the `fail_from`-th on
// (never when negative), on a 64 KB stack (a helper answers) or here.
// Counts the call's allocations meanwhile.
Outcome find_failing(const Document& doc, const std::string& locator, std::size_t want, long fail_from, bool small_stack) {
  Outcome outcome = kOther;
  auto call = [&] {
    g_left = fail_from;
    g_armed = fail_from >= 0;
    g_counted = 0;
    try {
      auto found = doc.find_all(locator);
      g_armed = false;
      if (found && found->size() == want) {
        outcome = kAnswered;
      } else if (!found && found.error().variant() == ErrorVariant::Io) {
        const std::string text = found.error().text();
        outcome = text.find("to evaluate xpath") != std::string::npos       ? kNoMemory
                  : text.find("to start the thread") != std::string::npos ? kNoThread
                                                                          : kOther;
      }
      if (outcome == kOther)
        std::fprintf(stderr, "%s from %ld: %s\n", locator.c_str(), fail_from,
                     found ? "a wrong answer" : found.error().text().c_str());
    } catch (const std::bad_alloc&) {
      g_armed = false;
      outcome = kBadAlloc;
    }
  };
  if (small_stack) {
    testing::run_on_stack(std::size_t{64} << 10, call);
  } else {
    call();
  }
  return outcome;
}

// Waits for `child` as testing_support::child_exits does, looking far more
// often: the scan waits for thousands of children that end within a
// millisecond.
::testing::AssertionResult exits_within(pid_t child, int& status, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child) return ::testing::AssertionSuccess();
    if (got < 0) return ::testing::AssertionFailure() << "waitpid failed: errno " << errno;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return testing_support::child_exits(child, status, std::chrono::milliseconds(0));
}

struct Case {
  const char* locator;
  std::size_t want;
};

// Each locator in a document parsed and mirrored first, or only parsed.
void scan(const Case& c, bool small_stack, bool mirrored) {
  const std::string html = [] {
    std::string h = "<ul>";
    for (int i = 0; i < 20; ++i) h += "<li class=c" + std::to_string(i % 10) + ">x</li>";
    return h + "</ul><p id=t>" + std::string(2048, 'y') + "</p>";
  }();
  const std::string locator = std::string("xpath:") + c.locator;
  // Before the failures: the parse, the mirror when asked for, and the
  // helper thread with its state (libxml2 2.9 cannot survive failing to
  // allocate that: it is taken out of a reserve, see support/stack.h).
  auto warm = [&](const Document& doc) {
    (void)doc.find_all(mirrored ? "xpath:/*" : "css:li");
    if (small_stack) testing::run_on_stack(std::size_t{64} << 10, [&] { (void)doc.find_all("xpath:/*"); });
  };
  // How many allocations the call makes, and how long it takes, in a child
  // of its own: the bound for a child that hangs is many times that.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto started = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Document doc{html};
    warm(doc);
    const Outcome outcome = find_failing(doc, locator, c.want, -1, small_stack);
    const long counted = g_counted;  // the call's, and a few of the checks after it
    (void)!::write(fds[1], &counted, sizeof counted);
    ::_exit(outcome);
  }
  int status = -1;
  ASSERT_TRUE(testing_support::child_exits(child, status, std::chrono::seconds(60)));
  const auto took = std::chrono::steady_clock::now() - started;
  long allocations = 0;
  ASSERT_EQ(::read(fds[0], &allocations, sizeof allocations), static_cast<ssize_t>(sizeof allocations));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kAnswered) << c.locator << ": " << status;
  ASSERT_GT(allocations, 0);
  // Passing children end at once: only one that hangs waits this out.
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(took * 1000);

  // Failing from the k-th allocation on, for k from the first allocation
  // until one late enough lets the call answer.
  for (long k = 0;; ++k) {
    ASSERT_LE(k, 4 * allocations + 64) << c.locator << ": never answered";
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const Document doc{html};
      warm(doc);
      ::_exit(find_failing(doc, locator, c.want, k, small_stack));
    }
    ASSERT_TRUE(exits_within(child, status, bound)) << c.locator << " failing from " << k;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < kOther)
        << c.locator << " failing from allocation " << k << " of about " << allocations << ": "
        << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)));
    if (WEXITSTATUS(status) == kAnswered) break;
  }
}

const Case kCases[] = {
    {"//li[count(preceding-sibling::li) >= 0]", 20},
    {"//li | //li/@class", 20},
    {"//p[string-length(concat(., ., .)) > 1000]", 1},
};

TEST(XPathAllocations, FailingFromAnyOneOnAnswersOrFailsTheCall) {
  for (const Case& c : kCases) {
    scan(c, false, true);
    scan(c, true, true);
  }
  // The first XPath call builds the mirror, under the same failures.
  scan(kCases[0], false, false);
}

}  // namespace
}  // namespace tarnwick
