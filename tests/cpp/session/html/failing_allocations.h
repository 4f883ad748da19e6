// Allocations that fail on demand, as when memory has run out, and sweeps
// that run a call in forked children with every allocation from the k-th on
// failing, for every k from the call's first allocation to one past its
// last. This binary puts its own malloc, calloc and realloc in front of the
// C library's (they act only while armed), so libxml2 (through its hooks and
// the direct realloc of its node-set sort alike), the C++ runtime and our
// code all meet the failures.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::testing_alloc {

// From the `k`-th allocation on (counting from 0, on every thread) each one
// fails, or only `burst` of them when positive; none when `k` is negative.
// Restarts the count.
void fail_from(long k, long burst = 0);
// Allocations succeed again.
void stop_failing();
// Allocations counted since the last fail_from.
long counted();

// What a child of a sweep reports to the sweep (and by its exit status).
enum Outcome : int {
  kAnswered = 0,   // the call gave its whole, right answer
  kNoMemory = 1,   // it failed with the library's "not enough memory" error
  kNoThread = 2,   // its helper thread could not start
  kBadAlloc = 3,   // it threw std::bad_alloc (MemoryError in Python)
  kOther = 4,      // anything else: a wrong answer, another error
};

// How the children of a sweep ended: "answered", "no memory", "no thread",
// "bad_alloc", "other error" (the outcomes a child reported), "libxml2 sort
// exit" (libxml2 ended the child when its node-set sort found no memory, as
// it does with no way for a caller to stop it), "unexpected exit N" (an exit
// the child did not report: something else ended it), "signal N (NAME)",
// "hung", "not started".
struct Tally {
  long children = 0;
  std::map<std::string, long> ended;
  // Children that died by a signal, exited unexpectedly, hung or gave
  // another outcome.
  long faults() const;
  std::string text() const;
};

// The sweep of `call`: `prepare` runs in each child before the failures
// start (parsing what the call reads, starting threads), `call` under them;
// the child writes its outcome to the sweep just before it exits (an exit
// without it is not the call's outcome), and `call` stops the failures (
// stop_failing()) before it checks its answer. A child's standard error is
// kept, and shown with its end when that is a fault. The first child counts
// the call's allocations and times it with nothing failing (it must answer);
// children then run failing from k = 0, 1, ... until one answers. With a
// positive `burst` only that many fail, and k runs through every allocation
// the first child counted. With a `stride` above 1, k takes every stride-th
// value only. A child taking many times the first one's time counts as hung.
// Adds every child's end to `tally`.
void sweep(const std::string& what, const std::function<void()>& prepare, const std::function<Outcome()>& call,
           Tally& tally, long burst = 0, long stride = 1);

// Waits, allocating nothing, until `count` reaches `at_least`.
void wait_until(std::atomic<int>& count, int at_least);

// A thread with a stack of `stack_bytes`, started before the failures are:
// it runs `work` each time it is told to, allocating nothing to be told.
class ParkedThread {
 public:
  ParkedThread(std::size_t stack_bytes, std::function<void()> work);
  ParkedThread(const ParkedThread&) = delete;
  ParkedThread& operator=(const ParkedThread&) = delete;

  // Runs `work` there and waits for it.
  void run();

 private:
  static void* main(void* self);

  std::function<void()> work_;
  pthread_t thread_{};
  std::atomic<int> asked_{0};
  std::atomic<int> done_{0};
};

// Whether the longer sweeps were asked for (TARNWICK_LONG_SWEEPS=1).
bool long_sweeps();

// A sweep forks thousands of children, and a fork costs in proportion to
// the memory of the process that forks: the tests run before may have left
// hundreds of MB. So a sweep's test runs again in a process of its own (this
// binary, that test alone), and this reports how it ended. True in that
// process, where the test goes on to sweep; false here.
bool in_fresh_process();

}  // namespace tarnwick::testing_alloc
