// Everything a launch needs to start a browser or attach to a running one,
// its defaults and setters, and the launch-configuration INI file.
//
// Options are plain owned values: no locks, no sharing, no background work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.h"

namespace tarnwick {

// The browser's timeouts in milliseconds, copied into a launched browser.
struct TimeoutConfig {
  std::uint64_t page_load = 30000;  // page-load timeout of navigation
  std::uint64_t script = 30000;     // default timeout of JavaScript evaluation
  std::uint64_t base = 10000;       // implicit wait of element lookups

  bool operator==(const TimeoutConfig&) const = default;
};

// How navigation waits for a document; the waiting itself belongs to pages.
enum class LoadMode : std::uint8_t { Normal = 0, Eager = 1, None = 2 };

// What a download does when its file already exists. Kept in the browser
// state; nothing acts on it yet.
enum class DownloadFileExistsMode : std::uint8_t { Rename = 0, Overwrite = 1, Skip = 2 };

// "normal"/"n", "eager"/"e", "none" after trimming and ASCII lower-casing.
// Anything else is a BrowserOperation error quoting the text as given.
Result<LoadMode> parse_load_mode(std::string_view text);
// "rename"/"r", "overwrite"/"o", "skip"/"s", normalised the same way.
Result<DownloadFileExistsMode> parse_download_file_exists_mode(std::string_view text);

// Half-open port range [start, end) searched for a free debugging port.
using AutoPortScope = std::pair<std::uint16_t, std::uint16_t>;
inline constexpr AutoPortScope kDefaultAutoPortScope{9600, 59600};

// Succeeds when 0 < start < end.
Status validate_auto_port_scope(std::uint16_t start, std::uint16_t end);

// The normal form of a debugging address.
struct NormalizedDebuggerAddress {
  std::string address;                    // host ":" port
  std::optional<std::string> ws_endpoint; // the WebSocket URL, for ws:// and wss:// texts
  std::optional<std::uint16_t> local_port;  // only for the host 127.0.0.1

  bool operator==(const NormalizedDebuggerAddress&) const = default;
};

// Accepts "host:port", http(s) URLs and ws(s) URLs; "localhost" becomes
// "127.0.0.1". Never fails: text it cannot read is kept as the address.
NormalizedDebuggerAddress normalize_debugger_address(std::string_view text);
// The port between the first ":" and the next "/", when it is a 16-bit number.
std::optional<std::uint16_t> debugger_address_port(std::string_view text);

// The system browser profile: $HOME/.config/google-chrome; absent when HOME is
// unset, empty or not UTF-8.
std::optional<std::filesystem::path> system_user_data_dir();

// Seconds to whole milliseconds: NaN, infinities, zero and negatives give 0;
// otherwise truncated toward zero, saturating at the largest 64-bit value.
std::uint64_t timeout_secs_to_millis(double secs);

// Preferences keyed by dotted path.
using LaunchPrefs = std::map<std::string, nlohmann::json>;

struct LaunchOptions {
  // Extra browser switches as written on a command line ("--name[=value]").
  std::vector<std::string> arguments = default_arguments();
  std::vector<std::filesystem::path> extensions;  // unpacked extensions to load
  std::vector<std::string> prefs_to_remove;       // dotted keys to delete from the profile's preferences
  std::vector<std::string> flags;                 // entries of the profile's enabled experiments
  std::optional<std::filesystem::path> browser_path;
  std::optional<std::filesystem::path> download_path;
  std::optional<std::filesystem::path> user_data_path;  // absent: a fresh temporary profile
  // The debugging address the user named ("host:port"); read the resolved one
  // through address().
  std::optional<std::string> explicit_address;
  std::optional<std::string> ws_address;  // WebSocket endpoint ("ws://..." or "wss://...")
  std::optional<std::string> proxy;       // value of the proxy-server switch
  std::optional<std::string> user_agent;  // value of the user-agent switch
  std::optional<std::filesystem::path> tmp_path;    // parent of the temporary directories
  std::optional<std::filesystem::path> cache_path;  // value of the disk-cache-dir switch
  LaunchPrefs prefs;                      // merged into the profile's preferences
  std::size_t retry_times = 3;
  std::uint64_t retry_interval_millis = 2000;
  TimeoutConfig timeouts;
  std::optional<std::uint16_t> local_port;
  std::uint32_t width = 1280;
  std::uint32_t height = 900;
  std::optional<AutoPortScope> auto_port_scope;
  bool headless = false;
  bool no_sandbox = false;
  bool incognito = false;
  bool ignore_https_errors = false;
  bool disable_default_args = true;  // leave out the launcher's standard switch list
  bool mute = false;
  bool no_js = false;
  bool no_imgs = false;
  bool auto_port = false;      // choose a free local port at launch
  bool existing_only = false;  // never start a browser, only attach
  bool new_env = false;        // delete the profile directory before launching
  bool clear_file_flags = false;
  // Whether the system browser profile was asked for. Cleared when a profile
  // directory is set or automatic port choice is switched on.
  bool system_user_path = false;
  DownloadFileExistsMode download_file_exists = DownloadFileExistsMode::Rename;
  LoadMode load_mode = LoadMode::Normal;

  bool operator==(const LaunchOptions&) const = default;

  // The seven switches every launch starts from.
  static std::vector<std::string> default_arguments();

  static LaunchOptions defaults() { return LaunchOptions{}; }

  // Options read from the launch-configuration file on top of the defaults.
  // Without a path: "qx_configs.ini" in the working directory, else
  // "configs.ini" in the resource directory. A directory means its
  // "config.ini". The first bad value fails the whole read.
  static Result<LaunchOptions> from_ini(std::optional<std::string_view> path = std::nullopt);

  // The debugging address the options resolve to: the explicit address, else
  // "127.0.0.1:{local_port}", else "127.0.0.1:9222".
  std::string address() const;

  // Appends the switch unless exactly the same text is already there.
  void set_argument(std::string_view argument);
  // Removes every argument equal to `name` or starting with `name` and "=".
  void remove_argument(std::string_view name);
  void set_user_agent(std::string_view user_agent);
  void set_proxy(std::string_view proxy);
  // Stores the normal form of the address (address, WebSocket endpoint, local
  // port) and switches automatic port choice off.
  void set_address(std::string_view address);
  // Debugging port on 127.0.0.1; clears the WebSocket endpoint and switches
  // automatic port choice off.
  void set_local_port(std::uint16_t port);
  // On: automatic port choice over the default scope, forgetting every
  // address, port and profile directory set so far. Off: forgets the scope.
  void set_auto_port(bool on);
  // As set_auto_port, with a scope (the default when none). A scope that
  // fails validate_auto_port_scope changes nothing.
  Status auto_port_with_scope(bool on, std::optional<AutoPortScope> scope = std::nullopt);
  // Sets the profile directory; switches automatic port choice and the
  // system profile off.
  void set_user_data_path(std::filesystem::path path);
  // On: the system browser profile becomes the profile directory (absent when
  // it cannot be found). Off: drops the profile directory only when it is the
  // system profile.
  void use_system_user_path(bool on);
  // Setters that parse a word; a refused word leaves the options unchanged.
  Status when_download_file_exists(std::string_view text);
  Status set_load_mode(std::string_view text);
};

// Where the launch-configuration file is read from (see LaunchOptions::from_ini).
Result<std::filesystem::path> resolve_launch_options_ini_path(std::optional<std::string_view> path);
// Options from the text of a launch-configuration file.
Result<LaunchOptions> parse_launch_options_ini(std::string_view text);

}  // namespace tarnwick
