/*
 * Prepares the browser's files on disk before it starts. resolve_launch_user_data_dir either makes
 * a fresh private temporary profile through make_private_temp_dir or checks a given one, and
 * reset_browser_user_data_dir empties a given one. write_chrome_prefs and write_chrome_flags each
 * read a JSON object with read_json_object, change it, and write it whole with write_json; dotted
 * preference keys are split by split_key into nested object paths. write_chrome_flags creates no
 * directories, so the profile directory must already exist; write_chrome_prefs creates it along
 * with its subfolder.
 */
#include "browser/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "settings/settings.h"
#include "settings/text.h"
#include "support/file.h"
#include "cdp/json_text.h"

namespace tarnwick {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr settings::Word kUserDataKind{"user data", "用户数据"};
constexpr settings::Word kDownloadKind{"download", "下载"};
// A clash with an existing name is retried this often with a new stamp.
constexpr int kTempDirAttempts = 8;

// Turns an errno value into the system's message text through the generic category.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A new private directory "{prefix}{ns}" in the parent (created as needed).
Result<fs::path> make_private_temp_dir(const std::optional<fs::path>& parent, std::string_view prefix,
                                       settings::Word kind, std::string_view suffix_label) {
  // The parent defaults to the system temp directory, and to "/tmp" when that cannot be found.
  fs::path base;
  if (parent) {
    base = *parent;
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  fs::path path;
  for (int attempt = 0; attempt < kTempDirAttempts; ++attempt) {
    // The clock is read again on every attempt, so a clashing name is retried with a new stamp;
    // with prefix "tarnwick-browser-" and a count of 42 the name is "tarnwick-browser-42".
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock before the epoch fails the call instead of building a name from a negative count.
    if (ns < 0) {
      return fail(TarnwickError::browser_launch(
          settings::browser_launch_operation_failed_message(suffix_label, "the clock reads before the Unix epoch")));
    }
    path = base / fmt::format("{}{}", prefix, ns);
    std::error_code ec;
    // Creating a base that already exists reports no error, so repeating this on each attempt is
    // harmless.
    fs::create_directories(base, ec);
    if (ec) {
      return fail(TarnwickError::browser_launch(settings::browser_temp_dir_create_failed_message(kind, path, ec.message())));
    }
    // Exclusive: a directory that already exists is somebody else's.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // errno is saved at once, before any later call can overwrite it.
    int err = errno;
    // Only a clash leads to another attempt; every other mkdir failure ends the call.
    if (err != EEXIST) {
      return fail(TarnwickError::browser_launch(settings::browser_temp_dir_create_failed_message(kind, path, errno_text(err))));
    }
  }
  // Reached only when all eight attempts clashed; the message names the last path tried.
  return fail(TarnwickError::browser_launch(settings::browser_temp_dir_create_failed_message(kind, path, errno_text(EEXIST))));
}

TarnwickError config_path_error(settings::Word action, const fs::path& path, std::string_view error) {
  return TarnwickError::browser_launch(settings::browser_config_path_failed_message(action, path, error));
}

// The JSON object in `file`: a missing file, invalid JSON or a root that is
// no object give an empty object; a file that exists but cannot be read is
// an error (with the system's text).
std::expected<json, std::string> read_json_object(const fs::path& file) {
  std::error_code ec;
  // A path that is simply missing gives an empty object; any other failure to check it is
  // reported.
  if (!fs::exists(file, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    return json::object();
  }
  std::expected<std::string, int> content = read_whole_file(file);
  if (!content) return std::unexpected(errno_text(content.error()));
  // With exceptions off, invalid JSON yields a discarded value, which is no object, so a corrupt
  // file is treated as empty and replaced on the next write.
  json root = json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return json::object();
  return root;
}

std::expected<void, std::string> write_json(const fs::path& file, const json& root) {
  // nlohmann's objects are ordered maps: members come out sorted by name.
  std::string text = cdp::compact_json(root);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // The stream does not always set errno, so EIO is used when errno is zero.
  if (!out) return std::unexpected(errno_text(errno ? errno : EIO));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a failed write is caught by the check after close.
  out.close();
  if (!out) return std::unexpected(errno_text(errno ? errno : EIO));
  return {};
}

// "a.b.c" gives ["a","b","c"], "a..b" gives ["a","","b"], and "" gives [""]; there is always at
// least one segment, so back() is valid.
std::vector<std::string> split_key(std::string_view key) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = key.find('.', start);
    segments.emplace_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return segments;
}

// Any non-object on the way is replaced by an object, and the last segment overwrites its old
// value whole: root {"a":1} with key "a.b" and value true becomes {"a":{"b":true}}.
void merge_pref(json& root, std::string_view key, const json& value) {
  std::vector<std::string> segments = split_key(key);
  json* at = &root;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    json& member = (*at)[segments[i]];
    if (!member.is_object()) member = json::object();
    at = &member;
  }
  (*at)[segments.back()] = value;
}

// Stops quietly when a segment is missing or not an object; erasing an absent last key does
// nothing.
void remove_pref(json& root, std::string_view key) {
  std::vector<std::string> segments = split_key(key);
  json* at = &root;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    auto it = at->find(segments[i]);
    if (it == at->end() || !it->is_object()) return;
    at = &*it;
  }
  at->erase(segments.back());
}

}  // namespace

Result<UserDataDir> resolve_launch_user_data_dir(const LaunchOptions& options) {
  // auto_port wins over a given profile path, and the temporary profile is marked created so that
  // it is deleted on close.
  if (!options.user_data_path || options.auto_port) {
    Result<fs::path> p = make_private_temp_dir(options.tmp_path, "tarnwick-browser-", kUserDataKind,
                                               "create user data temp suffix");
    if (!p) return fail(std::move(p.error()));
    return UserDataDir{std::move(*p), true};
  }
  // The browser falls back to the user's own default profile when it cannot
  // use the one it is given, so anything but a directory, or a name that is
  // still free, is refused here.
  const fs::path& given = *options.user_data_path;
  std::error_code ec;
  // symlink_status describes the link itself; status then follows it, so a link to nothing is
  // caught.
  fs::file_status entry = fs::symlink_status(given, ec);
  if (fs::is_symlink(entry)) {
    fs::file_status target = fs::status(given, ec);
    if (!fs::exists(target)) {
      return fail(TarnwickError::browser_launch(settings::user_data_path_dangling_link_message(given)));
    }
    entry = target;
  }
  // A path that does not exist yet is accepted as it is.
  if (fs::exists(entry) && !fs::is_directory(entry)) {
    return fail(TarnwickError::browser_launch(settings::user_data_path_not_a_directory_message(given)));
  }
  return UserDataDir{given, false};
}

Status reset_browser_user_data_dir(const fs::path& path) {
  auto reset_error = [&](std::string_view error) {
    return TarnwickError::browser_launch(fmt::format(
        fmt::runtime(settings::localized_message("failed to reset browser user data dir {}: {}", "重置浏览器用户数据目录 {} 失败: {}")),
        path.string(), error));
  };
  std::error_code ec;
  fs::file_status entry = fs::symlink_status(path, ec);
  // A path that is missing is not an error; nothing is reset.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(reset_error(ec.message()));
  if (!fs::exists(entry)) return {};
  // Only a directory is reset; through a link, the directory it names (the
  // link stays). Anything else is refused, never deleted.
  fs::path dir = path;
  if (fs::is_symlink(entry)) {
    // canonical resolves the whole chain of links, and any failure is reported as a dangling link.
    dir = fs::canonical(path, ec);
    if (ec) return fail(TarnwickError::browser_launch(settings::user_data_path_dangling_link_message(path)));
    // The resolved target is checked again, so a link to a regular file is refused.
    entry = fs::symlink_status(dir, ec);
  }
  if (!fs::is_directory(entry)) {
    return fail(TarnwickError::browser_launch(settings::user_data_path_not_a_directory_message(path)));
  }
  // Only the resolved directory is removed; a link in front of it stays, and the parent still
  // exists, so the mkdir below can succeed.
  fs::remove_all(dir, ec);
  if (ec) return fail(reset_error(ec.message()));
  // The profile holds cookies and saved state: only its owner may read it.
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(reset_error(errno_text(errno)));
  return {};
}

Result<fs::path> make_temp_download_dir(const std::optional<fs::path>& parent) {
  return make_private_temp_dir(parent, "tarnwick-downloads-", kDownloadKind, "create download temp suffix");
}

std::string profile_subdirectory(const std::vector<std::string>& arguments) {
  constexpr std::string_view kPrefix = "--profile-directory=";
  for (const std::string& a : arguments) {
    // Only the first matching argument counts: ["--profile-directory= ",
    // "--profile-directory=Work"] gives "Default", because a blank value stops the search.
    if (!a.starts_with(kPrefix)) continue;
    std::string_view value = std::string_view(a).substr(kPrefix.size());
    if (!text::is_blank(value)) return std::string(value);
    break;
  }
  return "Default";
}

Status write_chrome_prefs(const fs::path& profile_dir, const std::vector<std::string>& arguments,
                          const LaunchPrefs& prefs, const std::vector<std::string>& prefs_to_remove) {
  // create_directories also creates profile_dir itself when it is missing.
  const fs::path dir = profile_dir / profile_subdirectory(arguments);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(config_path_error({"create Chrome profile directory", "创建 Chrome profile 目录"}, dir, ec.message()));
  const fs::path file = dir / "Preferences";
  auto root = read_json_object(file);
  if (!root) return fail(config_path_error({"read Chrome Preferences", "读取 Chrome Preferences"}, file, root.error()));
  // prefs is a sorted map, so "a" is merged before "a.b": {"a":1,"a.b":2} ends as {"a":{"b":2}}.
  // Removals run after merging, so a key in both lists ends up removed.
  for (const auto& [key, value] : prefs) merge_pref(*root, key, value);
  for (const std::string& key : prefs_to_remove) remove_pref(*root, key);
  if (auto w = write_json(file, *root); !w) {
    return fail(config_path_error({"write Chrome Preferences", "写入 Chrome Preferences"}, file, w.error()));
  }
  return {};
}

Status write_chrome_flags(const fs::path& profile_dir, const std::vector<std::string>& flags, bool clear_file_flags) {
  const fs::path file = profile_dir / "Local State";
  auto root = read_json_object(file);
  if (!root) return fail(config_path_error({"read Chrome Local State", "读取 Chrome Local State"}, file, root.error()));
  // operator[] adds a missing "browser" member, and a non-object value is replaced, while other
  // members are kept.
  json& browser = (*root)["browser"];
  if (!browser.is_object()) browser = json::object();
  std::vector<std::string> list;
  // Unless cleared, the existing string entries are kept in order and non-strings are dropped.
  if (!clear_file_flags) {
    auto it = browser.find("enabled_labs_experiments");
    if (it != browser.end() && it->is_array()) {
      for (const json& item : *it) {
        if (item.is_string()) list.push_back(item.get<std::string>());
      }
    }
  }
  // Order is kept and repeats are skipped: existing ["x"] with flags ["y","x"] gives ["x","y"].
  for (const std::string& f : flags) {
    if (std::find(list.begin(), list.end(), f) == list.end()) list.push_back(f);
  }
  browser["enabled_labs_experiments"] = list;
  if (auto w = write_json(file, *root); !w) {
    return fail(config_path_error({"write Chrome Local State", "写入 Chrome Local State"}, file, w.error()));
  }
  return {};
}

void remove_directory_quietly(const fs::path& path) {
  auto pause = std::chrono::milliseconds(10);
  // At most five removals, with pauses of 10, 20, 40 and 80 ms between them, 150 ms in all.
  for (int attempt = 0;; ++attempt) {
    std::error_code ec;
    fs::remove_all(path, ec);
    // An error reading the status also counts as gone and ends the loop.
    if (!fs::exists(fs::symlink_status(path, ec)) || attempt == 4) return;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

}  // namespace tarnwick
