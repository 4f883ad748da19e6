// The URL layer against cases from the WHATWG URL test data.
#include <gtest/gtest.h>

#include "session/net/url.h"

using tarnwick::net::Url;

namespace {

struct Case {
  const char* input;
  const char* base;      // null: no base
  const char* expected;  // null: the parse fails
};

// Inputs and results as the URL Standard's test data has them.
const Case kCases[] = {
    {"http://example.com/", nullptr, "http://example.com/"},
    {"HTTP://EXAMPLE.COM", nullptr, "http://example.com/"},
    {"http://example.com:80/a", nullptr, "http://example.com/a"},
    {"https://example.com:443", nullptr, "https://example.com/"},
    {"http://example.com:8080", nullptr, "http://example.com:8080/"},
    {"http://example.com:/", nullptr, "http://example.com/"},
    {"ws://example.com:80/", nullptr, "ws://example.com/"},
    {"ftp://example.com:21/", nullptr, "ftp://example.com/"},
    {"  \t http://example.com/x  ", nullptr, "http://example.com/x"},
    {"http://ex\tam\nple.com/", nullptr, "http://example.com/"},
    {"http:\\\\example.com\\a\\b", nullptr, "http://example.com/a/b"},
    {"http:example.com/", nullptr, "http://example.com/"},
    {"http:///example.com/", nullptr, "http://example.com/"},
    {"http://example.com/a/./b/../c", nullptr, "http://example.com/a/c"},
    {"http://example.com/a/%2e%2E/b", nullptr, "http://example.com/b"},
    {"http://example.com/a/..", nullptr, "http://example.com/"},
    {"http://example.com/../..", nullptr, "http://example.com/"},
    {"http://example.com/foo bar", nullptr, "http://example.com/foo%20bar"},
    {"http://example.com/\xC3\xBC", nullptr, "http://example.com/%C3%BC"},
    {"http://example.com/?q=a b&c=\"d\"", nullptr, "http://example.com/?q=a%20b&c=%22d%22"},
    {"http://example.com/?'", nullptr, "http://example.com/?%27"},
    {"non-spec://example.com/?'", nullptr, "non-spec://example.com/?'"},
    {"http://example.com/#a b", nullptr, "http://example.com/#a%20b"},
    {"http://example.com/%41", nullptr, "http://example.com/%41"},
    {"http://user:pass@example.com/", nullptr, "http://user:pass@example.com/"},
    {"http://:@example.com/", nullptr, "http://example.com/"},
    {"http://a@b@example.com/", nullptr, "http://a%40b@example.com/"},
    {"http://EXAMPLE.com./", nullptr, "http://example.com./"},
    {"http://%41.com/", nullptr, "http://a.com/"},
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
    {"http://2130706433/", nullptr, "http://127.0.0.1/"},
    {"http://0300.0250.0.1/", nullptr, "http://192.168.0.1/"},
    {"http://192.168.0.257/", nullptr, nullptr},
    {"http://1.2.3.4.5/", nullptr, nullptr},
    {"http://[::1]:80/", nullptr, "http://[::1]/"},
    {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
    {"http://[::127.0.0.1]/", nullptr, "http://[::7f00:1]/"},
    {"http://[1::2::3]/", nullptr, nullptr},
    {"http://example.com:65536/", nullptr, nullptr},
    {"http://example.com:8a/", nullptr, nullptr},
    {"http://ex ample.com/", nullptr, nullptr},
    {"http://ex%00ample.com/", nullptr, nullptr},
    {"http://", nullptr, nullptr},
    {"https://", nullptr, nullptr},
    {"http://m\xC3\xBCnchen.de/", nullptr, "http://xn--mnchen-3ya.de/"},
    {"http://\xE2\x98\x83.net/", nullptr, "http://xn--n3h.net/"},
    {"mailto:a@b.c", nullptr, "mailto:a@b.c"},
    {"sc://\xC3\xB1", nullptr, "sc://%C3%B1"},
    {"sc:x y", nullptr, "sc:x y"},
    {"file:///tmp/a.html", nullptr, "file:///tmp/a.html"},
    {"file://localhost/tmp/a", nullptr, "file:///tmp/a"},
    {"file:/tmp/a", nullptr, "file:///tmp/a"},
    {"file://server/share", nullptr, "file://server/share"},
    {"//example.com/x", nullptr, nullptr},
    {"/x", nullptr, nullptr},
    // Relative references.
    {"g", "http://a/b/c/d;p?q", "http://a/b/c/g"},
    {"./g", "http://a/b/c/d;p?q", "http://a/b/c/g"},
    {"g/", "http://a/b/c/d;p?q", "http://a/b/c/g/"},
    {"/g", "http://a/b/c/d;p?q", "http://a/g"},
    {"//g", "http://a/b/c/d;p?q", "http://g/"},
    {"?y", "http://a/b/c/d;p?q", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/d;p?q", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/d;p?q", "http://a/b/c/g#s"},
    {"", "http://a/b/c/d;p?q", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/d;p?q", "http://a/b/c/"},
    {"..", "http://a/b/c/d;p?q", "http://a/b/"},
    {"../g", "http://a/b/c/d;p?q", "http://a/b/g"},
    {"../../../g", "http://a/b/c/d;p?q", "http://a/g"},
    {"http:g", "http://a/b/c/d;p?q", "http://a/b/c/g"},
    {"https:g", "http://a/b/c/d;p?q", "https://g/"},
    {"\\x\\y", "http://a/b/c", "http://a/x/y"},
    {" foo bar ", "http://example.com/a/", "http://example.com/a/foo%20bar"},
    {"https://other/x", "http://a/b", "https://other/x"},
    {"#frag", "mailto:a@b.c", "mailto:a@b.c#frag"},
    {"x", "mailto:a@b.c", nullptr},
};

}  // namespace

TEST(Url, WhatwgCases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("input `") + c.input + "` base `" + (c.base ? c.base : "") + "`");
    tarnwick::net::UrlResult r = [&] {
      if (!c.base) return Url::parse(c.input);
      auto base = Url::parse(c.base);
      EXPECT_TRUE(base.has_value());
      return Url::parse(c.input, *base);
    }();
    if (!c.expected) {
      EXPECT_FALSE(r.has_value()) << "parsed as " << r->href();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->href(), c.expected);
    }
  }
}

TEST(Url, ComponentsAndOrigin) {
  auto u = Url::parse("https://us:pw@Example.com:8443/p/q?x=1#f").value();
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.host(), "example.com");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.path(), "/p/q");
  EXPECT_EQ(u.query(), "x=1");
  EXPECT_EQ(u.fragment(), "f");
  EXPECT_EQ(u.origin(), "https://example.com:8443");
  EXPECT_TRUE(u.same_origin(Url::parse("https://example.com:8443/other").value()));
  EXPECT_FALSE(u.same_origin(Url::parse("http://example.com:8443/").value()));
  EXPECT_TRUE(Url::parse("http://h/").value().same_origin(Url::parse("http://h:80/x").value()));
  u.clear_credentials();
  u.set_fragment(std::nullopt);
  EXPECT_EQ(u.href(), "https://example.com:8443/p/q?x=1");
  EXPECT_EQ(Url::parse("mailto:x@y").value().origin(), std::nullopt);
  EXPECT_TRUE(Url::parse("mailto:x@y").value().opaque_path());
}

TEST(Url, FormUrlencodedQueryPairs) {
  struct {
    const char* url;
    std::vector<std::pair<std::string, std::string>> pairs;
    const char* expected;
  } cases[] = {
      {"http://h/p?x=1", {{"a", "b c"}}, "http://h/p?x=1&a=b+c"},
      {"http://h/p", {{"a", "1"}, {"b", "2"}}, "http://h/p?a=1&b=2"},
      {"http://h/p?", {{"a", "1"}}, "http://h/p?a=1"},
      {"http://h/p#f", {{"k", "&=+/?\xC3\xA9*-._~"}}, "http://h/p?k=%26%3D%2B%2F%3F%C3%A9*-._%7E#f"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.url).value();
    u.append_query_pairs(c.pairs);
    EXPECT_EQ(u.href(), c.expected);
  }
}

TEST(Url, FilePaths) {
  EXPECT_EQ(Url::parse("file:///tmp/a%20b.html").value().to_file_path(), std::filesystem::path("/tmp/a b.html"));
  EXPECT_EQ(Url::parse("file://localhost/tmp/a.html").value().to_file_path(), std::filesystem::path("/tmp/a.html"));
  EXPECT_EQ(Url::parse("file://server/a.html").value().to_file_path(), std::nullopt);
  EXPECT_EQ(Url::parse("file:///tmp/%00").value().to_file_path(), std::nullopt);
  auto back = Url::from_file_path("/tmp/a b#?%.html");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->href(), "file:///tmp/a%20b%23%3F%25.html");
  EXPECT_EQ(back->to_file_path(), std::filesystem::path("/tmp/a b#?%.html"));
  EXPECT_EQ(Url::from_file_path("relative/x"), std::nullopt);
}

TEST(Url, RedactsCredentials) {
  using tarnwick::net::redact_url_credentials;
  EXPECT_EQ(redact_url_credentials("http://user:secret@proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(redact_url_credentials("user:secret@proxy:3128/x@y"), "proxy:3128/x@y");
  EXPECT_EQ(redact_url_credentials("ht tp://u:p@[bad"), "ht tp://[bad");
  EXPECT_EQ(redact_url_credentials("http://proxy:3128"), "http://proxy:3128");
}
