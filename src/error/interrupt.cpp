/*
 * Keeps a per-thread chain of interrupt scopes and runs the innermost scope's check from waits. A
 * Scope makes itself the thread's current scope when built and restores the outer one when
 * destroyed, so scopes must end in the reverse order of their creation. requested() runs the check
 * and latches its first true. sleep_for and slice_end split waits into kInterval pieces only while
 * a scope is installed.
 */
#include "error/interrupt.h"

#include <algorithm>
#include <thread>

#include "settings/settings.h"
#include "support/deadline.h"

namespace tarnwick::interrupt {

namespace {
// The innermost scope of this thread, or null when there is none. Each scope keeps the previous
// value in outer_.
thread_local Scope* tl_scope = nullptr;
}  // namespace

Scope::Scope(CheckFn fn, void* context) : fn_(fn), context_(context), outer_(tl_scope) { tl_scope = this; }

Scope::~Scope() { tl_scope = outer_; }

bool active() { return tl_scope != nullptr; }

bool requested() {
  Scope* s = tl_scope;
  if (s == nullptr) return false;
  // Once latched, the check is not run again. Only the innermost scope is consulted, never an
  // outer one.
  if (!s->interrupted_ && s->fn_(s->context_)) s->interrupted_ = true;
  return s->interrupted_;
}

bool pending() { return tl_scope != nullptr && tl_scope->interrupted(); }

// With a deadline 100 ms away this gives now + 40 ms. With a deadline 30 ms away, or one already
// past, it gives the deadline itself.
std::chrono::steady_clock::time_point slice_end(std::chrono::steady_clock::time_point deadline) {
  if (tl_scope == nullptr) return deadline;
  const auto now = std::chrono::steady_clock::now();
  // Compared as a distance: `now + kInterval` could pass a far deadline's
  // end of the clock.
  if (deadline <= now || deadline - now <= kInterval) return deadline;
  return now + kInterval;
}

// requested() runs before each slice, so even a zero duration runs the check once, and a stop that
// comes during the sleep is seen within kInterval.
bool sleep_for(std::chrono::steady_clock::duration d) {
  if (tl_scope == nullptr) {
    std::this_thread::sleep_for(d);
    return true;
  }
  const WaitClock::time_point end = deadline_after(Duration(d));
  for (;;) {
    if (requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, kInterval));
  }
}

TarnwickError interrupted_error() {
  return TarnwickError::browser_operation(settings::call_interrupted_message());
}

}  // namespace tarnwick::interrupt
