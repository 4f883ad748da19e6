// The URL parser against the URL Standard's own test data, entry by entry,
// and the properties the rest of the library leans on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "url/url.h"
#include "test_data.h"

namespace {

using tarnwick::url::Url;
using tarnwick::url::UrlResult;
using nlohmann::json;

// Every data file these tests read sits in the url subdirectory of the shared test-data root.
std::filesystem::path data_dir() { return tarnwick::testing_data::dir() / "url"; }

json load(const std::string& name) {
  std::ifstream in(data_dir() / name);
  // Throwing here makes a missing or unreadable file fail the test outright, instead of letting it
  // run over zero entries and print "0 of 0 pass".
  if (!in) throw std::runtime_error("missing test data " + (data_dir() / name).string());
  return json::parse(in);
}

// The URL API's view of a URL, as the test data spells its expectations.
std::map<std::string, std::string> components(const Url& u) {
  std::string port = u.port() ? std::to_string(*u.port()) : "";
  // An empty query or fragment is reported as "" exactly like an absent one, and a URL without an
  // origin reports "null", both as the test data spells them.
  return {
      {"href", u.href()},
      {"protocol", u.scheme() + ":"},
      {"username", u.username()},
      {"password", u.password()},
      {"hostname", u.host()},
      {"host", port.empty() ? u.host() : u.host() + ":" + port},
      {"port", port},
      {"pathname", u.path()},
      {"search", u.query() && !u.query()->empty() ? "?" + *u.query() : ""},
      {"hash", u.fragment() && !u.fragment()->empty() ? "#" + *u.fragment() : ""},
      {"origin", u.origin().value_or("null")},
  };
}

UrlResult parse_with(const std::string& input, const json& base) {
  // A base that does not parse becomes an error on the entry itself: an entry expecting failure
  // then counts as passing, and any other one is reported with this prefix.
  if (base.is_null()) return Url::parse(input);
  auto b = Url::parse(base.get<std::string>());
  if (!b) return std::unexpected("base does not parse: " + b.error());
  return Url::parse(input, *b);
}

TEST(UrlSuite, EveryEntryOfUrlTestData) {
  json data = load("urltestdata.json");
  int total = 0, passed = 0;
  for (const json& t : data) {
    // Entries that are not objects are skipped and left out of the total.
    if (!t.is_object()) continue;
    ++total;
    const std::string input = t["input"];
    UrlResult r = parse_with(input, t["base"]);
    std::string why;
    // A "failure" key means any successful parse is a mismatch, whatever it produced.
    if (t.contains("failure")) {
      if (r) why = "parsed as " + r->href() + ", expected a failure";
    } else if (!r) {
      why = "failed (" + r.error() + "), expected " + t["href"].get<std::string>();
    } else {
      // Only the components the entry lists are compared, and every mismatch is appended, so one
      // failure line names all the wrong components of an input.
      for (const auto& [name, got] : components(*r)) {
        if (!t.contains(name)) continue;
        if (got != t[name].get<std::string>()) why += " " + name + "=" + got + " (expected " + t[name].get<std::string>() + ")";
      }
    }
    if (why.empty()) ++passed;
    else ADD_FAILURE() << "input " << json(input).dump() << " base " << t["base"].dump() << ":" << why;
  }
  // The summary is informational: the test fails only through ADD_FAILURE.
  std::cout << "urltestdata.json: " << passed << " of " << total << " pass\n";
}

// toascii.json entries whose answer changed with the IDNA mapping data of
// Unicode 15.1 and 16.0, which ICU 72's UTS #46 data predates. ICU's own
// answer is asserted away by the list, not replaced: each passes by itself
// once the library links a newer ICU, and the test then says so.
const std::map<std::string, std::string> kNeedsNewerIdnaData = {
    {"look\u180Eout.net", "U+180E: disallowed in ICU 72's data, ignored since Unicode 15.1"},
    {"look\u206Bout.net", "U+206B: disallowed in ICU 72's data, ignored since Unicode 15.1"},
    {"\u04C0.com", "U+04C0: disallowed in ICU 72's data, mapped to U+04CF since Unicode 15.1"},
    {"\U0002F868.com", "U+2F868: disallowed in ICU 72's data, mapped to U+36FC since Unicode 15.1"},
    {"\u2183.com", "U+2183: disallowed in ICU 72's data, mapped to U+2184 since Unicode 15.1"},
    {"\u1E9E.com", "U+1E9E: mapped to \"ss\" in ICU 72's data, to U+00DF since Unicode 15.1"},
    {"\u1E9E.foo.com", "U+1E9E: mapped to \"ss\" in ICU 72's data, to U+00DF since Unicode 15.1"},
};

TEST(UrlSuite, EveryEntryOfToAscii) {
  json data = load("toascii.json");
  int total = 0, passed = 0, expected_failures = 0;
  for (const json& t : data) {
    if (!t.is_object()) continue;
    ++total;
    const std::string input = t["input"];
    // Each input is tried as the host of an https URL with path "/x", so host, path and the whole
    // href must all match the expected ASCII form.
    UrlResult r = Url::parse("https://" + input + "/x");
    std::string why;
    // A null output means the host must be rejected.
    if (t["output"].is_null()) {
      if (r) why = "gave host " + r->host() + ", expected a failure";
    } else {
      const std::string out = t["output"];
      if (!r) why = "failed (" + r.error() + "), expected " + out;
      else if (r->host() != out || r->path() != "/x" || r->href() != "https://" + out + "/x")
        why = "gave " + r->href() + ", expected https://" + out + "/x";
    }
    // A listed input that fails counts as expected, while a listed input that passes fails the
    // test, which keeps the list from outliving the ICU it describes.
    bool known = kNeedsNewerIdnaData.contains(input);
    if (why.empty()) {
      ++passed;
      EXPECT_FALSE(known) << json(input).dump() << " passes now: take it off the expected failures";
    } else if (known) {
      ++expected_failures;
    } else {
      ADD_FAILURE() << "input " << json(input).dump() << ": " << why;
    }
  }
  std::cout << "toascii.json: " << passed << " of " << total << " pass, " << expected_failures
            << " expected failures (newer UTS #46 data)\n";
}

// What callers rely on beyond the suite: resolution keeps escapes as written
// (a "%2F" is data, not a separator, so it cannot walk up the path), odd but
// valid references resolve, and the helpers the session builds on.
TEST(Url, ResolutionKeepsEscapesAndReadsEveryReference) {
  struct Case {
    const char* input;
    const char* base;
    // A null href means the reference must fail to resolve against its base.
    const char* href;  // null: fails
  } cases[] = {
      {"a%2F..%2F..%2Fsecret", "http://h/a/b/c", "http://h/a/b/a%2F..%2F..%2Fsecret"},
      {"%2e%2e/x", "http://h/a/b/c", "http://h/a/x"},
      {"..%2fx", "http://h/a/b/c", "http://h/a/b/..%2fx"},
      {":colon", "http://h/a/b", "http://h/a/:colon"},
      {"///host/p", "http://h/a/b", "http://host/p"},
      {"//other:8080", "https://h/a", "https://other:8080/"},
      {"../up.html", "http://h/page", "http://h/up.html"},
      {"?q#f", "http://h/a/b?x#y", "http://h/a/b?q#f"},
      {"", "http://h/a/b?x#y", "http://h/a/b?x"},
      {"HTTPS://H:443/\\x", "http://h/", "https://h//x"},
      {"http://[::1", "http://h/", nullptr},
      {"http://h:99999/", "http://h/", nullptr},
      {"x", "mailto:a@b", nullptr},
  };
  for (const auto& c : cases) {
    auto base = Url::parse(c.base);
    ASSERT_TRUE(base) << c.base;
    auto r = Url::parse(c.input, *base);
    if (!c.href) {
      // The streamed message is built only when the expectation fails, that is only when r holds a
      // URL, so r->href() is not read from an error.
      EXPECT_FALSE(r) << c.input << " gave " << r->href();
      continue;
    }
    // Likewise r.error() is read only when r holds no URL.
    ASSERT_TRUE(r) << c.input << ": " << r.error();
    EXPECT_EQ(r->href(), c.href) << c.input;
  }
}

TEST(Url, QueryPairsOriginsAndFilePaths) {
  auto u = Url::parse("http://h/p?x=1#f").value();
  // The pairs are appended after the existing "x=1" with "&" and the fragment stays last: a space
  // becomes "+", while "&", "+" and "=" inside names or values are percent-encoded, as are the
  // non-ASCII bytes.
  u.append_query_pairs({{"a", "b c"}, {"\xC3\xA9&", "1+1=2"}});
  EXPECT_EQ(u.href(), "http://h/p?x=1&a=b+c&%C3%A9%26=1%2B1%3D2#f");

  EXPECT_EQ(Url::parse("https://h:8443/a").value().origin(), "https://h:8443");
  // A blob URL takes the origin of the URL it wraps, whereas file and unknown schemes have none.
  EXPECT_EQ(Url::parse("blob:https://h/uuid").value().origin(), "https://h");
  EXPECT_EQ(Url::parse("file:///tmp/x").value().origin(), std::nullopt);
  EXPECT_EQ(Url::parse("sc://h/").value().origin(), std::nullopt);
  // Same origin holds across an explicit default port and a differently cased host.
  EXPECT_TRUE(Url::parse("http://h:80/").value().same_origin(Url::parse("http://H/x").value()));

  // Space, "%", "#" and "?" in the path are escaped and to_file_path undoes them, while a file URL
  // with a host has no local path.
  auto f = Url::from_file_path("/tmp/a b/%#?.html");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->href(), "file:///tmp/a%20b/%25%23%3F.html");
  EXPECT_EQ(f->to_file_path(), std::filesystem::path("/tmp/a b/%#?.html"));
  EXPECT_EQ(Url::parse("file://server/x").value().to_file_path(), std::nullopt);
}

}  // namespace
