// Running code whose stack use we cannot bound by the caller's stack: a
// library that recurses as deep as its own limits allow. Callers on threads
// with a small stack (a Python thread after threading.stack_size(64 KB), musl's
// 128 KB default) would overflow; the work moves to a helper thread whose stack
// we size, and the caller waits for it.
#pragma once

#include <cstddef>
#include <type_traits>

namespace tarnwick {

// Bytes of stack left below the caller's frame on this thread.
std::size_t stack_left();

// The stack of a helper thread: twice the usual 8 MB main-thread stack, so
// that anything a normal thread answers, a helper answers too.
inline constexpr std::size_t kHelperStackBytes = std::size_t{16} << 20;

// Helpers kept waiting for work once theirs is done: enough for a handful of
// small-stack threads asking at once to hop without starting a thread. Any
// more end and give back their stacks.
inline constexpr std::size_t kIdleHelpers = 4;

// Takes, once per thread, the blocks glibc gives a thread for the
// thread-local variables of this library and of the C++ runtime (glibc
// allocates them at their first use and ends the process when it cannot),
// and reads the thread's stack bounds (with allocations of glibc's). Taken
// here out of a reserve, running short shows as false instead. Callers that
// enter the library on threads it did not start call this before any other
// work (a thrown exception uses the runtime's block).
bool take_thread_storage();

// Takes a library's per-thread state on the calling thread; false when there
// was not enough memory for it.
using TakeThreadState = bool (*)();

// Runs `work(context)` here when this thread has at least `need` bytes of stack
// left (the common case: no thread hop), else on a helper thread with
// kHelperStackBytes of stack while this thread waits. The thread that runs the
// work takes what it needs first (a helper take_thread_storage(), either one
// `take_state` when given, once), so that running short of memory fails here
// instead of crashing inside the work. `need` must not exceed the helper's
// stack. An exception thrown by `work` reaches the caller. False when there
// was not enough memory to start a helper thread or for the thread to take
// that state (work not run).
bool run_with_stack(std::size_t need, void (*work)(void*), void* context, TakeThreadState take_state = nullptr);

template <class F>
bool run_with_stack(std::size_t need, F&& work, TakeThreadState take_state = nullptr) {
  return run_with_stack(
      need, [](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); }, &work, take_state);
}

}  // namespace tarnwick
