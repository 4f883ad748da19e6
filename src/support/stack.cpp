#include "support/stack.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>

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
  // Held while a helper thread is started and while a thread takes its
  // memory out of a reserve, so that threads doing so together do not take
  // each other's room.
  std::mutex starting;
};

// Never destroyed: idle helpers wait on it until the process ends, and a
// static destructor must not pull it from under them. Built in place, so
// that the first hop allocates nothing for it.
alignas(Pool) unsigned char g_pool_room[sizeof(Pool)];

Pool& pool() {
  static Pool* const made = [] {
    // A forked child has none of the parent's helper threads: it starts an
    // empty pool in the same room (what the parent's held is dropped).
    pthread_atfork(nullptr, nullptr, [] { new (g_pool_room) Pool; });
    return new (g_pool_room) Pool;
  }();
  return *made;
}

// glibc loads libgcc_s's unwinder the first time an exception passes through
// one of its own frames (std::call_once runs its callable inside
// pthread_once) and ends the process when that load fails, as it does when
// memory has run out. Loading it now, with the pool, leaves nothing to load
// or allocate later.
[[maybe_unused]] const bool g_loaded = [] {
  std::once_flag flag;
  try {
    std::call_once(flag, [] { throw 0; });
  } catch (int) {
  }
  pool();
  return true;
}();

// Allocating a reserve is where too little memory shows, as a failure;
// giving it back just before `take` leaves the room for what `take`
// allocates. A reserve of 64 KB stays below malloc's threshold for a mapping
// of its own, so the room it leaves is in the thread's arena.
constexpr std::size_t kReserveBytes = std::size_t{64} << 10;

template <class F>
bool out_of_reserve(F&& take) {
  std::lock_guard lock(pool().starting);
  void* reserve = std::malloc(kReserveBytes);
  if (reserve == nullptr) return false;
  std::free(reserve);
  return take();
}

// Set on the threads that have taken their storage. Reading a pthread key
// costs glibc no allocation, where a thread-local variable of ours would.
pthread_key_t g_storage_key;
const bool g_have_storage_key = pthread_key_create(&g_storage_key, nullptr) == 0;

// Any thread-local variable of this library: all of them share one block.
thread_local volatile bool tl_storage_taken = false;

// The state a helper has taken.
thread_local TakeThreadState tl_taken_state = nullptr;

bool take_work_state(bool first, TakeThreadState state) {
  if (first) {
    if (!take_thread_storage()) return false;
    tl_taken_state = nullptr;
  }
  if (state == nullptr || state == tl_taken_state) return true;
  // A library's per-thread state can crash it when it cannot be allocated
  // (libxml2's does): taken out of a reserve too.
  return out_of_reserve([&] {
    if (!state()) return false;
    tl_taken_state = state;
    return true;
  });
}

void* helper_main(void* first_job) {
  Job* job = static_cast<Job*>(first_job);
  Pool& pool = *job->pool;
  Helper self;
  bool first = true;
  for (;;) {
    // Everything on the first job; later, only a state not taken yet.
    const bool ready = take_work_state(first, job->take_state);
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

bool take_thread_storage() {
  if (g_have_storage_key && pthread_getspecific(g_storage_key) != nullptr) return true;
  return out_of_reserve([] {
    tl_storage_taken = true;
    // The stack's bounds are read once a thread, with allocations of glibc's.
    (void)bounds();
    // The C++ runtime's block, which a thrown exception needs. The function
    // is declared pure: its result is kept, or the call would be dropped.
    [[maybe_unused]] const volatile int in_flight = std::uncaught_exceptions();
    // Unmarked when the key cannot be set: the next call takes again.
    if (g_have_storage_key) pthread_setspecific(g_storage_key, &g_storage_key);
    return true;
  });
}

std::size_t stack_left() {
  const std::uintptr_t low = bounds().low;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (low == 0 || here <= low) return 0;
  return here - low;
}

bool run_with_stack(std::size_t need, void (*work)(void*), void* context, TakeThreadState take_state) {
  if (stack_left() >= need) {
    if (!take_work_state(false, take_state)) return false;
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
