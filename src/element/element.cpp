// The element value and its builders.
#include "element/element.h"

namespace tarnwick {

Element Element::with_query_path(std::vector<Locator> path) && {
  query_path = std::move(path);
  return std::move(*this);
}

// Copies the path before appending, so this element's own path is unchanged; with no path the
// result is none.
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

// Clears steps_check_connection, so the new node acts like an element handed out rather than an
// operation's step copy.
Element Element::from_resolved_inner(cdp::dom::ClientElement client) const {
  Element e = *this;
  e.client_element = std::move(client);
  e.steps_check_connection = false;
  return e;
}

// with_resolved_until hands op this copy, and with_resolved on it runs op at once without
// relocating.
Element Element::checking_connection() const {
  Element e = *this;
  e.steps_check_connection = true;
  return e;
}

}  // namespace tarnwick
