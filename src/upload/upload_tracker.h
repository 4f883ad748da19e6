// The file-chooser upload tracker of one tab: a caller names files
// beforehand (`set_files`, which switches file-chooser interception on); the
// next chooser the browser reports gets them through its file input, and
// interception goes off again; `wait_until_inputted` waits for that.
//
// Requests are numbered; only the newest one counts. An older request that
// finishes late never reports its outcome as the newer one's, and never
// switches interception off under it: the on and off commands are serialised
// by a per-tracker async mutex, inside which the newest id is checked again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cdp/client.h"
#include "cdp/runtime.h"
#include "error/error.h"
#include "settings/settings.h"

namespace tarnwick {

inline constexpr settings::Word kUploadStateWord{"upload state", "上传状态"};
inline constexpr settings::Word kUploadTrackerWord{"upload tracker", "上传跟踪器"};
inline constexpr settings::Word kUploadPathWord{"upload path", "上传路径"};

// The files given to a file input or to the upload tracker, in order, exactly
// as the caller gave them: nothing is split, trimmed or dropped here.
class UploadFilesInput {
 public:
  UploadFilesInput() = default;
  UploadFilesInput(std::vector<std::string>&& texts);
  UploadFilesInput(std::span<const std::string> texts);
  UploadFilesInput(std::vector<std::filesystem::path>&& paths) : paths_(std::move(paths)) {}

  const std::vector<std::filesystem::path>& paths() const { return paths_; }
  std::vector<std::filesystem::path> into_paths() && { return std::move(paths_); }
  bool empty() const { return paths_.empty(); }

 private:
  std::vector<std::filesystem::path> paths_;
};

// The path the browser is handed for `path` (absolute_lexical_path): a
// relative one (an empty one too) joined to the working directory read now,
// "." and ".." steps taken out of the text, links not followed, existence not
// checked. Bytes that are not UTF-8 become U+FFFD.
Result<std::string> normalize_upload_path(const std::filesystem::path& path);

// Refuses, before anything is sent, what a page must never get in place of
// a chosen file: a path holding a NUL (the system reads it only up to the
// NUL) and, when `local_files` (the browser was started by this process and
// reads our files), a path that does not name an existing regular file once
// links are followed: a missing file or a device would reach the page as an
// empty file, a directory as a 4,096-byte one. An attached browser may see
// files this machine does not, so there only the NUL rule applies. The error
// names the path.
Status check_upload_path(const std::filesystem::path& path, bool local_files);

struct UploadState {
  // Each `set_files` adds 1, saturating.
  std::uint64_t last_request_id = 0;
  // The request that waits for a chooser.
  std::optional<std::uint64_t> active_request;
  // The active request's paths, until a chooser takes them.
  std::optional<std::vector<std::string>> pending_files;
  // The highest request id finished, with or without success.
  std::uint64_t completed_request_id = 0;
  // Outcome of the newest finished request, or a failure of the task.
  std::optional<std::string> last_error;
  std::optional<cdp::TaskHandle> task;
};

struct UploadShared {
  std::mutex mutex;
  std::condition_variable changed;
  UploadState state;
  // Serialises Page.setInterceptFileChooserDialog on and off.
  cdp::AsyncMutex interception;
};

// A cheap value: copies see the same state. Dropping it stops nothing.
class UploadTracker {
 public:
  // Registers for Page.fileChooserOpened and starts the task.
  UploadTracker(cdp::RuntimePtr runtime, cdp::Page page);

  // Registers the files as the newest request (replacing files no chooser
  // took) and switches chooser interception on. Fails with "upload_files()
  // requires at least one file" for an empty list. Blocks on the runtime.
  Status set_files(UploadFilesInput files);
  // As set_files, giving the id of the request it registered, for withdraw.
  // A failure to switch interception on is returned; the request stays.
  Result<std::uint64_t> set_files_as_request(UploadFilesInput files);
  // Takes back request `id` when it is still the newest and no chooser has
  // taken its files (or one failed with them): the files are dropped, so an
  // unrelated chooser later gets nothing, waiters see false, and interception
  // goes off. A newer request, or files already given, are left alone.
  // Blocks on the runtime.
  Status withdraw(std::uint64_t id);
  // Waits (0 counts as 1 ms) until the newest request was given to a
  // chooser: true; false at the deadline, when a newer request replaced it,
  // or when no files were ever registered; its failure as a PageOperation
  // error.
  Result<bool> wait_until_inputted(std::uint64_t timeout_ms);

  const std::shared_ptr<UploadShared>& shared() const { return shared_; }

 private:
  cdp::RuntimePtr runtime_;
  cdp::Page page_;
  std::shared_ptr<UploadShared> shared_;
};

// Records the end of request `id`: no longer active, completed up to it, and
// its outcome as `last_error` only while it is the newest request.
void finish_request(UploadShared& shared, std::uint64_t id, std::optional<std::string> error);

}  // namespace tarnwick
