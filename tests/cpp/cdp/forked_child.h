// Waiting for a forked child of a test: a child that hangs is ended and
// reported, instead of hanging the test binary with it.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tarnwick::testing_support {

// Success once `child` has exited (its wait status in `status`) within
// `within`; else the child is killed and reaped, and the failure says it hung.
inline ::testing::AssertionResult child_exits(pid_t child, int& status, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child) return ::testing::AssertionSuccess();
    if (got < 0) return ::testing::AssertionFailure() << "waitpid on the forked child failed: errno " << errno;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return ::testing::AssertionFailure() << "the forked child hung: still running after "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(within).count()
                                       << " ms, killed";
}

}  // namespace tarnwick::testing_support
