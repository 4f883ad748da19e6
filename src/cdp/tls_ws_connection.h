// The wss:// transport: TLS with a verified peer, and Beast's WebSocket
// stream on the connection's loop.
#pragma once

#include <memory>
#include <string>

#include "cdp/endpoint.h"
#include "cdp/runtime.h"

namespace tarnwick::cdp {

class ConnectionImpl;

// Opens the wss:// endpoint `u` (read from `url`) within `timeout`.
Task<Result<std::shared_ptr<ConnectionImpl>>> open_tls_ws(RuntimePtr rt, std::string url, ParsedUrl u, Duration timeout);

}  // namespace tarnwick::cdp
