// The browser's files on disk before it starts: the profile directory, the
// temporary download directory, and the "Preferences" and "Local State" files
// the browser reads at start-up.
//
// Temporary directories are private (mode 0700) and always new: created
// exclusively as "tarnwick-browser-{ns}" / "tarnwick-downloads-{ns}", and on a
// name clash retried with a fresh stamp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "browser/launch_options.h"
#include "error/error.h"

namespace tarnwick {

struct UserDataDir {
  std::filesystem::path path;
  bool created = false;  // only a created directory is deleted on close
};

// A fresh temporary profile (when no profile is given, or with auto_port),
// otherwise the given one, untouched; a given one that exists but is no
// directory (a regular file, a link to nothing) is refused.
Result<UserDataDir> resolve_launch_user_data_dir(const LaunchOptions& options);
// Deletes a given profile directory (through a link, the directory it names)
// and re-creates it empty and private; nothing happens when it does not
// exist, and anything that is not a directory is refused, never deleted.
Status reset_browser_user_data_dir(const std::filesystem::path& path);
// A fresh private download directory in `parent` (else the system temp dir).
Result<std::filesystem::path> make_temp_download_dir(const std::optional<std::filesystem::path>& parent);

// The folder inside the profile whose "Preferences" is written: the first
// non-blank "--profile-directory=" argument, else "Default".
std::string profile_subdirectory(const std::vector<std::string>& arguments);

// Merges `prefs` (dotted keys) into the profile's Preferences, then removes
// `prefs_to_remove`; written compact with sorted keys.
Status write_chrome_prefs(const std::filesystem::path& profile_dir, const std::vector<std::string>& arguments,
                          const LaunchPrefs& prefs, const std::vector<std::string>& prefs_to_remove);
// Adds `flags` to browser.enabled_labs_experiments of "Local State" (cleared
// first when asked), keeping every other member.
Status write_chrome_flags(const std::filesystem::path& profile_dir, const std::vector<std::string>& flags,
                          bool clear_file_flags);

// Deletes a directory tree, ignoring every failure. When the tree is still
// there afterwards (a process that was just killed finished a last write into
// it), removal is retried a few times over about 150 ms.
void remove_directory_quietly(const std::filesystem::path& path);

}  // namespace tarnwick
