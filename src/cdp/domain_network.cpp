/*
 * Wraps the Network and Storage cookie commands: it builds their parameters, sends them, and
 * parses the cookie lists they answer with. Each cookie that is read keeps its full answer record
 * in raw beside four string fields. param_recreating turns such a cookie back into set parameters,
 * so cookies read from one session can be written again through set_cookies.
 */
#include "cdp/domain_network.h"

#include "cdp/json_fields.h"

namespace tarnwick::cdp {

using json = nlohmann::json;
using namespace fields;

namespace network {

namespace {

Result<std::vector<Cookie>> parse_cookies(std::string_view method, json&& r) {
  auto it = r.find("cookies");
  // An answer without a cookies array is a bad answer naming the method; an empty array gives an
  // empty list.
  if (it == r.end() || !it->is_array()) return fail(bad_answer(method, "no cookies"));
  std::vector<Cookie> out;
  out.reserve(it->size());
  for (json& c : *it) {
    Cookie cookie;
    cookie.name = string_or_empty(c, "name");
    cookie.value = string_or_empty(c, "value");
    cookie.domain = string_or_empty(c, "domain");
    cookie.path = string_or_empty(c, "path");
    // The record is moved into raw after its four strings are copied out, so the answer is
    // consumed.
    cookie.raw = std::move(c);
    out.push_back(std::move(cookie));
  }
  return out;
}

template <class T>
std::optional<T> opt_of(const json& j, const char* key) {
  auto it = j.find(key);
  // An absent, null or wrongly typed member gives none: a type mismatch's json exception is caught
  // rather than failing the parse.
  if (it == j.end() || it->is_null()) return std::nullopt;
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Task<Status> enable(const Session& s) { return ignore_answer(s.call("Network.enable")); }

json to_json(const CookieParam& c) {
  json p{{"name", c.name}, {"value", c.value}};
  put(p, "url", c.url);
  put(p, "domain", c.domain);
  put(p, "path", c.path);
  put(p, "secure", c.secure);
  put(p, "httpOnly", c.http_only);
  put(p, "sameSite", c.same_site);
  put(p, "expires", c.expires);
  put(p, "priority", c.priority);
  put(p, "sourceScheme", c.source_scheme);
  put(p, "sourcePort", c.source_port);
  put(p, "partitionKey", c.partition_key);
  return p;
}

CookieParam param_recreating(const Cookie& c) {
  const json& r = c.raw;
  CookieParam p;
  p.name = c.name;
  p.value = c.value;
  p.path = c.path;
  p.secure = opt_of<bool>(r, "secure");
  p.http_only = opt_of<bool>(r, "httpOnly");
  p.same_site = opt_of<std::string>(r, "sameSite");
  // Expiry is copied only for a cookie that is not marked session (a missing flag counts as not
  // session), so a session cookie stays one.
  if (!bool_or(r, "session", false)) p.expires = opt_of<double>(r, "expires");
  p.priority = opt_of<std::string>(r, "priority");
  p.source_scheme = opt_of<std::string>(r, "sourceScheme");
  p.source_port = opt_of<std::int64_t>(r, "sourcePort");
  p.partition_key = opt_of<json>(r, "partitionKey");
  // A domain attribute would turn a host-only cookie into a domain cookie.
  if (c.domain.starts_with('.')) {
    p.domain = c.domain;
  } else {
    p.url = std::string(p.secure.value_or(false) ? "https://" : "http://") + c.domain + c.path;
  }
  return p;
}

Task<Status> set_cookies(const Session& s, std::vector<CookieParam> cookies) {
  json list = json::array();
  // All the cookies go in one Network.setCookies command.
  for (const CookieParam& c : cookies) list.push_back(to_json(c));
  json p{{"cookies", std::move(list)}};
  return ignore_answer(s.call("Network.setCookies", std::move(p)));
}

Task<Status> delete_cookies(const Session& s, DeleteCookiesParams params) {
  json p{{"name", std::move(params.name)}};
  put(p, "url", params.url);
  put(p, "domain", params.domain);
  put(p, "path", params.path);
  put(p, "partitionKey", params.partition_key);
  return ignore_answer(s.call("Network.deleteCookies", std::move(p)));
}

Task<Result<std::vector<Cookie>>> get_cookies(const Session& s, std::optional<std::vector<std::string>> urls) {
  json p = json::object();
  // Without urls, the member is left out of the command.
  put(p, "urls", urls);
  return map_answer<std::vector<Cookie>>(s.call("Network.getCookies", std::move(p)), [](json&& r) {
    return parse_cookies("Network.getCookies", std::move(r));
  });
}

Task<Status> clear_browser_cookies(const Session& s) { return ignore_answer(s.call("Network.clearBrowserCookies")); }

}  // namespace network

namespace storage {

Task<Result<std::vector<network::Cookie>>> get_cookies(const Session& browser,
                                                       std::optional<std::string> browser_context_id) {
  json p = json::object();
  // Storage.getCookies is sent on the browser session that is given, with browserContextId left
  // out when absent; its answer is parsed as the answer to Network.getCookies is.
  put(p, "browserContextId", browser_context_id);
  return map_answer<std::vector<network::Cookie>>(browser.call("Storage.getCookies", std::move(p)), [](json&& r) {
    return network::parse_cookies("Storage.getCookies", std::move(r));
  });
}

}  // namespace storage

}  // namespace tarnwick::cdp
