// The frame value.
#include "frame/frame.h"

namespace tarnwick {

// The element goes into a shared_ptr, so every copy of the returned frame refers to the same
// element object.
Frame Frame::create(Page page, std::string id, Element element, ElementsOneConfigHandle element_config) {
  return Frame{.id = std::move(id),
               .page = std::move(page),
               .element = std::make_shared<Element>(std::move(element)),
               .element_config = std::move(element_config)};
}

// Consumes the given element and returns it bound to this frame's config handle and to the page's
// frame caches.
Element Frame::bind_element_config(Element element) const {
  return std::move(element).with_config_handles(element_config, page.frame_cache(), page.frame_config_cache());
}

}  // namespace tarnwick
