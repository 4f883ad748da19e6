// Knowing that a thread has begun a wait, instead of guessing it from time.
//
// The library's waits wake at least every interrupt::kInterval while an
// interrupt check is installed on their thread, and run the check between
// two readings of the state they wait on. A probe installs a check that never
// asks to stop and counts its runs: once it has run, the wait has begun, and
// whatever another thread changes from then on is seen by that wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "error/interrupt.h"

namespace tarnwick::testing_support {

class WaitProbe {
 public:
  // Made on the thread that is about to wait, for the span of that wait.
  WaitProbe() : scope_(&WaitProbe::check, this) {}
  WaitProbe(const WaitProbe&) = delete;
  WaitProbe& operator=(const WaitProbe&) = delete;

  // From another thread: blocks until the check has run `n` times in all.
  // False when the wait returned first (call wait_returned() after it).
  bool await_checks(std::size_t n) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return checks_ >= n || returned_; });
    return checks_ >= n;
  }
  bool await_waiting() { return await_checks(1); }

  std::size_t checks() {
    std::lock_guard lk(m_);
    return checks_;
  }

  // On the waiting thread once its wait is over: a thread still waiting for
  // a check stops waiting.
  void wait_returned() {
    {
      std::lock_guard lk(m_);
      returned_ = true;
    }
    cv_.notify_all();
  }

 private:
  static bool check(void* self) {
    auto* p = static_cast<WaitProbe*>(self);
    {
      std::lock_guard lk(p->m_);
      ++p->checks_;
    }
    p->cv_.notify_all();
    return false;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::size_t checks_ = 0;
  bool returned_ = false;
  interrupt::Scope scope_;  // last: removed before the rest goes
};

}  // namespace tarnwick::testing_support
