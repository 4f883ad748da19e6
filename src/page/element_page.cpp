// The element members that build from, or give, a Page.
#include "element/element.h"
#include "page/page.h"

namespace tarnwick {

Element Element::from_page(const Page& page, cdp::dom::ClientElement client, std::uint64_t javascript_timeout_ms) {
  Element e;
  e.client_element = std::move(client);
  static_cast<TabHandles&>(e) = page.tab_handles();
  e.upload_tracker = page.upload_tracker_if_made();
  e.javascript_timeout_ms = javascript_timeout_ms;
  return e;
}

Page Element::page_wrapper() const {
  // The page gets an element configuration of its own, not this scope's.
  return Page::view_for_tab(runtime, client_page, browser, nullptr, frame_cache, frame_config_cache);
}

}  // namespace tarnwick
