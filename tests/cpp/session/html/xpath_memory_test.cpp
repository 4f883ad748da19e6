// XPath on a small stack when memory runs short: the helper thread that would
// answer cannot start, or cannot take what it needs (glibc's thread-local
// blocks, libxml2's per-thread state). Each call runs in a forked child under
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

#include "cdp/forked_child.h"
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

// In a forked child: finds //p from a 64 KB stack with room for the helper's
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
  const Document doc{std::string("<p id=a>x</p><p id=b>y</p>")};
  ASSERT_TRUE(doc.find_all("xpath://p"));  // parsed and mirrored before the limit
  auto outcome = [&](long pages) {
    const pid_t child = ::fork();
    if (child == 0) find_under_limit(doc, pages);
    int status = -1;
    if (child < 0 || !testing_support::child_exits(child, status, std::chrono::seconds(10))) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  std::set<int> seen;
  for (long pages = -2; pages <= 24; ++pages) {
    const int got = outcome(pages);
    EXPECT_TRUE(got == kAnswered || got == kNoThread || got == kNoMemory) << "pages " << pages << ": " << got;
    seen.insert(got);
  }
  EXPECT_TRUE(seen.contains(kNoThread));
  // With a few megabytes to spare the helper starts and answers.
  EXPECT_EQ(outcome(1024), kAnswered);
}

}  // namespace
}  // namespace tarnwick
