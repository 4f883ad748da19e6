// Work that needs a deep stack, asked for on threads with little: it runs
// where there is room, callers on small stacks get their answers and
// exceptions back, helpers beyond a few end after a burst, and a file is read
// without a large stack frame.
#include "support/stack.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cdp/forked_child.h"
#include "support/file.h"
#include "support/on_stack.h"

namespace tarnwick {
namespace {

constexpr std::size_t kNeed = std::size_t{2} << 20;

TEST(RunWithStack, RunsInPlaceWithRoomAndElsewhereWithout) {
  for (std::size_t size : {std::size_t{64} << 10, std::size_t{8} << 20}) {
    testing::run_on_stack(size, [&] {
      const pthread_t caller = pthread_self();
      const std::size_t left = stack_left();
      EXPECT_LE(left, size);
      EXPECT_GT(left, size / 2);
      bool in_place = false;
      std::size_t left_there = 0;
      ASSERT_TRUE(run_with_stack(kNeed, [&] {
        in_place = pthread_equal(pthread_self(), caller) != 0;
        left_there = stack_left();
      }));
      EXPECT_EQ(in_place, size > kNeed) << size;
      EXPECT_GE(left_there, kNeed) << size;
      EXPECT_THROW(run_with_stack(kNeed, [] { throw std::runtime_error("thrown there"); }), std::runtime_error);
    });
  }
}

// Hops from many small-stack threads at once each get their own answer.
TEST(RunWithStack, ConcurrentHopsKeepTheirAnswers) {
  constexpr int kThreads = 8, kHops = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    starters.emplace_back([&, t] {
      testing::run_on_stack(std::size_t{64} << 10, [&] {
        for (int i = 0; i < kHops; ++i) {
          int out = -1;
          const bool ran = run_with_stack(kNeed, [&] { out = t * kHops + i; });
          if (!ran || out != t * kHops + i) ++wrong;
        }
      });
    });
  }
  for (std::thread& s : starters) s.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Threads of this process, from /proc.
int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// A burst of callers gets a helper each; once it is over, all but a few of
// them end (a parked helper holds 16 MB of address space). In a forked child,
// which starts with no helpers and one thread.
TEST(RunWithStack, AllButAFewHelpersEndAfterABurst) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr int kCallers = 64;
    std::atomic<int> inside{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        testing::run_on_stack(std::size_t{64} << 10, [&] {
          run_with_stack(kNeed, [&] {
            // Each helper waits for all the others to start: 64 at once.
            ++inside;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (inside.load() < kCallers && std::chrono::steady_clock::now() < until)
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
          });
        });
      });
    }
    for (std::thread& c : callers) c.join();
    // Helpers end just after handing their work back. Left: this thread and
    // the idle helpers, at most four of them.
    constexpr int kThreadsLeft = 5;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int threads = thread_count();
    for (; threads > kThreadsLeft && std::chrono::steady_clock::now() < until; threads = thread_count())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool ok = inside.load() == kCallers && threads <= kThreadsLeft;
    if (!ok) std::fprintf(stderr, "%d helpers at once, %d threads after\n", inside.load(), threads);
    ::_exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_TRUE(testing_support::child_exits(child, status, std::chrono::seconds(30)));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ReadWholeFile, ReadsOnA64KbStack) {
  char path[] = "/tmp/tarnwick-read-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string data;
  for (int i = 0; data.size() < 200'000; ++i) data += std::to_string(i) + ' ';
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  std::string read;
  testing::run_on_stack(std::size_t{64} << 10, [&] { read = read_whole_file(path).value_or("failed"); });
  std::remove(path);
  EXPECT_EQ(read, data);
}

}  // namespace
}  // namespace tarnwick
