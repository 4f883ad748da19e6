// Session requests against servers on 127.0.0.1: methods, headers, params,
// redirects with cookies, retries, timeouts, streaming, hooks, decoding,
// keep-alive and local files.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "session/session.h"
#include "session/session_support.h"
#include "session/test_server.h"

using namespace tarnwick;
using testing_support::Reply;
using testing_support::SeenRequest;
using testing_support::TestServer;
using testing_support::elapsed_ms;
using testing_support::make_session;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a Reply with only body and headers set; the status is left at Reply's default, which the
// tests read back as 200.
Reply text(std::string body, testing_support::Pairs headers = {}) {
  Reply r;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Location is appended after the extra headers, so any Set-Cookie passed in extra comes first; the
// location may be a relative path, an absolute path or a full URL.
Reply redirect(int status, std::string location, testing_support::Pairs extra = {}) {
  Reply r;
  r.status = status;
  r.headers = std::move(extra);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

}  // namespace

// The server echoes "method:body", so one loop can check that each verb reaches the wire under its
// own name and with an empty body.
TEST(SessionHttp, MethodsAndBodies) {
  TestServer server([](const SeenRequest& r) { return text(r.method + ":" + r.body); });
  Session s = make_session();
  struct {
    // All seven verbs share this signature (a const member taking only the URL), which is what
    // lets them sit in one table of member pointers.
    Result<Response> (Session::*call)(std::string_view) const;
    const char* method;
  } verbs[] = {{&Session::get, "GET"},       {&Session::put, "PUT"},         {&Session::post, "POST"},
               {&Session::patch, "PATCH"},   {&Session::delete_, "DELETE"},  {&Session::options, "OPTIONS"},
               {&Session::head, "HEAD"}};
  for (const auto& v : verbs) {
    // Invokes the table's member on s, the same session for every verb.
    auto r = (s.*v.call)(server.url("/m"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(server.requests().back().method, v.method);
    // A HEAD reply carries no body, so the echo never reaches text; every other verb sends an
    // empty body and reads back its name plus a colon.
    EXPECT_EQ(*r->text, std::string(v.method) == "HEAD" ? "" : std::string(v.method) + ":");
  }
  // post_body sends the string unchanged: the echo shows "k=v&x", including the key with no value.
  auto posted = s.post_body(server.url("/b"), "k=v&x");
  ASSERT_TRUE(posted);
  EXPECT_EQ(*posted->text, "POST:k=v&x");
  const SeenRequest last = server.requests().back();
  // With make_session's options none of these three headers is added on the session's own
  // initiative.
  EXPECT_EQ(last.header("content-type"), std::nullopt);  // no Content-Type is added
  EXPECT_EQ(last.header("expect"), std::nullopt);
  EXPECT_EQ(last.header("user-agent"), std::nullopt);
}

TEST(SessionHttp, HeadersParamsAuthAndUserAgent) {
  TestServer server([](const SeenRequest&) { return text("ok"); });
  Session s = make_session([](SessionOptions& o) {
    o.params = {{"a", "1 2"}};
    o.headers = {{"X-Session", "s"}, {"Accept", "text/plain"}};
    o.user_agent = "tw-test/1";
    o.auth = std::pair<std::string, std::string>{"user", "pass"};
  });
  SessionRequestOptions opts;
  // A reserved character in a request param is percent-encoded: '&' becomes %26.
  opts.params = {{"b", "&"}};
  // "accept" differs from the session's "Accept" only in case, yet it replaces it: all("accept")
  // sees one value, the request's.
  opts.headers = {{"accept", "application/json"}, {"X-Request", "r"}, {"X-Empty", ""}};
  ASSERT_TRUE(s.get_with_options(server.url("/p?x=0"), opts));
  SeenRequest r = server.requests().back();
  // Worked order: the URL's own query x=0 stays first, then session params (a=1+2), then request
  // params (b=%26).
  EXPECT_EQ(r.target, "/p?x=0&a=1+2&b=%26");
  EXPECT_EQ(r.all("accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(r.header("x-session"), "s");
  EXPECT_EQ(r.header("x-request"), "r");
  // An empty header value is still sent, as a header with nothing after the colon.
  EXPECT_EQ(r.header("x-empty"), "");
  EXPECT_EQ(r.header("user-agent"), "tw-test/1");
  // The auth pair is sent as an Authorization header in the Basic scheme.
  EXPECT_EQ(r.header("authorization"), "Basic dXNlcjpwYXNz");

  ASSERT_TRUE(s.set_user_agent(""));
  ASSERT_TRUE(s.set_header("X-SESSION", "changed"));
  ASSERT_TRUE(s.get(server.url("/q")));
  r = server.requests().back();
  EXPECT_EQ(r.header("user-agent"), "");
  EXPECT_EQ(r.all("x-session"), std::vector<std::string>{"changed"});
}

TEST(SessionHttp, RefererFollowsThePreviousResponse) {
  TestServer server([](const SeenRequest& r) {
    if (r.target == "/hop") return redirect(302, "/landed#f");
    return text("ok");
  });
  Session s = make_session();
  // With no earlier response the Referer is the origin of the request URL itself, with no path.
  ASSERT_TRUE(s.get(server.url("/first?x=1")));
  EXPECT_EQ(server.requests().back().header("referer"), server.url(""));  // the request's origin
  ASSERT_TRUE(s.get(server.url("/second")));
  // From then on the Referer is the URL of the previous response, query included.
  EXPECT_EQ(server.requests().back().header("referer"), server.url("/first?x=1"));
  auto r = s.get(server.url("/hop"));
  ASSERT_TRUE(r);
  // The response URL keeps the fragment given in Location.
  EXPECT_EQ(r->url, server.url("/landed#f"));
  ASSERT_TRUE(s.get(server.url("/after")));
  // The fragment is stripped when that URL becomes the next Referer.
  EXPECT_EQ(server.requests().back().header("referer"), server.url("/landed"));  // no fragment
}

TEST(SessionHttp, RedirectsCarryCookiesOfEveryHop) {
  TestServer server([](const SeenRequest& r) {
    // A 302 answer to a POST; the next hop goes out as GET without the body.
    if (r.target == "/start") return redirect(302, "/mid", {{"Set-Cookie", "a=1; Path=/"}});
    if (r.target == "/mid") return redirect(303, "end", {{"Set-Cookie", "b=2; Path=/"}});
    return text(r.method + " cookie=" + r.header("cookie").value_or("-"));
  });
  Session s = make_session();
  auto r = s.post_body(server.url("/start"), "payload");
  ASSERT_TRUE(r) << r.error().text();
  // The final GET carries both a=1, set by the first hop, and b=2, set by the second.
  EXPECT_EQ(*r->text, "GET cookie=a=1; b=2");
  EXPECT_EQ(r->url, server.url("/end"));
  auto hops = server.requests();
  ASSERT_EQ(hops.size(), 3u);
  EXPECT_EQ(hops[0].method, "POST");
  EXPECT_EQ(hops[1].method, "GET");
  // The body of the POST is dropped once the method turns into GET.
  EXPECT_EQ(hops[1].body, "");
  // The second hop already carries the cookie set by the first reply.
  EXPECT_EQ(hops[1].header("cookie"), "a=1");
  // The jar keeps them for later requests.
  ASSERT_TRUE(s.get(server.url("/again")));
  // Asking a second time shows the cookies outlive a request whose reply set none.
  EXPECT_EQ(*s.get(server.url("/again"))->text, "GET cookie=a=1; b=2");
}

TEST(SessionHttp, RedirectMethodRules) {
  struct {
    int status;
    const char* method;  // after the hop
    const char* body;
  } cases[] = {{301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "data"}, {308, "POST", "data"}};
  for (const auto& c : cases) {
    // A fresh server per case; it captures c by reference, which holds because the server is
    // destroyed at the end of the same iteration.
    TestServer server([&](const SeenRequest& r) {
      if (r.target == "/from") return redirect(c.status, "/to");
      return text(r.method + ":" + r.body);
    });
    Session s = make_session();
    auto r = s.post_body(server.url("/from"), "data");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->text, std::string(c.method) + ":" + c.body) << c.status;
  }
  // PUT keeps its method on 302; only POST turns into GET there.
  TestServer server([](const SeenRequest& r) { return r.target == "/from" ? redirect(302, "/to") : text(r.method); });
  // A temporary session is enough here: the PUT reaches /to unchanged, so the echo is just "PUT".
  EXPECT_EQ(*make_session().put(server.url("/from"))->text, "PUT");
}

TEST(SessionHttp, CrossOriginRedirectDropsCredentials) {
  // other is declared before origin so that it outlives it; origin's handler captures other by
  // reference to build the cross-origin Location.
  TestServer other([](const SeenRequest&) { return text("other"); });
  TestServer origin([&](const SeenRequest& r) {
    if (r.target == "/same") return redirect(302, "/dest");
    // Two servers listen on different ports, so this Location points to another origin.
    if (r.target == "/away") return redirect(302, other.url("/dest"));
    return text("origin");
  });
  Session s = make_session([](SessionOptions& o) { o.auth = std::pair<std::string, std::string>{"u", "p"}; });
  SessionRequestOptions opts;
  // The caller supplies its own Cookie and Proxy-Authorization along with an ordinary custom
  // header.
  opts.headers = {{"Cookie", "mine=1"}, {"Proxy-Authorization", "Basic eDp5"}, {"X-Keep", "k"}};
  ASSERT_TRUE(s.get_with_options(origin.url("/same"), opts));
  SeenRequest same = origin.requests().back();
  // On a same-origin hop the session's Basic credentials and the caller's Cookie both survive.
  EXPECT_EQ(same.header("authorization"), "Basic dTpw");
  EXPECT_EQ(same.header("cookie"), "mine=1");
  ASSERT_TRUE(s.get_with_options(origin.url("/away"), opts));
  SeenRequest away = other.requests().back();
  // On the cross-origin hop Authorization, Proxy-Authorization and Cookie are all removed, while
  // ordinary headers like X-Keep still go out.
  EXPECT_EQ(away.header("authorization"), std::nullopt);
  EXPECT_EQ(away.header("proxy-authorization"), std::nullopt);
  EXPECT_EQ(away.header("cookie"), std::nullopt);
  EXPECT_EQ(away.header("x-keep"), "k");
}

TEST(SessionHttp, RedirectLimits) {
  // /r/N redirects to /r/N-1; /r/0 answers.
  TestServer server([](const SeenRequest& r) {
    // substr(3) skips "/r/"; only targets of that form are ever requested here.
    int n = std::stoi(r.target.substr(3));
    return n == 0 ? text("done") : redirect(302, "/r/" + std::to_string(n - 1));
  });
  Session s = make_session([](SessionOptions& o) {
    o.max_redirects = 2;
    o.retry_times = 3;
  });
  // /r/2 takes exactly two hops, which the limit of 2 still allows.
  EXPECT_EQ(*s.get(server.url("/r/2"))->text, "done");
  // /r/3 needs a third hop, one past the limit, so the request fails.
  auto too_many = s.get(server.url("/r/3"));
  ASSERT_FALSE(too_many);
  // The error names the URL first requested, not the hop where the limit was hit.
  EXPECT_NE(too_many.error().detail().find("session GET request failed for " + server.url("/r/3") + ": "), std::string::npos);
  EXPECT_NE(too_many.error().detail().find("too many redirects"), std::string::npos);

  // Redirects off: the 3xx is the response, counts as success and is not retried.
  ASSERT_TRUE(s.set_max_redirects(0));
  std::size_t before = server.request_count();
  auto raw = s.get(server.url("/r/5"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 302);
  EXPECT_TRUE(raw->is_success());
  // Exactly one more request: the 302 was neither followed nor retried.
  EXPECT_EQ(server.request_count(), before + 1);

  // No limit given: a bounded default of 10.
  ASSERT_TRUE(s.set_max_redirects(std::nullopt));
  // The stored option stays nullopt; the default of 10 applies only when a request is sent.
  EXPECT_EQ((*s.lock_state())->max_redirects, std::nullopt);
  // Ten hops are allowed; /r/11 needs eleven and fails.
  EXPECT_EQ(*s.get(server.url("/r/10"))->text, "done");
  EXPECT_FALSE(s.get(server.url("/r/11")));
}

TEST(SessionHttp, RedirectToOtherSchemesIsRefused) {
  // Every request is redirected to a file: URL, which the session refuses to follow.
  TestServer server([](const SeenRequest&) { return redirect(302, "file:///etc/passwd"); });
  auto r = make_session().get(server.url("/x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail().find("unsupported URL scheme `file`"), std::string::npos);
  // A non-HTTP scheme is refused on a direct request too, and the error names that URL.
  auto direct = make_session().get("ftp://127.0.0.1/x");
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().detail().find("session GET request failed for ftp://127.0.0.1/x"), std::string::npos);
}

TEST(SessionHttp, RetriesAndIntervals) {
  TestServer failing([](const SeenRequest&) {
    Reply r = text("busy");
    r.status = 503;
    return r;
  });
  Session s = make_session([](SessionOptions& o) {
    o.retry_times = 3;
    o.retry_interval_ms = 40;
    o.headers = {{"X-Retry", "r"}};
    o.user_agent = "ua/1";
  });
  auto start = Clock::now();
  auto r = s.get(failing.url("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_FALSE(r->is_success());
  // One attempt plus three retries gives four requests.
  EXPECT_EQ(failing.request_count(), 4u);
  // Worked bound: three waits of 40 ms between four attempts take at least 120 ms.
  EXPECT_GE(elapsed_ms(start), 120);
  // Every attempt goes out as the first did (the answer of one attempt is
  // not the Referer of the next).
  const std::string origin = failing.url("/").substr(0, failing.url("/").size() - 1);
  for (const auto& seen : failing.requests()) {
    EXPECT_EQ(seen.all("x-retry"), std::vector<std::string>{"r"});
    EXPECT_EQ(seen.all("user-agent"), std::vector<std::string>{"ua/1"});
    EXPECT_EQ(seen.all("referer"), std::vector<std::string>{origin});
  }

  SessionRequestOptions once;
  once.retry_times = 0;
  // A 503 answer is still a successful Result; the per-request retry_times of 0 overrides the
  // session's 3, so the count rises by exactly one, from 4 to 5.
  ASSERT_TRUE(s.get_with_options(failing.url("/"), once));
  EXPECT_EQ(failing.request_count(), 5u);

  // An unreachable server: the error of the last attempt.
  int port = testing_support::unused_port();
  SessionRequestOptions quick;
  quick.retry_interval_ms = 0;
  auto down = s.get_with_options("http://127.0.0.1:" + std::to_string(port) + "/x", quick);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().root_variant(), ErrorVariant::Http);
  // rfind with position 0 tests that the detail begins with this prefix.
  EXPECT_EQ(down.error().detail().rfind("session GET request failed for http://127.0.0.1:" + std::to_string(port) + "/x: ", 0), 0u);

  // A body that breaks off is not retried.
  TestServer truncating([](const SeenRequest&) {
    Reply r;
    // The raw reply promises 100 bytes of body but sends five, so reading the body fails after the
    // headers have arrived.
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort";
    return r;
  });
  auto broken = s.get(truncating.url("/t"));
  ASSERT_FALSE(broken);
  // A failed body read has its own error prefix, separate from the one for a failed request.
  EXPECT_EQ(broken.error().detail().rfind("failed to read session response body for " + truncating.url("/t") + ": ", 0), 0u);
  // Only one request: a body that breaks off is not retried, even with retry_times at 3.
  EXPECT_EQ(truncating.request_count(), 1u);
}

TEST(SessionHttp, Timeouts) {
  TestServer slow([](const SeenRequest&) {
    Reply r = text("late");
    // The 1200 ms delay outlasts the one-second timeout.
    r.delay = std::chrono::milliseconds(1200);
    return r;
  });
  Session s = make_session([](SessionOptions& o) { o.timeout_secs = 1; });
  auto start = Clock::now();
  auto r = s.get(slow.url("/"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail().find("timed out"), std::string::npos) << r.error().detail();

  // Zero is a zero duration, not "no timeout".
  ASSERT_TRUE(s.set_timeout(0));
  start = Clock::now();
  EXPECT_FALSE(s.get(slow.url("/")));
  // A zero timeout fails at once, well under the server's delay.
  EXPECT_LT(elapsed_ms(start), 300);

  // A huge timeout is as good as none.
  ASSERT_TRUE(s.set_timeout(std::numeric_limits<std::uint64_t>::max()));
  TestServer quick([](const SeenRequest&) { return text("fast"); });
  // With the largest possible value nothing overflows into an immediate timeout; the fast request
  // succeeds.
  EXPECT_TRUE(s.get(quick.url("/")));

  // A per-request timeout replaces the client's.
  ASSERT_TRUE(s.set_timeout(0));
  SessionRequestOptions patient;
  // A per-request timeout of three seconds replaces the session's zero, so the 1200 ms reply
  // arrives.
  patient.timeout = 3;
  auto ok = s.get_with_options(slow.url("/"), patient);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok->text, "late");
}

TEST(SessionHttp, StreamModeLeavesTheBodyUnread) {
  TestServer server([](const SeenRequest&) { return text("streamed body", {{"Content-Type", "text/plain; charset=latin1"}}); });
  Session s = make_session([](SessionOptions& o) { o.stream = true; });
  auto r = s.get(server.url("/s"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->url, server.url("/s"));
  EXPECT_EQ(r->content_type, "text/plain; charset=latin1");
  // The encoding comes from the Content-Type charset without the body being read.
  EXPECT_EQ(r->encoding, "latin1");
  // Both text and content are empty because the body has not been read.
  EXPECT_EQ(*r->text, "");
  EXPECT_EQ(*r->content, "");
  // The unread response is kept in the session state until something loads it.
  EXPECT_TRUE((*s.lock_state())->pending_response.has_value());
  auto loaded = s.response_from_state(true);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded->content, "streamed body");
  EXPECT_FALSE((*s.lock_state())->pending_response.has_value());

  // With a hook the body is read so the hook can see it.
  std::string seen;
  SessionRequestOptions opts;
  // A hook is a shared pointer to a const callable taking the event by value; its presence makes
  // the session read the body even in stream mode.
  opts.hooks = SessionHooks{std::make_shared<const SessionHook>([&](SessionHookEvent e) { seen = *e.content; })};
  auto hooked = s.get_with_options(server.url("/s"), opts);
  ASSERT_TRUE(hooked);
  EXPECT_EQ(seen, "streamed body");
  EXPECT_EQ(*hooked->text, "streamed body");
}

TEST(SessionHttp, HooksRunInOrderWithTheirOwnCopies) {
  TestServer server([](const SeenRequest&) { return text("hooked", {{"Content-Type", "text/plain"}, {"X-Bin", "caf\xE9"}}); });
  std::vector<std::string> calls;
  // Guards calls, which the hooks append to.
  std::mutex m;
  auto hook = [&](std::string name) {
    // name is captured by value so each hook keeps its own label after the factory returns; calls
    // and m are captured by reference.
    return std::make_shared<const SessionHook>([&, name](SessionHookEvent e) {
      std::lock_guard lock(m);
      // Each entry records the hook's label, the event URL, its status (0 if absent), the body and
      // the final URL ("-" if absent).
      calls.push_back(name + " " + e.url + " " + std::to_string(e.status.value_or(0)) + " " + std::string(*e.content) + " " +
                      e.final_url.value_or("-"));
      e.url = "mutated";  // a copy: the next hook must not see it
    });
  };
  Session s = make_session([&](SessionOptions& o) {
    // The session hook is expected to run before the request's own hook.
    o.hooks = {hook("session")};
    o.params = {{"p", "1"}};
  });
  SessionRequestOptions opts;
  opts.hooks = SessionHooks{hook("request")};
  auto r = s.get_with_options(server.url("/h"), opts);
  ASSERT_TRUE(r);
  // The event's url is the URL as requested, while final_url carries the session param: "/h?p=1".
  std::string expected_tail = " " + server.url("/h") + " 200 hooked " + server.url("/h?p=1");
  EXPECT_EQ(calls, (std::vector<std::string>{"session" + expected_tail, "request" + expected_tail}));
  // Header values that are not text come back empty.
  bool found = false;
  // Response header names come back lowercased, so the lookup uses "x-bin".
  for (const auto& [n, v] : r->headers)
    if (n == "x-bin") found = v.empty();
  EXPECT_TRUE(found);
}

TEST(SessionHttp, DecodesTextByCharset) {
  struct {
    const char* content_type;  // null: none sent
    std::string body;
    std::string text;
    // The encoding is reported lowercased, as the case of "UTF-8" and "Shift_JIS" shows.
    std::optional<std::string> encoding;
  } cases[] = {
      {"text/html; charset=utf-8", "\xE2\x9C\x93", "\xE2\x9C\x93", "utf-8"},
      {"text/html; charset=UTF-8", "\xEF\xBB\xBFhi", "hi", "utf-8"},
      {"text/html; charset=windows-1252", "\x80 \xE9", "\xE2\x82\xAC \xC3\xA9", "windows-1252"},
      {"text/html; charset=gbk", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87", "gbk"},
      {"text/html; charset=Shift_JIS", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC", "shift_jis"},
      {nullptr, "\xE9t\xE9", "\xEF\xBF\xBDt\xEF\xBF\xBD", std::nullopt},
      {"text/html; charset=\x01", "x", "x", "utf-8"},  // a Content-Type that is not text is absent
  };
  for (const auto& c : cases) {
    // A fresh server for each case; it captures c by reference, which lasts the whole iteration.
    TestServer server([&](const SeenRequest&) {
      testing_support::Pairs h;
      if (c.content_type) h.emplace_back("Content-Type", c.content_type);
      return text(c.body, h);
    });
    auto r = make_session().get(server.url("/"));
    ASSERT_TRUE(r);
    // In the second case text drops leading bytes that content keeps; with no Content-Type, bytes
    // that do not decode are replaced and encoding stays nullopt.
    EXPECT_EQ(*r->text, c.text) << (c.content_type ? c.content_type : "-");
    EXPECT_EQ(r->encoding, c.encoding);
    // content is always the raw body, whatever the decoding.
    EXPECT_EQ(*r->content, c.body);
  }
  TestServer server([](const SeenRequest&) { return text("\xD6\xD0", {{"Content-Type", "text/html; charset=utf-8"}}); });
  // The session's encoding option overrides the charset the server sends, and is reported
  // lowercased.
  auto overridden = make_session([](SessionOptions& o) { o.encoding = "GB2312"; }).get(server.url("/"));
  EXPECT_EQ(*overridden->text, "\xE4\xB8\xAD");
  EXPECT_EQ(overridden->encoding, "gb2312");
}

TEST(SessionHttp, KeepAliveReusesOneConnection) {
  TestServer server([](const SeenRequest&) { return text("k"); });
  Session s = make_session();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.get(server.url("/k" + std::to_string(i))));
  EXPECT_EQ(server.connections(), 1);
  std::set<int> conns;
  for (const auto& r : server.requests()) conns.insert(r.connection);
  EXPECT_EQ(conns.size(), 1u);
}

TEST(SessionHttp, ReusedConnectionsCarryNothingOverFromTheRequestBefore) {
  // Requests of every kind alternate on one connection (one pooled handle):
  // each must go out exactly as it would on a fresh one.
  TestServer server([](const SeenRequest& r) {
    if (r.target == "/set") return text("set", {{"Set-Cookie", "c=1; Path=/"}});
    return text(r.method + ":" + r.body);
  });
  Session s = make_session();
  // Checks that the latest request was a bare GET: no body, no Content-Length and no Content-Type
  // left over from the request before it.
  auto expect_plain_get = [&](const Response& r, const std::string& path) {
    const SeenRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, "GET") << path;
    EXPECT_EQ(seen.target, path);
    EXPECT_EQ(seen.body, "") << path;
    EXPECT_EQ(seen.header("content-length"), std::nullopt) << path;
    EXPECT_EQ(seen.header("content-type"), std::nullopt) << path;
    EXPECT_EQ(*r.text, "GET:") << path;
  };
  ASSERT_TRUE(s.get(server.url("/a")));
  // Each GET below follows a request of another kind, a POST, a HEAD or a DELETE.
  auto posted = s.post_body(server.url("/a"), "payload");
  ASSERT_TRUE(posted);
  EXPECT_EQ(*posted->text, "POST:payload");
  auto after_post = s.get(server.url("/b"));
  ASSERT_TRUE(after_post);
  expect_plain_get(*after_post, "/b");
  ASSERT_TRUE(s.head(server.url("/c")));
  EXPECT_EQ(server.requests().back().method, "HEAD");
  // After a HEAD to the same URL, the GET must still read a body: the echo "GET:" reaches text.
  auto after_head = s.get(server.url("/c"));
  ASSERT_TRUE(after_head);
  expect_plain_get(*after_head, "/c");
  ASSERT_TRUE(s.delete_(server.url("/d")));
  auto after_delete = s.get(server.url("/d"));
  ASSERT_TRUE(after_delete);
  expect_plain_get(*after_delete, "/d");

  // Header changes between identical requests reach the wire.
  ASSERT_TRUE(s.get(server.url("/h")));
  EXPECT_EQ(server.requests().back().header("x-step"), std::nullopt);
  ASSERT_TRUE(s.set_header("X-Step", "1"));
  // The same URL twice in a row, yet each header change is sent.
  ASSERT_TRUE(s.get(server.url("/h")));
  EXPECT_EQ(server.requests().back().header("x-step"), "1");
  ASSERT_TRUE(s.set_header("X-Step", "2"));
  ASSERT_TRUE(s.get(server.url("/h")));
  EXPECT_EQ(server.requests().back().header("x-step"), "2");
  // So does a cookie that appears between them, and the same URL asked
  // twice is its own Referer.
  ASSERT_TRUE(s.get(server.url("/set")));
  // The first /set has no cookie yet; its reply sets c=1.
  EXPECT_EQ(server.requests().back().header("cookie"), std::nullopt);
  ASSERT_TRUE(s.get(server.url("/set")));
  EXPECT_EQ(server.requests().back().header("cookie"), "c=1");
  // The previous response was this same URL, so it becomes the Referer.
  EXPECT_EQ(server.requests().back().header("referer"), server.url("/set"));
  // All of the above ran over one connection.
  EXPECT_EQ(server.connections(), 1);
}

TEST(SessionHttp, ARequestUrlThatDoesNotParseFailsEveryTime) {
  TestServer server([](const SeenRequest&) { return text("ok"); });
  Session s = make_session();
  // A successful request first, so a previous response exists for Referer work.
  ASSERT_TRUE(s.get(server.url("/ok")));
  // Failing twice in a row shows the failed parse leaves nothing behind that changes the next
  // attempt's outcome.
  for (int i = 0; i < 2; ++i) {
    auto bad = s.get("http://[not-a-host/x");
    ASSERT_FALSE(bad);
    // Without a caller Referer the session's own URL check rejects the URL, with this wording.
    EXPECT_NE(bad.error().detail().find("invalid url `http://[not-a-host/x`"), std::string::npos) << bad.error().detail();
  }
  // A caller's Referer skips the Referer work; the client still refuses the URL.
  SessionRequestOptions with_referer;
  with_referer.headers = {{"Referer", "http://given/"}};
  auto bad = s.get_with_options("http://[not-a-host/x", with_referer);
  ASSERT_FALSE(bad);
  // With a Referer supplied, the rejection comes from the HTTP client instead, in its own wording.
  EXPECT_NE(bad.error().detail().find("builder error: invalid IPv6 address"), std::string::npos) << bad.error().detail();
  // Neither kind of bad URL ever reaches the server.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(SessionHttp, InvalidHeadersFailAtSendTimeWithoutRetries) {
  TestServer server([](const SeenRequest&) { return text("never"); });
  Session s = make_session([](SessionOptions& o) {
    o.retry_times = 2;
    o.retry_interval_ms = 300;
  });
  // set_header accepts a value containing CR LF; the failure comes only when a request is sent.
  ASSERT_TRUE(s.set_header("X-Bad", "a\r\nInjected: yes"));
  auto start = Clock::now();
  auto r = s.get(server.url("/x"));
  ASSERT_FALSE(r);
  // Under 250 ms, shorter than one 300 ms retry interval, so no retry ran.
  EXPECT_LT(elapsed_ms(start), 250);
  EXPECT_EQ(r.error().detail().rfind("session GET request failed for " + server.url("/x") + ": ", 0), 0u);
  // The error names the offending header.
  EXPECT_NE(r.error().detail().find("X-Bad"), std::string::npos);
  EXPECT_EQ(server.request_count(), 0u);
  // A header name with a space is also accepted here; with X-Bad made valid, the failure below
  // comes from "bad name" alone.
  ASSERT_TRUE(s.set_header("bad name", "v"));
  ASSERT_TRUE(s.set_header("X-Bad", "fine"));
  EXPECT_FALSE(s.get(server.url("/x")));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(SessionHttp, LocalFiles) {
  TestServer server([](const SeenRequest&) { return text("net"); });
  // The directory name includes the process id, so concurrent runs do not share it.
  auto dir = std::filesystem::temp_directory_path() / ("tw-session-local-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the session reads it.
  std::ofstream(dir / "page.html") << "<p>local \xC3\xA9</p>";
  Session s = make_session();
  // A bare path with no scheme is read as a local file.
  auto r = s.get((dir / "page.html").string());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->url, "file://" + (std::filesystem::canonical(dir) / "page.html").string());
  // A local file response has no headers, yet its encoding is reported as utf-8.
  EXPECT_TRUE(r->headers.empty());
  EXPECT_EQ(*r->text, "<p>local \xC3\xA9</p>");
  EXPECT_EQ(r->encoding, "utf-8");

  // The file's path never becomes a Referer.
  ASSERT_TRUE(s.get(server.url("/after")));
  // The Referer after a local file is the origin of the new request, as if no earlier response
  // existed.
  EXPECT_EQ(server.requests().back().header("referer"), server.url(""));

  std::string missing = "file://" + (dir / "missing.html").string();
  auto gone = s.get(missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().root_variant(), ErrorVariant::Io);
  // A missing file fails while resolving, with an Io error whose detail names the plain path,
  // without its scheme.
  EXPECT_EQ(gone.error().detail().rfind("failed to resolve session local file " + (dir / "missing.html").string() + ": ", 0), 0u);
  auto directory = s.get(dir.string());
  ASSERT_FALSE(directory);
  // A directory resolves but fails at the reading stage, with a different prefix.
  EXPECT_EQ(directory.error().detail().rfind("failed to read session local file", 0), 0u);
  // Only /after went over the network.
  EXPECT_EQ(server.request_count(), 1u);
  std::filesystem::remove_all(dir);
}

// Eight 400 ms requests from eight threads end in about 400 ms, 3.2 s if one
// waited for another; each thread gets the answer to its own request.
TEST(SessionHttp, RequestsOnOneSessionRunConcurrently) {
  TestServer server([](const SeenRequest& r) {
    // Each reply echoes its target, so every thread can tell its own answer from the others'.
    Reply reply = text(r.target);
    reply.delay = std::chrono::milliseconds(400);
    return reply;
  });
  Session s = make_session();
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = s.get(server.url("/" + std::to_string(i)));
      // On failure the error text is stored, so a mismatch shows up in the check below.
      got[i] = r ? *r->text : r.error().text();
    });
  }
  for (std::thread& t : threads) t.join();
  const long took = elapsed_ms(start);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "/" + std::to_string(i));
  // 2000 ms sits well under the 3.2 s that serial requests would take.
  EXPECT_LT(took, 2000);
}

// Local-file GETs and HTTP GETs racing on one session: each response is the
// request's own, never the last response another thread stored.
TEST(SessionHttp, ConcurrentLocalAndHttpGetsEachGetTheirOwnResponse) {
  TestServer server([](const SeenRequest& r) { return text("body of " + r.target); });
  testing_support::TempDir dir;
  const auto file = dir.write("local.txt", "local body");
  // The canonical path is what the session reports as the response URL, so the check can compare
  // it directly.
  const std::string file_url = "file://" + std::filesystem::canonical(file).string();
  Session s = make_session();
  const auto until = Clock::now() + std::chrono::seconds(3);
  // Atomic counters, since the four threads update them concurrently.
  std::atomic<long> wrong{0}, failed{0}, local_gets{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (Clock::now() < until) {
      auto r = s.get(file_url);
      ++local_gets;
      if (!r) ++failed;
      else if (r->url != file_url || *r->content != "local body" || *r->text != "local body") ++wrong;
    }
  });
  // Three HTTP threads, each with its own path, so a response meant for another thread is
  // detected.
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      const std::string path = "/t" + std::to_string(i);
      while (Clock::now() < until) {
        auto r = s.get(server.url(path));
        if (!r) ++failed;
        else if (r->url != server.url(path) || *r->text != "body of " + path) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // More than 100 local GETs ensures they really overlapped with the HTTP traffic.
  EXPECT_GT(local_gets.load(), 100);
}

// The text is decoded once, when first read, and every copy of the response
// (and the session's own last response) shares that one decoding.
TEST(SessionHttp, CopiesShareOneLazyDecoding) {
  // A latin1 body is not valid UTF-8, so the text must be converted instead of sharing the body's
  // bytes.
  TestServer server([](const SeenRequest&) { return text("<p>caf\xE9</p>", {{"Content-Type", "text/html; charset=latin1"}}); });
  Session s = make_session();
  auto r = s.get(server.url("/"));
  ASSERT_TRUE(r);
  std::vector<Response> copies(4, *r);
  std::vector<const std::string*> seen(copies.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < copies.size(); ++i)
    readers.emplace_back([&, i] { seen[i] = copies[i].text.shared().get(); });
  for (auto& t : readers) t.join();
  // One pointer for all copies means the decoding happened once.
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(*seen[0], "<p>caf\xC3\xA9</p>");
  // With false, the session's stored last response is returned; it shares both the decoded text
  // and the content buffer with r.
  auto again = s.response_from_state(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text.shared().get(), seen[0]);
  EXPECT_EQ(again->content.get(), r->content.get());
}

// Text that is the body's own bytes is the body, not a copy, on every road
// to it: unlabelled, or labelled UTF-8 and past the size checked at once
// (decoded only when read).
TEST(SessionHttp, ValidUtf8TextSharesTheBody) {
  std::string large = "<p>";
  while (large.size() < 5 * 1024) large += "caf\xC3\xA9 cr\xC3\xA8me ";
  struct Case {
    std::string name, content_type, body;
  };
  const Case cases[] = {
      {"small, unlabelled", "text/html", "<p>caf\xC3\xA9</p>"},
      {"5 KiB, unlabelled", "text/html", large},
      {"5 KiB, labelled", "text/html; charset=utf-8", large},
      {"5 KiB, labelled, not HTML", "text/plain; charset=UTF-8", large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const SeenRequest&) { return text(c.body, {{"Content-Type", c.content_type}}); });
    auto r = make_session().get(server.url("/"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r->text, c.body);
    // Equal data pointers: the text is the body's own buffer, not a copy.
    EXPECT_EQ(r->text->data(), r->content->data());
  }
}

TEST(SessionHttp, CookieHeaderImportIsScopedToTheHost) {
  TestServer server([](const SeenRequest& r) { return text(r.header("cookie").value_or("-")); });
  Session s = make_session();
  // The empty piece is skipped, spaces around pieces are trimmed and "c", which has no '=', is
  // dropped; the cookies are not confined to /deep, since /other receives them.
  ASSERT_TRUE(s.set_cookie_header(server.url("/deep/page.html"), "a=1; ; b=2 ;c"));
  EXPECT_EQ(*s.get(server.url("/other/file.bin"))->text, "a=1; b=2");
  // A sibling host (same port, other name) gets none.
  std::string sibling = "http://localhost:" + std::to_string(server.port()) + "/x";
  EXPECT_EQ(*s.get(sibling)->text, "-");
  // Cookies of an https page are Secure: plain http never carries them.
  Session t = make_session();
  ASSERT_TRUE(t.set_cookie_header("https://127.0.0.1:" + std::to_string(server.port()) + "/", "s=1"));
  EXPECT_EQ(*t.get(server.url("/"))->text, "-");
  // A string that does not parse as a URL is rejected with an error naming it.
  auto bad = t.set_cookie_header("no url", "a=1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail().rfind("invalid url `no url`", 0), 0u);
}

TEST(SessionHttp, OptionCookiesAreSent) {
  TestServer server([](const SeenRequest& r) { return text(r.header("cookie").value_or("-")); });
  Session s = make_session([&](SessionOptions& o) {
    // sid is scoped by domain and the path /app; u is scoped by the server URL.
    o.cookies = {SessionCookieParam{"sid", "42", std::nullopt, "127.0.0.1", "/app", std::nullopt, false, false},
                 SessionCookieParam{"u", "1", server.url("/"), std::nullopt, std::nullopt, std::nullopt, false, false}};
  });
  // /app/x falls under both scopes; / falls outside /app, so only u is sent.
  EXPECT_EQ(*s.get(server.url("/app/x"))->text, "sid=42; u=1");
  EXPECT_EQ(*s.get(server.url("/"))->text, "u=1");
}

TEST(SessionHttp, ResponseDocumentSharesTheText) {
  TestServer server([](const SeenRequest&) { return text("<ul><li id=a>one</li><li>two</li></ul>", {{"Content-Type", "text/html"}}); });
  auto r = make_session().get(server.url("/doc"));
  ASSERT_TRUE(r);
  Document d = r->document();
  // The document holds the very string that backs the response text, not a copy.
  EXPECT_EQ(d.html().get(), r->text.shared().get());
  EXPECT_EQ(d.html()->data(), r->content->data());  // valid UTF-8: the body is the text
  // The base URL is the response URL.
  EXPECT_EQ(d.base_url(), server.url("/doc"));
  // The "css:" prefix selects by CSS selector; both li elements match.
  auto items = d.find_all("css:li");
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_EQ(items->size(), 2u);
}
