/*
 * Renders launch options and normalized debugger addresses as one line of brace-wrapped text for
 * gtest, which picks up PrintTo overloads declared in the type's namespace. A local helper, opt,
 * turns each optional member into text, so absent values read none. Every member is listed in a
 * fixed order so that two failing values line up.
 */
#include "browser/print.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarnwick {

namespace {

template <class T>
std::string opt(const std::optional<T>& v) {
  // An empty optional prints the bare word none, unquoted, so it stays distinct from a present
  // path or string, which is always quoted.
  if (!v) return "none";
  if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return fmt::format("\"{}\"", v->string());
  } else if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("\"{}\"", *v);
  } else if constexpr (std::is_same_v<T, AutoPortScope>) {
    // The scope is printed as its two members, so a first of 9000 and a second of 9100 gives
    // (9000, 9100).
    return fmt::format("({}, {})", v->first, v->second);
  } else {
    return fmt::format("{}", *v);
  }
}

}  // namespace

void PrintTo(const LaunchOptions& o, std::ostream* os) {
  std::vector<std::string> ext;
  for (const auto& e : o.extensions) ext.push_back(e.string());
  std::vector<std::string> prefs;
  // Each pref becomes key=value with the value dumped as JSON, so a pref of {"a.b.c", 1} prints as
  // a.b.c=1.
  for (const auto& [k, v] : o.prefs) prefs.push_back(k + "=" + v.dump());
  *os << fmt::format(
      "{{arguments={} extensions={} prefs_to_remove={} flags={} prefs={} browser_path={} download_path={} "
      "user_data_path={} explicit_address={} ws_address={} proxy={} user_agent={} tmp_path={} cache_path={} "
      "retry_times={} retry_interval_millis={} timeouts=({}, {}, {}) local_port={} size={}x{} auto_port_scope={} "
      "headless={} no_sandbox={} incognito={} ignore_https_errors={} disable_default_args={} mute={} no_js={} "
      "no_imgs={} auto_port={} existing_only={} new_env={} clear_file_flags={} system_user_path={} "
      "download_file_exists={} load_mode={}}}",
      o.arguments, ext, o.prefs_to_remove, o.flags, prefs, opt(o.browser_path), opt(o.download_path),
      opt(o.user_data_path), opt(o.explicit_address), opt(o.ws_address), opt(o.proxy), opt(o.user_agent),
      opt(o.tmp_path), opt(o.cache_path), o.retry_times, o.retry_interval_millis, o.timeouts.page_load,
      o.timeouts.script, o.timeouts.base, opt(o.local_port), o.width, o.height, opt(o.auto_port_scope), o.headless,
      o.no_sandbox, o.incognito, o.ignore_https_errors, o.disable_default_args, o.mute, o.no_js, o.no_imgs,
      o.auto_port, o.existing_only, o.new_env, o.clear_file_flags, o.system_user_path,
      static_cast<int>(o.download_file_exists), static_cast<int>(o.load_mode));
}

void PrintTo(const NormalizedDebuggerAddress& a, std::ostream* os) {
  *os << fmt::format("{{address=\"{}\" ws_endpoint={} local_port={}}}", a.address, opt(a.ws_endpoint), opt(a.local_port));
}

}  // namespace tarnwick
