/*
 * Wraps the Browser-domain commands over a Session. Each function builds a JSON params object,
 * with optional fields added through put, and sends it with s.call. The answer is then either
 * turned into a typed result with map_answer or reduced to a Status with ignore_answer. close goes
 * through a helper coroutine that awaits the call and checks the connection before it reports a
 * failure.
 */
#include "cdp/domain_browser.h"

#include "cdp/json_fields.h"

namespace tarnwick::cdp::browser {

using json = nlohmann::json;
using namespace fields;

Task<Result<Version>> get_version(const Session& s) {
  // Missing string fields read as empty strings, so a sparse answer never fails here.
  return map_answer<Version>(s.call("Browser.getVersion"), [](json&& r) -> Result<Version> {
    Version v;
    v.protocol_version = string_or_empty(r, "protocolVersion");
    v.product = string_or_empty(r, "product");
    v.revision = string_or_empty(r, "revision");
    v.user_agent = string_or_empty(r, "userAgent");
    v.js_version = string_or_empty(r, "jsVersion");
    return v;
  });
}

namespace {
// The connection is held by value in the coroutine frame, so closed() can still be asked after the
// call fails. A failed call on a closed connection yields success, and any other failure is passed
// on unchanged.
Task<Status> close_answer(Task<Result<json>> call, Connection conn) {
  Result<json> r = co_await std::move(call);
  // The browser may drop the socket before it answers: that is a close too.
  if (!r && !conn.closed()) co_return fail(r.error());
  co_return Status{};
}
}  // namespace

// The session's connection is handed over so a dropped socket can be told apart from a refused
// command.
Task<Status> close(const Session& s) { return close_answer(s.call("Browser.close"), s.connection()); }

Task<Status> set_download_behavior(const Session& s, DownloadBehavior params) {
  // behavior is always sent. The other three fields go through put, so an unset optional is left
  // to put.
  json p{{"behavior", std::move(params.behavior)}};
  put(p, "downloadPath", params.download_path);
  put(p, "eventsEnabled", params.events_enabled);
  put(p, "browserContextId", params.browser_context_id);
  return ignore_answer(s.call("Browser.setDownloadBehavior", std::move(p)));
}

Task<Result<WindowForTarget>> get_window_for_target(const Session& s, std::optional<std::string> target_id) {
  json p = json::object();
  put(p, "targetId", target_id);
  return map_answer<WindowForTarget>(s.call("Browser.getWindowForTarget", std::move(p)), [](json&& r) -> Result<WindowForTarget> {
    auto id = r.find("windowId");
    // A missing or non-integer windowId fails the whole answer. bounds is optional and kept as raw
    // JSON, staying null when the answer has none.
    if (id == r.end() || !id->is_number_integer()) return fail(bad_answer("Browser.getWindowForTarget", "no windowId"));
    WindowForTarget w;
    w.window_id = id->get<std::int64_t>();
    if (auto b = r.find("bounds"); b != r.end()) w.bounds = std::move(*b);
    return w;
  });
}

Task<Status> grant_permissions(const Session& s, std::vector<std::string> permissions, std::optional<std::string> origin,
                               std::optional<std::string> browser_context_id) {
  json p{{"permissions", std::move(permissions)}};
  put(p, "origin", origin);
  put(p, "browserContextId", browser_context_id);
  return ignore_answer(s.call("Browser.grantPermissions", std::move(p)));
}

Task<Status> set_permission(const Session& s, PermissionSetting params) {
  // The permission goes out as a descriptor object {"name": ...} rather than a bare string, with
  // setting beside it.
  json p{{"permission", {{"name", std::move(params.name)}}}, {"setting", std::move(params.setting)}};
  put(p, "origin", params.origin);
  put(p, "browserContextId", params.browser_context_id);
  return ignore_answer(s.call("Browser.setPermission", std::move(p)));
}

}  // namespace tarnwick::cdp::browser
