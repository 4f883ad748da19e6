/*
 * Wraps Page, Security and Emulation DevTools commands on a session. Each function builds its JSON
 * parameters, sends them with Session::call, and then either discards the answer or maps it into a
 * typed result. A mapped result fails as a bad answer when a required member is missing.
 * collect_frame_ids walks the tree that get_frame_tree returns and needs no call of its own.
 */
#include "cdp/domain_page.h"

#include "cdp/json_fields.h"

namespace tarnwick::cdp {

using json = nlohmann::json;
using namespace fields;

namespace page {

Task<Status> enable(const Session& s) { return ignore_answer(s.call("Page.enable")); }

Task<Status> set_lifecycle_events_enabled(const Session& s, bool enabled) {
  json p{{"enabled", enabled}};
  return ignore_answer(s.call("Page.setLifecycleEventsEnabled", std::move(p)));
}

// Only frameId is required in the answer. loaderId and errorText stay empty when absent, and
// isDownload reads false. A navigation that failed in the browser therefore still comes back as a
// success, with error_text set.
Task<Result<NavigateResult>> navigate(const Session& s, NavigateParams params) {
  json p{{"url", std::move(params.url)}};
  put(p, "referrer", params.referrer);
  put(p, "transitionType", params.transition_type);
  put(p, "frameId", params.frame_id);
  return map_answer<NavigateResult>(s.call("Page.navigate", std::move(p)), [](json&& r) -> Result<NavigateResult> {
    auto frame = opt_string(r, "frameId");
    if (!frame) return fail(bad_answer("Page.navigate", "no frameId"));
    NavigateResult out;
    out.frame_id = std::move(*frame);
    out.loader_id = opt_string(r, "loaderId");
    out.error_text = opt_string(r, "errorText");
    out.is_download = bool_or(r, "isDownload", false);
    return out;
  });
}

// Sends the URL alone, so referrer, transition type and frame id stay unset.
Task<Result<NavigateResult>> navigate(const Session& s, std::string url) {
  return navigate(s, NavigateParams{.url = std::move(url)});
}

// Starting from an empty object means the parameters are an object even when ignore_cache is
// unset.
Task<Status> reload(const Session& s, std::optional<bool> ignore_cache) {
  json p = json::object();
  put(p, "ignoreCache", ignore_cache);
  return ignore_answer(s.call("Page.reload", std::move(p)));
}

Task<Status> stop_loading(const Session& s) { return ignore_answer(s.call("Page.stopLoading")); }
Task<Status> navigate_to_history_entry(const Session& s, std::int64_t entry_id) {
  json p{{"entryId", entry_id}};
  return ignore_answer(s.call("Page.navigateToHistoryEntry", std::move(p)));
}
Task<Status> bring_to_front(const Session& s) { return ignore_answer(s.call("Page.bringToFront")); }

// The script itself does nothing; the call is made for the named world it brings into each
// document. The answer, which holds the script's identifier, is discarded.
Task<Status> make_world_in_every_document(const Session& s, std::string world_name) {
  json p = json::object();
  p["source"] = "";
  p["worldName"] = std::move(world_name);
  p["runImmediately"] = true;
  return ignore_answer(s.call("Page.addScriptToEvaluateOnNewDocument", std::move(p)));
}

// The frameTree member is moved out whole, without checking its shape. collect_frame_ids copes
// with nodes that lack a frame or childFrames.
Task<Result<json>> get_frame_tree(const Session& s) {
  return map_answer<json>(s.call("Page.getFrameTree"), [](json&& r) -> Result<json> {
    auto it = r.find("frameTree");
    if (it == r.end()) return fail(bad_answer("Page.getFrameTree", "no frameTree"));
    return std::move(*it);
  });
}

// A data member that is not a string counts as missing, just as an absent one does.
Task<Result<std::string>> capture_screenshot(const Session& s, ScreenshotParams params) {
  json p = json::object();
  put(p, "format", params.format);
  put(p, "quality", params.quality);
  put(p, "clip", params.clip);
  put(p, "fromSurface", params.from_surface);
  put(p, "captureBeyondViewport", params.capture_beyond_viewport);
  return map_answer<std::string>(s.call("Page.captureScreenshot", std::move(p)), [](json&& r) -> Result<std::string> {
    auto it = r.find("data");
    if (it == r.end() || !it->is_string()) return fail(bad_answer("Page.captureScreenshot", "no data"));
    return std::move(it->get_ref<std::string&>());
  });
}

// Example: a root frame A with children B (which has child C) and D appends A, B, C, D. A node
// without a frame object or id adds nothing, yet its children are still walked. out is appended
// to, never cleared, and the recursion goes as deep as the tree.
void collect_frame_ids(const json& tree, std::vector<std::string>& out) {
  if (auto frame = tree.find("frame"); frame != tree.end() && frame->is_object()) {
    if (std::optional<std::string> id = fields::opt_string(*frame, "id")) out.push_back(std::move(*id));
  }
  auto children = tree.find("childFrames");
  if (children == tree.end() || !children->is_array()) return;
  for (const json& child : *children) collect_frame_ids(child, out);
}

}  // namespace page

namespace security {
// Applies to the session it is sent on; the answer is discarded.
Task<Status> set_ignore_certificate_errors(const Session& s, bool ignore) {
  json p{{"ignore", ignore}};
  return ignore_answer(s.call("Security.setIgnoreCertificateErrors", std::move(p)));
}
}  // namespace security

namespace emulation {
// The answer is discarded, so only the call's status reaches the caller.
Task<Status> set_focus_emulation_enabled(const Session& s, bool enabled) {
  json p{{"enabled", enabled}};
  return ignore_answer(s.call("Emulation.setFocusEmulationEnabled", std::move(p)));
}
}  // namespace emulation

}  // namespace tarnwick::cdp
