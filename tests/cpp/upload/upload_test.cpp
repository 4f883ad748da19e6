#include "upload/upload_tracker.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <thread>

#include "cdp/fake_tab.h"

namespace tarnwick::trackers_test {
namespace {

json chooser(std::string mode = "selectSingle", std::optional<int> node = 42) {
  json e{{"frameId", "F1"}, {"mode", std::move(mode)}};
  if (node) e["backendNodeId"] = *node;
  return e;
}

std::string outcome(const Result<bool>& r) {
  if (!r) return "error: " + r.error().detail();
  return *r ? "true" : "false";
}

std::string outcome(const Status& r) { return r ? "ok" : "error: " + r.error().detail(); }

// A private directory of the test run, removed when the run ends.
struct PrivateDir {
  std::filesystem::path path;
  PrivateDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-upload-XXXXXX").string();
    if (const char* made = ::mkdtemp(pattern.data())) path = made;
  }
  ~PrivateDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// A file of that name in a private directory: set_files refuses paths that
// name nothing.
std::string real_file(const std::string& name) {
  static const PrivateDir dir;
  std::filesystem::path p = dir.path / name;
  std::ofstream(p) << name;
  return p.string();
}

std::vector<bool> interception(const FakeTab& tab) {
  std::vector<bool> out;
  for (const json& p : tab.sent("Page.setInterceptFileChooserDialog")) out.push_back(p["enabled"]);
  return out;
}

TEST(UploadPaths, Normalisation) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string parent = std::filesystem::current_path().parent_path().string();
  // The browser reads no file through a path with a ".." step: the steps are
  // taken out of the text, links left alone.
  for (const Case& c : {Case{"/abs/a.txt", "/abs/a.txt"}, Case{"/abs/../b", "/b"}, Case{"/abs/./c//d", "/abs/c/d"},
                        Case{"/..", "/"}, Case{"rel/a.txt", cwd + "/rel/a.txt"}, Case{"../up.txt", parent + "/up.txt"},
                        Case{"./rel/x/../a.txt", cwd + "/rel/a.txt"}, Case{" spaced ", cwd + "/ spaced "},
                        Case{"", cwd + "/"}, Case{"/bad\xff.txt", "/bad\xEF\xBF\xBD.txt"}}) {
    SCOPED_TRACE(c.in);
    auto r = normalize_upload_path(c.in);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.out);
  }
}

TEST(UploadTracker, NothingRegistered) {
  FakeTab tab;
  UploadTracker t(tab.rt, tab.page);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(t.wait_until_inputted(5000)), "false");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  EXPECT_EQ(outcome(t.set_files(std::vector<std::string>{})), "error: upload_files() requires at least one file");
}

// Nothing reaches the page for a path that is empty or holds a NUL (the page
// would read it only up to there). The fake tab is an attached browser, which
// may see files this machine does not: a missing one is taken.
TEST(UploadTracker, RefusesBadPathsBeforeThePageGetsAnything) {
  const std::string good = real_file("good.txt");
  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c : {Case{"", "error: an upload path must not be empty"},
                        Case{good + std::string("\0.png", 5),
                             "error: embedded null byte in upload path"},
                        Case{good + ".missing", "ok"}}) {
    SCOPED_TRACE(c.error);
    FakeTab tab;
    UploadTracker t(tab.rt, tab.page);
    EXPECT_EQ(outcome(t.set_files(std::vector<std::string>{good, c.path})), c.error);
    EXPECT_EQ(interception(tab), c.error == "ok" ? std::vector<bool>{true} : std::vector<bool>{});
  }
}

// For a browser launched here a path must name an existing regular file once
// links are followed; for an attached one only the NUL rule holds.
TEST(UploadPaths, CheckedForWhatThePageWouldRead) {
  namespace fs = std::filesystem;
  const fs::path good = real_file("checked.txt");
  const fs::path dir = good.parent_path() / "a-dir";
  fs::create_directories(dir);
  const fs::path to_good = good.parent_path() / "to-checked", to_dir = good.parent_path() / "to-dir",
                 dangling = good.parent_path() / "dangling";
  std::error_code ignored;
  for (const fs::path& link : {to_good, to_dir, dangling}) fs::remove(link, ignored);
  fs::create_symlink(good, to_good);
  fs::create_symlink(dir, to_dir);
  fs::create_symlink(good.parent_path() / "gone", dangling);
  struct Case {
    fs::path path;
    std::string local;
    std::string attached;
  };
  const std::string nul = "error: embedded null byte in upload path";
  for (const Case& c : {
           Case{good, "ok", "ok"},
           Case{to_good, "ok", "ok"},
           Case{good.string() + std::string("\0x", 2), nul, nul},
           Case{good.string() + ".missing", "error: upload file " + good.string() + ".missing does not exist", "ok"},
           Case{dangling, "error: upload file " + dangling.string() + " does not exist", "ok"},
           Case{dir, "error: upload file " + dir.string() + " is not a regular file", "ok"},
           Case{to_dir, "error: upload file " + to_dir.string() + " is not a regular file", "ok"},
           Case{"/dev/null", "error: upload file /dev/null is not a regular file", "ok"},
       }) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(outcome(check_upload_path(c.path, true)), c.local);
    EXPECT_EQ(outcome(check_upload_path(c.path, false)), c.attached);
  }
}

// Each chooser mode gets its share of the files; then interception goes off
// and the wait reports the request applied, now and later.
TEST(UploadTracker, GivesTheFilesToTheNextChooser) {
  struct Case {
    std::string mode;
    std::vector<std::string> given;
  };
  for (const Case& c : {Case{"selectSingle", {real_file("a.txt")}}, Case{"selectMultiple", {real_file("a.txt"), real_file("b.txt")}}}) {
    SCOPED_TRACE(c.mode);
    FakeTab tab;
    UploadTracker t(tab.rt, tab.page);
    ASSERT_TRUE(t.set_files(std::vector<std::string>{real_file("a.txt"), real_file("b.txt")}));
    EXPECT_EQ(interception(tab), std::vector<bool>{true});
    EXPECT_EQ(outcome(t.wait_until_inputted(0)), "false");  // 0 counts as 1 ms
    tab.emit("Page.fileChooserOpened", chooser(c.mode));
    EXPECT_EQ(outcome(t.wait_until_inputted(2000)), "true");
    EXPECT_EQ(tab.sent("DOM.setFileInputFiles"), std::vector<json>{json({{"files", c.given}, {"backendNodeId", 42}})});
    EXPECT_EQ(interception(tab), (std::vector<bool>{true, false}));
    EXPECT_EQ(outcome(t.wait_until_inputted(0)), "true");
    // A later chooser finds nothing pending.
    tab.emit("Page.fileChooserOpened", chooser(c.mode));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(tab.sent("DOM.setFileInputFiles").size(), 1u);
  }
}

TEST(UploadTracker, ANewerRequestReplacesAnOlderOne) {
  FakeTab tab;
  UploadTracker t(tab.rt, tab.page);
  ASSERT_TRUE(t.set_files(std::vector<std::string>{real_file("first")}));
  ASSERT_TRUE(t.set_files(std::vector<std::string>{real_file("second")}));
  // An empty list leaves the pending request alone.
  EXPECT_FALSE(t.set_files(std::vector<std::string>{}));
  tab.emit("Page.fileChooserOpened", chooser());
  EXPECT_EQ(outcome(t.wait_until_inputted(2000)), "true");
  EXPECT_EQ(tab.sent("DOM.setFileInputFiles")[0]["files"], json({real_file("second")}));
}

TEST(UploadTracker, FailuresAreReportedByTheWait) {
  struct Case {
    std::string name;
    json event;
    bool set_files_fails;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no backend node", chooser("selectSingle", std::nullopt), false,
       "error: file chooser did not expose a backend node id"},
      {"files refused", chooser(), true,
       "error: page operation failed: page operation apply_upload_files() failed: Not a file input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTab tab;
    if (c.set_files_fails) tab.answer_once("DOM.setFileInputFiles", Answer::error("Not a file input"));
    UploadTracker t(tab.rt, tab.page);
    ASSERT_TRUE(t.set_files(std::vector<std::string>{real_file("a")}));
    tab.emit("Page.fileChooserOpened", c.event);
    EXPECT_EQ(outcome(t.wait_until_inputted(2000)), c.expected);
    // Interception stays on until a later request succeeds.
    EXPECT_EQ(interception(tab), std::vector<bool>{true});
    ASSERT_TRUE(t.set_files(std::vector<std::string>{real_file("b")}));
    tab.emit("Page.fileChooserOpened", chooser());
    EXPECT_EQ(outcome(t.wait_until_inputted(2000)), "true");
    EXPECT_EQ(interception(tab), (std::vector<bool>{true, true, false}));
  }
}

// An older chooser answer that finishes after a newer set_files neither
// speaks for the newer request nor switches interception off under it.
TEST(UploadTracker, ALateOlderAnswerLeavesTheNewerRequestAlone) {
  for (bool older_fails : {false, true}) {
    SCOPED_TRACE(older_fails ? "older answer fails" : "older answer succeeds");
    FakeTab tab;
    tab.answer("DOM.setFileInputFiles", Answer::hold());
    UploadTracker t(tab.rt, tab.page);
    ASSERT_TRUE(t.set_files(std::vector<std::string>{real_file("old")}));
    tab.emit("Page.fileChooserOpened", chooser());
    ASSERT_TRUE(tab.wait_sent("DOM.setFileInputFiles", 1));
    ASSERT_TRUE(t.set_files(std::vector<std::string>{real_file("new")}));
    tab.release("DOM.setFileInputFiles", older_fails ? std::optional<std::string>("gone") : std::nullopt);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(t.shared()->mutex);
      return t.shared()->state.completed_request_id == 1;
    }));
    EXPECT_EQ(outcome(t.wait_until_inputted(20)), "false");
    EXPECT_EQ(interception(tab), (std::vector<bool>{true, true}));

    tab.answer("DOM.setFileInputFiles", Answer::with(json::object()));
    tab.emit("Page.fileChooserOpened", chooser());
    EXPECT_EQ(outcome(t.wait_until_inputted(2000)), "true");
    EXPECT_EQ(tab.sent("DOM.setFileInputFiles")[1]["files"], json({real_file("new")}));
    EXPECT_EQ(interception(tab), (std::vector<bool>{true, true, false}));
  }
}

TEST(UploadTracker, SwitchingOnFailsButTheRequestStays) {
  FakeTab tab;
  UploadTracker t(tab.rt, tab.page);
  tab.answer_once("Page.setInterceptFileChooserDialog", Answer::error("boom"));
  auto r = t.set_files(std::vector<std::string>{real_file("a")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "page operation UploadTracker::set_files() failed: boom");
  tab.emit("Page.fileChooserOpened", chooser());
  EXPECT_EQ(outcome(t.wait_until_inputted(2000)), "true");
}

}  // namespace
}  // namespace tarnwick::trackers_test
