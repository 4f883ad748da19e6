// The frame value and the page markers.
#include "frame/frame.h"

#include <atomic>

#include <fmt/format.h>

namespace tarnwick {

namespace {
// Shared by every page-marker user of the process, so two lookups running at
// once in one document never stamp the same value.
std::atomic<std::uint64_t> next_page_marker_value{1};
}  // namespace

std::string next_page_marker() {
  return fmt::format("tarnwick-page-{}", next_page_marker_value.fetch_add(1, std::memory_order_relaxed));
}

std::string marker_xpath(std::string_view marker) {
  // Markers are made here and never hold a double quote.
  return fmt::format("xpath://*[@{}=\"{}\"]", kPageMarkerAttribute, marker);
}

Frame Frame::create(Page page, std::string id, Element element, ElementsOneConfigHandle element_config) {
  return Frame{.id = std::move(id),
               .page = std::move(page),
               .element = std::make_shared<Element>(std::move(element)),
               .element_config = std::move(element_config)};
}

Element Frame::bind_element_config(Element element) const {
  return std::move(element).with_config_handles(element_config, page.frame_cache(), page.frame_config_cache());
}

}  // namespace tarnwick
