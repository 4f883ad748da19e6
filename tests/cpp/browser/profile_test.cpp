/*
 * Checks how a browser profile is chosen, created, reset and filled before launch: temporary
 * profile and download directories, a caller's own profile path, the profile subdirectory taken
 * from the arguments, and the merging of Preferences and Local State. Each test works inside a
 * TempDir that removes itself. Most tests are tables of cases run in a loop against one directory,
 * clearing the file under test first. Permissions are read through mode_of and contents through
 * read_file.
 */
#include "browser/profile.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Keeps only the permission bits, so a directory with st_mode 040700 gives 0700. The stat result
// is not checked, and a failed stat leaves the zeroed struct, which gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Profile, TemporaryDirectoriesArePrivateFreshAndNamedByStamp) {
  TempDir tmp;
  LaunchOptions o;
  o.tmp_path = tmp / "a" / "b";  // parents are created
  Result<UserDataDir> profile = resolve_launch_user_data_dir(o);
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_TRUE(profile->created);
  // The fresh profile sits directly inside tmp_path and is open to its owner only.
  EXPECT_EQ(profile->path.parent_path(), *o.tmp_path);
  EXPECT_TRUE(profile->path.filename().string().starts_with("tarnwick-browser-"));
  EXPECT_EQ(mode_of(profile->path), 0700u);

  Result<fs::path> d1 = make_temp_download_dir(o.tmp_path);
  Result<fs::path> d2 = make_temp_download_dir(o.tmp_path);
  ASSERT_TRUE(d1 && d2);
  EXPECT_NE(*d1, *d2);
  EXPECT_TRUE(d1->filename().string().starts_with("tarnwick-downloads-"));
  // Whatever follows the prefix must be digits only and longer than 15 characters.
  std::string stamp = d1->filename().string().substr(std::string("tarnwick-downloads-").size());
  EXPECT_GT(stamp.size(), 15u);
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(mode_of(*d1), 0700u);

  // A parent below a regular file cannot exist.
  write_file(tmp / "file", "x");
  // Asking for a directory under tmp/file fails because a regular file cannot hold children, and
  // the failure is reported as a launch error.
  Result<fs::path> bad = make_temp_download_dir(tmp / "file");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().variant(), ErrorVariant::BrowserLaunch);
  EXPECT_TRUE(bad.error().detail().starts_with("failed to create browser download temp dir ")) << bad.error().detail();
}

TEST(Profile, GivenProfileIsUsedAsItIsUnlessAutoPort) {
  TempDir tmp;
  LaunchOptions o;
  o.user_data_path = tmp / "mine";
  Result<UserDataDir> given = resolve_launch_user_data_dir(o);
  ASSERT_TRUE(given);
  EXPECT_FALSE(given->created);
  EXPECT_EQ(given->path, tmp / "mine");
  EXPECT_FALSE(fs::exists(tmp / "mine"));  // neither tested nor created
  // With auto_port set, the given path is ignored and a new directory is made under tmp_path
  // instead.
  o.auto_port = true;
  o.tmp_path = tmp.path;
  Result<UserDataDir> fresh = resolve_launch_user_data_dir(o);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->created);
}

TEST(Profile, ResetEmptiesAGivenProfileAndKeepsItPrivate) {
  TempDir tmp;
  fs::path p = tmp / "profile";
  EXPECT_TRUE(reset_browser_user_data_dir(p));  // absent: nothing to do
  EXPECT_FALSE(fs::exists(p));
  fs::create_directories(p / "Default");
  write_file(p / "Default" / "Preferences", "{}");
  // The reset removes Default and its Preferences but keeps the directory itself, with owner-only
  // permissions.
  ASSERT_TRUE(reset_browser_user_data_dir(p));
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_TRUE(fs::is_empty(p));
  EXPECT_EQ(mode_of(p), 0700u);
}

// A given profile that exists but is no directory would send the browser to
// the user's own default profile; a reset must never delete it.
TEST(Profile, AGivenProfileThatIsNoDirectoryIsRefusedAndKept) {
  TempDir tmp;
  write_file(tmp / "file", "keep");
  fs::create_directories(tmp / "dir");
  fs::create_symlink(tmp / "nothing", tmp / "dangling");
  fs::create_symlink(tmp / "file", tmp / "to-file");
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"file", fmt::format("browser user data path {} is not a directory", (tmp / "file").string())},
      {"to-file", fmt::format("browser user data path {} is not a directory", (tmp / "to-file").string())},
      {"dangling", fmt::format("browser user data path {} is a symbolic link to nothing", (tmp / "dangling").string())},
  };
  // Resolving and resetting reject each entry with the same text, and the entry survives as a link
  // or a regular file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions o;
    o.user_data_path = tmp / c.name;
    Result<UserDataDir> given = resolve_launch_user_data_dir(o);
    ASSERT_FALSE(given);
    EXPECT_EQ(given.error().variant(), ErrorVariant::BrowserLaunch);
    EXPECT_EQ(given.error().detail(), c.error);
    Status reset = reset_browser_user_data_dir(tmp / c.name);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().detail(), c.error);
    // is_symlink looks at the link itself while is_regular_file follows it, so this holds for the
    // file, the link to it and the dangling link.
    EXPECT_TRUE(fs::is_symlink(tmp / c.name) || fs::is_regular_file(tmp / c.name));
  }
  EXPECT_EQ(read_file(tmp / "file"), "keep");

  // A link to a directory is a directory: the reset empties what it names.
  fs::create_symlink(tmp / "dir", tmp / "to-dir");
  write_file(tmp / "dir" / "Local State", "{}");
  LaunchOptions o;
  o.user_data_path = tmp / "to-dir";
  ASSERT_TRUE(resolve_launch_user_data_dir(o));
  // The reset goes through the link: the link stays, while the directory it names loses its Local
  // State.
  ASSERT_TRUE(reset_browser_user_data_dir(tmp / "to-dir"));
  EXPECT_TRUE(fs::is_symlink(tmp / "to-dir"));
  EXPECT_TRUE(fs::is_empty(tmp / "dir"));
}

TEST(Profile, SubdirectoryComesFromTheFirstProfileDirectoryArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{}, "Default"},
      {{"--profile-directory=Work"}, "Work"},
      {{"--profile-directory="}, "Default"},
      {{"--profile-directory=  "}, "Default"},
      {{"--x", "--profile-directory=A", "--profile-directory=B"}, "A"},
  };
  // Only the first --profile-directory counts, and an empty or blank value falls back to Default.
  for (const Case& c : cases) EXPECT_EQ(profile_subdirectory(c.args), c.expected);
}

TEST(Profile, PreferencesMergeAndRemoveByDottedKeys) {
  TempDir tmp;
  fs::path prefs_file = tmp / "Default" / "Preferences";
  struct Case {
    std::optional<std::string> before;
    LaunchPrefs prefs;
    std::vector<std::string> remove;
    // Keys come out sorted, so {"z":1,"a":...} is written back as {"a":...,"z":1}. An empty dotted
    // segment is kept as an empty key, so p..q nests p, then "", then q.
    std::string after;
  } cases[] = {
      {std::nullopt, {{"a.b.c", 1}}, {}, R"({"a":{"b":{"c":1}}})"},
      {R"({"a":5})", {{"a.b.c", 1}}, {}, R"({"a":{"b":{"c":1}}})"},
      {"not json", {{"x", "y"}}, {}, R"({"x":"y"})"},
      {"[1,2]", {{"x", true}}, {}, R"({"x":true})"},
      {R"({"z":1,"a":{"k":2,"x":3}})", {}, {"a.x"}, R"({"a":{"k":2},"z":1})"},
      {R"({"a":"s","b":1})", {}, {"a.x"}, R"({"a":"s","b":1})"},
      {R"({"b":1})", {}, {"a.x"}, R"({"b":1})"},
      {R"({"a":1,"b":2})", {}, {"a"}, R"({"b":2})"},
      {std::nullopt, {{"", 1}, {"p..q", 2}}, {}, R"({"":1,"p":{"":{"q":2}}})"},
      {R"({"keep":{"me":1}})", {{"keep.new", 2}}, {}, R"({"keep":{"me":1,"new":2}})"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's file so that a case with no before text starts from nothing.
    fs::remove_all(tmp / "Default");
    if (c.before) {
      fs::create_directories(tmp / "Default");
      write_file(prefs_file, *c.before);
    }
    ASSERT_TRUE(write_chrome_prefs(tmp.path, {}, c.prefs, c.remove));
    EXPECT_EQ(read_file(prefs_file), c.after) << (c.before ? *c.before : "(none)");
  }

  // A --profile-directory argument moves the file into that subdirectory instead of Default.
  ASSERT_TRUE(write_chrome_prefs(tmp.path, {"--profile-directory=Other"}, {{"k", 1}}, {}));
  EXPECT_EQ(read_file(tmp / "Other" / "Preferences"), R"({"k":1})");

  // An unreadable Preferences (here a directory) is an error, not a reset.
  fs::remove_all(tmp / "Default");
  fs::create_directories(prefs_file);
  Result<void> r = write_chrome_prefs(tmp.path, {}, {{"k", 1}}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), ErrorVariant::BrowserLaunch);
  EXPECT_TRUE(r.error().detail().starts_with("failed to read Chrome Preferences at browser config path ")) << r.error().detail();
}

TEST(Profile, LocalStateFlags) {
  TempDir tmp;
  fs::path file = tmp / "Local State";
  struct Case {
    std::optional<std::string> before;
    std::vector<std::string> flags;
    bool clear;
    // Existing entries keep their order with non-strings dropped, and new flags are appended once
    // each: ["b",3,"c"] with a, b, a gives ["b","c","a"]. Clear empties the list, and a non-object
    // browser value or an unparseable file is replaced.
    std::string after;
  } cases[] = {
      {std::nullopt, {"a@1", "b"}, false, R"({"browser":{"enabled_labs_experiments":["a@1","b"]}})"},
      {R"({"browser":{"enabled_labs_experiments":["b",3,"c"],"other":1},"z":true})", {"a", "b", "a"}, false,
       R"({"browser":{"enabled_labs_experiments":["b","c","a"],"other":1},"z":true})"},
      {R"({"browser":{"enabled_labs_experiments":["b"]}})", {}, true, R"({"browser":{"enabled_labs_experiments":[]}})"},
      {R"({"browser":7})", {"x"}, false, R"({"browser":{"enabled_labs_experiments":["x"]}})"},
      {"{oops", {"x"}, false, R"({"browser":{"enabled_labs_experiments":["x"]}})"},
  };
  for (const Case& c : cases) {
    // fs::remove on a missing file just returns false, so the first case starts without a Local
    // State.
    fs::remove(file);
    if (c.before) write_file(file, *c.before);
    ASSERT_TRUE(write_chrome_flags(tmp.path, c.flags, c.clear));
    EXPECT_EQ(read_file(file), c.after);
  }
}

}  // namespace
}  // namespace tarnwick
