// The frame caches and the page markers.
#include "tab/tab.h"

#include <atomic>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "tab/frames.h"

namespace tarnwick {

namespace {
// Shared by every page-marker user of the process, so two lookups running at
// once in one document never stamp the same value.
std::atomic<std::uint64_t> next_page_marker_value{1};

template <class Value>
void take_dead_entries(const LockedCell<std::map<std::string, Value>>& cell, const std::set<std::string>& live_ids,
                       std::vector<Value>& dropped) {
  auto cache = cell.lock();
  if (!cache) return;
  for (auto it = (*cache)->begin(); it != (*cache)->end();) {
    if (live_ids.contains(it->first)) {
      ++it;
    } else {
      dropped.push_back(std::move(it->second));
      it = (*cache)->erase(it);
    }
  }
}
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

void prune_frame_caches(const FrameCache& frames, const FrameConfigCache& configs,
                        const std::set<std::string>& live_ids) {
  // One lock at a time. The dropped entries outlive the locks: the last copy
  // of a stored page may end its tab's trackers, which is no work for a
  // lock holder.
  std::vector<std::shared_ptr<Frame>> dropped_frames;
  if (frames) take_dead_entries(*frames, live_ids, dropped_frames);
  std::vector<ElementsOneConfigHandle> dropped_configs;
  if (configs) take_dead_entries(*configs, live_ids, dropped_configs);
}

}  // namespace tarnwick
