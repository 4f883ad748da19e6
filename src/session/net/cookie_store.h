// An RFC 6265 cookie store: Set-Cookie parsing, domain, path, secure and
// expiry matching, with the public-suffix check of the system's suffix list.
// Not synchronised; SessionCookieJar puts a lock around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/net/url.h"

namespace tarnwick::net {

using CookieClock = std::chrono::system_clock;

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // lower case, no leading dot
  std::string path;
  bool host_only = true;
  bool secure = false;
  bool http_only = false;
  std::optional<std::string> same_site;
  std::optional<CookieClock::time_point> expires;  // none: a session cookie
  std::uint64_t creation = 0;                       // order of first creation
  std::string site;              // registrable domain (an IP stands for itself): the limits count by it
  mutable std::uint64_t last_use = 0;  // when last set or sent, on the store's use clock
};

// One Set-Cookie value taken apart; none when it has no name=value pair or
// its Domain attribute has an empty label ("..example.com"), which makes the
// whole cookie ignored.
struct ParsedSetCookie {
  std::string name, value;
  std::optional<std::string> domain;  // attribute value, leading dots removed
  std::optional<std::string> path;
  bool secure = false, http_only = false;
  std::optional<std::string> same_site;
  std::optional<CookieClock::time_point> expires;
};
std::optional<ParsedSetCookie> parse_set_cookie(std::string_view text, CookieClock::time_point now);
// RFC 6265 cookie-date; none when the text is not a date.
std::optional<CookieClock::time_point> parse_cookie_date(std::string_view text);

// True when `domain` (lower case ASCII) is a public suffix such as "com" or
// "co.uk". Uses /usr/share/publicsuffix/public_suffix_list.dat when it
// exists; without it only single-label names count.
bool is_public_suffix(std::string_view domain);
// The registrable domain of a cookie domain: its public suffix and one more
// label; an IP address, or a name that is itself a public suffix, is its own.
std::string registrable_domain(std::string_view domain);

// The store's bounds, as browsers keep them, so that no server can make
// every later request carry an enormous Cookie header.
inline constexpr std::size_t kMaxCookieNameValueBytes = 4096;
inline constexpr std::size_t kMaxCookiesPerSite = 180;
inline constexpr std::size_t kMaxCookies = 3000;

class CookieStore {
 public:
  // Stores (or, for an expired cookie, removes) the cookie of one Set-Cookie
  // value received from `url`. Returns false when the text does not parse or
  // the cookie is refused. A new cookie beyond the bounds above makes room
  // by evicting expired cookies first, then the least recently sent or set.
  bool store(std::string_view set_cookie, const Url& url, CookieClock::time_point now = CookieClock::now());
  // Name and value of every live cookie that applies to `url`: longer paths
  // first, then older cookies first. Marks them as just sent (safe under a
  // shared lock: the marks are atomic).
  std::vector<std::pair<std::string, std::string>> matches(const Url& url,
                                                           CookieClock::time_point now = CookieClock::now()) const;
  const std::vector<Cookie>& cookies() const { return cookies_; }

 private:
  void make_room_for(const std::string& site, CookieClock::time_point now);

  std::vector<Cookie> cookies_;
  std::uint64_t next_creation_ = 0;
  mutable std::uint64_t use_clock_ = 0;  // touched through std::atomic_ref only
};

}  // namespace tarnwick::net
