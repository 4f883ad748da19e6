// The browser-wide download event task: it keeps the subscription to the
// browser's download events alive (Browser.setDownloadBehavior with events
// on reports every download) and consumes them; nothing waits on it.
#pragma once

#include "cdp/client.h"
#include "cdp/runtime.h"
#include "error/error.h"

namespace tarnwick {

// Subscribes to Browser.downloadWillBegin and Browser.downloadProgress (one
// stream, wire order) and spawns the task that drains it until it ends.
// A connection that has already ended fails with "download setup operation
// {} failed: {}" for "register download begin listener".
Result<cdp::TaskHandle> attach_download_store(cdp::Runtime& runtime, const cdp::Browser& browser);

}  // namespace tarnwick
