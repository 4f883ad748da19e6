// The network listener of one tab: filters, the capture task and the waits.
//
// `start` registers one subscription for the six Network events before it
// returns, so no request after `start` is missed, and the capture task takes
// them from that one stream in wire order (a response is never handled before
// its request). A finished request that a packet waits for costs the body
// command, and the post-data command beside it when the request has post data
// the browser did not send with it; the task awaits them, and events wait in
// the stream meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cdp/client.h"
#include "cdp/runtime.h"
#include "error/error.h"
#include "listener/listener_state.h"
#include "listener/records.h"

namespace tarnwick {

class Listener {
 public:
  // An idle listener with the default filters (every URL, GET and POST, every
  // resource type); nothing is subscribed or sent until `start`. With a frame
  // scope only requests of that frame are captured.
  static Listener new_with_scope(cdp::RuntimePtr runtime, cdp::Page page,
                                 std::optional<std::string> scope_frame_id = std::nullopt);

  // One owner: two handles would be two views of one capture, which the
  // Python layer never makes. Dropping it neither stops nor clears anything.
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Empties the captured data and the last error, stores the lists that are
  // given (an empty list clears that filter; absent lists keep theirs) and
  // compiles the filters; then starts capturing unless it already does. A
  // target that does not compile fails with the invalid-regex error and
  // starts nothing (a running capture keeps its previous filters).
  Status start(std::optional<std::vector<std::string>> targets = std::nullopt, bool is_regex = false,
               std::optional<std::vector<std::string>> methods = std::nullopt,
               std::optional<std::vector<std::string>> resource_types = std::nullopt);

  // Blocks until `count` packets (1 for 0) are queued and takes them in queue
  // order; `timeout_ms` 0 looks once, none waits without a deadline.
  Result<std::vector<ListenerPacket>> wait(std::size_t count, std::optional<std::uint64_t> timeout_ms,
                                           bool fit_count);
  Result<ListenerPacket> wait_one(std::optional<std::uint64_t> timeout_ms);

  // Empties the captured data; the filters, the last error and the capture
  // stay as they are.
  Status clear();
  // Empties the captured data and the last error, ends the capture task and
  // wakes the waiters (who fail with the capture timeout). The filters stay
  // for a later `start`.
  Status stop();
  Result<bool> is_listening() const;

  const std::shared_ptr<ListenerShared>& shared() const { return shared_; }
  const cdp::RuntimePtr& runtime() const { return runtime_; }

 private:
  Listener(cdp::RuntimePtr runtime, cdp::Page page, std::shared_ptr<ListenerShared> shared)
      : runtime_(std::move(runtime)), page_(std::move(page)), shared_(std::move(shared)) {}

  cdp::RuntimePtr runtime_;
  cdp::Page page_;
  std::shared_ptr<ListenerShared> shared_;
};

// The body of the capture task of `generation`: hands each event of `events`
// to its handler until the stream ends (success) or a handler fails (its
// error). For Network.loadingFinished it first fetches the body and the post
// data.
cdp::Task<Status> run_listener(cdp::Page page, std::shared_ptr<ListenerShared> shared, cdp::EventStream events,
                               std::uint64_t generation);

// Network.loadingFinished: the commands above, sent together, never under
// the lock; a failed command counts as an absent value. A task that is no
// longer the current one, or that holds no packet for the request, sends
// nothing.
cdp::Task<Status> on_loading_finished(cdp::Page page, std::shared_ptr<ListenerShared> shared,
                                      std::uint64_t generation, nlohmann::json params);

}  // namespace tarnwick
