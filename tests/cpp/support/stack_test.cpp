// Work that needs a deep stack, asked for on threads with little: it runs
// where there is room, callers on small stacks get their answers and
// exceptions back, and a file is read without a large stack frame.
#include "support/stack.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
