// Browser domain: version, close, downloads, windows, permissions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cdp/connection.h"

namespace tarnwick::cdp::browser {

inline constexpr std::string_view kDownloadWillBegin = "Browser.downloadWillBegin";
inline constexpr std::string_view kDownloadProgress = "Browser.downloadProgress";

struct Version {
  std::string protocol_version;
  std::string product;
  std::string revision;
  std::string user_agent;
  std::string js_version;
};
Task<Result<Version>> get_version(const Session& s);

// Asks the browser to close; a connection that ends before the answer counts
// as done (the browser is going away).
Task<Status> close(const Session& s);

struct DownloadBehavior {
  std::string behavior;  // deny, allow, allowAndName, default
  std::optional<std::string> download_path;
  std::optional<bool> events_enabled;
  std::optional<std::string> browser_context_id;
};
Task<Status> set_download_behavior(const Session& s, DownloadBehavior params);

struct WindowForTarget {
  std::int64_t window_id = 0;
  nlohmann::json bounds;
};
Task<Result<WindowForTarget>> get_window_for_target(const Session& s, std::optional<std::string> target_id = std::nullopt);

Task<Status> grant_permissions(const Session& s, std::vector<std::string> permissions,
                               std::optional<std::string> origin = std::nullopt,
                               std::optional<std::string> browser_context_id = std::nullopt);

// Browser.setPermission for one permission by its descriptor name
// ("clipboard-read"); setting: granted, denied or prompt. Without a context
// id it applies to the default browser context only.
struct PermissionSetting {
  std::string name;
  std::string setting;
  std::optional<std::string> origin;
  std::optional<std::string> browser_context_id;
};
Task<Status> set_permission(const Session& s, PermissionSetting params);

}  // namespace tarnwick::cdp::browser
