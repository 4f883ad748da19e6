// The element value and its builders.
#include "element/element.h"

namespace tarnwick {

Element Element::from_page(const Page& page, cdp::dom::ClientElement client, std::uint64_t javascript_timeout_ms) {
  Element e;
  e.client_element = std::move(client);
  e.runtime = page.runtime();
  e.client_page = page.client_page();
  e.element_config = page.element_config();
  e.frame_cache = page.frame_cache();
  e.frame_config_cache = page.frame_config_cache();
  e.browser = page.browser();
  e.upload_tracker = page.upload_tracker_if_made();
  e.javascript_timeout_ms = javascript_timeout_ms;
  return e;
}

Element Element::with_query_path(std::vector<Locator> path) && {
  query_path = std::move(path);
  return std::move(*this);
}

std::optional<std::vector<Locator>> Element::query_path_with(Locator locator) const {
  if (!query_path) return std::nullopt;
  std::vector<Locator> path = *query_path;
  path.push_back(std::move(locator));
  return path;
}

Element Element::with_config_handles(ElementsOneConfigHandle config, FrameCache frames,
                                     FrameConfigCache frame_configs) && {
  element_config = std::move(config);
  frame_cache = std::move(frames);
  frame_config_cache = std::move(frame_configs);
  return std::move(*this);
}

Element Element::from_resolved_inner(cdp::dom::ClientElement client) const {
  Element e = *this;
  e.client_element = std::move(client);
  return e;
}

Page Element::page_wrapper() const {
  // The page gets an element configuration of its own, not this scope's.
  return Page::view_for_tab(runtime, client_page, browser, nullptr, frame_cache, frame_config_cache);
}

}  // namespace tarnwick
