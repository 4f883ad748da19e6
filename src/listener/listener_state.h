// A network listener's filters and its one shared state, with the locked
// steps its handle and capture task share: updating filters, emptying the
// captured data, ending the task and waiting for packets.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "error/error.h"
#include "listener/records.h"
#include "listener/target_matcher.h"
#include "settings/settings.h"

namespace tarnwick {

inline constexpr settings::Word kListenerWord{"listener", "监听器"};
// The kind word of an invalid listener target pattern.
inline constexpr settings::Word kListenerRuleWord{"listener", "监听规则"};

// The filters as the caller gave them.
struct ListenerFilterConfig {
  std::optional<std::vector<std::string>> targets;
  bool is_regex = false;
  std::optional<std::vector<std::string>> methods;
  std::optional<std::vector<std::string>> resource_types;

  // Defaults: every URL, GET and POST, every resource type.
  static ListenerFilterConfig defaults();
};

// The compiled filters; an absent set captures everything.
struct ListenerFilters {
  TargetMatcher targets;
  std::optional<std::set<std::string>> methods;
  std::optional<std::set<std::string>> resource_types;

  static Result<ListenerFilters> compile(const ListenerFilterConfig& config);

  // Methods, then resource types, then targets; the first that fails
  // rejects. A resource-type filter rejects a request that names no type.
  std::optional<TargetMatch> check(std::string_view method, const std::optional<std::string>& resource_type,
                                   std::string_view url) const;
};

// The listener's rule: an absent or empty list filters nothing (none);
// otherwise the upper-cased set. The listener never holds an empty set.
std::optional<std::set<std::string>> normalize_set(const std::optional<std::vector<std::string>>& list);
std::optional<std::vector<std::string>> default_listener_methods();

// The capture task as the state knows it: a way to abort it. Kept
// type-erased so the state does not depend on the runtime.
struct ListenerTaskHandle {
  std::function<void()> abort;
};

struct ListenerState {
  ListenerFilters filters;
  std::deque<ListenerPacket> ready;
  std::string page_target_id;
  ListenerFilterConfig filter_config;
  // Only requests of this frame are captured when present.
  std::optional<std::string> scope_frame_id;
  std::optional<std::string> last_error;
  std::unordered_map<std::string, PendingPacket> pending;
  std::unordered_map<std::string, ListenerRequestExtraInfo> early_request_extra_info;
  std::unordered_map<std::string, ListenerResponseExtraInfo> early_response_extra_info;
  std::unordered_map<std::string, std::shared_ptr<ListenerPacketLateExtraInfo>> late_extra_info;
  std::optional<ListenerTaskHandle> task;
  // Names the current task; bumped by each spawn and each stop, so that a
  // task that was aborted or replaced can never change the capture of a newer
  // one nor record its end.
  std::uint64_t task_generation = 0;
  bool running = false;
};

// The state and the condition variable that every change a waiter may care
// about ends with a wake-all on.
struct ListenerShared {
  ListenerShared(std::string page_target_id, std::optional<std::string> scope_frame_id);

  std::mutex mutex;
  std::condition_variable changed;
  ListenerState state;
};

// Stores the lists that are given (an empty list clears that filter; an
// absent one keeps it; `is_regex` follows only given targets) and compiles the
// whole config. On a compile error the stored config stays updated and the
// compiled filters stay as they were.
Status update_listener_filters(ListenerState& state, std::optional<std::vector<std::string>> targets, bool is_regex,
                               std::optional<std::vector<std::string>> methods,
                               std::optional<std::vector<std::string>> resource_types);

// Empties `ready`, `pending` and the three extra-info maps.
void clear_captured(ListenerState& state);

// Up to n packets from the front of the queue, in queue order.
std::vector<ListenerPacket> pop_packets(std::deque<ListenerPacket>& ready, std::size_t n);

// "listener is not running", with the stored error when there is one.
TarnwickError listener_not_running_error(const ListenerState& state);

// Whether the task of `generation` is the one capturing; the caller holds the
// state lock. An abort only lands at the task's next suspension point, on the
// task's own strand, so `stop` returns before it: a stopped task may still be
// handed events from its own subscription (copies of those the next task gets)
// and must change nothing.
bool is_current_task(const ListenerState& state, std::uint64_t generation);

// The end of the capture task of `generation`: not running, no task, the
// given error text as `last_error`, waiters woken. Does nothing when that task
// is no longer the state's current one.
void set_listener_stopped(ListenerShared& shared, std::uint64_t generation, std::optional<std::string> error);

// Blocks until `count` packets (1 when 0) are queued and takes them. A zero
// timeout is a deadline at the moment of the call; none waits without one.
// Fails with the not-running error when the listener is not running at the
// call or its task ended with an error; otherwise with the capture timeout
// (or, with `fit_count` false, returns the fewer packets queued).
Result<std::vector<ListenerPacket>> wait_for_packets(ListenerShared& shared, std::size_t count,
                                                     std::optional<std::uint64_t> timeout_ms, bool fit_count);

}  // namespace tarnwick
