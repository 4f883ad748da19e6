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

// Runs `work(context)` here when this thread has at least `need` bytes of stack
// left (the common case: no thread hop), else on a helper thread with
// kHelperStackBytes of stack while this thread waits. `need` must not exceed
// the helper's stack. An exception thrown by `work` reaches the caller. False
// when no helper thread could be started (work not run).
bool run_with_stack(std::size_t need, void (*work)(void*), void* context);

template <class F>
bool run_with_stack(std::size_t need, F&& work) {
  return run_with_stack(need, [](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); }, &work);
}

}  // namespace tarnwick
