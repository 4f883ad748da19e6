// Giving up a wait because the program asked to (Ctrl-C in the Python layer).
//
// The layer that owns the thread installs a check for the duration of one
// call; code that waits (block_on, the trackers' waits, sleeps, transfers)
// wakes at least every kInterval while a check is installed and runs it with
// no lock held. Once the check has said "stop", the thread's scope stays
// interrupted: every later wait of the same call ends at once, and the
// operation returns interrupted_error() up to the layer that installed it.
// A thread without a check waits exactly as it would without this module.
#pragma once

#include <chrono>

#include "error/error.h"

namespace tarnwick::interrupt {

inline constexpr std::chrono::milliseconds kInterval{40};

// Returns true when the call must be abandoned. Runs on the waiting thread.
using CheckFn = bool (*)(void* context);

// Installs a check on the current thread for its lifetime (scopes nest; the
// inner one wins, the outer one comes back).
class Scope {
 public:
  Scope(CheckFn fn, void* context);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  // True once the check has asked to stop.
  bool interrupted() const { return interrupted_; }

 private:
  friend bool requested();
  CheckFn fn_;
  void* context_;
  bool interrupted_ = false;
  Scope* outer_;
};

// True when the current thread has a check installed (its waits must wake
// every kInterval).
bool active();
// Runs the current thread's check (false without one); sticky once true.
// Never call it with a lock held: the check may wait for the interpreter.
bool requested();
// True when the current thread's check has already asked to stop, without
// running it again.
bool pending();

// The wake-up point of a wait towards `deadline`: the deadline itself
// without a check, at most kInterval away with one.
std::chrono::steady_clock::time_point slice_end(std::chrono::steady_clock::time_point deadline);

// Sleeps for `d`, in slices when a check is installed. False when the sleep
// was cut short by the check.
bool sleep_for(std::chrono::steady_clock::duration d);

// BrowserOperation "the call was interrupted".
TarnwickError interrupted_error();

}  // namespace tarnwick::interrupt
