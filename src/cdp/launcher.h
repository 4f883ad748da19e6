// Starting a browser process: finding the executable, building its command
// line, spawning it without a shell and tied to the life of this process, and reading the DevTools address it
// announces. The child is killed and reaped on every road that abandons it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cdp/runtime.h"

namespace tarnwick::cdp {

// A command-line switch: "--name" or "--name=value1,value2".
struct Switch {
  std::string name;
  std::vector<std::string> values;
};

struct BrowserConfig {
  // Empty: TARNWICK_BROWSER_PATH, then the executable search path.
  std::optional<std::filesystem::path> executable;
  std::optional<std::filesystem::path> user_data_dir;
  // 0 lets the browser pick a port and announce it.
  std::uint16_t port = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> window_size;
  bool headless = true;
  bool sandbox = true;
  bool incognito = false;
  // Every page session the client attaches gets Security.setIgnoreCertificateErrors.
  bool ignore_certificate_errors = false;
  // Adds the standard automation switch list.
  bool default_switches = false;
  std::vector<std::string> extensions;
  // Name (without "--") and optional value, in order. A value for a list
  // switch (enable-features and the like) is merged with earlier values of
  // that switch; for any other switch the last value given wins, and beats
  // the launcher's own default for it.
  std::vector<std::pair<std::string, std::optional<std::string>>> extra_switches;
};

// Switches whose values are comma-separated lists that accumulate.
bool is_list_switch(std::string_view name);

// The switches of a launch, merged by name, in first-mention order.
std::vector<Switch> build_switches(const BrowserConfig& config);
// The argv after the executable: "--name" / "--name=v1,v2" for each switch.
std::vector<std::string> build_arguments(const BrowserConfig& config);

// The executable to run: a non-empty TARNWICK_BROWSER_PATH replaces the
// configured path; with neither, the first of chromium, chromium-browser,
// google-chrome-stable, google-chrome and chrome found on PATH.
Result<std::filesystem::path> find_executable(const std::optional<std::filesystem::path>& configured);

// A spawned browser process. Dropping the last holder kills the process (and
// its process group) when it still runs, and reaps it.
class BrowserProcess {
 public:
  struct State;
  explicit BrowserProcess(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  pid_t pid() const;
  bool exited() const;
  // The exit status once reaped (as waitpid reports it).
  std::optional<int> exit_status() const;
  // Waits for the process to exit; the wait status.
  Task<Result<int>> wait();
  // SIGKILL to the process and its whole process group (the helpers it
  // started: zygotes, renderers, utility processes), then reaps the process.
  // Idempotent. Helpers that outlive an already reaped process are killed too.
  void kill();
  // After the process has gone: waits up to `grace` for its helpers to end
  // on their own, kills those left and waits up to `limit` for them to be
  // gone. A helper outliving the browser still writes into the profile, so
  // the profile may only be deleted after this. True when none still runs.
  Task<bool> end_helpers(Duration grace, Duration limit);
  // The last lines the browser wrote to its standard error.
  std::string stderr_tail() const;
  // Directories that this process made for the browser (never one the user
  // named): when the exit hook ends the browser, it deletes them as well.
  // A process object dropped earlier forgets them.
  void remove_at_exit(std::vector<std::filesystem::path> dirs);

 private:
  friend Task<Result<struct Launched>> spawn_browser(RuntimePtr, struct BrowserConfig, Duration);
  std::shared_ptr<State> s_;
};

struct Launched {
  std::shared_ptr<BrowserProcess> process;
  std::string ws_url;
};

// The start of the launch error when the browser could not listen on its
// DevTools port (someone else bound it first).
inline constexpr std::string_view kDevToolsPortTaken = "the browser could not listen on its DevTools port";

// Spawns the browser and waits for its DevTools WebSocket address (the
// "DevTools listening on ws://..." line on standard error, or the
// DevToolsActivePort file of the profile directory), within `timeout`.
// On failure, expiry (a Timeout error) or cancellation the child is killed
// and reaped before this returns.
Task<Result<Launched>> spawn_browser(RuntimePtr rt, BrowserConfig config, Duration timeout);

// SIGKILL to the process group of every launched browser whose process
// object still exists, whatever threads are still waiting on it, then
// deletes the directories given to remove_at_exit; attached browsers are not
// ours and are left alone. Run at exit (registered with
// atexit by the first launch, and by the Python module at interpreter exit).
// A browser is forked with a parent-death signal as well, so it also ends
// when the program is killed.
void end_launched_browsers();

}  // namespace tarnwick::cdp
