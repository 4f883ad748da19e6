/*
 * Turns the text of launch settings into LaunchOptions: it parses load modes, download-exists
 * modes, debugger addresses, port scopes and timeouts, and reads the INI configuration file. The
 * setters keep related members consistent. Choosing an address, a local port or a profile
 * directory switches automatic port choice off, and switching it on clears those choices. from_ini
 * resolves the file path, reads and checks the UTF-8 content, then hands it to
 * parse_launch_options_ini. That function applies keys onto the defaults in a fixed order, so a
 * later key overrides an earlier one that touches the same members.
 */
#include "browser/launch_options.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "browser/ini.h"
#include "settings/settings.h"
#include "settings/text.h"
#include "support/file.h"
#include "support/utf8.h"
#include "url/url.h"

namespace tarnwick {

namespace {

constexpr std::string_view kLoopbackPrefix = "127.0.0.1:";

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<std::uint16_t> loopback_port(std::string_view text) {
  if (!text.starts_with(kLoopbackPrefix)) return std::nullopt;
  return debugger_address_port(text);
}

// Host and port of a ws(s) or http(s) URL, read as browsers read URLs;
// nothing when the text is not such a URL.
struct UrlHostPort {
  std::string host;
  std::uint16_t port;
};

// A URL with no explicit port takes the one port_or_default supplies for its scheme; any scheme
// other than the four listed gives nothing.
std::optional<UrlHostPort> url_host_port(std::string_view text) {
  auto u = url::Url::parse(text);
  if (!u || u->host().empty()) return std::nullopt;
  const std::string& scheme = u->scheme();
  if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https") return std::nullopt;
  return UrlHostPort{u->host(), *u->port_or_default()};
}

// Failures of the read are io errors prefixed with the path. The UTF-8 check runs on the whole
// content before any byte-order mark is removed.
Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  const auto io_failure = [&path](int err) {
    return TarnwickError::io(fmt::format("{}: {}", path.string(), std::generic_category().message(err)));
  };
  std::expected<std::string, int> read = read_whole_file(path);
  if (!read) return fail(io_failure(read.error()));
  std::string content = std::move(*read);
  if (!is_valid_utf8(content)) {
    return fail(TarnwickError::io(fmt::format("{}: stream did not contain valid UTF-8", path.string())));
  }
  // Editors on some systems start UTF-8 files with a byte-order mark; it is
  // not white space, so left in place it would hide the first section.
  if (content.starts_with("\xEF\xBB\xBF")) content.erase(0, 3);
  return content;
}

}  // namespace

// ---- value types ----

Result<LoadMode> parse_load_mode(std::string_view text) {
  // Accepts trimmed words in any ASCII case. "none" has no one-letter form because "n" already
  // means normal. The error quotes the untrimmed input.
  const std::string word = text::ascii_lower(text::trim(text));
  if (word == "normal" || word == "n") return LoadMode::Normal;
  if (word == "eager" || word == "e") return LoadMode::Eager;
  if (word == "none") return LoadMode::None;
  return fail(TarnwickError::browser_operation(settings::invalid_load_mode_message(text)));
}

// Same scheme as parse_load_mode: a full word or its first letter, trimmed, in any ASCII case.
Result<DownloadFileExistsMode> parse_download_file_exists_mode(std::string_view text) {
  const std::string word = text::ascii_lower(text::trim(text));
  if (word == "rename" || word == "r") return DownloadFileExistsMode::Rename;
  if (word == "overwrite" || word == "o") return DownloadFileExistsMode::Overwrite;
  if (word == "skip" || word == "s") return DownloadFileExistsMode::Skip;
  return fail(TarnwickError::browser_operation(settings::invalid_download_file_exists_mode_message(text)));
}

// The scope is half-open, [start, end), as find_free_port walks port < end. So (9600, 9601) allows
// exactly one port, while (9600, 9600) and (0, 10) fail.
Status validate_auto_port_scope(std::uint16_t start, std::uint16_t end) {
  if (start != 0 && start < end) return {};
  return fail(TarnwickError::browser_operation(
      fmt::format(fmt::runtime(settings::localized_message("auto_port scope must satisfy 0 < start < end, got ({}, {})",
                                                           "auto_port 范围必须满足 0 < start < end，当前为 ({}, {})")),
                  start, end)));
}

std::optional<std::uint16_t> debugger_address_port(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  auto n = parse_unsigned_decimal(rest, 65535);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

NormalizedDebuggerAddress normalize_debugger_address(std::string_view input) {
  // The replacement covers the whole text, paths included, so every later check only needs to
  // recognise 127.0.0.1.
  const std::string text = replace_all(text::trim(input), "localhost", "127.0.0.1");

  if (text.starts_with("ws://") || text.starts_with("wss://")) {
    if (auto hp = url_host_port(text)) {
      std::optional<std::uint16_t> local;
      if (hp->host == "127.0.0.1") local = hp->port;
      return {fmt::format("{}:{}", hp->host, hp->port), text, local};
    }
    // A ws text that does not parse is kept verbatim as both the address and the endpoint, with no
    // local port.
    return {text, text, std::nullopt};
  }

  if (text.starts_with("http://") || text.starts_with("https://")) {
    if (auto hp = url_host_port(text)) {
      std::optional<std::uint16_t> local;
      if (hp->host == "127.0.0.1") local = hp->port;
      // An http(s) URL yields only an address: the connect path later asks it for the WebSocket
      // endpoint.
      return {fmt::format("{}:{}", hp->host, hp->port), std::nullopt, local};
    }
    std::string_view rest = text;
    while (rest.starts_with("http://")) rest.remove_prefix(7);
    while (rest.starts_with("https://")) rest.remove_prefix(8);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    return {std::string(rest), std::nullopt, loopback_port(rest)};
  }

  return {text, std::nullopt, loopback_port(text)};
}

std::optional<std::filesystem::path> system_user_data_dir() {
  const char* home = std::getenv("HOME");
  // A HOME that is unset, empty or not valid UTF-8 means there is no system profile.
  if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) return std::nullopt;
  return std::filesystem::path(home) / ".config" / "google-chrome";
}

std::uint64_t timeout_secs_to_millis(double secs) {
  // NaN, both infinities, zero and negatives all give 0. Otherwise fractions are truncated: 1.5
  // gives 1500 and 0.0004 gives 0.
  if (!std::isfinite(secs) || secs <= 0.0) return 0;
  const double ms = std::trunc(secs * 1000.0);
  // 2^64 is the first double past the range.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// ---- LaunchOptions ----

std::vector<std::string> LaunchOptions::default_arguments() {
  return {
      "--no-default-browser-check", "--disable-suggestions-ui",   "--no-first-run",
      "--disable-infobars",         "--disable-popup-blocking",   "--hide-crash-restore-bubble",
      "--disable-features=PrivacySandboxSettings4",
  };
}

std::string LaunchOptions::address() const {
  if (explicit_address) return *explicit_address;
  if (local_port) return fmt::format("127.0.0.1:{}", *local_port);
  return "127.0.0.1:9222";
}

// Only exact duplicates are skipped, so "--x=1" and "--x=2" are both kept; call remove_argument
// first to replace a value.
void LaunchOptions::set_argument(std::string_view argument) {
  if (std::find(arguments.begin(), arguments.end(), argument) == arguments.end()) arguments.emplace_back(argument);
}

// Removes "name" and "name=..." but not a longer name sharing the prefix. For
// "--profile-directory", "--profile-directory=Work" goes but "--profile-directory-x" stays.
void LaunchOptions::remove_argument(std::string_view name) {
  std::erase_if(arguments, [name](const std::string& arg) {
    std::string_view a = arg;
    return a == name || (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=');
  });
}

void LaunchOptions::set_user_agent(std::string_view text) { user_agent = std::string(text); }

void LaunchOptions::set_proxy(std::string_view text) { proxy = std::string(text); }

void LaunchOptions::set_address(std::string_view text) {
  NormalizedDebuggerAddress n = normalize_debugger_address(text);
  explicit_address = std::move(n.address);
  ws_address = std::move(n.ws_endpoint);
  local_port = n.local_port;
  auto_port = false;
  auto_port_scope.reset();
}

void LaunchOptions::set_local_port(std::uint16_t port) {
  local_port = port;
  explicit_address = fmt::format("127.0.0.1:{}", port);
  ws_address.reset();
  auto_port = false;
  auto_port_scope.reset();
}

// Turning auto_port off only drops the scope and leaves address and profile members alone. Turning
// it on clears all of them and installs the default scope.
void LaunchOptions::set_auto_port(bool on) {
  if (!on) {
    auto_port = false;
    auto_port_scope.reset();
    return;
  }
  auto_port = true;
  auto_port_scope = kDefaultAutoPortScope;
  local_port.reset();
  explicit_address.reset();
  ws_address.reset();
  user_data_path.reset();
  system_user_path = false;
}

// The scope is validated before anything changes, so a bad scope leaves the options as they were.
// set_auto_port installs the default scope, which the chosen one then replaces.
Status LaunchOptions::auto_port_with_scope(bool on, std::optional<AutoPortScope> scope) {
  if (!on) {
    set_auto_port(false);
    return {};
  }
  const AutoPortScope chosen = scope.value_or(kDefaultAutoPortScope);
  if (auto ok = validate_auto_port_scope(chosen.first, chosen.second); !ok) return ok;
  set_auto_port(true);
  auto_port_scope = chosen;
  return {};
}

void LaunchOptions::set_user_data_path(std::filesystem::path path) {
  user_data_path = std::move(path);
  auto_port = false;
  auto_port_scope.reset();
  system_user_path = false;
}

void LaunchOptions::use_system_user_path(bool on) {
  std::optional<std::filesystem::path> system_dir = system_user_data_dir();
  // With no usable HOME, system_user_path still becomes true but user_data_path is cleared and
  // auto_port is left as it was.
  if (on) {
    system_user_path = true;
    user_data_path = std::move(system_dir);
    if (user_data_path) {
      // A profile directory and automatic port choice exclude each other.
      auto_port = false;
      auto_port_scope.reset();
    }
    return;
  }
  // Turning it off forgets the path only when it equals the system directory, so a path set by
  // set_user_data_path survives.
  system_user_path = false;
  // path == compares component by component.
  if (user_data_path && system_dir && *user_data_path == *system_dir) user_data_path.reset();
}

Status LaunchOptions::when_download_file_exists(std::string_view text) {
  auto mode = parse_download_file_exists_mode(text);
  if (!mode) return fail(std::move(mode.error()));
  download_file_exists = *mode;
  return {};
}

Status LaunchOptions::set_load_mode(std::string_view text) {
  auto mode = parse_load_mode(text);
  if (!mode) return fail(std::move(mode.error()));
  load_mode = *mode;
  return {};
}

// ---- the launch-configuration file ----

Result<std::filesystem::path> resolve_launch_options_ini_path(std::optional<std::string_view> given) {
  namespace fs = std::filesystem;
  // A relative given path is made absolute against the working directory. With none given,
  // "qx_configs.ini" in the working directory is preferred over the resource directory's
  // "configs.ini". A directory gets "config.ini" appended. Errors from the is_regular_file or
  // is_directory checks read as false.
  std::error_code ec;
  fs::path path;
  if (given) {
    path = fs::path(*given);
    if (!path.is_absolute()) {
      fs::path cwd = fs::current_path(ec);
      if (ec) return fail(TarnwickError::from_io(ec));
      path = cwd / path;
    }
  } else {
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail(TarnwickError::from_io(ec));
    fs::path local = cwd / "qx_configs.ini";
    path = fs::is_regular_file(local, ec) ? local : settings::resource_dir() / "configs.ini";
  }
  if (fs::is_directory(path, ec)) path /= "config.ini";
  return path;
}

Result<LaunchOptions> LaunchOptions::from_ini(std::optional<std::string_view> path) {
  auto resolved = resolve_launch_options_ini_path(path);
  if (!resolved) return fail(std::move(resolved.error()));
  auto content = read_utf8_file(*resolved);
  if (!content) return fail(std::move(content.error()));
  return parse_launch_options_ini(*content);
}

Result<LaunchOptions> parse_launch_options_ini(std::string_view text) {
  const IniDocument ini = parse_ini_document(text);
  LaunchOptions o = LaunchOptions::defaults();

  // Keys are applied in a fixed order: later keys win where they touch the
  // same members (system_user_path over user_data_path, auto_port over both
  // and over address).
  if (auto v = ini.given("paths", "download_path")) o.download_path = std::filesystem::path(*v);
  if (auto v = ini.given("paths", "tmp_path")) o.tmp_path = std::filesystem::path(*v);
  if (auto v = ini.given("paths", "cache_path")) o.cache_path = std::filesystem::path(*v);
  if (auto v = ini.given("chromium_options", "browser_path")) o.browser_path = std::filesystem::path(*v);
  // The listed arguments replace the default arguments entirely rather than being added to them.
  if (auto v = ini.given("chromium_options", "arguments")) {
    auto list = parse_ini_string_list("arguments", *v);
    if (!list) return fail(std::move(list.error()));
    o.arguments = std::move(*list);
  }
  if (auto v = ini.given("chromium_options", "extensions")) {
    auto list = parse_ini_string_list("extensions", *v);
    if (!list) return fail(std::move(list.error()));
    o.extensions.assign(list->begin(), list->end());
  }
  if (auto v = ini.given("chromium_options", "prefs")) {
    auto prefs = parse_ini_preferences(*v);
    if (!prefs) return fail(std::move(prefs.error()));
    o.prefs = std::move(*prefs);
  }
  if (auto v = ini.given("chromium_options", "flags")) {
    auto flags = parse_ini_flags(*v);
    if (!flags) return fail(std::move(flags.error()));
    o.flags = std::move(*flags);
  }
  if (auto v = ini.given("chromium_options", "load_mode")) {
    if (auto ok = o.set_load_mode(*v); !ok) return fail(std::move(ok.error()));
  }
  // Runs after "arguments", so the user key replaces any --profile-directory that list carried.
  if (auto v = ini.given("chromium_options", "user")) {
    o.remove_argument("--profile-directory");
    o.set_argument(fmt::format("--profile-directory={}", *v));
  }
  if (auto v = ini.given("paths", "user_data_path")) o.set_user_data_path(std::filesystem::path(*v));
  if (auto v = ini.given("chromium_options", "system_user_path")) {
    auto on = parse_ini_bool(*v);
    if (!on) return fail(std::move(on.error()));
    o.use_system_user_path(*on);
  }
  // set_address does not touch user_data_path, so an address given together with a profile keeps
  // both.
  if (auto v = ini.given("chromium_options", "address")) o.set_address(*v);
  if (auto v = ini.given("chromium_options", "auto_port")) {
    // A value that is not a boolean is read as a scope instead; the boolean parse error is
    // dropped.
    if (auto on = parse_ini_bool(*v)) {
      o.set_auto_port(*on);
    } else {
      // Surrounding parentheses are optional: "(9600, 9700)" and "9600,9700" both give the scope
      // [9600, 9700).
      std::string_view scope = *v;
      while (scope.starts_with('(')) scope.remove_prefix(1);
      while (scope.ends_with(')')) scope.remove_suffix(1);
      const std::size_t comma = scope.find(',');
      if (comma == std::string_view::npos) {
        return fail(TarnwickError::browser_operation(settings::invalid_launch_options_ini_field_message("auto_port scope", *v)));
      }
      auto start = parse_unsigned_decimal(text::trim(scope.substr(0, comma)), 65535);
      if (!start) {
        return fail(TarnwickError::browser_operation(
            settings::invalid_launch_options_ini_field_message("auto_port scope start", start.error())));
      }
      auto end = parse_unsigned_decimal(text::trim(scope.substr(comma + 1)), 65535);
      if (!end) {
        return fail(TarnwickError::browser_operation(
            settings::invalid_launch_options_ini_field_message("auto_port scope end", end.error())));
      }
      auto ok = o.auto_port_with_scope(true, AutoPortScope{static_cast<std::uint16_t>(*start), static_cast<std::uint16_t>(*end)});
      if (!ok) return fail(std::move(ok.error()));
    }
  }

  // Each boolean key maps to a member pointer; note that "ignore_certificate_errors" sets
  // ignore_https_errors.
  struct FlagKey {
    std::string_view key;
    bool LaunchOptions::*member;
  };
  static constexpr FlagKey kFlagKeys[] = {
      {"existing_only", &LaunchOptions::existing_only},
      {"new_env", &LaunchOptions::new_env},
      {"headless", &LaunchOptions::headless},
      {"incognito", &LaunchOptions::incognito},
      {"ignore_certificate_errors", &LaunchOptions::ignore_https_errors},
      {"no_imgs", &LaunchOptions::no_imgs},
      {"no_js", &LaunchOptions::no_js},
      {"mute", &LaunchOptions::mute},
  };
  for (const FlagKey& f : kFlagKeys) {
    if (auto v = ini.given("chromium_options", f.key)) {
      auto on = parse_ini_bool(*v);
      if (!on) return fail(std::move(on.error()));
      o.*f.member = *on;
    }
  }

  if (auto v = ini.given("chromium_options", "user_agent")) o.set_user_agent(*v);
  // Only one proxy is kept: "http" wins, and "https" is read only when "http" is absent or empty.
  if (auto v = ini.given("proxies", "http")) {
    o.set_proxy(*v);
  } else if (auto https = ini.given("proxies", "https")) {
    o.set_proxy(*https);
  }

  if (auto v = ini.given("others", "retry_times")) {
    // The bound is the largest size_t, so the cast below cannot truncate.
    auto n = parse_unsigned_decimal(*v, std::numeric_limits<std::size_t>::max());
    if (!n) return fail(TarnwickError::browser_operation(settings::invalid_launch_options_ini_field_message("retry_times", n.error())));
    o.retry_times = static_cast<std::size_t>(*n);
  }

  // Each row sets exactly one of member or timeout; a null member means the value goes into
  // o.timeouts.
  struct MillisKey {
    std::string_view section, key, label;
    std::uint64_t LaunchOptions::*member;
    std::uint64_t TimeoutConfig::*timeout;
  };
  static constexpr MillisKey kMillisKeys[] = {
      {"others", "retry_interval", "retry_interval", &LaunchOptions::retry_interval_millis, nullptr},
      {"timeouts", "base", "base timeout", nullptr, &TimeoutConfig::base},
      {"timeouts", "page_load", "page_load timeout", nullptr, &TimeoutConfig::page_load},
      {"timeouts", "script", "script timeout", nullptr, &TimeoutConfig::script},
  };
  for (const MillisKey& k : kMillisKeys) {
    if (auto v = ini.given(k.section, k.key)) {
      // The value is in seconds and is stored in milliseconds; label names the field in the error.
      auto ms = parse_ini_seconds_millis(k.label, *v);
      if (!ms) return fail(std::move(ms.error()));
      if (k.member) {
        o.*k.member = *ms;
      } else {
        o.timeouts.*k.timeout = *ms;
      }
    }
  }
  return o;
}

}  // namespace tarnwick
