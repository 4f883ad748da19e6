// The frame caches and the page markers.
#include "tab/tab.h"

#include <atomic>

#include <fmt/format.h>

namespace tarnwick {

namespace {
// Shared by every page-marker user of the process, so two lookups running at
// once in one document never stamp the same value.
std::atomic<std::uint64_t> next_page_marker_value{1};
}  // namespace

FrameCache make_frame_cache() { return std::make_shared<LockedCell<FrameCacheMap>>(kFrameObjectCacheWord); }
FrameConfigCache make_frame_config_cache() {
  return std::make_shared<LockedCell<FrameConfigCacheMap>>(kFrameConfigCacheWord);
}

std::string next_page_marker() {
  return fmt::format("tarnwick-page-{}", next_page_marker_value.fetch_add(1, std::memory_order_relaxed));
}

std::string marker_xpath(std::string_view marker) {
  // Markers are made here and never hold a double quote.
  return fmt::format("xpath://*[@{}=\"{}\"]", kPageMarkerAttribute, marker);
}

}  // namespace tarnwick
