/*
 * Wraps the Target commands for discovering targets, attaching sessions, and creating or closing
 * tabs and browser contexts. It also reads the payloads of target events. Every target info passes
 * through parse_target_info, whether it comes from getTargets, from getTargetInfo or from an
 * event. Commands that return an id share string_member, which moves the string out of the answer.
 */
#include "cdp/domain_target.h"

#include "cdp/json_fields.h"

namespace tarnwick::cdp::target {

using json = nlohmann::json;
using namespace fields;

// targetId and type are required. title and url default to empty, attached defaults to false, and
// the remaining members stay unset when absent.
Result<TargetInfo> parse_target_info(const json& j) {
  auto id = opt_string(j, "targetId");
  auto type = opt_string(j, "type");
  if (!id || !type) return fail(bad_answer("Target", "a target info without targetId or type"));
  TargetInfo t;
  t.target_id = std::move(*id);
  t.type = std::move(*type);
  t.title = string_or_empty(j, "title");
  t.url = string_or_empty(j, "url");
  t.attached = bool_or(j, "attached", false);
  t.opener_id = opt_string(j, "openerId");
  t.browser_context_id = opt_string(j, "browserContextId");
  t.subtype = opt_string(j, "subtype");
  return t;
}

namespace {
// r is taken by non-const reference so the string can be moved out. A member that is not a string
// counts as missing.
Result<std::string> string_member(std::string_view method, json& r, std::string_view key) {
  auto it = r.find(key);
  if (it == r.end() || !it->is_string()) return fail(bad_answer(method, fmt::format("no {}", key)));
  return std::move(it->get_ref<std::string&>());
}
}  // namespace

Task<Status> set_discover_targets(const Session& s, bool discover) {
  json p{{"discover", discover}};
  return ignore_answer(s.call("Target.setDiscoverTargets", std::move(p)));
}

// A single malformed entry fails the whole list instead of being skipped.
Task<Result<std::vector<TargetInfo>>> get_targets(const Session& s) {
  return map_answer<std::vector<TargetInfo>>(s.call("Target.getTargets"), [](json&& r) -> Result<std::vector<TargetInfo>> {
    auto it = r.find("targetInfos");
    if (it == r.end() || !it->is_array()) return fail(bad_answer("Target.getTargets", "no targetInfos"));
    std::vector<TargetInfo> out;
    out.reserve(it->size());
    for (const json& t : *it) {
      Result<TargetInfo> info = parse_target_info(t);
      if (!info) return fail(info.error());
      out.push_back(std::move(*info));
    }
    return out;
  });
}

// When target_id is unset, an empty object is sent.
Task<Result<TargetInfo>> get_target_info(const Session& s, std::optional<std::string> target_id) {
  json p = json::object();
  put(p, "targetId", target_id);
  return map_answer<TargetInfo>(s.call("Target.getTargetInfo", std::move(p)), [](json&& r) -> Result<TargetInfo> {
    auto it = r.find("targetInfo");
    if (it == r.end()) return fail(bad_answer("Target.getTargetInfo", "no targetInfo"));
    return parse_target_info(*it);
  });
}

// flatten true asks for a session addressed by the returned sessionId over the same connection,
// the form the rest of this layer uses.
Task<Result<std::string>> attach_to_target(const Session& s, std::string target_id) {
  json p{{"targetId", std::move(target_id)}, {"flatten", true}};
  return map_answer<std::string>(s.call("Target.attachToTarget", std::move(p)),
                                 [](json&& r) { return string_member("Target.attachToTarget", r, "sessionId"); });
}

Task<Status> detach_from_target(const Session& s, std::string session_id) {
  json p{{"sessionId", std::move(session_id)}};
  return ignore_answer(s.call("Target.detachFromTarget", std::move(p)));
}

Task<Status> activate_target(const Session& s, std::string target_id) {
  json p{{"targetId", std::move(target_id)}};
  return ignore_answer(s.call("Target.activateTarget", std::move(p)));
}

// A missing success member reads as false rather than as a bad answer.
Task<Result<bool>> close_target(const Session& s, std::string target_id) {
  json p{{"targetId", std::move(target_id)}};
  return map_answer<bool>(s.call("Target.closeTarget", std::move(p)),
                          [](json&& r) -> Result<bool> { return bool_or(r, "success", false); });
}

// hold becomes waitForDebuggerOnStart. The filter limits automatic attachment to page targets.
Task<Status> set_auto_attach_pages(const Session& s, bool auto_attach, bool hold) {
  json p{{"autoAttach", auto_attach}, {"waitForDebuggerOnStart", hold}, {"flatten", true}};
  // The browser refuses a filter with auto-attach off.
  if (auto_attach) p["filter"] = json::array({json{{"type", "page"}}});
  return ignore_answer(s.call("Target.setAutoAttach", std::move(p)));
}

// url defaults to about:blank. Other members are passed only through put.
Task<Result<std::string>> create_target(const Session& s, CreateTargetParams params) {
  json p{{"url", std::move(params.url)}};
  put(p, "browserContextId", params.browser_context_id);
  put(p, "newWindow", params.new_window);
  put(p, "background", params.background);
  put(p, "width", params.width);
  put(p, "height", params.height);
  return map_answer<std::string>(s.call("Target.createTarget", std::move(p)),
                                 [](json&& r) { return string_member("Target.createTarget", r, "targetId"); });
}

// With no parameters set, the call carries an empty object.
Task<Result<std::string>> create_browser_context(const Session& s, CreateBrowserContextParams params) {
  json p = json::object();
  put(p, "disposeOnDetach", params.dispose_on_detach);
  put(p, "proxyServer", params.proxy_server);
  put(p, "proxyBypassList", params.proxy_bypass_list);
  return map_answer<std::string>(s.call("Target.createBrowserContext", std::move(p)), [](json&& r) {
    return string_member("Target.createBrowserContext", r, "browserContextId");
  });
}

Task<Status> dispose_browser_context(const Session& s, std::string browser_context_id) {
  json p{{"browserContextId", std::move(browser_context_id)}};
  return ignore_answer(s.call("Target.disposeBrowserContext", std::move(p)));
}

// The error names the event's own method, so a malformed targetCreated and a malformed
// targetInfoChanged can be told apart.
Result<TargetInfo> target_info_of(const Event& e) {
  auto it = e.params.find("targetInfo");
  if (it == e.params.end()) return fail(bad_answer(e.method, "no targetInfo"));
  return parse_target_info(*it);
}

// The id is read from the event's params, and an event without a targetId fails as a bad answer.
Result<std::string> destroyed_target_id(const Event& e) {
  auto id = opt_string(e.params, "targetId");
  if (!id) return fail(bad_answer(e.method, "no targetId"));
  return std::move(*id);
}

}  // namespace tarnwick::cdp::target
