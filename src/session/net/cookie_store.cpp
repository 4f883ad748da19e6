/*
 * Parses Set-Cookie values and cookie dates, judges public suffixes from the system's public
 * suffix list, and keeps cookies in a CookieStore. store() parses a header, checks its domain
 * against the request host and the suffix list, applies the secure and name-prefix rules, then
 * replaces the cookie with the same key or adds one after make_room_for() evicts. matches()
 * filters by expiry, scheme, domain and path, and orders the hits. matches() also stamps each
 * hit's last_use from the shared use_clock_, and make_room_for() evicts by that stamp, so cookies
 * sent least recently go first.
 */
#include "session/net/cookie_store.h"
#include "settings/text.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <unordered_set>

namespace tarnwick::net {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_date_delimiter(unsigned char c) {
  // Tab and the listed punctuation ranges split a date into tokens; ':' (0x3A), digits and letters
  // are not delimiters, so "10:18:14" stays one token.
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Leading digits (between min and max of them), then nothing or a non-digit.
std::optional<int> leading_number(std::string_view t, std::size_t min, std::size_t max) {
  // Counts all leading digits first, so too many is a rejection rather than a cut: "2021x" with
  // (2, 4) gives 2021, while "12345" with max 4 gives nullopt. At most four digits are ever asked
  // for, so the int cannot overflow.
  std::size_t n = 0;
  while (n < t.size() && is_digit(t[n])) ++n;
  if (n < min || n > max) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (t[i] - '0');
  return v;
}

bool domain_match(std::string_view host, std::string_view domain, bool host_is_ip) {
  if (host == domain) return true;
  if (host_is_ip) return false;
  // The character before the suffix must be a dot: "a.example.com" matches "example.com", but
  // "badexample.com" does not. An IP host matches only exactly.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool path_match(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // Indexing at cookie_path.size() is in range because request_path starts with cookie_path and is
  // not equal to it, so it is longer. "/docs" matches "/docs/a" but not "/docsx".
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

std::string default_path(std::string_view url_path) {
  // Everything up to the last slash: "/a/b" gives "/a", while "/a" or a path without a leading
  // slash gives "/".
  if (!url_path.starts_with('/')) return "/";
  std::size_t last = url_path.rfind('/');
  if (last == 0) return "/";
  return std::string(url_path.substr(0, last));
}

struct SuffixList {
  std::unordered_set<std::string> rules, wildcards, exceptions;
  bool loaded = false;
};

// The list is read once, on first use, under the thread-safe initialisation of a function-local
// static. A missing file leaves all three sets empty, and is_public_suffix then counts only
// single-label names as suffixes.
const SuffixList& suffix_list() {
  static const SuffixList list = [] {
    SuffixList l;
    std::ifstream in("/usr/share/publicsuffix/public_suffix_list.dat");
    if (!in) return l;
    std::string line;
    while (std::getline(in, line)) {
      std::string_view r = text::trim_ows(line);
      if (r.empty() || r.starts_with("//")) continue;
      // A rule ends at its first space, tab or carriage return.
      r = r.substr(0, r.find_first_of(" \t\r"));
      bool exception = r.starts_with('!');
      if (exception) r.remove_prefix(1);
      bool wildcard = r.starts_with("*.");
      if (wildcard) r.remove_prefix(2);
      std::string rule = text::ascii_lower(r);
      // Non-ASCII rules are converted through Url's host parsing; a rule that does not parse is
      // dropped.
      if (std::ranges::any_of(rule, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        // Hosts are compared in their ASCII (punycode) form.
        auto u = Url::parse("http://" + rule + "/");
        if (!u) continue;
        rule = u->host();
      }
      (exception ? l.exceptions : wildcard ? l.wildcards : l.rules).insert(std::move(rule));
    }
    l.loaded = true;
    return l;
  }();
  return list;
}

}  // namespace

std::optional<CookieClock::time_point> parse_cookie_date(std::string_view text) {
  std::optional<int> hour, minute, second, day, month, year;
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::size_t i = 0;
  // Each token fills the first still-missing field it fits, tried in the order time, day, month,
  // year. For "Wed, 09 Jun 2021 10:18:14 GMT": "Wed" fits nothing, "09" is the day, "Jun" the
  // month, "2021" (too long for a day) the year, "10:18:14" the time, and "GMT" is ignored.
  while (i < text.size()) {
    while (i < text.size() && is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_date_delimiter(static_cast<unsigned char>(text[j]))) ++j;
    std::string_view tok = text.substr(i, j - i);
    i = j;
    if (tok.empty()) continue;
    if (!hour) {
      // hms-time: 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT ( non-digit *OCTET )
      auto h = leading_number(tok, 1, 2);
      if (h) {
        std::size_t p = tok.find(':');
        // Each colon must follow one or two digits; leading_number has already required at least
        // one digit before it.
        if (p != std::string_view::npos && p <= 2) {
          auto rest = tok.substr(p + 1);
          auto m = leading_number(rest, 1, 2);
          std::size_t q = rest.find(':');
          if (m && q != std::string_view::npos && q <= 2) {
            auto s = leading_number(rest.substr(q + 1), 1, 2);
            if (s) {
              hour = h, minute = m, second = s;
              continue;
            }
          }
        }
      }
    }
    if (!day) {
      if (auto d = leading_number(tok, 1, 2)) {
        day = d;
        continue;
      }
    }
    if (!month && tok.size() >= 3) {
      std::string m = text::ascii_lower(tok.substr(0, 3));
      auto it = std::ranges::find(kMonths, m);
      if (it != std::end(kMonths)) {
        month = int(it - std::begin(kMonths)) + 1;
        continue;
      }
    }
    if (!year) {
      if (auto y = leading_number(tok, 2, 4)) {
        year = y;
        continue;
      }
    }
  }
  if (!hour || !day || !month || !year) return std::nullopt;
  int y = *year;
  // Two-digit years: 70–99 become 19xx and 0–69 become 20xx, so "21" is 2021.
  if (y >= 70 && y <= 99) y += 1900;
  else if (y >= 0 && y <= 69) y += 2000;
  if (*day < 1 || *day > 31 || y < 1601 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(*month)), std::chrono::day(unsigned(*day))};
  // Catches days the month lacks, such as 31 Feb, which the range check above lets through.
  if (!ymd.ok()) return std::nullopt;
  auto tp = std::chrono::sys_days(ymd) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) + std::chrono::seconds(*second);
  return std::chrono::time_point_cast<CookieClock::duration>(tp);
}

// A first pair without '=' or with an empty name rejects the whole header. Attributes are split on
// ';', and a later attribute of the same name overwrites an earlier one.
std::optional<ParsedSetCookie> parse_set_cookie(std::string_view text, CookieClock::time_point now) {
  std::size_t semi = text.find(';');
  std::string_view pair = text.substr(0, semi);
  std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  ParsedSetCookie c;
  c.name = std::string(text::trim_ows(pair.substr(0, eq)));
  c.value = std::string(text::trim_ows(pair.substr(eq + 1)));
  if (c.name.empty()) return std::nullopt;
  std::optional<CookieClock::time_point> expires, max_age;
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
  while (!rest.empty()) {
    std::size_t next = rest.find(';');
    std::string_view av = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    std::size_t aeq = av.find('=');
    std::string_view name = text::trim_ows(av.substr(0, aeq));
    std::string_view value = aeq == std::string_view::npos ? std::string_view{} : text::trim_ows(av.substr(aeq + 1));
    if (text::ascii_iequals(name, "expires")) {
      if (auto t = parse_cookie_date(value)) expires = t;
    } else if (text::ascii_iequals(name, "max-age")) {
      // A Max-Age that does not begin with a digit or '-' is ignored, leaving any earlier Max-Age
      // in force.
      if (value.empty() || !(is_digit(value[0]) || value[0] == '-')) continue;
      bool negative = value[0] == '-';
      std::string_view digits = negative ? value.substr(1) : value;
      if (digits.empty() || !std::ranges::all_of(digits, is_digit)) continue;
      long long secs = 0;
      for (char d : digits) {
        secs = secs * 10 + (d - '0');
        // Clamping inside the loop keeps secs bounded, whatever the number of digits.
        if (secs > 400LL * 24 * 3600) secs = 400LL * 24 * 3600;  // RFC 6265bis upper bound
      }
      // Zero or negative becomes the earliest time point, so the cookie is already expired;
      // store() then deletes any cookie with the same key.
      if (negative || secs == 0) max_age = CookieClock::time_point::min();
      else max_age = now + std::chrono::seconds(secs);
    } else if (text::ascii_iequals(name, "domain")) {
      std::string_view d = value;
      if (d.starts_with('.')) d.remove_prefix(1);
      // After one leading dot is removed, another leading dot, a trailing dot or ".." rejects the
      // whole cookie. An empty Domain is ignored, and the cookie stays host-only.
      if (d.starts_with('.') || d.ends_with('.') || d.find("..") != std::string_view::npos) return std::nullopt;
      if (!d.empty()) c.domain = text::ascii_lower(d);
    } else if (text::ascii_iequals(name, "path")) {
      // A Path without a leading '/' falls back to the default path, even if an earlier Path
      // attribute set one.
      if (value.starts_with('/')) c.path = std::string(value);
      else c.path.reset();
    } else if (text::ascii_iequals(name, "secure")) {
      c.secure = true;
    } else if (text::ascii_iequals(name, "httponly")) {
      c.http_only = true;
    } else if (text::ascii_iequals(name, "samesite")) {
      c.same_site = std::string(value);
    }
  }
  // Max-Age wins over Expires, whichever came first in the header.
  c.expires = max_age ? max_age : expires;
  return c;
}

bool is_public_suffix(std::string_view domain) {
  std::string d = text::ascii_lower(domain);
  while (d.ends_with('.')) d.pop_back();
  if (d.empty()) return true;
  const SuffixList& l = suffix_list();
  // Exceptions win over plain rules. A name without a dot is always public; otherwise a wildcard
  // rule for the parent name makes it public, so "*.ck" covers "foo.ck".
  if (l.exceptions.contains(d)) return false;
  if (l.rules.contains(d)) return true;
  std::size_t dot = d.find('.');
  if (dot == std::string::npos) return true;
  return l.wildcards.contains(d.substr(dot + 1));
}

std::string registrable_domain(std::string_view domain) {
  std::string d = text::ascii_lower(domain);
  // An IPv6 literal, or a name whose last label is a number (an IPv4
  // address), has no public suffix.
  std::size_t last_dot = d.rfind('.');
  std::string_view last = last_dot == std::string::npos ? std::string_view(d) : std::string_view(d).substr(last_dot + 1);
  if (d.starts_with('[') || (!last.empty() && std::ranges::all_of(last, is_digit))) return d;
  // The longest suffix on the list, and the label in front of it.
  std::size_t label_start = 0;
  std::size_t prev = std::string::npos;
  // Walks from the leftmost label rightward and stops at the first public suffix. For
  // "a.b.example.co.uk", "co.uk" is the first public suffix, and the label before it gives
  // "example.co.uk"; a name that is itself a suffix is returned whole.
  while (true) {
    if (is_public_suffix(std::string_view(d).substr(label_start)))
      return prev == std::string::npos ? d : d.substr(prev);
    std::size_t dot = d.find('.', label_start);
    if (dot == std::string::npos) return d;
    prev = label_start;
    label_start = dot + 1;
  }
}

void CookieStore::make_room_for(const std::string& site, CookieClock::time_point now) {
  // Expired cookies are dropped first, so they never cost a live one its place.
  std::erase_if(cookies_, [&](const Cookie& o) { return o.expires && *o.expires <= now; });
  auto evict_oldest_use = [&](auto&& in_scope) {
    auto victim = cookies_.end();
    for (auto it = cookies_.begin(); it != cookies_.end(); ++it)
      if (in_scope(*it) && (victim == cookies_.end() || it->last_use < victim->last_use)) victim = it;
    if (victim != cookies_.end()) cookies_.erase(victim);
  };
  std::size_t same_site = std::ranges::count_if(cookies_, [&](const Cookie& o) { return o.site == site; });
  // Evicts until strictly under each limit, leaving room for exactly the cookie about to be added.
  // Each eviction rescans the whole list.
  for (; same_site >= kMaxCookiesPerSite; --same_site) evict_oldest_use([&](const Cookie& o) { return o.site == site; });
  while (cookies_.size() >= kMaxCookies) evict_oldest_use([](const Cookie&) { return true; });
}

bool CookieStore::store(std::string_view set_cookie, const Url& url, CookieClock::time_point now) {
  auto parsed = parse_set_cookie(set_cookie, now);
  if (!parsed || !url.has_authority() || url.host().empty()) return false;
  if (parsed->name.size() + parsed->value.size() > kMaxCookieNameValueBytes) return false;
  const std::string host = url.host();
  Cookie c;
  c.name = std::move(parsed->name);
  c.value = std::move(parsed->value);
  c.secure = parsed->secure;
  c.http_only = parsed->http_only;
  c.same_site = std::move(parsed->same_site);
  c.expires = parsed->expires;
  if (parsed->domain) {
    std::string d = *parsed->domain;
    // The Domain attribute is bracketed so that an IPv6 host compares equal to it.
    if (url.host_is_ipv6() && !d.starts_with('[')) d = "[" + d + "]";
    if (is_public_suffix(d) && !url.host_is_ip()) {
      if (d != host) return false;
      c.host_only = true;
      c.domain = host;
    } else {
      if (!domain_match(host, d, url.host_is_ip())) return false;
      c.host_only = false;
      c.domain = d;
    }
  } else {
    c.host_only = true;
    c.domain = host;
  }
  c.path = parsed->path ? *parsed->path : default_path(url.path());
  const bool secure_origin = url.scheme() == "https" || url.scheme() == "wss";
  // A plain-HTTP origin may not set (or overwrite) secure cookies.
  if (c.secure && !secure_origin) return false;
  if (c.name.starts_with("__Secure-") && !c.secure) return false;
  // A __Host- cookie must be secure, must have no Domain attribute and must have path "/".
  if (c.name.starts_with("__Host-") && (!c.secure || parsed->domain || c.path != "/")) return false;
  if (!secure_origin) {
    // A non-secure origin may not shadow an existing secure cookie of the same name when the
    // domains overlap either way and the new path lies within the old one.
    for (const auto& old : cookies_)
      if (old.secure && old.name == c.name && (domain_match(c.domain, old.domain, false) || domain_match(old.domain, c.domain, false)) &&
          path_match(c.path, old.path))
        return false;
  }

  // A cookie's identity is its name, domain, host-only flag and path; the value and other
  // attributes do not count.
  auto same = std::ranges::find_if(cookies_, [&](const Cookie& o) {
    return o.name == c.name && o.domain == c.domain && o.host_only == c.host_only && o.path == c.path;
  });
  const bool expired = c.expires && *c.expires <= now;
  // Writers hold the store alone, so a plain read of the clock is safe here.
  c.last_use = ++use_clock_;
  if (same != cookies_.end()) {
    if (expired) {
      cookies_.erase(same);
      return true;
    }
    // A replacement keeps the old creation number and site, so its order in matches() and the
    // per-site count are unchanged.
    c.creation = same->creation;
    c.site = std::move(same->site);
    *same = std::move(c);
    return true;
  }
  // An already-expired new cookie is not stored but still counts as accepted.
  if (expired) return true;
  c.site = registrable_domain(c.domain);
  make_room_for(c.site, now);
  c.creation = next_creation_++;
  cookies_.push_back(std::move(c));
  return true;
}

std::vector<std::pair<std::string, std::string>> CookieStore::matches(const Url& url, CookieClock::time_point now) const {
  std::vector<const Cookie*> hits;
  if (!url.has_authority() || url.host().empty()) return {};
  const bool secure_origin = url.scheme() == "https" || url.scheme() == "wss";
  // An empty request path matches as "/".
  const std::string path = url.path().empty() ? "/" : url.path();
  for (const auto& c : cookies_) {
    if (c.expires && *c.expires <= now) continue;
    if (c.secure && !secure_origin) continue;
    bool dm = c.host_only ? url.host() == c.domain : domain_match(url.host(), c.domain, url.host_is_ip());
    if (!dm || !path_match(path, c.path)) continue;
    hits.push_back(&c);
  }
  // Longer paths come first, then earlier creation.
  std::ranges::stable_sort(hits, [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->creation < b->creation;
  });
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(hits.size());
  if (!hits.empty()) {
    // matches() is const yet writes use_clock_ and last_use through atomic_ref, so concurrent
    // calls race on neither. Every hit of one call gets the same stamp, and the clock moves only
    // when something matched.
    const std::uint64_t use = std::atomic_ref<std::uint64_t>(use_clock_).fetch_add(1, std::memory_order_relaxed) + 1;
    for (const Cookie* c : hits)
      std::atomic_ref<std::uint64_t>(c->last_use).store(use, std::memory_order_relaxed);
  }
  for (const Cookie* c : hits) out.emplace_back(c->name, c->value);
  return out;
}

}  // namespace tarnwick::net
