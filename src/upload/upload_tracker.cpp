#include "upload/upload_tracker.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "command/executor.h"
#include "support/deadline.h"
#include "support/file.h"
#include "support/utf8.h"

namespace tarnwick {

using nlohmann::json;

namespace {

constexpr std::string_view kChooserOpened = "Page.fileChooserOpened";

cdp::Task<Status> without_result(cdp::Task<Result<json>> command) {
  Result<json> r = co_await std::move(command);
  if (!r) co_return fail(std::move(r.error()));
  co_return Status{};
}

cdp::Task<Status> set_interception(const cdp::Page& page, bool enabled, std::string_view label) {
  json params{{"enabled", enabled}};
  return without_result(
      execute_page_command_async(page, "Page.setInterceptFileChooserDialog", std::move(params), label));
}

cdp::Task<Status> set_input_files(const cdp::Page& page, std::vector<std::string> files, const json& backend_node_id) {
  json params{{"files", std::move(files)}, {"backendNodeId", backend_node_id}};
  return without_result(
      execute_page_command_async(page, "DOM.setFileInputFiles", std::move(params), "apply_upload_files()"));
}

// Switching on for request `id`, which was registered before this.
cdp::Task<Status> enable_interception(cdp::Page page, std::shared_ptr<UploadShared> shared) {
  cdp::AsyncMutex::Guard serial = co_await shared->interception.lock();
  Status st = co_await set_interception(page, true, "UploadTracker::set_files()");
  co_return st;
}

// Switching off after request `id` was applied or withdrawn, unless a newer
// request has been registered since: that one needs interception on.
cdp::Task<Status> disable_interception(cdp::Page page, std::shared_ptr<UploadShared> shared, std::uint64_t id,
                                       std::string label) {
  cdp::AsyncMutex::Guard serial = co_await shared->interception.lock();
  {
    std::lock_guard lock(shared->mutex);
    if (shared->state.last_request_id != id) co_return Status{};
  }
  Status st = co_await set_interception(page, false, label);
  co_return st;
}

std::string no_backend_node_message() {
  return settings::localized_message("file chooser did not expose a backend node id",
                                     "文件选择框没有提供 backend node id");
}

// Gives the newest pending files to one chooser; a failure finishes that
// request with its text, and the task goes on.
cdp::Task<void> chooser_task(cdp::Page page, std::shared_ptr<UploadShared> shared, cdp::EventStream events) {
  for (;;) {
    std::optional<cdp::Event> event = co_await events.next();
    if (!event) co_return;
    std::optional<std::uint64_t> id;
    std::optional<std::vector<std::string>> files;
    {
      std::lock_guard lock(shared->mutex);
      id = shared->state.active_request;
      files = std::exchange(shared->state.pending_files, std::nullopt);
    }
    if (!id || !files) continue;

    const json& params = event->params;
    std::optional<std::string> outcome;
    auto node = params.is_object() ? params.find("backendNodeId") : params.end();
    if (node == params.end() || node->is_null()) {
      outcome = no_backend_node_message();
    } else {
      auto mode = params.find("mode");
      const bool multiple = mode != params.end() && mode->is_string() && mode->get<std::string>() == "selectMultiple";
      if (!multiple) files->resize(1);
      Status given = co_await set_input_files(page, std::move(*files), *node);
      if (!given) outcome = given.error().text();
    }
    if (!outcome) {
      Status off = co_await disable_interception(page, shared, *id, "UploadTracker::new()");
      if (!off) outcome = off.error().text();
    }
    finish_request(*shared, *id, std::move(outcome));
  }
}

}  // namespace

UploadFilesInput::UploadFilesInput(std::vector<std::string>&& texts) {
  paths_.reserve(texts.size());
  for (std::string& t : texts) paths_.emplace_back(std::move(t));
}

UploadFilesInput::UploadFilesInput(std::span<const std::string> texts) {
  paths_.reserve(texts.size());
  for (const std::string& t : texts) paths_.emplace_back(t);
}

Result<std::string> normalize_upload_path(const std::filesystem::path& path) {
  // An empty path gives the directory with a trailing separator, which names
  // the directory itself.
  std::expected<std::filesystem::path, std::error_code> full = absolute_lexical_path(path);
  if (!full) return fail(TarnwickError::from_io(full.error()));
  return repair_utf8(full->native());
}

Status check_upload_path(const std::filesystem::path& path, bool local_files) {
  if (path.native().find('\0') != std::string::npos) {
    return fail(TarnwickError::page_operation(settings::path_with_embedded_null_message(kUploadPathWord)));
  }
  if (!local_files) return {};
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(st)) {
    return fail(TarnwickError::page_operation(settings::upload_file_not_found_message(path)));
  }
  if (!std::filesystem::is_regular_file(st)) {
    return fail(TarnwickError::page_operation(settings::upload_file_not_regular_message(path)));
  }
  return {};
}

void finish_request(UploadShared& shared, std::uint64_t id, std::optional<std::string> error) {
  {
    std::lock_guard lock(shared.mutex);
    UploadState& state = shared.state;
    if (state.active_request == id) state.active_request.reset();
    if (id > state.completed_request_id) state.completed_request_id = id;
    // An older request finishing late must not speak for the newest one.
    if (id == state.last_request_id) state.last_error = std::move(error);
  }
  shared.changed.notify_all();
}

UploadTracker::UploadTracker(cdp::RuntimePtr runtime, cdp::Page page)
    : runtime_(std::move(runtime)), page_(std::move(page)), shared_(std::make_shared<UploadShared>()) {
  // Registered here, so a chooser that opens right after creation is seen.
  cdp::EventStream events = page_.subscribe({kChooserOpened});
  std::lock_guard lock(shared_->mutex);
  shared_->state.task = runtime_->spawn(chooser_task(page_, shared_, std::move(events)));
}

Status UploadTracker::set_files(UploadFilesInput files) {
  Result<std::uint64_t> id = set_files_as_request(std::move(files));
  if (!id) return fail(std::move(id.error()));
  return {};
}

Result<std::uint64_t> UploadTracker::set_files_as_request(UploadFilesInput files) {
  std::vector<std::string> prepared;
  prepared.reserve(files.paths().size());
  for (const std::filesystem::path& p : files.paths()) {
    // Refused before the page gets anything: an empty path would name the
    // working directory, the system reads a path only up to a NUL, and a
    // missing file reaches the page as an empty one.
    if (p.empty()) return fail(TarnwickError::page_operation(settings::upload_path_empty_message()));
    Result<std::string> text = normalize_upload_path(p);
    if (!text) return fail(std::move(text.error()));
    // The path checked is the one sent: after a link, ".." in the text and
    // on disk lead to different places.
    if (Status ok = check_upload_path(*text, page_.browser_launched_here()); !ok) return fail(std::move(ok.error()));
    prepared.push_back(std::move(*text));
  }
  if (prepared.empty()) {
    return fail(TarnwickError::page_operation(settings::upload_requires_at_least_one_file_message()));
  }
  std::uint64_t id = 0;
  {
    std::lock_guard lock(shared_->mutex);
    UploadState& state = shared_->state;
    if (!state.task) {
      return fail(TarnwickError::page_operation(settings::component_not_running_message(kUploadTrackerWord)));
    }
    if (state.last_request_id != UINT64_MAX) ++state.last_request_id;
    id = state.last_request_id;
    state.active_request = id;
    state.pending_files = std::move(prepared);
    state.last_error.reset();
  }
  shared_->changed.notify_all();
  Status on = runtime_->block_on(enable_interception(page_, shared_));
  if (!on) return fail(std::move(on.error()));
  return id;
}

Status UploadTracker::withdraw(std::uint64_t id) {
  {
    std::lock_guard lock(shared_->mutex);
    UploadState& state = shared_->state;
    if (state.last_request_id != id) return {};
    if (state.active_request == id) {
      // A chooser is being given the files right now: its own task switches
      // interception off once they are in.
      if (!state.pending_files) return {};
      // Left unfinished on purpose: a wait on it answers false, not success.
      state.pending_files.reset();
      state.active_request.reset();
    } else if (state.completed_request_id >= id && !state.last_error) {
      return {};  // applied; the chooser task already switched off
    }
  }
  shared_->changed.notify_all();
  return runtime_->block_on(disable_interception(page_, shared_, id, "UploadTracker::withdraw()"));
}

Result<bool> UploadTracker::wait_until_inputted(std::uint64_t timeout_ms) {
  std::unique_lock lock(shared_->mutex);
  UploadState& state = shared_->state;
  const std::uint64_t target = state.active_request.value_or(state.last_request_id);
  if (!state.active_request) {
    if (state.last_request_id == 0) return false;
    if (state.completed_request_id >= target) {
      if (state.last_error) return fail(TarnwickError::page_operation(*state.last_error));
      return true;
    }
  }
  const WaitClock::time_point deadline = deadline_after(timeout_ms);
  shared_->changed.wait_until(lock, deadline, [&] {
    return state.active_request != target || state.completed_request_id >= target || state.last_error.has_value();
  });
  if (state.last_error) return fail(TarnwickError::page_operation(*state.last_error));
  return state.completed_request_id >= target;
}

}  // namespace tarnwick
