// The ws:// transport: the opening handshake, then our own framing on the
// bare socket.
#pragma once

#include <memory>
#include <string>

#include "cdp/endpoint.h"
#include "cdp/runtime.h"

namespace tarnwick::cdp {

class ConnectionImpl;

// Opens the ws:// endpoint `u` (read from `url`) within `timeout`.
Task<Result<std::shared_ptr<ConnectionImpl>>> open_raw_ws(RuntimePtr rt, std::string url, ParsedUrl u, Duration timeout);

}  // namespace tarnwick::cdp
