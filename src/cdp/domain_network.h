// Network domain: the switch a page session needs and the cookie store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cdp/connection.h"

namespace tarnwick::cdp::network {

Task<Status> enable(const Session& s);

// Network.CookieParam; members left unset are not sent.
struct CookieParam {
  std::string name;
  std::string value;
  std::optional<std::string> url;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<bool> secure;
  std::optional<bool> http_only;
  std::optional<std::string> same_site;
  std::optional<double> expires;
  std::optional<std::string> priority;
  std::optional<std::string> source_scheme;
  std::optional<std::int64_t> source_port;
  std::optional<nlohmann::json> partition_key;
};
nlohmann::json to_json(const CookieParam& c);

// Network.Cookie as the browser lists it. `raw` keeps the whole record, so a
// cookie can be written back with every attribute it had.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  nlohmann::json raw;
};

// The parameter that recreates `c` as it is: host-only cookies (a domain
// without a leading dot) through a URL of their host, domain cookies through
// their domain; session cookies get no expiry.
CookieParam param_recreating(const Cookie& c);

struct DeleteCookiesParams {
  std::string name;
  std::optional<std::string> url;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<nlohmann::json> partition_key;
};

// Refused as a whole ("Invalid cookie fields") when any cookie is invalid.
Task<Status> set_cookies(const Session& s, std::vector<CookieParam> cookies);
Task<Status> delete_cookies(const Session& s, DeleteCookiesParams params);
// Without URLs: the cookies of the page's URL and its subframes' URLs.
Task<Result<std::vector<Cookie>>> get_cookies(const Session& s,
                                              std::optional<std::vector<std::string>> urls = std::nullopt);
// Every cookie of the session's cookie store.
Task<Status> clear_browser_cookies(const Session& s);

}  // namespace tarnwick::cdp::network

namespace tarnwick::cdp::storage {

// Storage.getCookies on the browser session: every cookie of the context's
// store, whatever its path (the default context without an id). On a page
// session the browser refuses the id and reads the default context, even for
// a tab of another context.
Task<Result<std::vector<network::Cookie>>> get_cookies(const Session& browser,
                                                       std::optional<std::string> browser_context_id);

}  // namespace tarnwick::cdp::storage
