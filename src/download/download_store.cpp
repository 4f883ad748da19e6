#include "download/download_store.h"

#include <fmt/format.h>

#include "cdp/domain_browser.h"
#include "settings/settings.h"

namespace tarnwick {

namespace {
cdp::Task<void> drain_downloads(cdp::EventStream events) {
  // The events are not kept: the subscription exists so that the browser's
  // download reports are consumed for as long as it runs.
  for (;;) {
    std::optional<cdp::Event> e = co_await events.next();
    if (!e) break;
  }
}
}  // namespace

Result<cdp::TaskHandle> attach_download_store(cdp::Runtime& runtime, const cdp::Browser& browser) {
  if (browser.connection().closed()) {
    return fail(TarnwickError::browser_operation(settings::download_setup_operation_failed_message(
        "register download begin listener", fmt::format("connection closed: {}", browser.connection().url()))));
  }
  cdp::EventStream events = browser.subscribe({cdp::browser::kDownloadWillBegin, cdp::browser::kDownloadProgress});
  return runtime.spawn(drain_downloads(std::move(events)));
}

}  // namespace tarnwick
