// Deadlines of waits, polls and command timeouts: one clock, one way to turn
// a timeout of any size into an instant, one way to read the time left.
//
// A timeout is an unsigned count of milliseconds, up to 2^64-1, or a
// `Duration` (the settings' command and connect timeouts, which may be
// Duration::max()). Sums on the clock are capped at `kFarSpan` ahead of now,
// far enough never to pass in a program's life and near enough that no clock
// arithmetic overflows. Error messages report the timeout as it was
// configured, never the cap.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tarnwick {

using WaitClock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// About thirty years.
inline constexpr std::chrono::milliseconds kFarSpan = std::chrono::hours(24 * 365 * 30);
inline constexpr std::uint64_t kFarSpanMs = static_cast<std::uint64_t>(kFarSpan.count());

// The span of a timeout, capped at kFarSpan.
constexpr std::chrono::milliseconds capped_span(std::uint64_t timeout_ms) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, kFarSpanMs)));
}

// A span capped at kFarSpan.
constexpr Duration capped_span(Duration span) { return std::min<Duration>(span, kFarSpan); }

// The same for a span in milliseconds, capped before it is read in
// nanoseconds (where a large one would overflow).
constexpr std::chrono::milliseconds capped_span(std::chrono::milliseconds span) { return std::min(span, kFarSpan); }

// The instant `span` after `start` (a clock reading the caller keeps, to
// measure from it again without reading the clock twice), at most kFarSpan
// after it; `start` itself for a span of zero or less.
inline WaitClock::time_point deadline_from(WaitClock::time_point start, Duration span) {
  return span <= Duration::zero() ? start : start + capped_span(span);
}

// The instant `timeout_ms` from now, at least one millisecond ahead (a wait
// of 0 still makes its one attempt) and at most kFarSpan.
inline WaitClock::time_point deadline_after(std::uint64_t timeout_ms) {
  return deadline_from(WaitClock::now(), capped_span(std::max<std::uint64_t>(timeout_ms, 1)));
}

// The instant `span` from now, at most kFarSpan ahead; now itself for a span
// of zero or less.
inline WaitClock::time_point deadline_after(Duration span) { return deadline_from(WaitClock::now(), span); }

// The whole milliseconds from now to `deadline`, rounded down; 0 once it has
// passed.
inline std::uint64_t remaining_timeout_ms(WaitClock::time_point deadline) {
  const WaitClock::time_point now = WaitClock::now();
  if (deadline <= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
}

// The instant `timeout_ms` from now, at most kFarSpan ahead; now itself for
// 0, so that a wait given 0 checks once and does not wait.
inline WaitClock::time_point check_once_deadline(std::uint64_t timeout_ms) {
  return deadline_from(WaitClock::now(), capped_span(timeout_ms));
}

// The time left before `deadline` as the span of the next step: at least a
// millisecond, so that a step started at the deadline still makes its one
// attempt.
inline Duration remaining_span(WaitClock::time_point deadline) {
  return std::chrono::milliseconds(std::max<std::uint64_t>(remaining_timeout_ms(deadline), 1));
}

inline bool deadline_passed(WaitClock::time_point deadline) { return WaitClock::now() >= deadline; }

}  // namespace tarnwick
