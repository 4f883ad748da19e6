// The browser handle and its state: one running (or attached) browser, its
// own runtime, the DevTools connection behind the browser lock, the
// background tasks and the settings cells that pages read.
//
//   auto b = Browser::launch(options);       // or Browser::connect("127.0.0.1:9222")
//   if (!b) return fail(b.error());
//   auto tabs = b->tab_infos();
//   b->close();
//
// A Browser is a cheap shared handle: copies see the same state, and the
// state ends when the last copy goes (the tasks are aborted and a process we
// started is killed; only close() deletes the temporary directories).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/call.h"
#include "browser/launch_options.h"
#include "browser/locked.h"
#include "cdp/client.h"
#include "cdp/runtime.h"
#include "error/error.h"

namespace tarnwick {

// A page object of the pages layer; the browser only stores and drops them.
class Page;

// One listed tab.
struct TabInfo {
  std::string target_id;
  std::string target_type;  // "page" or "tab"
  std::string title;
  std::string url;
  bool attached = false;

  bool operator==(const TabInfo&) const = default;
};

// Names one listed tab by its exact target id (case matters, no trimming).
struct BrowserTabSelector {
  std::string_view target_id;
};

// The first listed tab whose target id equals the selector's; null when none.
const TabInfo* select_browser_tab_info_by_selector(const std::vector<TabInfo>& tabs, BrowserTabSelector selector);
// A copy of that tab's id, or BrowserOperation "target tab not found".
Result<std::string> resolve_browser_tab_target_id(const std::vector<TabInfo>& tabs, BrowserTabSelector selector);
// Each selector's id in order, each id once; the first selector without a
// match fails the whole call.
Result<std::vector<std::string>> resolve_browser_tab_target_ids(const std::vector<TabInfo>& tabs,
                                                                const std::vector<BrowserTabSelector>& selection);
Result<std::vector<std::string>> resolve_browser_tab_target_ids(const std::vector<TabInfo>& tabs,
                                                                BrowserTabSelector selector);

// Keeps the "page" and "tab" targets that are not DevTools windows, in the
// browser's order, then moves the tracked newest tab (when listed) first.
std::vector<TabInfo> tab_infos_from_targets(const std::vector<cdp::target::TargetInfo>& targets,
                                            const std::optional<std::string>& newest_tab);
// True for a target the tab listing and the newest-tab tracker count.
bool is_listed_tab(std::string_view type, std::string_view url);

// A download directory and text kept per main frame (filled by the pages
// layer).
struct PageDownloadSettings {
  std::optional<std::filesystem::path> directory;
  std::optional<std::string> text;
};

// Target id -> the cached page of that tab. Values are held by pointer so the
// browser layer needs no definition of Page.
using PageCache = std::map<std::string, std::shared_ptr<Page>>;
// The newest-tab cell: the target id of the tab opened last.
using NewestTabCell = LockedCell<std::optional<std::string>>;

struct BrowserState {
  BrowserState(cdp::RuntimePtr rt, cdp::Browser client, std::shared_ptr<NewestTabCell> cell);
  ~BrowserState();
  BrowserState(const BrowserState&) = delete;
  BrowserState& operator=(const BrowserState&) = delete;

  cdp::RuntimePtr runtime;
  // The browser lock: the client's browser object is reached only through it.
  BrowserLock browser;
  std::string debugger_address;
  std::filesystem::path temp_download_dir;
  std::optional<std::filesystem::path> temp_user_data_dir;  // only when a launch created it
  std::shared_ptr<NewestTabCell> newest_tab;
  cdp::TaskHandle download_task;
  cdp::TaskHandle handler_task;
  // Reads target creation and destruction in wire order (one stream for
  // both, so a tab that comes and goes quickly is never left tracked).
  cdp::TaskHandle newest_tab_task;
  LockedCell<std::optional<std::filesystem::path>> download_path{{"browser download path", "浏览器下载路径"}};
  LockedCell<DownloadFileExistsMode> download_file_exists{{"browser download file exists", "浏览器下载文件已存在"},
                                                         DownloadFileExistsMode::Rename};
  LockedCell<LoadMode> load_mode{{"browser load mode", "浏览器加载模式"}, LoadMode::Normal};
  LockedCell<PageCache> page_cache{{"page cache", "页面缓存"}};
  LockedCell<std::map<std::string, std::string>> isolated_contexts{{"isolated context", "隔离上下文"}};
  LockedCell<std::map<std::string, PageDownloadSettings>> page_download_settings{
      {"page download settings", "页面下载设置"}};
  LockedCell<TimeoutConfig> timeouts{{"browser timeouts", "浏览器超时设置"}};
  LockedCell<std::size_t> retry_times{{"browser retry times", "浏览器重试次数"}, 3};
  LockedCell<std::uint64_t> retry_interval_millis{{"browser retry interval", "浏览器重试间隔"}, 2000};
  bool launched = false;
  // The process we started (absent when attached).
  std::optional<pid_t> pid;
  // Set when Browser.close or the wait for the process expired: a later close
  // stops waiting for a browser that does not answer and kills it.
  std::atomic<bool> close_expired{false};
};

class Browser {
 public:
  // Starts a browser or attaches to a running one, as the options say.
  static Result<Browser> launch(LaunchOptions options);
  // Attaches at a debugging address ("host:port", http(s) URL) or a ws(s)
  // WebSocket URL. A text without a scheme is taken as "http://" + text.
  static Result<Browser> connect(std::string_view url);

  explicit Browser(std::shared_ptr<BrowserState> state) : s_(std::move(state)) {}

  const std::shared_ptr<BrowserState>& state() const { return s_; }
  const cdp::RuntimePtr& runtime() const { return s_->runtime; }
  const std::string& debugger_address() const { return s_->debugger_address; }
  bool launched() const { return s_->launched; }
  std::optional<pid_t> process_id() const { return s_->pid; }
  const std::filesystem::path& temp_download_dir() const { return s_->temp_download_dir; }
  const std::optional<std::filesystem::path>& temp_user_data_dir() const { return s_->temp_user_data_dir; }

  // ---- tabs ----
  Result<std::vector<TabInfo>> tab_infos() const;
  Result<std::vector<std::string>> tab_ids() const;
  Result<std::size_t> tabs_count() const;
  // Only a listed tab can be activated ("target tab not found" otherwise).
  Status activate_tab(std::string_view target) const;

  // ---- the newest-tab cell ----
  Result<std::optional<std::string>> tracked_newest_tab_id() const;
  Status set_tracked_newest_tab_id(std::optional<std::string> id) const;
  // The first listed tab (the tracked one when listed) becomes the newest.
  Status seed_newest_tab_id_from_tab_infos() const;

  // ---- settings cells ----
  Result<TimeoutConfig> timeouts() const;
  Result<std::size_t> retry_times() const;
  Result<std::uint64_t> retry_interval_millis() const;
  // The stored directory as text (invalid UTF-8 replaced); absent when none.
  Result<std::optional<std::string>> download_path() const;
  Result<LoadMode> load_mode_value() const;
  // Creates the directory (with its parents) and stores the path as given.
  Status set_download_path(std::filesystem::path path) const;

  // For a launched browser: Browser.close and the wait for the process, under
  // the browser lock. Then, for every browser: empties the page cache and the
  // isolated contexts and deletes the temporary directories.
  Status close() const;

  // Lock + typed command + unlock on this browser (see call.h).
  template <BrowserCommand C>
  Result<typename C::Output> execute_command_blocking(C command, std::string_view label) const {
    return execute_browser_command_blocking(*s_->runtime, s_->browser, std::move(command), label);
  }

 private:
  std::shared_ptr<BrowserState> s_;
};

// ---- internal steps of launching, exposed for the layers above and tests ----

// BrowserLaunch "browser launch operation {} failed: {}".
TarnwickError browser_launch_error(std::string_view label, const TarnwickError& cause);
TarnwickError browser_launch_error(std::string_view label, std::string_view cause);

// The first port of [start, end) that can be bound on 127.0.0.1.
Result<std::uint16_t> find_free_port(std::optional<AutoPortScope> scope);
// True when the address is "127.0.0.1:{port}" and a TCP connection to it
// succeeds within 200 ms.
bool local_debugger_address_is_open(std::string_view address);
// The launcher configuration of a launch (executable left for the caller to
// resolve; see Browser::launch).
cdp::BrowserConfig build_browser_config(const LaunchOptions& options, const std::filesystem::path& profile_dir);

// Browser.setDownloadBehavior allowAndName into `directory`, with events on;
// no browser lock (the state does not exist yet).
Status configure_download_behavior(cdp::Runtime& runtime, const cdp::Browser& browser,
                                   const std::filesystem::path& directory);
// mkdir -p with the process umask; an existing directory is success.
Status create_download_directory(const std::filesystem::path& path);

// Subscribes to target creation and destruction (a local registration that
// takes effect at once) and spawns the task that keeps the cell.
Result<cdp::TaskHandle> attach_newest_tab_tracker(cdp::Runtime& runtime, const cdp::Browser& browser,
                                                  std::shared_ptr<NewestTabCell> cell);

// The handler task's body: drives the connection, printing error items.
cdp::Task<void> run_handler(cdp::Handler handler);

}  // namespace tarnwick
