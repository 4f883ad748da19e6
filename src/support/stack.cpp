#include "support/stack.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <utility>
#include <mutex>
#include <vector>

namespace tarnwick {

namespace {

struct StackBounds {
  std::uintptr_t low = 0;  // 0: unknown
};

StackBounds read_bounds() {
  StackBounds b;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    // The guard page sits inside the reported range on some libcs.
    std::size_t guard = 0;
    pthread_attr_getguardsize(&attr, &guard);
    b.low = reinterpret_cast<std::uintptr_t>(addr) + guard;
  }
  pthread_attr_destroy(&attr);
  return b;
}

// Reading the bounds of the main thread goes through /proc: once a thread.
const StackBounds& bounds() {
  thread_local const StackBounds b = read_bounds();
  return b;
}

// One helper thread, reused: a hop is two wake-ups, not a thread start.
struct Helper {
  std::mutex m;
  std::condition_variable cv;
  void (*work)(void*) = nullptr;
  void* context = nullptr;
  bool done = false;
  std::exception_ptr thrown;
};

struct Pool {
  std::mutex m;
  std::vector<Helper*> idle;
};

// Never destroyed: idle helpers wait on their own state until the process
// ends, and a static destructor must not pull it from under them.
Pool* g_pool = nullptr;
std::once_flag g_pool_once;

Pool& pool() {
  std::call_once(g_pool_once, [] {
    g_pool = new Pool;
    // A forked child has none of the parent's helper threads: it starts an
    // empty pool (the parent's is left as it was, unreachable).
    pthread_atfork(nullptr, nullptr, [] { g_pool = new Pool; });
  });
  return *g_pool;
}

void* helper_main(void* p) {
  Helper& h = *static_cast<Helper*>(p);
  std::unique_lock lock(h.m);
  for (;;) {
    h.cv.wait(lock, [&] { return h.work != nullptr; });
    try {
      h.work(h.context);
    } catch (...) {
      h.thrown = std::current_exception();
    }
    h.work = nullptr;
    h.done = true;
    h.cv.notify_all();
  }
  return nullptr;
}

Helper* take_helper() {
  Pool& p = pool();
  {
    std::lock_guard lock(p.m);
    if (!p.idle.empty()) {
      Helper* h = p.idle.back();
      p.idle.pop_back();
      return h;
    }
  }
  auto* h = new Helper;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kHelperStackBytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, helper_main, h);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete h;
    return nullptr;
  }
  pthread_detach(thread);
  return h;
}

}  // namespace

std::size_t stack_left() {
  const std::uintptr_t low = bounds().low;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (low == 0 || here <= low) return 0;
  return here - low;
}

bool run_with_stack(std::size_t need, void (*work)(void*), void* context) {
  if (stack_left() >= need) {
    work(context);
    return true;
  }
  Helper* h = take_helper();
  if (h == nullptr) return false;
  std::exception_ptr thrown;
  {
    std::unique_lock lock(h->m);
    h->work = work;
    h->context = context;
    h->done = false;
    h->cv.notify_all();
    h->cv.wait(lock, [&] { return h->done; });
    thrown = std::exchange(h->thrown, nullptr);
  }
  {
    Pool& p = pool();
    std::lock_guard lock(p.m);
    p.idle.push_back(h);
  }
  if (thrown) std::rethrow_exception(thrown);
  return true;
}

}  // namespace tarnwick
