/*
 * Holds the listener's filter defaults and compilation, the per-request filter check, and the
 * locked steps on the shared state. The handle and the capture task both work on ListenerShared
 * under its one mutex; set_listener_stopped releases that lock and then wakes `changed`, and
 * wait_for_packets sleeps on `changed`, rechecking `running` and the queue size on each wake.
 * Generation numbers let the end of an aborted or replaced task be ignored.
 */
#include "listener/listener_state.h"

#include <chrono>
#include <utility>

#include "error/interrupt.h"
#include "support/deadline.h"

namespace tarnwick {

ListenerFilterConfig ListenerFilterConfig::defaults() {
  return ListenerFilterConfig{.methods = default_listener_methods()};
}

// Targets compile first, so a bad pattern returns before any set is built and the caller's
// compiled filters stay untouched. Through normalize_set an empty method or type list means no
// filter at all.
Result<ListenerFilters> ListenerFilters::compile(const ListenerFilterConfig& config) {
  auto targets = TargetMatcher::compile(config.targets, config.is_regex, kListenerRuleWord);
  if (!targets) return fail(std::move(targets.error()));
  return ListenerFilters{
      .targets = std::move(*targets),
      .methods = normalize_set(config.methods),
      .resource_types = normalize_set(config.resource_types),
  };
}

std::optional<TargetMatch> ListenerFilters::check(std::string_view method,
                                                  const std::optional<std::string>& resource_type,
                                                  std::string_view url) const {
  // Both sides are upper-cased, so "get" passes a "GET" filter; with the default {GET, POST} a
  // "put" request becomes "PUT" and is rejected before any target is tried.
  if (methods && !methods->contains(ascii_upper(method))) return std::nullopt;
  if (resource_types && (!resource_type || !resource_types->contains(ascii_upper(*resource_type)))) {
    return std::nullopt;
  }
  return targets.match(url);
}

// Example: {"xhr", "Fetch"} gives {"XHR", "FETCH"}; an empty vector gives no set.
std::optional<std::set<std::string>> normalize_set(const std::optional<std::vector<std::string>>& list) {
  if (!list || list->empty()) return std::nullopt;
  return upper_ascii_set(*list);
}

std::optional<std::vector<std::string>> default_listener_methods() {
  return std::vector<std::string>{"GET", "POST"};
}

ListenerShared::ListenerShared(std::string page_target_id, std::optional<std::string> scope_frame_id) {
  state.page_target_id = std::move(page_target_id);
  state.scope_frame_id = std::move(scope_frame_id);
  state.filter_config = ListenerFilterConfig::defaults();
  // The defaults always compile: no regular expressions among them.
  state.filters = *ListenerFilters::compile(state.filter_config);
}

Status update_listener_filters(ListenerState& state, std::optional<std::vector<std::string>> targets, bool is_regex,
                               std::optional<std::vector<std::string>> methods,
                               std::optional<std::vector<std::string>> resource_types) {
  // With no list given the stored config is not touched and nothing is recompiled, so the running
  // filters stay exactly as they are.
  if (!targets && !methods && !resource_types) return {};
  ListenerFilterConfig& config = state.filter_config;
  if (targets) {
    config.targets = targets->empty() ? std::nullopt : std::move(targets);
    config.is_regex = is_regex;
  }
  if (methods) config.methods = methods->empty() ? std::nullopt : std::move(methods);
  if (resource_types) config.resource_types = resource_types->empty() ? std::nullopt : std::move(resource_types);
  // The stored config was already changed, so a target that fails here stays stored and makes
  // every later call that leaves the targets alone fail again until new targets replace it.
  auto compiled = ListenerFilters::compile(config);
  if (!compiled) return fail(std::move(compiled.error()));
  state.filters = std::move(*compiled);
  return {};
}

// Filters, `last_error`, `running` and the task handle are left alone.
void clear_captured(ListenerState& state) {
  state.ready.clear();
  state.pending.clear();
  state.early_request_extra_info.clear();
  state.early_response_extra_info.clear();
  state.late_extra_info.clear();
}

std::vector<ListenerPacket> pop_packets(std::deque<ListenerPacket>& ready, std::size_t n) {
  std::vector<ListenerPacket> out;
  // Clamped: asking for 5 with 2 queued yields 2; asking for 0 yields none.
  n = std::min(n, ready.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(ready.front()));
    ready.pop_front();
  }
  return out;
}

TarnwickError listener_not_running_error(const ListenerState& state) {
  if (!state.last_error) return TarnwickError::browser_operation(settings::component_not_running_message(kListenerWord));
  return TarnwickError::browser_operation(
      settings::component_not_running_with_error_message(kListenerWord, *state.last_error));
}

bool is_current_task(const ListenerState& state, std::uint64_t generation) {
  // Both tests are needed: set_listener_stopped clears `running` without changing the generation,
  // so the generation alone would still match a task that has already ended.
  return state.running && state.task_generation == generation;
}

void set_listener_stopped(ListenerShared& shared, std::uint64_t generation, std::optional<std::string> error) {
  {
    std::lock_guard lock(shared.mutex);
    ListenerState& state = shared.state;
    // An older task's end returns here, before changing anything, and also skips the wake below.
    if (state.task_generation != generation) return;
    state.running = false;
    state.task.reset();
    state.last_error = std::move(error);
  }
  shared.changed.notify_all();
}

Result<std::vector<ListenerPacket>> wait_for_packets(ListenerShared& shared, std::size_t count,
                                                     std::optional<std::uint64_t> timeout_ms, bool fit_count) {
  const std::size_t wanted = count == 0 ? 1 : count;
  std::optional<WaitClock::time_point> deadline;
  if (timeout_ms) {
    deadline = check_once_deadline(*timeout_ms);
  }

  std::unique_lock lock(shared.mutex);
  ListenerState& state = shared.state;
  // Checked once at the start; a listener that stops during the wait leaves the loop and is
  // handled by the outcome checks after it.
  if (!state.running) return fail(listener_not_running_error(state));
  while (state.running && state.ready.size() < wanted) {
    if (!deadline && !interrupt::active()) {
      shared.changed.wait(lock);
      continue;
    }
    // Without a deadline, an active interrupt check still makes the wait wake every interval; the
    // wake time is whatever interrupt::slice_end makes of that end.
    const auto end = deadline ? *deadline : WaitClock::now() + interrupt::kInterval;
    const auto wake = interrupt::slice_end(end);
    if (shared.changed.wait_until(lock, wake) == std::cv_status::timeout) {
      // Only a timed-out slice that reached the deadline itself ends the wait; a notify simply
      // loops back to recheck the queue.
      if (deadline && wake == *deadline) break;
      // Never run the check under the listener's lock.
      lock.unlock();
      const bool stop = interrupt::requested();
      lock.lock();
      if (stop) return fail(interrupt::interrupted_error());
    }
  }
  // Example: count 3 with 2 queued at the deadline returns those 2 when `fit_count` is false and
  // fails with the timeout when it is true.
  if (state.ready.size() >= wanted) return pop_packets(state.ready, wanted);
  if (!fit_count && !state.ready.empty()) return pop_packets(state.ready, state.ready.size());
  // `stop` clears `last_error`, so a stopped listener reports the timeout here; only a task that
  // ended with an error gives the not-running error with its text.
  if (state.running || !state.last_error) {
    return fail(TarnwickError::timeout("listener did not capture enough packets in time"));
  }
  return fail(listener_not_running_error(state));
}

}  // namespace tarnwick
