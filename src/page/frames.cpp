// The page's frame tree and the Page frame members that give no Frame: each
// forwards to the tab-level frame code (tab/frames.h) with the page's handles.
#include "element/element.h"
#include "page/page.h"

namespace tarnwick {

Result<std::string> Page::main_frame_id() const { return read_main_frame_id(tab_handles()); }

Result<std::vector<std::string>> Page::download_scope_frame_ids() const { return read_frame_ids(tab_handles()); }

// The queries copy what they need before returning the task: the task may be
// awaited after this page value is gone.

cdp::Task<Result<std::optional<std::string>>> Page::frame_parent_id(std::string frame_id) const {
  return read_frame_parent_id(client_page_, std::move(frame_id));
}

cdp::Task<Result<std::optional<std::string>>> Page::frame_url_by_id(std::string frame_id) const {
  return read_frame_url(client_page_, std::move(frame_id));
}

cdp::Task<Result<std::int64_t>> Page::frame_context_id(std::string frame_id) const {
  return read_frame_context_id(client_page_, std::move(frame_id));
}

Result<nlohmann::json> Page::evaluate_in_frame_with_options(std::string_view frame_id, std::string expression,
                                                            std::optional<std::uint64_t> timeout_ms,
                                                            bool await_promise) const {
  return evaluate_in_frame(tab_handles(), frame_id, std::move(expression), timeout_ms, await_promise);
}

Result<Element> Page::frame_owner_element_by_id(std::string_view frame_id) const {
  Result<std::uint64_t> script_timeout = javascript_timeout_ms();
  if (!script_timeout) return fail(std::move(script_timeout.error()));
  Result<cdp::dom::ClientElement> owner = runtime_->block_on(frame_owner_client_element(client_page_, std::string(frame_id)));
  if (!owner) return fail(std::move(owner.error()));
  return Element::from_page(*this, std::move(*owner), *script_timeout);
}

Result<Element> Page::resolve_dom_backend_node_id(std::int64_t backend_node_id) const {
  Result<std::uint64_t> script_timeout = javascript_timeout_ms();
  if (!script_timeout) return fail(std::move(script_timeout.error()));
  Result<cdp::dom::ClientElement> node = runtime_->block_on(backend_node_client_element(client_page_, backend_node_id));
  if (!node) return fail(std::move(node.error()));
  return Element::from_page(*this, std::move(*node), *script_timeout);
}

void Page::prune_frame_caches_for_live_ids(const FrameCache& frames, const FrameConfigCache& configs,
                                           const std::set<std::string>& live_ids) {
  prune_frame_caches(frames, configs, live_ids);
}

}  // namespace tarnwick
