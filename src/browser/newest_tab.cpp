// The newest-tab tracker and the handler task.
#include <fmt/format.h>

#include "browser/browser.h"

namespace tarnwick {

namespace {

TarnwickError connection_gone(std::string_view label, const cdp::Browser& browser) {
  return TarnwickError::browser_operation(settings::browser_command_failed_message(
      label, fmt::format("connection closed: {}", browser.connection().url())));
}

cdp::Task<void> track_newest_tab(cdp::EventStream events, std::shared_ptr<NewestTabCell> cell) {
  for (;;) {
    std::optional<cdp::Event> e = co_await events.next();
    if (!e) break;
    if (e->method == cdp::target::kTargetCreated) {
      Result<cdp::target::TargetInfo> info = cdp::target::target_info_of(*e);
      if (!info || !is_listed_tab(info->type, info->url)) continue;
      if (auto g = cell->lock()) **g = std::move(info->target_id);
    } else if (e->method == cdp::target::kTargetDestroyed) {
      Result<std::string> id = cdp::target::destroyed_target_id(*e);
      if (!id) continue;
      if (auto g = cell->lock(); g && **g == *id) g->operator*().reset();
    }
  }
}

}  // namespace

Result<cdp::TaskHandle> attach_newest_tab_tracker(cdp::Runtime& runtime, const cdp::Browser& browser,
                                                  std::shared_ptr<NewestTabCell> cell) {
  // Subscribing is a local registration: it cannot wait, only find the
  // connection already gone.
  if (browser.connection().closed()) {
    return fail(connection_gone("Browser::attach_newest_tab_tracker().register_target_created_listener()", browser));
  }
  // One stream for both kinds keeps creation and destruction in wire order.
  cdp::EventStream events = browser.subscribe({cdp::target::kTargetCreated, cdp::target::kTargetDestroyed});
  return runtime.spawn(track_newest_tab(std::move(events), std::move(cell)));
}

cdp::Task<void> run_handler(cdp::Handler handler) {
  // The default error sink prints "tarnwick handler error: {}" lines.
  co_await handler.run();
}

}  // namespace tarnwick
