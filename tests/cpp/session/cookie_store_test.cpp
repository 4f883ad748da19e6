// RFC 6265 storage and matching.
#include <gtest/gtest.h>

#include <algorithm>

#include "session/net/cookie_store.h"

namespace net = tarnwick::net;
using net::CookieStore;
using net::Url;

namespace {

// Unwraps the parse result with value(), so every URL written in these tests must parse.
Url url(const char* s) { return Url::parse(s).value(); }

// Joins the matches as name=value pairs with "; " in the order matches returns them; for ("a","1")
// then ("b","2") this gives "a=1; b=2", and no matches give "".
std::string header(const CookieStore& store, const char* u) {
  std::string out;
  for (const auto& [n, v] : store.matches(url(u))) out += (out.empty() ? "" : "; ") + n + "=" + v;
  return out;
}

}  // namespace

// A leading dot and the case of Domain are ignored. Domain must be the host or a parent of it, and
// may not be a public suffix; a subdomain of the host is refused.
TEST(CookieStore, DomainAndHostOnlyScope) {
  CookieStore store;
  EXPECT_TRUE(store.store("host=1", url("http://a.e.test/")));
  EXPECT_TRUE(store.store("dom=2; Domain=.E.test", url("http://a.e.test/")));
  EXPECT_FALSE(store.store("other=3; Domain=x.test", url("http://a.e.test/")));
  EXPECT_FALSE(store.store("tld=4; Domain=test", url("http://a.e.test/")));  // a public suffix
  EXPECT_FALSE(store.store("sub=5; Domain=b.a.e.test", url("http://a.e.test/")));
  EXPECT_EQ(header(store, "http://a.e.test/"), "host=1; dom=2");
  // A host-only cookie stays with its host: not for a subdomain of it.
  EXPECT_EQ(header(store, "http://x.a.e.test/"), "dom=2");
  EXPECT_EQ(header(store, "http://b.e.test/"), "dom=2");
  EXPECT_EQ(header(store, "http://e.test/"), "dom=2");
  // xe.test ends in the text "e.test" but not at a dot, so dom=2 does not reach it.
  EXPECT_EQ(header(store, "http://xe.test/"), "");
}

// Domain names the host itself, and the cookie is kept as host-only rather than refused; front()
// is the only cookie stored.
TEST(CookieStore, PublicSuffixEqualToHostBecomesHostOnly) {
  CookieStore store;
  EXPECT_TRUE(store.store("a=1; Domain=localhost", url("http://localhost/")));
  EXPECT_EQ(header(store, "http://localhost/"), "a=1");
  EXPECT_EQ(store.cookies().front().host_only, true);
}

TEST(CookieStore, IpHostsMatchExactly) {
  CookieStore store;
  EXPECT_TRUE(store.store("a=1; Domain=127.0.0.1", url("http://127.0.0.1:8080/")));
  EXPECT_FALSE(store.store("b=1; Domain=0.0.1", url("http://127.0.0.1/")));
  EXPECT_EQ(header(store, "http://127.0.0.1:9/"), "a=1");
}

// Without a valid Path, a cookie takes its URL's path up to the last slash, so "/docs/page.html"
// gives "/docs".
TEST(CookieStore, PathDefaultsAndMatching) {
  CookieStore store;
  store.store("d=1", url("http://h/docs/page.html"));
  store.store("root=1; Path=/", url("http://h/docs/page.html"));
  store.store("deep=1; Path=/docs/api", url("http://h/"));
  store.store("bad=1; Path=relative", url("http://h/x/y"));  // falls back to the default path /x
  // Longer paths come first: /docs/api, then /docs, then /.
  EXPECT_EQ(header(store, "http://h/docs/api/v1"), "deep=1; d=1; root=1");
  EXPECT_EQ(header(store, "http://h/docs"), "d=1; root=1");
  // "/docsx" does not match path /docs, because the request path must continue with '/' after the
  // cookie's path.
  EXPECT_EQ(header(store, "http://h/docsx"), "root=1");
  EXPECT_EQ(header(store, "http://h/x/z"), "bad=1; root=1");
}

TEST(CookieStore, SecureCookies) {
  CookieStore store;
  EXPECT_FALSE(store.store("s=1; Secure", url("http://h/")));
  EXPECT_TRUE(store.store("s=1; Secure", url("https://h/")));
  EXPECT_FALSE(store.store("s=2", url("http://h/")));  // plain http may not shadow it
  EXPECT_EQ(header(store, "http://h/"), "");
  EXPECT_EQ(header(store, "https://h/"), "s=1");
  EXPECT_FALSE(store.store("__Secure-x=1", url("https://h/")));
  EXPECT_FALSE(store.store("__Host-x=1; Secure; Path=/; Domain=h", url("https://h/")));
  EXPECT_TRUE(store.store("__Host-x=1; Secure; Path=/", url("https://h/")));
}

TEST(CookieStore, ExpiryReplacementAndRemoval) {
  CookieStore store;
  auto now = net::CookieClock::now();
  store.store("a=1", url("http://h/"), now);
  store.store("b=1; Max-Age=10", url("http://h/"), now);
  store.store("c=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", url("http://h/"), now);  // already past
  // Same name, domain and path, so it replaces a=1 instead of adding a cookie.
  store.store("a=2", url("http://h/"), now);
  EXPECT_EQ(header(store, "http://h/"), "a=2; b=1");
  // Eleven seconds on, b's Max-Age of 10 has run out, and only a=2 still matches.
  EXPECT_EQ(store.matches(url("http://h/"), now + std::chrono::seconds(11)).size(), 1u);
  store.store("a=x; Max-Age=0", url("http://h/"), now);
  EXPECT_EQ(header(store, "http://h/"), "b=1");
  // Max-Age wins over Expires whatever their order.
  store.store("d=1; Max-Age=100; Expires=Wed, 21 Oct 2015 07:28:00 GMT", url("http://h/"), now);
  EXPECT_EQ(header(store, "http://h/"), "b=1; d=1");
}

TEST(CookieStore, ParsesSetCookieLeniently) {
  auto now = net::CookieClock::now();
  // A pair needs both an '=' and a name that is not empty.
  EXPECT_FALSE(net::parse_set_cookie("novalue", now));
  EXPECT_FALSE(net::parse_set_cookie("=v", now));
  // Space is trimmed around the name and value but kept inside. Attribute names match in any case,
  // and Domain is lowercased with its leading dot dropped.
  auto c = net::parse_set_cookie(" n = v w ; path=/p; SECURE; httponly; samesite=Lax; domain=.E.Test", now).value();
  EXPECT_EQ(c.name, "n");
  EXPECT_EQ(c.value, "v w");
  EXPECT_EQ(c.path, "/p");
  EXPECT_TRUE(c.secure);
  EXPECT_TRUE(c.http_only);
  EXPECT_EQ(c.same_site, "Lax");
  EXPECT_EQ(c.domain, "e.test");
}

TEST(CookieStore, CookieDates) {
  using std::chrono::sys_days;
  // Builds a CookieClock instant from UTC calendar fields, to compare with what the parser
  // returns.
  auto at = [](int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return std::chrono::time_point_cast<net::CookieClock::duration>(
        sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss));
  };
  EXPECT_EQ(net::parse_cookie_date("Wed, 21 Oct 2015 07:28:00 GMT"), at(2015, 10, 21, 7, 28, 0));
  EXPECT_EQ(net::parse_cookie_date("Sunday, 06-Nov-94 08:49:37 GMT"), at(1994, 11, 6, 8, 49, 37));
  EXPECT_EQ(net::parse_cookie_date("Sun Nov  6 08:49:37 1994"), at(1994, 11, 6, 8, 49, 37));
  // Two-digit years: 94 reads as 1994 and 30 as 2030.
  EXPECT_EQ(net::parse_cookie_date("1 jan 30 0:0:0"), at(2030, 1, 1, 0, 0, 0));
  // An impossible day, a missing time and a year before 1601 all give no date.
  EXPECT_EQ(net::parse_cookie_date("30 Feb 2020 10:00:00"), std::nullopt);
  EXPECT_EQ(net::parse_cookie_date("21 Oct 2015"), std::nullopt);
  EXPECT_EQ(net::parse_cookie_date("21 Oct 1600 00:00:00"), std::nullopt);
}

TEST(CookieStore, PublicSuffixes) {
  EXPECT_TRUE(net::is_public_suffix("com"));
  EXPECT_FALSE(net::is_public_suffix("example.com"));
  // com and example.com are judged without the system list; the other rules need it, so the rest
  // is skipped when the file is absent.
  if (!std::filesystem::exists("/usr/share/publicsuffix/public_suffix_list.dat")) GTEST_SKIP() << "no suffix list";
  EXPECT_TRUE(net::is_public_suffix("co.uk"));
  EXPECT_FALSE(net::is_public_suffix("bbc.co.uk"));
  EXPECT_TRUE(net::is_public_suffix("anything.ck"));   // *.ck
  EXPECT_FALSE(net::is_public_suffix("www.ck"));       // !www.ck
}

TEST(CookieStore, RegistrableDomains) {
  // A host keeps its public suffix and one label more. A suffix alone, a single label and an IP
  // address come back unchanged.
  EXPECT_EQ(net::registrable_domain("a.b.example.co.uk"), "example.co.uk");
  EXPECT_EQ(net::registrable_domain("example.co.uk"), "example.co.uk");
  EXPECT_EQ(net::registrable_domain("co.uk"), "co.uk");
  EXPECT_EQ(net::registrable_domain("a.e.test"), "e.test");
  EXPECT_EQ(net::registrable_domain("localhost"), "localhost");
  EXPECT_EQ(net::registrable_domain("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(net::registrable_domain("[::1]"), "[::1]");
}

TEST(CookieStore, EmptyDomainLabelsAndOversizedCookiesAreIgnored) {
  CookieStore store;
  EXPECT_FALSE(store.store("a=1; Domain=..e.test", url("http://a.e.test/")));
  EXPECT_FALSE(store.store("b=1; Domain=a..e.test", url("http://a.e.test/")));
  EXPECT_TRUE(store.store("c=1; Domain=.e.test", url("http://a.e.test/")));
  // Name and value together: 4096 bytes at most.
  EXPECT_TRUE(store.store("n=" + std::string(4095, 'v'), url("http://a.e.test/")));
  // "n" plus 4095 bytes is exactly 4096 and is kept; "m" plus 4096 is 4097 and is refused, leaving
  // c and n.
  EXPECT_FALSE(store.store("m=" + std::string(4096, 'v'), url("http://a.e.test/")));
  EXPECT_EQ(store.cookies().size(), 2u);
}

TEST(CookieStore, PerSiteLimitEvictsTheLeastRecentlyUsed) {
  CookieStore store;
  const auto t0 = net::CookieClock::now();
  store.store("other=1", url("http://other.test/"), t0);
  store.store("old=1; Max-Age=5", url("http://a.e.test/"), t0);
  for (int i = 0; i < 179; ++i)
    ASSERT_TRUE(store.store("c" + std::to_string(i) + "=1; Path=/p" + std::to_string(i), url(i % 2 ? "http://a.e.test/" : "http://b.e.test/"), t0));
  // a.e.test and b.e.test share the site e.test: old plus 179 makes 180 there, and other.test adds
  // one, for 181 in all.
  ASSERT_EQ(store.cookies().size(), 181u);
  // Later: "old" has expired, so the next one evicts it and nothing else.
  const auto t1 = t0 + std::chrono::seconds(10);
  ASSERT_TRUE(store.store("new1=1", url("http://e.test/"), t1));
  EXPECT_EQ(store.cookies().size(), 181u);
  // Sending c0 makes it recent: c1 is now the least recently used of e.test.
  ASSERT_EQ(store.matches(url("http://b.e.test/p0"), t1).size(), 1u);
  ASSERT_TRUE(store.store("new2=1", url("http://e.test/"), t1));
  auto has = [&](std::string_view name) {
    return std::ranges::any_of(store.cookies(), [&](const net::Cookie& c) { return c.name == name; });
  };
  EXPECT_TRUE(has("c0"));
  EXPECT_FALSE(has("c1"));
  EXPECT_TRUE(has("new2"));
  EXPECT_TRUE(has("other"));  // another site keeps its own
  EXPECT_EQ(store.cookies().size(), 181u);
  // Replacing a cookie adds none and evicts none.
  ASSERT_TRUE(store.store("c2=2; Path=/p2", url("http://b.e.test/"), t1));
  EXPECT_EQ(store.cookies().size(), 181u);
  // IP hosts are sites of their own.
  for (int i = 0; i < 5; ++i) store.store("ip" + std::to_string(i) + "=1", url("http://127.0.0.1/"), t1);
  EXPECT_EQ(store.cookies().size(), 186u);
}

TEST(CookieStore, TotalLimitEvictsAcrossSites) {
  CookieStore store;
  for (int site = 0; site < 20; ++site) {
    const std::string u = "http://s" + std::to_string(site) + ".test/";
    // 150 per site stays under the per-site limit, so 20 sites fill the store to 3000.
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(store.store("c" + std::to_string(i) + "=1", url(u.c_str())));
  }
  ASSERT_EQ(store.cookies().size(), 3000u);
  ASSERT_TRUE(store.store("fresh=1", url("http://new.test/")));
  EXPECT_EQ(store.cookies().size(), 3000u);
  EXPECT_EQ(header(store, "http://new.test/"), "fresh=1");
  // The first cookie ever set, and never sent, made the room.
  EXPECT_EQ(header(store, "http://s0.test/").find("c0="), std::string::npos);
  // rfind at position 0 finds only a prefix, so this checks that the s0 header now begins with
  // c1=1.
  EXPECT_EQ(header(store, "http://s0.test/").rfind("c1=1", 0), 0u);
}
