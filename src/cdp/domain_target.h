// Target domain: discovery, sessions, tabs and browser contexts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/connection.h"

namespace tarnwick::cdp::target {

inline constexpr std::string_view kTargetCreated = "Target.targetCreated";
inline constexpr std::string_view kTargetDestroyed = "Target.targetDestroyed";
inline constexpr std::string_view kTargetInfoChanged = "Target.targetInfoChanged";
inline constexpr std::string_view kAttachedToTarget = "Target.attachedToTarget";
inline constexpr std::string_view kDetachedFromTarget = "Target.detachedFromTarget";

struct TargetInfo {
  std::string target_id;
  std::string type;
  std::string title;
  std::string url;
  bool attached = false;
  std::optional<std::string> opener_id;
  std::optional<std::string> browser_context_id;
  std::optional<std::string> subtype;
};

Result<TargetInfo> parse_target_info(const nlohmann::json& j);

Task<Status> set_discover_targets(const Session& s, bool discover);
Task<Result<std::vector<TargetInfo>>> get_targets(const Session& s);
Task<Result<TargetInfo>> get_target_info(const Session& s, std::optional<std::string> target_id = std::nullopt);
// A flattened session on the target: its session id.
Task<Result<std::string>> attach_to_target(const Session& s, std::string target_id);
Task<Status> detach_from_target(const Session& s, std::string session_id);
Task<Status> activate_target(const Session& s, std::string target_id);
Task<Result<bool>> close_target(const Session& s, std::string target_id);
// Target.setAutoAttach (flattened) for page targets only: with `hold`, each new
// page waits at its start until Runtime.runIfWaitingForDebugger on the session
// the browser attached it with.
Task<Status> set_auto_attach_pages(const Session& s, bool auto_attach, bool hold);

struct CreateTargetParams {
  std::string url = "about:blank";
  std::optional<std::string> browser_context_id;
  std::optional<bool> new_window;
  std::optional<bool> background;
  std::optional<int> width;
  std::optional<int> height;
};
// The new target's id.
Task<Result<std::string>> create_target(const Session& s, CreateTargetParams params);

struct CreateBrowserContextParams {
  std::optional<bool> dispose_on_detach;
  std::optional<std::string> proxy_server;
  std::optional<std::string> proxy_bypass_list;
};
// The new context's id.
Task<Result<std::string>> create_browser_context(const Session& s, CreateBrowserContextParams params = {});
Task<Status> dispose_browser_context(const Session& s, std::string browser_context_id);

// Event payloads.
Result<TargetInfo> target_info_of(const Event& e);  // targetCreated / targetInfoChanged
Result<std::string> destroyed_target_id(const Event& e);

}  // namespace tarnwick::cdp::target
