// Session downloads: naming, retries, statuses, hooks and safe writing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "session/session.h"
#include "session/session_support.h"
#include "session/test_server.h"

using namespace tarnwick;
using testing_support::Reply;
using testing_support::SeenRequest;
using testing_support::TestServer;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode so that bytes compare exactly, with no newline translation;
// a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Reply reply(int status, std::string body, testing_support::Pairs headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The download directory is set before the tweak runs, so a tweak that also sets download_path
// wins over the directory passed in.
Session make_session(const fs::path& dir, const std::function<void(SessionOptions&)>& tweak = {}) {
  return testing_support::make_session([&](SessionOptions& o) {
    o.download_path = dir;
    if (tweak) tweak(o);
  });
}

}  // namespace

// The name comes from a Content-Disposition filename when there is one. Otherwise it is the last
// path segment of the final URL, with the query dropped and taken after redirects. The "../x/y"
// filename is not used: the file is named "dots" from the URL, inside the download directory.
TEST(SessionDownload, NamesFilesFromTheResponseOrTheUrl) {
  TestServer server([](const SeenRequest& r) {
    if (r.target == "/cd") return reply(200, "pdf bytes", {{"Content-Disposition", "attachment; filename=\"report.pdf\""},
                                                          {"Content-Type", "application/pdf"}});
    if (r.target == "/dots") return reply(200, "dots", {{"Content-Disposition", "attachment; filename=\"../x/y\""}});
    if (r.target == "/redir") return reply(302, "", {{"Location", "/final/name.txt"}});
    return reply(200, "plain " + r.target);
  });
  TempDir dir;
  Session s = make_session(dir.path);
  struct {
    const char* path;
    const char* file;
    const char* body;
  } cases[] = {
      {"/cd", "report.pdf", "pdf bytes"},
      {"/files/data.bin?x=1", "data.bin", "plain /files/data.bin?x=1"},
      {"/dots", "dots", "dots"},
      {"/redir", "name.txt", "plain /final/name.txt"},
  };
  for (const auto& c : cases) {
    auto saved = s.download_request(server.url(c.path), {}, std::nullopt);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*saved, (dir.path / c.file).string());
    EXPECT_EQ(slurp(dir.path / c.file), c.body);
  }
  // Exactly these four files exist, so nothing was written outside the directory or under a second
  // name.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data.bin", "dots", "name.txt", "report.pdf"}));

  // Downloading /cd again reuses "report.pdf" rather than picking a new name. Its size of 9 is the
  // length of "pdf bytes".
  ASSERT_TRUE(s.download_request(server.url("/cd"), {}, std::nullopt));
  auto last = (*s.lock_state())->last_download.value();
  EXPECT_EQ(last.request_url, server.url("/cd"));
  EXPECT_EQ(last.final_url, server.url("/cd"));
  EXPECT_EQ(last.saved_path, (dir.path / "report.pdf").string());
  EXPECT_EQ(last.file_name, "report.pdf");
  EXPECT_EQ(last.content_type, "application/pdf");
  EXPECT_EQ(last.size, 9u);
  EXPECT_EQ(last.status, 200);
}

// With retry_times 3, a retryable status gives one attempt plus three retries, four requests in
// all. The hook runs on every attempt, failed ones included.
TEST(SessionDownload, RetriesStatusesAndHooks) {
  std::atomic<int> status{500};
  TestServer server([&](const SeenRequest&) { return reply(status, "body"); });
  TempDir dir;
  std::atomic<int> hook_calls{0};
  Session s = make_session(dir.path, [&](SessionOptions& o) {
    o.retry_times = 3;
    o.retry_interval_ms = 20;
    o.params = {{"k", "v"}};
    o.hooks = {std::make_shared<const SessionHook>([&](SessionHookEvent e) {
      ++hook_calls;
      EXPECT_EQ(*e.content, "body");
      EXPECT_EQ(e.encoding, std::nullopt);
    })};
  });
  // Three waits of retry_interval_ms (20 ms) separate the four attempts, so at least 60 ms must
  // pass.
  auto start = std::chrono::steady_clock::now();
  auto failed = s.download_request(server.url("/f"), {}, std::nullopt);
  ASSERT_FALSE(failed);
  // The error names the URL with the session's params appended as a query, not the URL as passed.
  EXPECT_EQ(failed.error().detail(), "download request returned status 500 for " + server.url("/f?k=v"));
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_EQ(hook_calls, 4);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  // A download that fails leaves nothing in the directory.
  EXPECT_TRUE(dir.entries().empty());

  // 399 is still a success. The per-request retry_times of 0 overrides the session's 3 for this
  // call only.
  status = 399;
  SessionRequestOptions once;
  once.retry_times = 0;
  EXPECT_TRUE(s.download_request(server.url("/ok399"), once, std::nullopt));
  // A status another attempt cannot change fails after one request.
  status = 400;
  const std::size_t before = server.request_count();
  // The session still allows three retries, yet 400 is tried once.
  auto bad = s.download_request(server.url("/bad"), {}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), "download request returned status 400 for " + server.url("/bad?k=v"));
  EXPECT_EQ(server.request_count(), before + 1);
}

// The gzip body is written as received, not inflated. The request asks for the identity coding so
// that the server sends it as it is.
TEST(SessionDownload, SavesTheBytesAsSentWithoutAskingForACoding) {
  const std::string gzip_bytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 25);
  TestServer server([&](const SeenRequest&) { return reply(200, gzip_bytes, {{"Content-Encoding", "gzip"}}); });
  TempDir dir;
  Session s = make_session(dir.path);
  auto saved = s.download_request(server.url("/hello.gz"), {}, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().detail();
  EXPECT_EQ(slurp(*saved), gzip_bytes);
  // Header lookup here is by lower-case name.
  EXPECT_EQ(server.requests().at(0).header("accept-encoding"), "identity");
}

TEST(SessionDownload, DownloadToWritesSafely) {
  TestServer server([](const SeenRequest& r) { return reply(200, "content of " + r.target); });
  TempDir dir;
  TempDir outside;
  Session s = make_session(dir.path);

  // Parents are created; the target path names the file itself.
  auto nested = s.download_to(server.url("/n"), dir.path / "a" / "b" / "c.txt");
  // download_to takes a full file path rather than a directory, and file_name is its last
  // component.
  ASSERT_TRUE(nested) << nested.error().text();
  EXPECT_EQ(slurp(dir.path / "a/b/c.txt"), "content of /n");
  EXPECT_EQ((*s.lock_state())->last_download->file_name, "c.txt");

  // A link planted at the target is replaced, not followed.
  std::ofstream(outside.path / "victim") << "keep me";
  fs::create_symlink(outside.path / "victim", dir.path / "link.txt");
  ASSERT_TRUE(s.download_to(server.url("/l"), dir.path / "link.txt"));
  // The target is now a regular file holding the new body, while the file the link pointed to
  // keeps its old contents.
  EXPECT_FALSE(fs::is_symlink(dir.path / "link.txt"));
  EXPECT_EQ(slurp(dir.path / "link.txt"), "content of /l");
  EXPECT_EQ(slurp(outside.path / "victim"), "keep me");

  // Failures name the target and leave no temporary files behind.
  fs::create_directories(dir.path / "occupied");
  // An existing directory at the target is an Io error, not a replacement. rfind with position 0
  // only checks that the detail starts with the given prefix.
  auto onto_dir = s.download_to(server.url("/d"), dir.path / "occupied");
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().root_variant(), ErrorVariant::Io);
  EXPECT_EQ(onto_dir.error().detail().rfind("failed to write session download file " + (dir.path / "occupied").string() + ": ", 0), 0u);
  std::ofstream(dir.path / "plainfile") << "x";
  // A regular file where a parent directory should be fails directory creation, and the error
  // names that file.
  auto under_file = s.download_to(server.url("/d"), dir.path / "plainfile" / "x.txt");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().detail().rfind(
                "failed to create parent directory session download file " + (dir.path / "plainfile").string() + ": ", 0),
            0u);
  // No entry may keep the ".tarnwick-download-" marker once either failure has returned.
  for (const auto& e : dir.entries()) EXPECT_EQ(e.find(".tarnwick-download-"), std::string::npos) << e;

  // The system would read the path only up to the NUL.
  auto cut = s.download_to(server.url("/z"), fs::path((dir.path / "z.txt").string() + std::string("\0.png", 5)));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().detail(), "embedded null byte in download path");
  EXPECT_FALSE(fs::exists(dir.path / "z.txt"));
}

TEST(SessionDownload, LeavesTheLastResponseAloneAndIgnoresStream) {
  TestServer server([](const SeenRequest& r) { return reply(200, "body " + r.target); });
  TempDir dir;
  // stream is set for the session, but the download still writes the whole body to the file.
  Session s = make_session(dir.path, [](SessionOptions& o) { o.stream = true; });
  ASSERT_TRUE(s.get(server.url("/page")));
  ASSERT_TRUE(s.download_request(server.url("/file.txt"), {}, std::nullopt));
  EXPECT_EQ(slurp(dir.path / "file.txt"), "body /file.txt");
  // The session's url stays that of the last ordinary request, /page, after the download.
  EXPECT_EQ((*s.lock_state())->url, server.url("/page"));
  // The next request's Referer still comes from the last response, not the download.
  ASSERT_TRUE(s.get(server.url("/next")));
  EXPECT_EQ(server.requests().back().header("referer"), server.url("/page"));
}

TEST(SessionDownload, DownloadDirectoryFollowsSetDownloadPath) {
  TestServer server([](const SeenRequest&) { return reply(200, "x"); });
  TempDir dir;
  Session s = make_session(dir.path);
  // The stored path is normalised: the "." segment and the trailing slash are dropped. Downloads
  // then land in the new directory.
  ASSERT_TRUE(s.set_download_path(dir.path / "sub/./deeper/"));
  EXPECT_EQ((*s.lock_state())->download_path, dir.path / "sub/deeper");
  auto saved = s.download_request(server.url("/f.bin"), {}, std::nullopt);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (dir.path / "sub/deeper/f.bin").string());
  // A path with an embedded NUL is refused, and the previous download path stays in force.
  EXPECT_FALSE(s.set_download_path(fs::path((dir.path / "cut").string() + std::string("\0rest", 5))));
  EXPECT_EQ((*s.lock_state())->download_path, dir.path / "sub/deeper");
}
