// The browser state, its settings cells, the download directory and close.
#include <fmt/format.h>

#include "browser/browser.h"
#include "browser/profile.h"
#include "support/utf8.h"

namespace tarnwick {

namespace fs = std::filesystem;

BrowserState::BrowserState(cdp::RuntimePtr rt, cdp::Browser client, std::shared_ptr<NewestTabCell> cell)
    : runtime(std::move(rt)), browser(std::move(client)), newest_tab(std::move(cell)) {}

BrowserState::~BrowserState() {
  // The tasks first, so nothing reads the connection while it goes.
  download_task.abort();
  handler_task.abort();
  newest_tab_task.abort();
  // The client's browser object (a member, destroyed after this body) holds
  // the runtime too; dropping ours first lets the last holder end it. The
  // client kills a process we started and closes the connection.
  runtime.reset();
}

// ---- settings cells ----



Result<TimeoutConfig> Browser::timeouts() const { return s_->timeouts.get(); }
Result<std::size_t> Browser::retry_times() const { return s_->retry_times.get(); }
Result<std::uint64_t> Browser::retry_interval_millis() const { return s_->retry_interval_millis.get(); }
Result<LoadMode> Browser::load_mode_value() const { return s_->load_mode.get(); }

Result<std::optional<std::string>> Browser::download_path() const {
  Result<std::optional<fs::path>> p = s_->download_path.get();
  if (!p) return fail(std::move(p.error()));
  if (!*p) return std::optional<std::string>();
  return std::optional<std::string>(repair_utf8((*p)->string()));
}

Status create_download_directory(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    return fail(TarnwickError::browser_operation(
        fmt::format(fmt::runtime(settings::localized_message("failed to create download directory {}: {}",
                                                             "创建下载目录 {} 失败: {}")),
                    path.string(), ec.message())));
  }
  return {};
}

Status Browser::set_download_path(fs::path path) const {
  // The system reads a path only up to a NUL: the files would land elsewhere.
  if (path.native().find('\0') != std::string::npos) {
    return fail(TarnwickError::browser_operation(settings::path_with_embedded_null_message({"download path", "下载路径"})));
  }
  if (Status made = create_download_directory(path); !made) return made;
  return s_->download_path.set(std::optional<fs::path>(std::move(path)));
}

Status configure_download_behavior(cdp::Runtime& runtime, const cdp::Browser& browser, const fs::path& directory) {
  cdp::browser::DownloadBehavior params;
  params.behavior = "allowAndName";
  params.download_path = repair_utf8(directory.string());
  params.events_enabled = true;
  return runtime.block_on(execute_browser_handle_command_async(browser, SetDownloadBehaviorCommand{std::move(params)},
                                                               "Browser::configure_download_behavior()"));
}

// ---- close ----

namespace {

// True when a process we started has exited (it is reaped on the way).
cdp::Task<bool> process_has_exited(const cdp::Browser& client) {
  std::optional<Result<int>> w = co_await cdp::with_timeout(client.wait(), std::chrono::milliseconds(1));
  // Only a finished wait counts: an abandoned one may report its
  // cancellation as a failure.
  co_return w.has_value() && w->has_value();
}

// The helpers of a browser (zygotes, renderers, the network and storage
// services) outlive its main process for a moment and write into the profile
// on their way out; the profile is deleted only once they are gone. Bounded:
// a helper that will not die must not hang close.
constexpr std::chrono::milliseconds kHelpersGrace{500};
constexpr std::chrono::milliseconds kHelpersLimit{2000};

// Kills a process that is gone or does not answer, with its whole group.
cdp::Task<void> kill_with_helpers(const cdp::Browser& client) {
  client.kill();
  co_await client.end_helpers(std::chrono::milliseconds(0), kHelpersLimit);
}

cdp::Task<Status> close_launched(BrowserState& s) {
  Result<BrowserGuard> guard = co_await lock_with_cdp_timeout(s.browser, "Browser::close().lock()");
  if (!guard) co_return fail(std::move(guard.error()));
  const cdp::Browser& client = **guard;
  // A browser that is gone (crashed, or closed by an earlier call) has
  // nobody to answer Browser.close: there is only cleaning up to do.
  // Not `closed() || co_await ...`: g++ 12 destroys the temporary of a
  // short-circuited co_await operand that it never evaluated.
  bool gone = client.connection().closed();
  if (!gone) gone = co_await process_has_exited(client);
  if (gone) {
    co_await kill_with_helpers(client);
    co_return Status{};
  }
  // An earlier close found the browser unresponsive: do not wait again.
  if (s.close_expired.load()) {
    co_await kill_with_helpers(client);
    co_return Status{};
  }
  Status closed = co_await run_browser_future_with_cdp_timeout("Browser::close()", client.close());
  if (!closed) {
    if (closed.error().root_variant() == ErrorVariant::Timeout) s.close_expired = true;
    co_return closed;
  }
  Result<int> waited = co_await run_browser_future_with_cdp_timeout("Browser::close().wait()", client.wait());
  if (!waited) {
    if (waited.error().root_variant() == ErrorVariant::Timeout) s.close_expired = true;
    co_return fail(std::move(waited.error()));
  }
  // A browser that closed in order lets its helpers finish their writes.
  co_await client.end_helpers(kHelpersGrace, kHelpersLimit);
  co_return Status{};
}

}  // namespace

Status Browser::close() const {
  if (s_->launched) {
    Status st = s_->runtime->block_on(close_launched(*s_));
    if (!st) return st;
  }
  // A cache that cannot be read is skipped without an error: closing must go on.
  // Cached pages are dropped after the lock is released.
  PageCache dropped;
  if (auto cache = s_->page_cache.lock()) dropped.swap(**cache);
  if (auto contexts = s_->isolated_contexts.lock()) (*contexts)->clear();
  if (s_->temp_user_data_dir) remove_directory_quietly(*s_->temp_user_data_dir);
  remove_directory_quietly(s_->temp_download_dir);
  return {};
}

}  // namespace tarnwick
