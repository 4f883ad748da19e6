/*
 * Parses a DevTools endpoint URL into its scheme, host, port and request target, accepting only
 * http, https, ws and wss.
 */
#include "cdp/endpoint.h"

#include <fmt/format.h>

#include "cdp/connection_error.h"
#include "url/url.h"

namespace tarnwick::cdp {

Result<ParsedUrl> parse_url(std::string_view url) {
  auto parsed = url::Url::parse(url);
  if (!parsed) return fail(client_error(fmt::format("invalid URL {}: {}", url, parsed.error())));
  ParsedUrl u;
  u.scheme = parsed->scheme();
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "ws" && u.scheme != "wss") {
    return fail(client_error(fmt::format("unsupported URL scheme {}", u.scheme)));
  }
  u.host = parsed->host_unbracketed();
  u.port = std::to_string(parsed->port_or_default().value_or(0));
  u.target = parsed->path();
  if (parsed->query()) u.target += "?" + *parsed->query();
  return u;
}

}  // namespace tarnwick::cdp
