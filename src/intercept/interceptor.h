// Request interception of one tab. While started, the browser pauses every
// request of the tab (Fetch domain, request stage); the pause-handling task
// lets through at once every request that does not pass the filters and
// queues the others for callers, who take them oldest first and answer each
// one: go on (with overrides), a response of their own, or a network error.
//
// The tab must never freeze because of us: `stop`, a `start` while running
// and the end of the task each let the requests they drop go on unchanged,
// and the end of the task also switches pausing off.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/client.h"
#include "cdp/runtime.h"
#include "error/error.h"
#include "listener/records.h"
#include "listener/target_matcher.h"
#include "settings/settings.h"

namespace tarnwick {

inline constexpr settings::Word kInterceptorWord{"interceptor", "拦截器"};
inline constexpr settings::Word kInterceptRuleWord{"intercept", "拦截规则"};
inline constexpr settings::Word kInterceptStateWord{"intercept state", "拦截状态"};

// The compiled arguments of `start`. Unlike the listener there are no default
// methods, and a given empty list is an empty set that lets nothing pass.
struct InterceptFilters {
  TargetMatcher targets;
  std::optional<std::set<std::string>> methods;
  std::optional<std::set<std::string>> resource_types;

  static Result<InterceptFilters> compile(const std::optional<std::vector<std::string>>& targets, bool is_regex,
                                          const std::optional<std::vector<std::string>>& methods,
                                          const std::optional<std::vector<std::string>>& resource_types);

  // Methods, then resource types (both compared in ASCII upper case), then
  // the URL targets.
  bool matches(std::string_view url, std::string_view method, std::string_view resource_type) const;
};

// Absent stays absent; a given list, an empty one too, becomes the set of
// its entries in ASCII upper case.
std::optional<std::set<std::string>> normalize_intercept_set(const std::optional<std::vector<std::string>>& list);

// One queued paused request, copied from its Fetch.requestPaused event.
struct InterceptedRequestInfo {
  // The Fetch domain's id, which every answer names.
  std::string request_id;
  std::string url;
  std::string method;
  // The protocol's name ("Document", "XHR", ...), as the browser spelled it.
  std::string resource_type;
  HeaderMap headers;
};

struct InterceptState {
  InterceptFilters filters;
  std::deque<InterceptedRequestInfo> queue;
  // Every request we queued that nobody has started to answer: the queued
  // ones and those handed out by `wait`. An answer takes its id out first,
  // so a request is answered at most once.
  std::unordered_set<std::string> pending;
  std::optional<std::string> last_error;
  // Present while the pause-handling task is ours: "running".
  std::optional<cdp::TaskHandle> task;
  // Names the current task, so that a task stopped just as it ended never
  // records its end over the state of a newer one.
  std::uint64_t task_generation = 0;
  // Matching requests are queued; otherwise every request goes on at once.
  bool active = false;
};

struct InterceptShared {
  std::mutex mutex;
  std::condition_variable changed;
  InterceptState state;
  // Serialises start, stop and the clean-up at the end of a task, which all
  // send commands; the state lock is never held over a command.
  cdp::AsyncMutex start_stop;
};

// The protocol's Network.ErrorReason.
enum class NetworkErrorReason {
  Failed,
  Aborted,
  TimedOut,
  AccessDenied,
  ConnectionClosed,
  ConnectionReset,
  ConnectionRefused,
  ConnectionAborted,
  ConnectionFailed,
  NameNotResolved,
  InternetDisconnected,
  AddressUnreachable,
  BlockedByClient,
  BlockedByResponse,
};
std::string_view network_error_reason_name(NetworkErrorReason reason);
std::optional<NetworkErrorReason> parse_network_error_reason(std::string_view name);

// What replaces the browser's own request when it goes on; absent members
// are left as the browser built them. Headers replace all of the request's.
struct ContinueOverrides {
  std::optional<std::string> url;
  std::optional<std::string> method;
  std::optional<HeaderMap> headers;
  std::optional<std::string> post_data;
};

// One Fetch.continueRequest; it does not look at `pending`.
// The command is built when the operation is created.
cdp::Task<Status> continue_request_async(const cdp::Page& page, std::string request_id, ContinueOverrides overrides,
                                         std::string_view label);
Status continue_request(const cdp::RuntimePtr& runtime, const cdp::Page& page, std::string request_id,
                        ContinueOverrides overrides);

// A paused request handed out by `Interceptor::wait`. It keeps its
// interceptor's handles, so it stays usable after the interceptor is gone.
// Each answer takes the request out of `pending` first: a second answer, or
// one after `stop`, `start` or the end of the task dropped it, fails with
// "intercepted request `{}` is no longer pending" and sends nothing. A
// failed answer puts it back, so it may be answered again.
class InterceptedRequest {
 public:
  const std::string& url() const { return info_.url; }
  const std::string& method() const { return info_.method; }
  const std::string& resource_type() const { return info_.resource_type; }
  const HeaderMap& headers() const { return info_.headers; }

  Status continue_request(ContinueOverrides overrides = {});
  // `body` is bytes; absent members take the browser's defaults.
  Status fulfill(std::int64_t status, std::optional<std::string> body = std::nullopt,
                 std::optional<HeaderMap> headers = std::nullopt, std::optional<std::string> phrase = std::nullopt);
  Status fail(NetworkErrorReason reason);
  Status abort() { return fail(NetworkErrorReason::Aborted); }
  const cdp::RuntimePtr& runtime() const { return runtime_; }

 private:
  friend class Interceptor;
  InterceptedRequest(InterceptedRequestInfo info, cdp::RuntimePtr runtime, cdp::Page page,
                     std::shared_ptr<InterceptShared> shared)
      : info_(std::move(info)), runtime_(std::move(runtime)), page_(std::move(page)), shared_(std::move(shared)) {}
  // Takes the request out of `pending`, then runs the answer's command.
  Status answer(cdp::Task<Status> command);

  InterceptedRequestInfo info_;
  cdp::RuntimePtr runtime_;
  cdp::Page page_;
  std::shared_ptr<InterceptShared> shared_;
};

// A cheap value: copies act on the same interception. Dropping handles stops
// nothing. Every synchronous operation blocks its caller on the runtime and
// must not be called from a worker thread.
class Interceptor {
 public:
  // Idle: nothing subscribed, sent or started.
  Interceptor(cdp::RuntimePtr runtime, cdp::Page page);

  // Replaces every filter, empties the queue and lets the requests it held go
  // on, clears the last error and queues matching requests from now on. From
  // idle it subscribes to Fetch.requestPaused, enables pausing and starts the
  // task; while running it sends nothing for the new filters.
  Status start(std::optional<std::vector<std::string>> targets = std::nullopt, bool is_regex = false,
               std::optional<std::vector<std::string>> methods = std::nullopt,
               std::optional<std::vector<std::string>> resource_types = std::nullopt);
  // The oldest queued request; none when the deadline passes first (0 looks
  // once, absent waits without a deadline). Fails when not running, not
  // active, or stopped during the wait.
  Result<std::optional<InterceptedRequest>> wait(std::optional<std::uint64_t> timeout_ms);
  // Lets every unanswered request go on, switches pausing off and ends the
  // task. If switching off fails, its error is returned and the task goes on
  // letting every request through.
  Status stop();
  Result<bool> is_listening() const;

  const std::shared_ptr<InterceptShared>& shared() const { return shared_; }
  const cdp::RuntimePtr& runtime() const { return runtime_; }

 private:
  cdp::RuntimePtr runtime_;
  cdp::Page page_;
  std::shared_ptr<InterceptShared> shared_;
};

// The task's handling of one Fetch.requestPaused event: queue it, or let it
// through. A failed command ends the task.
cdp::Task<Status> on_request_paused(cdp::Page page, std::shared_ptr<InterceptShared> shared, nlohmann::json params,
                                    std::uint64_t generation);

// Records the end of task `generation` (nothing when a stop already took it
// over): inactive, nothing pending, no task, `message` as the last error.
// Returns the ids that were pending, for the caller to let go; none when the
// task was no longer current.
std::optional<std::vector<std::string>> set_interceptor_stopped(InterceptShared& shared, std::uint64_t generation,
                                                                std::optional<std::string> message);

}  // namespace tarnwick
