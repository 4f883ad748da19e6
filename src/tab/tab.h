// The handles a tab shares: what every Element and ShadowRoot of a tab
// carries so that it works without the Page that made it, the page-wide
// frame caches, and the page markers.
//
// TabHandles is a value of shared handles: copies act on the same runtime,
// tab and caches, and changing one copy's handles leaves the others alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/browser.h"
#include "browser/locked.h"
#include "cdp/client.h"
#include "cdp/runtime.h"
#include "element_list/elements_one_config.h"
#include "error/error.h"

namespace tarnwick {

// A frame of a page (frames layer); the caches only hold it.
class Frame;

// ---- frame caches ----

inline constexpr settings::Word kFrameObjectCacheWord{"frame object cache", "frame 对象缓存"};
inline constexpr settings::Word kFrameConfigCacheWord{"frame none element config cache", "frame 未找到元素配置缓存"};

using FrameCacheMap = std::map<std::string, std::shared_ptr<Frame>>;
using FrameConfigCacheMap = std::map<std::string, ElementsOneConfigHandle>;
using FrameCache = std::shared_ptr<LockedCell<FrameCacheMap>>;
using FrameConfigCache = std::shared_ptr<LockedCell<FrameConfigCacheMap>>;

FrameCache make_frame_cache();
FrameConfigCache make_frame_config_cache();

// ---- the handles of a tab ----

struct TabHandles {
  cdp::RuntimePtr runtime;
  cdp::Page client_page;
  ElementsOneConfigHandle element_config;
  FrameCache frame_cache;
  FrameConfigCache frame_config_cache;
  std::optional<Browser> browser;

};

// ---- page markers ----

// The attribute of page markers.
inline constexpr std::string_view kPageMarkerAttribute = "data-tarnwick-page-marker";

// "tarnwick-page-{n}" from the process-wide page-marker counter (1, 2, ...).
std::string next_page_marker();
// The locator text "xpath://*[@data-tarnwick-page-marker="{marker}"]".
std::string marker_xpath(std::string_view marker);

}  // namespace tarnwick
