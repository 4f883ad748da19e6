// Redirect targets read by the library's URL parser: escapes stay data,
// every valid reference is followed, and a Location that does not parse is
// an error rather than a response.
#include <gtest/gtest.h>

#include "session/session.h"
#include "session/session_support.h"
#include "session/test_server.h"

using namespace tarnwick;
using testing_support::Reply;
using testing_support::SeenRequest;
using testing_support::TestServer;
using testing_support::make_session;

namespace {

Reply answer(int status, std::optional<std::string> location, std::string body = {}) {
  Reply r;
  r.status = status;
  if (location) r.headers.emplace_back("Location", std::move(*location));
  r.body = std::move(body);
  return r;
}

TEST(SessionRedirectUrls, LocationsResolveLikeABrowserWithoutDecodingEscapes) {
  struct Case {
    std::string from;
    std::string location;
    std::string requested;  // the target the second request asks for
  };
  std::vector<Case> cases = {
      {"/a/b/c", "a%2F..%2F..%2Fsecret", "/a/b/a%2F..%2F..%2Fsecret"},
      {"/a/b/c", "../x?q=%2F", "/a/x?q=%2F"},
      {"/dir/page", ":colon", "/dir/:colon"},
      {"/dir/page", "sp ace\\back", "/dir/sp%20ace/back"},
  };
  for (const auto& c : cases) {
    TestServer server([&](const SeenRequest& r) {
      return r.target == c.from ? answer(302, c.location) : answer(200, std::nullopt, "at " + r.target);
    });
    auto r = make_session().get(server.url(c.from));
    ASSERT_TRUE(r) << c.location << ": " << r.error().detail();
    EXPECT_EQ(*r->text, "at " + c.requested) << c.location;
    EXPECT_EQ(r->url, server.url(c.requested)) << c.location;
  }
  // "///host/path" names another host, as a browser reads it.
  TestServer target([](const SeenRequest& r) { return answer(200, std::nullopt, "landed " + r.target); });
  std::string authority = target.url("").substr(std::string("http://").size());
  TestServer origin([&](const SeenRequest&) { return answer(302, "///" + authority + "/x"); });
  auto r = make_session().get(origin.url("/start"));
  ASSERT_TRUE(r) << r.error().detail();
  EXPECT_EQ(*r->text, "landed /x");
}

TEST(SessionRedirectUrls, ALocationThatDoesNotParseFailsTheRequestNamingIt) {
  TestServer server([](const SeenRequest&) { return answer(302, "http://[oops/x"); });
  auto r = make_session().get(server.url("/start"));
  ASSERT_FALSE(r);
  const std::string& detail = r.error().detail();
  EXPECT_NE(detail.find("session GET request failed for " + server.url("/start")), std::string::npos) << detail;
  EXPECT_NE(detail.find("invalid url `http://[oops/x`"), std::string::npos) << detail;
}

}  // namespace
