#include "support/stack.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>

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

struct Pool;

// One call's work, handed to a helper; it lives on the caller's stack.
struct Job {
  Pool* pool;
  void (*work)(void*);
  void* context;
  TakeThreadState take_state;
  std::condition_variable finished;
  bool done = false;
  bool ran = false;
  std::exception_ptr thrown;
};

// A parked helper; it lives on the helper's own stack.
struct Helper {
  std::condition_variable wake;
  Job* job = nullptr;
  Helper* next_idle = nullptr;
};

// Helpers are reused: a hop is two wake-ups, not a thread start.
struct Pool {
  // Guards every field here, and the jobs and helpers while they are handed over.
  std::mutex m;
  Helper* idle = nullptr;  // linked through next_idle: parking allocates nothing
  std::size_t idle_count = 0;
  // Held while a helper thread is started and while a new helper takes its
  // memory, so that helpers starting together do not take each other's room.
  std::mutex starting;
};

// Never destroyed: idle helpers wait on it until the process ends, and a
// static destructor must not pull it from under them.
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

// The state a helper has taken. Being thread-local, its first use is also
// what makes glibc allocate this library's thread-local block.
thread_local TakeThreadState tl_taken_state = nullptr;

// glibc allocates a library's thread-local block on its first use in a
// thread and ends the process when it cannot; a library's per-thread state
// can crash it too (libxml2's does). So a helper takes both before its work,
// out of a reserve: allocating the reserve is where too little memory shows,
// as a failure, and giving it back just before leaves the room for them.
constexpr std::size_t kReserveBytes = std::size_t{64} << 10;

bool take_thread_memory(Pool& pool, bool first, TakeThreadState state) {
  std::lock_guard lock(pool.starting);
  void* reserve = std::malloc(kReserveBytes);
  if (reserve == nullptr) return false;
  std::free(reserve);
  if (first) {
    tl_taken_state = nullptr;
    // The C++ runtime's block, which handing an exception back needs.
    (void)std::uncaught_exceptions();
  }
  if (state == nullptr) return true;
  if (!state()) return false;
  tl_taken_state = state;
  return true;
}

void* helper_main(void* first_job) {
  Job* job = static_cast<Job*>(first_job);
  Pool& pool = *job->pool;
  Helper self;
  bool first = true;
  for (;;) {
    // Everything on the first job; later, only a state not taken yet.
    const bool lacking = first || (job->take_state != nullptr && job->take_state != tl_taken_state);
    const bool ready = !lacking || take_thread_memory(pool, first, job->take_state);
    first = false;
    if (ready) {
      try {
        job->work(job->context);
      } catch (...) {
        job->thrown = std::current_exception();
      }
    }
    std::unique_lock lock(pool.m);
    job->ran = ready;
    job->done = true;
    // Under the lock: the caller cannot see `done` and drop the job before
    // this returns.
    job->finished.notify_one();
    // A helper that could not take its memory is of no use to the next job.
    if (!ready || pool.idle_count >= kIdleHelpers) return nullptr;
    self.next_idle = pool.idle;
    pool.idle = &self;
    ++pool.idle_count;
    self.wake.wait(lock, [&] { return self.job != nullptr; });
    job = self.job;
    self.job = nullptr;
  }
}

bool start_helper(Pool& pool, Job& job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kHelperStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc;
  {
    std::lock_guard lock(pool.starting);
    rc = pthread_create(&thread, &attr, helper_main, &job);
  }
  pthread_attr_destroy(&attr);
  return rc == 0;
}

}  // namespace

std::size_t stack_left() {
  const std::uintptr_t low = bounds().low;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (low == 0 || here <= low) return 0;
  return here - low;
}

bool run_with_stack(std::size_t need, void (*work)(void*), void* context, TakeThreadState take_state) {
  if (stack_left() >= need) {
    work(context);
    return true;
  }
  Pool& p = pool();
  Job job{.pool = &p, .work = work, .context = context, .take_state = take_state};
  std::unique_lock lock(p.m);
  if (Helper* h = p.idle) {
    p.idle = h->next_idle;
    --p.idle_count;
    h->job = &job;
    h->wake.notify_one();
  } else {
    lock.unlock();
    if (!start_helper(p, job)) return false;
    lock.lock();
  }
  job.finished.wait(lock, [&] { return job.done; });
  lock.unlock();
  if (job.thrown) std::rethrow_exception(job.thrown);
  return job.ran;
}

}  // namespace tarnwick
