// XPath on a small stack when memory runs short: the helper thread that would
// answer cannot start, or cannot take what it needs (glibc's thread-local
// blocks, libxml2's per-thread state). Each call runs in a child process under
// an address-space limit a given number of pages past what the helper's stack
// takes, through the range where those stop fitting one by one: the call
// answers or fails, and the child never crashes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "session/html/document.h"
#include "support/on_stack.h"
#include "support/stack.h"

namespace tarnwick {
namespace {

enum Outcome : int { kAnswered = 0, kNoThread = 1, kNoMemory = 2, kOther = 3 };

// The process's address-space size, read without allocating.
std::size_t address_space() {
  char buf[4096];
  const int fd = ::open("/proc/self/status", O_RDONLY);
  const ssize_t n = fd < 0 ? 0 : ::read(fd, buf, sizeof buf - 1);
  if (fd >= 0) ::close(fd);
  buf[n > 0 ? n : 0] = '\0';
  const char* at = std::strstr(buf, "VmSize:");
  return at ? std::strtoull(at + 7, nullptr, 10) * 1024 : 0;
}

// In a child process: finds //p from a 64 KB stack with room for the helper's
// stack and `pages` more pages, and exits with the outcome.
[[noreturn]] void find_under_limit(const Document& doc, long pages) {
  int outcome = kOther;
  testing::run_on_stack(std::size_t{64} << 10, [&] {
    std::free(std::malloc(64));  // this thread's first allocation, before the limit
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = address_space() + kHelperStackBytes + (pages + 1) * ::sysconf(_SC_PAGESIZE);
    ::setrlimit(RLIMIT_AS, &limit);
    try {
      auto found = doc.find_all("xpath://p");
      if (found && found->size() == 2) {
        outcome = kAnswered;
      } else if (!found && found.error().variant() == ErrorVariant::Io &&
                 found.error().text() == "io error: not enough memory to start the thread for xpath `//p`") {
        outcome = kNoThread;
      } else {
        std::fprintf(stderr, "pages %ld: %s\n", pages, found ? "a short answer" : found.error().text().c_str());
      }
    } catch (const std::bad_alloc&) {
      outcome = kNoMemory;  // the caller's own allocations: MemoryError in Python
    }
  });
  ::_exit(outcome);
}

TEST(XPathHelperMemory, RunningShortFailsTheCallNeverTheProcess) {
  // Each child is a fresh process: one forked from here would inherit
  // glibc's cache of ended threads' stacks, and a helper would start on one
  // of them without asking for memory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Document doc{std::string("<p id=a>x</p><p id=b>y</p>")};
  ASSERT_TRUE(doc.find_all("xpath://p"));  // parsed and mirrored before the limit
  std::set<int> seen;
  auto outcome_is = [&](std::set<int> allowed) {
    return [&seen, allowed](int status) {
      if (WIFEXITED(status)) seen.insert(WEXITSTATUS(status));
      return WIFEXITED(status) && allowed.contains(WEXITSTATUS(status));
    };
  };
  for (long pages = -2; pages <= 24; ++pages)
    EXPECT_EXIT(find_under_limit(doc, pages), outcome_is({kAnswered, kNoThread, kNoMemory}), "") << "pages " << pages;
  EXPECT_TRUE(seen.contains(kNoThread));
  // With a few megabytes to spare the helper starts and answers.
  EXPECT_EXIT(find_under_limit(doc, 1024), outcome_is({kAnswered}), "");
}

}  // namespace
}  // namespace tarnwick
