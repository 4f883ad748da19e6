// Page domain, plus the Security switch a page session needs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cdp/connection.h"

namespace tarnwick::cdp::page {

inline constexpr std::string_view kFrameNavigated = "Page.frameNavigated";
inline constexpr std::string_view kFrameStartedNavigating = "Page.frameStartedNavigating";
inline constexpr std::string_view kNavigatedWithinDocument = "Page.navigatedWithinDocument";
inline constexpr std::string_view kDocumentOpened = "Page.documentOpened";
inline constexpr std::string_view kLoadEventFired = "Page.loadEventFired";
inline constexpr std::string_view kDomContentEventFired = "Page.domContentEventFired";
inline constexpr std::string_view kLifecycleEvent = "Page.lifecycleEvent";
inline constexpr std::string_view kFrameStoppedLoading = "Page.frameStoppedLoading";
inline constexpr std::string_view kJavascriptDialogOpening = "Page.javascriptDialogOpening";

Task<Status> enable(const Session& s);
Task<Status> set_lifecycle_events_enabled(const Session& s, bool enabled);

struct NavigateParams {
  std::string url;
  std::optional<std::string> referrer;
  std::optional<std::string> transition_type;
  std::optional<std::string> frame_id;
};
struct NavigateResult {
  std::string frame_id;
  // Absent for a same-document navigation.
  std::optional<std::string> loader_id;
  // Set when the navigation failed (net::ERR_...); the error page commits.
  std::optional<std::string> error_text;
  bool is_download = false;
};
Task<Result<NavigateResult>> navigate(const Session& s, NavigateParams params);
Task<Result<NavigateResult>> navigate(const Session& s, std::string url);
Task<Status> reload(const Session& s, std::optional<bool> ignore_cache = std::nullopt);
Task<Status> stop_loading(const Session& s);
Task<Status> navigate_to_history_entry(const Session& s, std::int64_t entry_id);
Task<Status> bring_to_front(const Session& s);
// Page.addScriptToEvaluateOnNewDocument with an empty script in the named
// isolated world, also run at once in the documents there are: the browser
// makes that world in every document and frame from now on, before the
// page's own scripts run, and announces its context.
Task<Status> make_world_in_every_document(const Session& s, std::string world_name);
// The frame tree as the browser sends it.
Task<Result<nlohmann::json>> get_frame_tree(const Session& s);
// Appends the frame ids of a frame tree (get_frame_tree's answer) in
// pre-order: the tree's own frame, then each child's tree in order.
void collect_frame_ids(const nlohmann::json& tree, std::vector<std::string>& out);

struct ScreenshotParams {
  std::optional<std::string> format;  // png, jpeg, webp
  std::optional<int> quality;
  std::optional<nlohmann::json> clip;
  std::optional<bool> from_surface;
  std::optional<bool> capture_beyond_viewport;
};
// The base64 data, moved out of the answer.
Task<Result<std::string>> capture_screenshot(const Session& s, ScreenshotParams params = {});

}  // namespace tarnwick::cdp::page

namespace tarnwick::cdp::security {
Task<Status> set_ignore_certificate_errors(const Session& s, bool ignore);
}

namespace tarnwick::cdp::emulation {
// The page behaves as if its window had the focus, whether or not it is the
// front tab: visible, focused, and never throttled as a background tab.
Task<Status> set_focus_emulation_enabled(const Session& s, bool enabled);
}
