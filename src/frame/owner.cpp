// A frame's owner element, and elements for backend node ids.
//
// Both are built from the node itself (DOM.resolveNode by backend node id,
// then DOM.describeNode of the object): nothing is stamped into the page, and
// no node id is used, so a document request by another lookup on the tab
// cannot void an id between our steps. The owner of a nested frame lives in
// its parent frame's document; its backend node id reaches it all the same.
#include "element/element.h"
#include "frame/frame.h"
#include "command/executor.h"

namespace tarnwick {

using json = nlohmann::json;

namespace {

constexpr std::string_view kOwnerLabel = "Page::frame_owner_element_by_id()";
constexpr std::string_view kBackendLabel = "Page::resolve_dom_backend_node_id()";

std::optional<std::int64_t> int_member(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

cdp::Task<Result<cdp::dom::ClientElement>> element_of_backend_node(cdp::Page page, std::int64_t backend_node_id) {
  json params = json::object();
  params["backendNodeId"] = backend_node_id;
  cdp::Task<Result<json>> resolve =
      execute_page_command_async(page, "DOM.resolveNode", std::move(params), kBackendLabel);
  Result<json> resolved = co_await std::move(resolve);
  if (!resolved) co_return fail(std::move(resolved.error()));
  std::optional<std::string> object_id;
  if (auto o = resolved->find("object"); o != resolved->end() && o->is_object()) {
    if (auto id = o->find("objectId"); id != o->end() && id->is_string()) object_id = id->get<std::string>();
  }
  if (!object_id) {
    co_return fail(TarnwickError::page_operation(settings::resolved_frame_owner_has_no_object_id_message()));
  }
  cdp::Task<Result<cdp::dom::ClientElement>> build = run_page_future_with_cdp_timeout(
      cdp::dom::element_from_object(page, std::move(*object_id)), std::string(kBackendLabel));
  co_return co_await std::move(build);
}

cdp::Task<Result<cdp::dom::ClientElement>> owner_of_frame(cdp::Page page, std::string frame_id) {
  json params = json::object();
  params["frameId"] = std::move(frame_id);
  cdp::Task<Result<json>> ask = execute_page_command_async(page, "DOM.getFrameOwner", std::move(params), kOwnerLabel);
  Result<json> owner = co_await std::move(ask);
  if (!owner) co_return fail(std::move(owner.error()));
  std::optional<std::int64_t> backend = int_member(*owner, "backendNodeId");
  if (!backend) {
    co_return fail(
        page_operation_error(kOwnerLabel, TarnwickError::browser_operation("no backendNodeId in the answer")));
  }
  cdp::Task<Result<cdp::dom::ClientElement>> build = element_of_backend_node(page, *backend);
  co_return co_await std::move(build);
}

}  // namespace

Result<Element> Page::frame_owner_element_by_id(std::string_view frame_id) const {
  Result<std::uint64_t> script_timeout = javascript_timeout_ms();
  if (!script_timeout) return fail(std::move(script_timeout.error()));
  Result<cdp::dom::ClientElement> owner = runtime_->block_on(owner_of_frame(client_page_, std::string(frame_id)));
  if (!owner) return fail(std::move(owner.error()));
  return Element::from_page(*this, std::move(*owner), *script_timeout);
}

Result<Element> Page::resolve_dom_backend_node_id(std::int64_t backend_node_id) const {
  Result<std::uint64_t> script_timeout = javascript_timeout_ms();
  if (!script_timeout) return fail(std::move(script_timeout.error()));
  Result<cdp::dom::ClientElement> node = runtime_->block_on(element_of_backend_node(client_page_, backend_node_id));
  if (!node) return fail(std::move(node.error()));
  return Element::from_page(*this, std::move(*node), *script_timeout);
}

}  // namespace tarnwick
