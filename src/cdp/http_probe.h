// Plain HTTP to a DevTools endpoint: the probe that finds its WebSocket and
// reads what it says of itself.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "cdp/endpoint.h"
#include "cdp/runtime.h"

namespace tarnwick::cdp {

// GET of a URL; the body of a 200 answer, an error otherwise.
Task<Result<std::string>> http_get(RuntimePtr rt, std::string url);
// GET {base}/json/version: the parsed object.
Task<Result<nlohmann::json>> fetch_version(RuntimePtr rt, std::string base_url);
// GET {base}/json/protocol: the parsed protocol description.
Task<Result<nlohmann::json>> fetch_protocol(RuntimePtr rt, std::string base_url);
// The WebSocket endpoint announced by {base}/json/version.
Task<Result<std::string>> resolve_ws_url(RuntimePtr rt, std::string base_url);

}  // namespace tarnwick::cdp
