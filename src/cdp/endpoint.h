// The address of a DevTools endpoint, read from its URL: http(s) for the
// HTTP probe, ws(s) for the connection.
#pragma once

#include <string>
#include <string_view>

#include "error/error.h"

namespace tarnwick::cdp {

struct ParsedUrl {
  std::string scheme;  // lower case: http, https, ws, wss
  std::string host;    // without brackets
  std::string port;    // always filled (default for the scheme)
  std::string target;  // path and query, at least "/"
  bool secure() const { return scheme == "https" || scheme == "wss"; }
};
Result<ParsedUrl> parse_url(std::string_view url);

}  // namespace tarnwick::cdp
