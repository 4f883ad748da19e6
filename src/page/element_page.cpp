// The element members that build from, or give, a Page.
#include "element/element.h"
#include "page/page.h"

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

Page Element::page_wrapper() const {
  // The page gets an element configuration of its own, not this scope's.
  return Page::view_for_tab(runtime, client_page, browser, nullptr, frame_cache, frame_config_cache);
}

}  // namespace tarnwick
