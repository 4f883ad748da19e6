// What is retried and what returns at once, compressed bodies, refused
// framing, declared encodings and cookie bytes, against servers on
// 127.0.0.1.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "session/coding_support.h"
#include "session/net/content_coding.h"
#include "session/session.h"
#include "session/session_support.h"
#include "session/test_server.h"
#include "test_data.h"

using namespace tarnwick;
using testing_support::Reply;
using testing_support::SeenRequest;
using testing_support::TestServer;
using testing_support::zlib_compress;
using testing_support::elapsed_ms;
using testing_support::make_session;
using Clock = std::chrono::steady_clock;

namespace {

Reply raw(std::string bytes) {
  Reply r;
  r.raw = std::move(bytes);
  return r;
}

// Made once with the brotli and zstd encoders of the build machine; the
// texts they hold are below.
const std::string kBrText = "br body: h\xC3\xA9llo w\xC3\xB6rld, br body: h\xC3\xA9llo w\xC3\xB6rld\n";
const std::string kBrBody(
    "\x1b\x2e\x00\x40\x9c\x09\x76\x6c\x0a\x28\x73\xe3\x81\x97\x96\x62\x68\x72\xc9\x26\x37\x5c\xa9\xb6\xe0\x90\xf3\x84"
    "\x3e\x0f\x28\xe3\x3c\x2c\x15\xd1\x64\xaa\xb8\x24\x30\x0e\x8d\xf1\xaf\x46\x08",
    47);
const std::string kZstdText = "zstd body: h\xC3\xA9llo w\xC3\xB6rld, zstd body: h\xC3\xA9llo w\xC3\xB6rld\n";
const std::string kZstdBody(
    "\x28\xb5\x2f\xfd\x24\x33\x0d\x01\x00\xd8\x7a\x73\x74\x64\x20\x62\x6f\x64\x79\x3a\x20\x68\xc3\xa9\x6c\x6c\x6f\x20"
    "\x77\xc3\xb6\x72\x6c\x64\x2c\x20\x0a\x01\x00\x36\x38\xc7\x57\xa3\x22\x2a",
    46);

// Counts requests per path; /status/N answers N, the rest as named. Every
// connection serves one request, so every attempt starts on a fresh one.
struct Routes {
  std::mutex mutex;
  std::map<std::string, int> hits;
  int count(const std::string& path) {
    std::lock_guard lock(mutex);
    return hits[path];
  }
  Reply operator()(const SeenRequest& r) {
    std::string path = r.target.substr(0, r.target.find('?'));
    {
      std::lock_guard lock(mutex);
      ++hits[path];
    }
    if (path.starts_with("/status/")) {
      Reply out;
      out.status = std::stoi(path.substr(8));
      out.body = "s";
      out.close = true;
      return out;
    }
    if (path == "/cut") return raw("");  // the request arrived; no answer
    if (path == "/slow") {
      Reply out;
      out.body = "late";
      out.close = true;
      out.delay = std::chrono::milliseconds(1600);
      return out;
    }
    if (path == "/loop") {
      Reply out;
      out.status = 302;
      out.close = true;
      out.headers = {{"Location", "/loop"}};
      return out;
    }
    if (path == "/garbage") return raw("garbage without a status line\r\n\r\n");
    if (path == "/two-lengths") return raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde");
    if (path == "/same-lengths") return raw("HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\nContent-Length: 5\r\nConnection: close\r\n\r\nabcde");
    if (path == "/big-header") return raw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(110 * 1024, 'a') + "\r\nContent-Length: 1\r\n\r\nx");
    Reply out;
    out.body = "ok";
    out.close = true;
    return out;
  }
};

}  // namespace

// Bodies of announced length: received whole, and one cut short fails
// without leaving anything behind for the next response on the connection.
TEST(SessionFraming, AnnouncedLengthsLargeAndCutShort) {
  std::string big(9 * 1000 * 1000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7919) >> 3);
  TestServer server([&](const SeenRequest& r) {
    if (r.target == "/cut") return raw("HTTP/1.1 200 OK\r\nContent-Length: 9000000\r\nConnection: close\r\n\r\n" + big.substr(0, 2000000));
    if (r.target == "/huge") return raw("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\nConnection: close\r\n\r\nabc");
    // The server closes after every raw reply: said so, or the next request
    // could go out on the closing connection and, with no retries, fail.
    if (r.target == "/small") return raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    Reply out;
    out.body = big;
    out.headers = {{"Content-Type", "application/octet-stream"}};
    return out;
  });
  Session s = make_session();
  for (const char* path : {"/big", "/cut", "/small", "/huge", "/big", "/small"}) {
    auto r = s.get(server.url(path));
    if (std::string_view(path) == "/cut" || std::string_view(path) == "/huge") {
      ASSERT_FALSE(r) << path;
      EXPECT_EQ(r.error().detail().rfind("failed to read session response body for ", 0), 0u) << r.error().detail();
      continue;
    }
    ASSERT_TRUE(r) << path << ": " << r.error().detail();
    EXPECT_EQ(*r->content, std::string_view(path) == "/big" ? big : "ok") << path;
    // No room of an earlier, failed transfer rides along.
    EXPECT_LT(r->content->capacity(), std::string_view(path) == "/big" ? 16u * 1000 * 1000 : 1000u * 1000) << path;
  }
}

// An announced length steers the receive buffer but leaves nothing the
// bytes do not bear out: an honest body ends in a buffer of exactly its
// size, a chunked body's room grows to under twice its own, a length
// beside chunks is ignored, and one the bytes fall far short of leaves no
// room behind.
TEST(SessionFraming, TheBufferFollowsTheBytesNotTheAnnouncement) {
  // Past the size where a body moves into mapped pages (4 MB) and past the
  // largest prefault step (8 MB), so every way the room grows is taken.
  std::string big(12 * 1000 * 1000 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7919) >> 3);
  // The server closes after every raw reply: each says so, or the next
  // request could go out on the closing connection and, with no retries,
  // fail.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < big.size(); at += 1 << 20) {
    const std::size_t n = std::min<std::size_t>(1 << 20, big.size() - at);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    chunked += size_line + big.substr(at, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string lie = std::to_string(std::uint64_t(1) << 30);
  TestServer server([&](const SeenRequest& r) {
    if (r.target == "/chunked") return raw(chunked);
    if (r.target == "/chunked-lie")
      return raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: " + lie +
                 "\r\nConnection: close\r\n\r\na\r\n0123456789\r\n0\r\n\r\n");
    if (r.target == "/short-lie") return raw("HTTP/1.1 200 OK\r\nContent-Length: " + lie + "\r\nConnection: close\r\n\r\n0123456789");
    Reply out;
    out.body = big;
    return out;
  });
  // The timeout only keeps a hang from lasting: a busy machine has taken
  // over 5 s for 35 MB here.
  Session s = make_session([](SessionOptions& o) { o.timeout_secs = 120; });
  struct Case {
    const char* path;
    const std::string* body;  // nullptr: the transfer fails
    std::size_t most_reserved;  // while the bytes came in, before any trim
  };
  const std::string ten = "0123456789";
  for (const Case& c : {Case{"/big", &big, big.size()}, Case{"/chunked", &big, 2 * big.size()},
                        Case{"/chunked-lie", &ten, 1u << 20}, Case{"/short-lie", nullptr, 0}, Case{"/big", &big, big.size()}}) {
    auto r = s.get(server.url(c.path));
    if (!c.body) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().detail().rfind("failed to read session response body for ", 0), 0u) << r.error().detail();
      continue;
    }
    ASSERT_TRUE(r) << c.path << ": " << r.error().detail();
    EXPECT_TRUE(*r->content == *c.body) << c.path << ": " << r->content->size() << " bytes";
    EXPECT_LE(r->content->most_reserved(), c.most_reserved) << c.path;
    EXPECT_LT(r->content->capacity() - r->content->size(), std::size_t(1) << 20) << c.path;  // given back
  }
}

TEST(SessionRetries, OnlyWhatAnotherAttemptCanChange) {
  Routes routes;
  TestServer server([&](const SeenRequest& r) { return routes(r); });
  Session s = make_session([](SessionOptions& o) {
    o.retry_times = 3;
    o.retry_interval_ms = 0;
  });
  using Call = Result<Response> (Session::*)(std::string_view) const;
  struct {
    Call call;
    const char* path;
    int requests;     // reaching the server
    bool fails;       // an error rather than a response
  } cases[] = {
      {&Session::get, "/status/404", 1, false},      {&Session::get, "/status/400", 1, false},
      {&Session::get, "/status/501", 1, false},      {&Session::get, "/status/408", 4, false},
      {&Session::get, "/status/429", 4, false},      {&Session::get, "/status/500", 4, false},
      {&Session::head, "/status/502", 4, false},     {&Session::put, "/status/503", 4, false},
      {&Session::delete_, "/status/504", 4, false},  {&Session::options, "/status/500", 4, false},
      // An answered POST or PATCH reached the server: never sent again.
      {&Session::post, "/status/500", 1, false},     {&Session::patch, "/status/503", 1, false},
      // Cut off after the request was read: idempotent methods try again.
      {&Session::get, "/cut", 4, true},              {&Session::post, "/cut", 1, true},
      // Final failures: too many redirects, a malformed or refused response.
      {&Session::get, "/loop", 1, true},             {&Session::get, "/garbage", 1, true},
      {&Session::get, "/two-lengths", 1, true},      {&Session::get, "/big-header", 1, true},
  };
  ASSERT_TRUE(s.set_max_redirects(2));
  for (const auto& c : cases) {
    const int before = routes.count(c.path);
    auto r = (s.*c.call)(server.url(c.path));
    const int loop_hops = std::string(c.path) == "/loop" ? 3 : 1;  // the redirects themselves
    EXPECT_EQ(routes.count(c.path) - before, c.requests * loop_hops) << c.path;
    EXPECT_EQ(!r, c.fails) << c.path;
  }
}

// A reply whose connection closes before the blank line that ends its head
// gave no status and headers: however far it got, the request is sent
// again like one that got no answer at all, and the cause says so. A POST
// may have acted and is sent once.
TEST(SessionRetries, AReplyThatEndsInsideItsHeadIsSentAgain) {
  const std::string kCut = "the connection closed inside the response head";
  // No whole line came: to curl, that is no reply at all.
  const std::string kEmpty = "Server returned nothing (no headers, no data): Empty reply from server";
  struct {
    const char* name;
    std::string head;
    const char* method;
    int attempts;
    const std::string& says;
  } cases[] = {
      {"after the status line", "HTTP/1.1 200 OK\r\n", "GET", 4, kCut},
      {"after a header line", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", "GET", 4, kCut},
      {"mid header name", "HTTP/1.1 200 OK\r\nContent-Le", "GET", 4, kCut},
      {"mid header name of a 503", "HTTP/1.1 503 Busy\r\nRetry-Af", "GET", 4, kCut},
      {"mid header value", "HTTP/1.1 200 OK\r\nContent-Type: text/ht", "GET", 4, kCut},
      // A length or chunked framing announced in the head changes curl's code.
      {"without its final CRLF", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "GET", 4, kCut},
      {"without its final CRLF, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", "GET", 4, kCut},
      {"without its final CRLF, length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n", "GET", 4, kCut},
      {"after an interim head", "HTTP/1.1 100 Continue\r\n\r\n", "GET", 4, kCut},
      {"a first line cut short", "HTTP/1.1 20", "GET", 4, kEmpty},
      {"after the status line", "HTTP/1.1 200 OK\r\n", "HEAD", 4, kCut},
      {"after the status line", "HTTP/1.1 200 OK\r\n", "POST", 1, kCut},
      {"after the status line", "HTTP/1.1 200 OK\r\n", "PATCH", 1, kCut},
      {"after the status line", "HTTP/1.1 200 OK\r\n", "download", 4, kCut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.name);
    TestServer server([&](const SeenRequest&) { return raw(c.head); });
    Session s = make_session([](SessionOptions& o) {
      o.retry_times = 3;
      o.retry_interval_ms = 10;
    });
    const std::string url = server.url("/h");
    const std::string_view method = c.method;
    testing_support::TempDir dir;
    auto failure = [](const auto& r) { return r ? std::nullopt : std::optional<TarnwickError>(r.error()); };
    const std::optional<TarnwickError> error = method == "download" ? failure(s.download_request(url, {}, dir.path / "f"))
                                               : method == "GET"    ? failure(s.get(url))
                                               : method == "HEAD"   ? failure(s.head(url))
                                               : method == "POST"   ? failure(s.post(url))
                                                                    : failure(s.patch(url));
    ASSERT_TRUE(error) << "taken";
    EXPECT_EQ(error->root_variant(), ErrorVariant::Http);
    EXPECT_EQ(int(server.request_count()), c.attempts);
    const std::string word = method == "download" ? "GET" : std::string(method);
    const std::string& detail = error->detail();
    EXPECT_EQ(detail.rfind("session " + word + " request failed for " + url + ": " + c.says, 0), 0u) << detail;
    EXPECT_EQ(detail.find("No error"), std::string::npos) << detail;
  }
}

// The server reads a request on a kept-alive connection and closes it
// without an answer. curl would send the request again on a fresh
// connection by itself: that send is one of the attempts, and a POST or
// PATCH is not sent a second time, whatever its body.
TEST(SessionRetries, ASendOnADroppedKeptAliveConnectionIsOneOfTheAttempts) {
  std::mutex mutex;
  std::map<std::string, int> arrived;  // "METHOD /path" -> requests read
  TestServer server([&](const SeenRequest& r) {
    {
      std::lock_guard lock(mutex);
      ++arrived[r.method + " " + r.target];
    }
    if (r.target == "/drop") return raw("");
    Reply out;
    out.body = "ok";  // the connection stays open
    return out;
  });
  auto count = [&](const std::string& key) {
    std::lock_guard lock(mutex);
    return arrived[key];
  };
  // Each call returns its error text, or "" for a response.
  using Call = std::function<std::string(const Session&, const std::string&)>;
  auto text = [](const auto& r) { return r ? std::string() : r.error().detail(); };
  const Call post_form = [&](const Session& s, const std::string& url) { return text(s.post_body(url, "x=1")); };
  const Call post_empty = [&](const Session& s, const std::string& url) { return text(s.post(url)); };
  const Call patch = [&](const Session& s, const std::string& url) { return text(s.patch(url)); };
  const Call get = [&](const Session& s, const std::string& url) { return text(s.get(url)); };
  const Call download = [&](const Session& s, const std::string& url) {
    testing_support::TempDir dir;
    return text(s.download_request(url, {}, dir.path / "f"));
  };
  const char* kNotSentAgain = "the request may have reached the server and was not sent again";
  struct {
    const char* key;
    Call call;
    std::size_t retry_times;
    int arrivals;
    const char* says;
  } cases[] = {
      {"POST /drop", post_form, 3, 1, kNotSentAgain},
      {"POST /drop", post_empty, 3, 1, kNotSentAgain},
      {"PATCH /drop", patch, 3, 1, kNotSentAgain},
      // curl's own send again spends one of the four attempts.
      {"GET /drop", get, 3, 4, "Empty reply from server"},
      {"GET /drop", download, 3, 4, "Empty reply from server"},
      // With one attempt there is none left for it.
      {"GET /drop", get, 0, 1, kNotSentAgain},
  };
  for (const auto& c : cases) {
    Session s = make_session([&](SessionOptions& o) {
      o.retry_times = c.retry_times;
      o.retry_interval_ms = 0;
    });
    ASSERT_TRUE(s.get(server.url("/keep")));
    const int before = count(c.key);
    const std::string error = c.call(s, server.url("/drop"));
    EXPECT_EQ(count(c.key) - before, c.arrivals) << c.key << " retry_times " << c.retry_times;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.key << ": " << error;
  }

  // The same over TLS.
  testing_support::TlsConfig tls{testing_support::make_certificate("127.0.0.1"), std::nullopt};
  std::atomic<int> tls_posts{0};
  TestServer tls_server(
      [&](const SeenRequest& r) {
        if (r.method != "POST") return Reply{};
        ++tls_posts;
        return raw("");
      },
      tls);
  Session tls_session = make_session([](SessionOptions& o) {
    o.retry_times = 3;
    o.verify = false;
  });
  ASSERT_TRUE(tls_session.get(tls_server.url("/keep")));
  const std::string tls_error = post_form(tls_session, tls_server.url("/drop"));
  EXPECT_EQ(tls_posts, 1);
  EXPECT_NE(tls_error.find(kNotSentAgain), std::string::npos) << tls_error;

  // The client itself, with no cap from a caller, never sends a PATCH with a
  // body twice either.
  net::HttpClientConfig config;
  config.use_env_proxy = false;
  auto client = net::HttpClient::build(config, nullptr);
  ASSERT_TRUE(client);
  auto send = [&](const char* method, const char* path, std::optional<std::string> body) {
    net::HttpRequest req;
    req.method = method;
    req.url = server.url(path);
    req.body = std::move(body);
    return (*client)->send(std::move(req));
  };
  auto kept = send("GET", "/keep", std::nullopt);
  ASSERT_TRUE(kept);
  ASSERT_TRUE((*kept)->read_body());
  kept->reset();
  const int before = count("PATCH /drop");
  auto dropped = send("PATCH", "/drop", "x=1");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().reached_server);
  EXPECT_EQ(count("PATCH /drop") - before, 1);

  // Answered POSTs keep sharing one connection.
  Session s = make_session();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.post_body(server.url("/keep"), "x=1"));
  std::set<int> posts_on;
  for (const auto& r : server.requests())
    if (r.method == "POST" && r.target == "/keep") posts_on.insert(r.connection);
  EXPECT_EQ(posts_on.size(), 1u);
}

TEST(SessionRetries, RequestsThatNeverReachedTheServerAreRetriedForEveryMethod) {
  // A refused connection and the client's own zero deadline both fail
  // before anything is sent: even a POST is tried again, after each pause.
  Session s = make_session([](SessionOptions& o) {
    o.retry_times = 2;
    o.retry_interval_ms = 60;
  });
  const std::string down = "http://127.0.0.1:" + std::to_string(testing_support::unused_port()) + "/x";
  auto start = Clock::now();
  auto refused = s.post(down);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail().rfind("session POST request failed for " + down + ": ", 0), 0u);
  EXPECT_GE(elapsed_ms(start), 120);

  TestServer server([](const SeenRequest&) { return Reply{}; });
  ASSERT_TRUE(s.set_timeout(0));
  start = Clock::now();
  EXPECT_FALSE(s.post(server.url("/x")));
  EXPECT_GE(elapsed_ms(start), 120);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(SessionRetries, APostThatTimesOutAfterConnectingIsSentOnce) {
  Routes routes;
  TestServer server([&](const SeenRequest& r) { return routes(r); });
  Session s = make_session([](SessionOptions& o) {
    o.retry_times = 3;
    o.retry_interval_ms = 0;
    o.timeout_secs = 1;
  });
  auto r = s.post(server.url("/slow"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail().find("timed out"), std::string::npos) << r.error().detail();
  EXPECT_EQ(routes.count("/slow"), 1);
}

TEST(SessionRetries, FinalFailuresReturnWithoutAPause) {
  TestServer server([](const SeenRequest&) { return Reply{}; });
  Session s = make_session([](SessionOptions& o) {
    o.retry_times = 3;
    o.retry_interval_ms = 3000;
  });
  const std::string bad_header_url = server.url("/h");
  struct {
    std::string url;
    const char* says;
  } cases[] = {
      {"http://[not-a-host/x", "invalid url"},
      {"ftp://127.0.0.1/x", "session GET request failed for ftp://127.0.0.1/x"},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    auto r = s.get(c.url);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().detail().find(c.says), std::string::npos) << r.error().detail();
    EXPECT_LT(elapsed_ms(start), 2000) << c.url;
  }
  SessionRequestOptions bad;
  bad.headers = {{"X-Bad", "a\r\nInjected: yes"}};
  auto start = Clock::now();
  EXPECT_FALSE(s.get_with_options(bad_header_url, bad));
  EXPECT_LT(elapsed_ms(start), 2000);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(SessionRetries, AnUnverifiedCertificateIsNotRetried) {
  testing_support::TlsConfig tls{testing_support::make_certificate("127.0.0.1"), std::nullopt};
  TestServer server([](const SeenRequest&) { return Reply{}; }, tls);
  Session s = make_session([](SessionOptions& o) {
    o.retry_times = 3;
    o.retry_interval_ms = 3000;
  });
  auto start = Clock::now();
  auto r = s.get(server.url("/x"));
  ASSERT_FALSE(r);
  EXPECT_LT(elapsed_ms(start), 2000);
  // The server saw the one handshake only.
  EXPECT_EQ(server.connections(), 1);
}

TEST(SessionBodies, ContentCodingsAreAdvertisedAndUndone) {
  const std::string plain = "<p>gzip and deflate: h\xC3\xA9llo</p>";
  struct {
    const char* coding;
    std::string body;
    std::string text;
  } cases[] = {
      {"gzip", zlib_compress(plain, 31), plain},
      {"deflate", zlib_compress(plain, 15), plain},
      {"br", kBrBody, kBrText},
      {"zstd", kZstdBody, kZstdText},
  };
  for (const auto& c : cases) {
    TestServer server([&](const SeenRequest&) {
      Reply r;
      r.body = c.body;
      r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Encoding", c.coding}};
      return r;
    });
    auto r = make_session().get(server.url("/"));
    ASSERT_TRUE(r) << c.coding << ": " << r.error().detail();
    EXPECT_EQ(*r->text, c.text) << c.coding;
    EXPECT_EQ(*r->content, c.text) << c.coding;
    // Headers stay as received.
    EXPECT_NE(std::ranges::find(r->headers, std::pair<std::string, std::string>{"content-encoding", c.coding}), r->headers.end());
    auto accept = server.requests().at(0).header("accept-encoding");
    ASSERT_TRUE(accept);
    EXPECT_NE(accept->find(c.coding), std::string::npos) << *accept;
  }
}

// Bytes come in pieces of any size: a body decodes the same fed one byte at
// a time as whole, and ends only when its streams do.
TEST(SessionBodies, CodedBodiesDecodeInPiecesOfAnySize) {
  const std::string plain = "<p>" + std::string(3000, 'x') + " h\xC3\xA9llo</p>";
  struct {
    const char* codings;
    std::string body;
    std::string text;
  } cases[] = {
      {"gzip", zlib_compress(plain, 31), plain},
      {"deflate", zlib_compress(plain, 15), plain},
      {"deflate", zlib_compress(plain, -15), plain},
      // A bare stream may carry the checksum a zlib stream ends with.
      {"deflate", zlib_compress(plain, 15).substr(2), plain},
      {"br", kBrBody, kBrText},
      {"zstd", kZstdBody + kZstdBody, kZstdText + kZstdText},
      {"deflate, identity, gzip", zlib_compress(zlib_compress(plain, 15), 31), plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codings) + ", " + std::to_string(c.body.size()) + " bytes");
    const auto whole = testing_support::decode(c.codings, c.body, {1});
    EXPECT_TRUE(whole.whole) << whole.failure;
    EXPECT_EQ(whole.out, c.text);
    const auto cut = testing_support::decode(c.codings, std::string_view(c.body).substr(0, c.body.size() - 1), {1});
    EXPECT_FALSE(cut.whole);
  }
  EXPECT_FALSE(net::ContentDecoder::for_codings({"identity", " "}));
}

TEST(SessionBodies, ABodyThatDoesNotDecodeIsAReadErrorNamingTheCoding) {
  std::atomic<int> hits{0};
  TestServer server([&](const SeenRequest&) {
    ++hits;
    Reply r;
    r.body = "this is not gzip at all";
    r.headers = {{"Content-Encoding", "gzip"}};
    return r;
  });
  Session s = make_session([](SessionOptions& o) { o.retry_times = 2; });
  auto r = s.get(server.url("/z"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail().rfind("failed to read session response body for " + server.url("/z") + ": ", 0), 0u);
  EXPECT_NE(r.error().detail().find("cannot decode the gzip content coding"), std::string::npos) << r.error().detail();
  EXPECT_EQ(hits, 1);
}

TEST(SessionBodies, FramingThatCannotBeTrustedIsRefused) {
  Routes routes;
  TestServer server([&](const SeenRequest& r) { return routes(r); });
  Session s = make_session();
  auto two = s.get(server.url("/two-lengths"));
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().detail().find("conflicting Content-Length values 3 and 5"), std::string::npos) << two.error().detail();
  // The same length repeated is one length.
  auto same = s.get(server.url("/same-lengths"));
  ASSERT_TRUE(same) << same.error().detail();
  EXPECT_EQ(*same->text, "abcde");
  auto big = s.get(server.url("/big-header"));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().detail().find("response header over curl's 100 KB limit"), std::string::npos) << big.error().detail();
}

// A length that is not one number leaves where the body ends, and so where
// the next response on the connection starts, unknown: the response is
// refused and its connection closed, not kept for the next request (which
// would read the rest of this body as its answer, or die under it). A length
// that frames the body is taken and its connection kept.
TEST(SessionFraming, ALengthThatIsNotOneNumberIsRefusedAndItsConnectionClosed) {
  using testing_support::Pairs;
  const std::string chunked_body = "5\r\nabcde\r\n0\r\n\r\n";
  struct Case {
    Pairs headers;
    const char* refusal;  // nullptr: taken
  };
  const Case cases[] = {
      {{{"Content-Length", "1e9"}}, "invalid Content-Length value `1e9`"},
      {{{"Content-Length", "0x5"}}, "invalid Content-Length value `0x5`"},
      {{{"Content-Length", "5a"}}, "invalid Content-Length value `5a`"},
      {{{"Content-Length", "5 5"}}, "invalid Content-Length value `5 5`"},
      // curl refuses some values itself, in its own words (which ones
      // depends on its version).
      {{{"Content-Length", "+5"}}, "Content-Length"},
      {{{"Content-Length", "-1"}}, "Content-Length"},
      {{{"Content-Length", ""}}, "Content-Length"},
      {{{"Content-Length", "3"}, {"Content-Length", "5"}}, "conflicting Content-Length values 3 and 5"},
      {{{"Content-Length", "5"}}, nullptr},
      {{{"Content-Length", " 5 "}}, nullptr},
      {{{"Content-Length", "5, 5"}}, nullptr},
      {{{"Content-Length", "005"}}, nullptr},
      // Chunks frame the body: a length beside them means nothing.
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "1e9"}}, nullptr},
  };
  // Each row on its own server and session; a failed assertion ends its row.
  auto check = [&](const Case& c) {
    TestServer server([&](const SeenRequest& r) {
      Reply out;  // the server keeps every connection open
      out.body = r.target;
      if (r.target == "/framed") {
        out.headers = c.headers;
        out.body = c.headers[0].first == "Transfer-Encoding" ? chunked_body : "abcde";
      }
      return out;
    });
    Session s = make_session();
    ASSERT_TRUE(s.get(server.url("/before")));
    auto framed = s.get(server.url("/framed"));
    if (c.refusal) {
      ASSERT_FALSE(framed) << "taken as " << framed->text->substr(0, 20);
      EXPECT_NE(framed.error().detail().find(c.refusal), std::string::npos) << framed.error().detail();
    } else {
      ASSERT_TRUE(framed) << framed.error().detail();
      EXPECT_EQ(*framed->text, "abcde");
    }
    auto after = s.get(server.url("/after"));
    ASSERT_TRUE(after) << after.error().detail();
    EXPECT_EQ(*after->text, "/after");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].connection, seen[1].connection);
    // Refused: the next request goes out on a new connection; taken: on the
    // same one.
    EXPECT_EQ(seen[1].connection != seen[2].connection, c.refusal != nullptr);
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& [n, v] : c.headers) name += n + ": [" + v + "] ";
    SCOPED_TRACE(name);
    check(c);
  }
}

// What the session gives for lengths it cannot hold or that frame nothing,
// and for coded bodies that are cut short or damaged: a body counts as read
// only when each of its compressed streams reached its own end, however
// well its length matched the bytes sent.
TEST(SessionFraming, LengthsAndCodedBodiesCutShort) {
  // Words, so the codings have something to squeeze: 64 KB.
  std::string text;
  for (std::uint32_t x = 7; text.size() < 64 * 1024; x = x * 1103515245u + 12345u) {
    text.append(1 + (x >> 28) % 8, char('a' + (x >> 16) % 26));
    text += ' ';
  }
  const std::string gzip = zlib_compress(text, 31), zlib = zlib_compress(text, 15), bare = zlib_compress(text, -15);
  const std::string both = zlib_compress(zlib, 31);  // deflate, then gzip
  auto half = [](const std::string& s) { return s.substr(0, s.size() / 2); };
  // Bare deflate carries no checksum: a changed byte that leaves the stream
  // well formed cannot be seen, one that leaves it unfinished can.
  std::string flipped = bare;
  flipped[flipped.size() - 2] ^= 0xFF;
  auto reply = [](std::string head, std::string_view body, bool length = true) {
    if (length) head += "\r\nContent-Length: " + std::to_string(body.size());
    return head + "\r\nConnection: close\r\n\r\n" + std::string(body);
  };
  auto coded = [&](std::string_view coding, std::string_view body) {
    return reply("HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(coding), body);
  };
  const std::string cut_short = "the compressed stream was cut short";
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> body;  // taken with these bytes; else refused
    std::string error = {};           // in the refusal's detail
    bool head = false;
    std::uint16_t status = 200;
  };
  const Case cases[] = {
      // A length past 2^63 - 1 is no length to curl: the body would run to the close.
      {"length 2^63", reply("HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808", "hello world", false), {},
       "session GET request failed for URL: response refused: invalid Content-Length value `9223372036854775808`"},
      {"length of 23 digits", reply("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999", "hello world", false), {},
       "response refused: invalid Content-Length value `99999999999999999999999`"},
      {"length 2^63 - 1", reply("HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807", "hello world", false), {},
       "failed to read session response body for URL: "},
      // A HEAD answer, a 204 and a 304 end with their head: no length of
      // theirs frames anything.
      {"HEAD, length 1e9", reply("HTTP/1.1 200 OK\r\nContent-Length: 1e9", "", false), "", {}, true},
      {"HEAD, length -1", reply("HTTP/1.1 200 OK\r\nContent-Length: -1", "", false), "", {}, true},
      {"HEAD, lengths 3 and 5", reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5", "", false), "", {}, true},
      {"204, length 1e9", reply("HTTP/1.1 204 No Content\r\nContent-Length: 1e9", "", false), "", {}, false, 204},
      {"304, length -1", reply("HTTP/1.1 304 Not Modified\r\nContent-Length: -1", "", false), "", {}, false, 304},
      {"304, lengths 3 and 5", reply("HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\nContent-Length: 5", "", false), "", {},
       false, 304},
      // Coded bodies whose length matches the bytes sent.
      {"gzip", coded("gzip", gzip), text},
      {"gzip cut to half", coded("gzip", half(gzip)), {}, "cannot decode the gzip content coding: " + cut_short},
      {"gzip without its last byte", coded("gzip", gzip.substr(0, gzip.size() - 1)), {}, cut_short},
      {"gzip with bytes after its end", coded("gzip", gzip + "junk"), {},
       "cannot decode the gzip content coding: bytes follow the end of the compressed stream"},
      {"gzip of no bytes", coded("gzip", ""), ""},
      {"deflate cut to half", coded("deflate", half(zlib)), {}, "cannot decode the deflate content coding: " + cut_short},
      {"bare deflate", coded("deflate", bare), text},
      {"bare deflate and its checksum", coded("deflate", zlib.substr(2)), text},
      {"bare deflate and four other bytes", coded("deflate", bare + "abcd"), {},
       "cannot decode the deflate content coding: bytes follow the end of the compressed stream"},
      {"bare deflate cut to half", coded("deflate", half(bare)), {}, "cannot decode the deflate content coding: " + cut_short},
      {"bare deflate with a byte changed", coded("deflate", flipped), {}, "cannot decode the deflate content coding: "},
      {"br cut short", coded("br", kBrBody.substr(0, 30)), {}, "cannot decode the br content coding: " + cut_short},
      {"zstd cut short", coded("zstd", kZstdBody.substr(0, 30)), {}, "cannot decode the zstd content coding: " + cut_short},
      {"deflate, gzip", coded("deflate, gzip", both), text},
      {"deflate, gzip cut to half", coded("deflate, gzip", half(both)), {}, "cannot decode the gzip content coding: " + cut_short},
      // Framed otherwise: in chunks, or up to the close.
      {"gzip cut to half, chunked",
       reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked",
             [&] {
               char size_line[32];
               std::snprintf(size_line, sizeof size_line, "%zx\r\n", half(gzip).size());
               return size_line + half(gzip) + "\r\n0\r\n\r\n";
             }(),
             false),
       {}, cut_short},
      {"gzip cut to half, to the close", reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip", half(gzip), false), {}, cut_short},
      {"a coding not known", coded("foo", "abc"), {}, "cannot decode the foo content coding: not a content coding this client can undo"},
  };
  // Each row on its own server and session; a failed assertion ends its row.
  auto check = [](const Case& c) {
    TestServer server([&](const SeenRequest&) { return raw(c.reply); });
    Session s = make_session();
    const std::string url = server.url("/");
    auto r = c.head ? s.head(url) : s.get(url);
    if (c.body) {
      ASSERT_TRUE(r) << r.error().detail();
      EXPECT_EQ(r->status, c.status);
      EXPECT_TRUE(*r->content == *c.body) << r->content->size() << " bytes";
      return;
    }
    ASSERT_FALSE(r) << "taken: " << r->status.value_or(0) << ", " << r->content->size() << " bytes";
    EXPECT_EQ(r.error().root_variant(), ErrorVariant::Http);
    std::string want = c.error;
    if (auto at = want.find("URL"); at != std::string::npos) want.replace(at, 3, url);
    EXPECT_NE(r.error().detail().find(want), std::string::npos) << r.error().detail();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// A body that comes after its head was handed to the response is read as
// the head said: its codings undone, its announced length steering the
// room. In stream mode the head is handed over before the server sends a
// byte of the body.
TEST(SessionFraming, ABodyThatComesAfterItsHeadIsReadAsTheHeadSaid) {
  const std::string plain = "<p>a coded body that comes late</p>";
  const std::string big(6 * 1000 * 1000 + 3, 'b');
  std::promise<void> head_taken;
  std::shared_future<void> gate = head_taken.get_future().share();
  TestServer server([&](const SeenRequest& r) {
    Reply out;
    out.close = true;
    out.body = r.target == "/coded" ? zlib_compress(plain, 31) : big;
    if (r.target == "/coded") out.headers = {{"Content-Encoding", "gzip"}};
    // Only a hang guard: the test opens the gate at once.
    out.before_body = [gate] { gate.wait_for(std::chrono::seconds(30)); };
    return out;
  });
  Session s = make_session([](SessionOptions& o) {
    o.stream = true;
    o.timeout_secs = 60;
  });
  auto coded = s.get(server.url("/coded"));
  head_taken.set_value();
  ASSERT_TRUE(coded) << coded.error().detail();
  auto loaded = s.response_from_state(true);
  ASSERT_TRUE(loaded) << loaded.error().detail();
  EXPECT_EQ(*loaded->content, plain);

  // The next one opens at once: what counts is that the head went first.
  auto announced = s.get(server.url("/big"));
  ASSERT_TRUE(announced) << announced.error().detail();
  loaded = s.response_from_state(true);
  ASSERT_TRUE(loaded) << loaded.error().detail();
  EXPECT_TRUE(*loaded->content == big) << loaded->content->size() << " bytes";
  EXPECT_EQ(loaded->content->most_reserved(), big.size());
}

TEST(SessionEncodings, MarksLabelsAndDeclarations) {
  struct {
    const char* content_type;  // null: none sent
    std::string body;
    std::string text;
    std::optional<std::string> encoding;
  } cases[] = {
      // A byte-order mark alone decides, and names the encoding.
      {nullptr, std::string("\xFF\xFE<\0p\0>\0\xE9\0", 10), "<p>\xC3\xA9", "utf-16le"},
      {"text/html", std::string("\xFE\xFF\0<\0p\0>\0\xE9", 10), "<p>\xC3\xA9", "utf-16be"},
      {"text/plain", "\xEF\xBB\xBFok", "ok", "utf-8"},
      // With a label the label is the name, whatever the mark says.
      {"text/html; charset=windows-1252", std::string("\xFF\xFEo\0k\0", 6), "ok", "windows-1252"},
      // A page that declares its encoding.
      {"text/html", "<meta charset=shift_jis><p>\x93\xFA\x96\x7B", "<meta charset=shift_jis><p>\xE6\x97\xA5\xE6\x9C\xAC",
       "shift_jis"},
      {"text/html", "<meta http-equiv=Content-Type content='text/html; charset=GBK'>\xD6\xD0",
       "<meta http-equiv=Content-Type content='text/html; charset=GBK'>\xE4\xB8\xAD", "gbk"},
      {"text/html", "<meta charset=utf-16><p>\xC3\xA9", "<meta charset=utf-16><p>\xC3\xA9", "utf-8"},
      {"text/html", "<meta charset=x-user-defined>\xE9", "<meta charset=x-user-defined>\xC3\xA9", "windows-1252"},
      // The header label wins over the document; other types are not scanned.
      {"text/html; charset=utf-8", "<meta charset=gbk>\xC3\xA9", "<meta charset=gbk>\xC3\xA9", "utf-8"},
      {"text/plain", "<meta charset=gbk>\xD6\xD0", "<meta charset=gbk>\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt},
      // Nothing declared and not UTF-8: windows-1252.
      {"text/html", "<p>caf\xE9 cr\xE8me", "<p>caf\xC3\xA9 cr\xC3\xA8me", "windows-1252"},
  };
  for (const auto& c : cases) {
    TestServer server([&](const SeenRequest&) {
      Reply r;
      r.body = c.body;
      if (c.content_type) r.headers = {{"Content-Type", c.content_type}};
      return r;
    });
    auto r = make_session().get(server.url("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->text, c.text) << c.body;
    EXPECT_EQ(r->encoding, c.encoding) << c.body;
  }
  // A UTF-16 page with a mark and no label is a document with elements.
  TestServer utf16([](const SeenRequest&) {
    Reply r;
    r.body = std::string("\xFF\xFE<\0p\0 \0i\0d\0=\0x\0>\0\xE9\0<\0/\0p\0>\0", 28);
    r.headers = {{"Content-Type", "text/html"}};
    return r;
  });
  auto page = make_session().get(utf16.url("/"));
  ASSERT_TRUE(page);
  auto p = page->document().find("css:#x");
  ASSERT_TRUE(p) << p.error().detail();
  EXPECT_EQ(p->text().value(), "\xC3\xA9");

  // The override comes after the mark and before the document.
  TestServer server([](const SeenRequest&) {
    Reply r;
    r.body = "<meta charset=gbk>\x93\xFA";
    r.headers = {{"Content-Type", "text/html"}};
    return r;
  });
  auto overridden = make_session([](SessionOptions& o) { o.encoding = "Shift_JIS"; }).get(server.url("/"));
  ASSERT_TRUE(overridden);
  EXPECT_EQ(*overridden->text, "<meta charset=gbk>\xE6\x97\xA5");
  EXPECT_EQ(overridden->encoding, "shift_jis");
}

TEST(SessionEncodings, LocalHtmlFilesAreScannedAndALongHeadIsReadToItsDeclaration) {
  testing_support::TempDir dir;
  // A head of 3,000 bytes of comments and scripts before the declaration.
  std::string head = "<!doctype html><html><head><title>t</title>";
  while (head.size() < 3000) head += "<!-- padding --><script>var a = 1 < 2;</script>\n";
  const std::string page = head + "<meta charset=windows-1251></head><body>\xCF\xF0\xE8";
  const std::string text = head + "<meta charset=windows-1251></head><body>\xD0\x9F\xD1\x80\xD0\xB8";
  Session s = make_session();
  auto html = s.get(dir.write("page.HTML", page).string());
  ASSERT_TRUE(html);
  EXPECT_EQ(html->encoding, "windows-1251");
  EXPECT_EQ(*html->text, text);
  // Body content before the late declaration stops the scan at 1024 bytes.
  std::string body_first = "<body>" + std::string(1100, 'x') + "<meta charset=windows-1251>\xCF";
  auto stopped = s.get(dir.write("late.html", body_first).string());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->encoding, "windows-1252");
  // Not an HTML file name: not scanned.
  auto txt = s.get(dir.write("page.txt", "<meta charset=windows-1251>\xCF").string());
  ASSERT_TRUE(txt);
  EXPECT_EQ(txt->encoding, std::nullopt);
}

namespace {

std::string sniffing_page(const std::string& name) {
  std::ifstream in(tarnwick::testing_data::dir() / "sniffing" / name, std::ios::binary);
  if (!in) throw std::runtime_error("no fixture " + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// HTML is read the way a browser finds its encoding: a mark, a known label,
// the document's declaration, valid UTF-8, a detection both detectors
// accept, else windows-1252. The text, the document and `encoding` agree.
TEST(SessionEncodings, HtmlIsSniffedAsABrowserDoes) {
  struct {
    const char* content_type;
    std::string body;
    std::string text;
    std::optional<std::string> encoding;
  } cases[] = {
      // An unknown label is no label: the document's declaration decides.
      {"text/html; charset=x-unknown", "<meta charset=windows-1252><p>caf\xE9 \x93q\x94",
       "<meta charset=windows-1252><p>caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D", "windows-1252"},
      {"text/html; charset=x-unknown", std::string("\xFF\xFE<\0p\0>\0\xE9\0", 10), "<p>\xC3\xA9", "utf-16le"},
      {"text/html; charset=x-unknown", "<p>caf\xC3\xA9", "<p>caf\xC3\xA9", "utf-8"},
      // Undeclared pages that are not UTF-8: detected, or windows-1252.
      {"text/html", sniffing_page("en.cp1252.html"), sniffing_page("en.utf8.html"), "windows-1252"},
      {"text/html", sniffing_page("ja.shift_jis.html"), sniffing_page("ja.utf8.html"), "shift_jis"},
      {"text/html", sniffing_page("zh.gb18030.html"), sniffing_page("zh.utf8.html"), "gb18030"},
      {"text/html", "<p>caf\xE9 cr\xE8me br\xFBl\xE9" "e", "<p>caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e",
       "windows-1252"},
      // Short Russian text, which ICU's detector alone is unsure of (16).
      {"text/html", sniffing_page("unlabelled/ru.windows-1251.short.html"),
       "<html><body><p>Сегодня в Москве идёт снег, а завтра ожидается мороз.</p></body></html>\n", "windows-1251"},
      // Refused guesses give the fallback: uchardet's Greek here, which ICU
      // finds impossible; ICU's KOI8-R at 60 for one byte.
      {"text/html", "<html><body><p>A short page \xE9\xE8 here.</p></body></html>",
       "<html><body><p>A short page \xC3\xA9\xC3\xA8 here.</p></body></html>", "windows-1252"},
      {"text/html", "<p>\xE9", "<p>\xC3\xA9", "windows-1252"},
      // The document's declaration comes before any detection.
      {"text/html", "<meta charset=windows-1252>" + sniffing_page("ja.shift_jis.html"), "", "windows-1252"},
      // Valid UTF-8 stays UTF-8.
      {"text/html", sniffing_page("ja.utf8.html"), sniffing_page("ja.utf8.html"), "utf-8"},
      // Other bodies keep the label, or lossy UTF-8.
      {"text/plain; charset=x-unknown", "caf\xE9", "caf\xEF\xBF\xBD", "x-unknown"},
      {"text/plain", sniffing_page("ja.shift_jis.html").substr(0, 200), "", std::nullopt},
  };
  for (const auto& c : cases) {
    TestServer server([&](const SeenRequest&) {
      Reply r;
      r.body = c.body;
      r.headers = {{"Content-Type", c.content_type}};
      return r;
    });
    auto r = make_session().get(server.url("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->encoding, c.encoding) << c.content_type << " " << c.body.substr(0, 60);
    if (!c.text.empty()) {
      EXPECT_EQ(*r->text, c.text) << c.body.substr(0, 60);
    }
    EXPECT_EQ(*r->content, c.body);
    EXPECT_EQ(r->document().html().get(), r->text.shared().get());
  }
  // The document reads what the text says.
  TestServer ja([](const SeenRequest&) {
    Reply r;
    r.body = sniffing_page("ja.shift_jis.html");
    r.headers = {{"Content-Type", "text/html"}};
    return r;
  });
  auto page = make_session().get(ja.url("/"));
  ASSERT_TRUE(page);
  auto first = page->document().find("css:#first");
  ASSERT_TRUE(first) << first.error().detail();
  EXPECT_EQ(first->text().value()->substr(0, 15), "\xE6\x9C\x9D\xE6\x97\xA9\xE3\x81\x8F\xE6\x9D\xB1\xE4\xBA\xAC");
}

TEST(SessionCookies, Utf8ValuesRoundTripAndControlBytesAreRefused) {
  TestServer server([](const SeenRequest& r) {
    Reply out;
    if (r.target == "/set") {
      out.headers = {{"Set-Cookie", "name=J\xC3\xB6rg; Path=/"},
                     {"Set-Cookie", "bad=a\x01" "b; Path=/"},
                     {"Set-Cookie", "dots=1; Domain=..127.0.0.1; Path=/"}};
    }
    return out;
  });
  Session s = make_session();
  ASSERT_TRUE(s.get(server.url("/set")));
  ASSERT_TRUE(s.get(server.url("/next")));
  EXPECT_EQ(server.requests().back().header("cookie"), "name=J\xC3\xB6rg");
}

TEST(SessionCookies, ImportedCookiesCountTowardsTheSiteLimit) {
  TestServer server([](const SeenRequest&) { return Reply{}; });
  Session s = make_session();
  std::string header;
  for (int i = 0; i < 200; ++i) header += "c" + std::to_string(i) + "=" + std::to_string(i) + "; ";
  ASSERT_TRUE(s.set_cookie_header(server.url("/"), header));
  ASSERT_TRUE(s.get(server.url("/")));
  const std::string sent = server.requests().back().header("cookie").value_or("");
  EXPECT_EQ(std::ranges::count(sent, '='), 180);
  EXPECT_EQ(sent.find("c0=0;"), std::string::npos);
  EXPECT_NE(sent.find("c199=199"), std::string::npos);
}
