// Launching a browser or attaching to a running one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "browser/browser.h"
#include "browser/profile.h"
#include "download/download_store.h"
#include "settings/text.h"

namespace tarnwick {

namespace fs = std::filesystem;

TarnwickError browser_launch_error(std::string_view label, std::string_view cause) {
  return TarnwickError::browser_launch(settings::browser_launch_operation_failed_message(label, cause));
}

TarnwickError browser_launch_error(std::string_view label, const TarnwickError& cause) {
  return browser_launch_error(label, client_error_text(cause));
}

// ---- ports ----

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

Result<std::uint16_t> find_free_port(std::optional<AutoPortScope> scope) {
  const AutoPortScope s = scope.value_or(kDefaultAutoPortScope);
  if (Status ok = validate_auto_port_scope(s.first, s.second); !ok) return fail(std::move(ok.error()));
  for (std::uint32_t port = s.first; port < s.second; ++port) {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) continue;
    sockaddr_in a = loopback(static_cast<std::uint16_t>(port));
    // Closed again at once: the browser binds it next.
    if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return static_cast<std::uint16_t>(port);
  }
  return fail(TarnwickError::browser_launch(
      fmt::format(fmt::runtime(settings::localized_message("failed to find free port in auto_port scope [{}, {})",
                                                           "未能在 auto_port 范围 [{}, {}) 内找到空闲端口")),
                  s.first, s.second)));
}

bool local_debugger_address_is_open(std::string_view address) {
  if (!address.starts_with("127.0.0.1:")) return false;
  std::optional<std::uint16_t> port = debugger_address_port(address);
  if (!port) return false;
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return false;
  sockaddr_in a = loopback(*port);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{sock.fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, 200);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// ---- the launcher configuration ----

namespace {
constexpr std::string_view kUserDataDirArg = "--user-data-dir=";

// "--name=value" -> (name, value); "--name" -> (name, none).
std::pair<std::string, std::optional<std::string>> split_argument(std::string_view arg) {
  if (arg.size() > 1 && arg.starts_with("--")) arg.remove_prefix(2);
  auto eq = arg.find('=');
  if (eq == std::string_view::npos) return {std::string(arg), std::nullopt};
  return {std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1))};
}
}  // namespace

cdp::BrowserConfig build_browser_config(const LaunchOptions& o, const fs::path& profile_dir) {
  cdp::BrowserConfig c;
  c.executable = o.browser_path;
  c.user_data_dir = profile_dir;
  c.port = o.local_port.value_or(0);
  c.window_size = std::pair{o.width, o.height};
  c.headless = o.headless;
  c.sandbox = !o.no_sandbox;
  c.incognito = o.incognito;
  c.ignore_certificate_errors = o.ignore_https_errors;
  c.default_switches = !o.disable_default_args;
  for (const fs::path& e : o.extensions) c.extensions.push_back(e.string());
  for (const std::string& arg : o.arguments) {
    auto [name, value] = split_argument(arg);
    // The profile directory is the one prepared for this launch.
    if (name == "user-data-dir") continue;
    c.extra_switches.emplace_back(std::move(name), std::move(value));
  }
  // Named options come after the user's arguments: a single-value switch
  // takes the last value given, so they win over an argument of the same name.
  if (o.mute) c.extra_switches.emplace_back("mute-audio", std::nullopt);
  if (o.no_js) c.extra_switches.emplace_back("disable-javascript", std::nullopt);
  if (o.no_imgs) c.extra_switches.emplace_back("blink-settings", "imagesEnabled=false");
  if (o.proxy) c.extra_switches.emplace_back("proxy-server", *o.proxy);
  if (o.user_agent) c.extra_switches.emplace_back("user-agent", *o.user_agent);
  if (o.cache_path) c.extra_switches.emplace_back("disk-cache-dir", o.cache_path->string());
  return c;
}

// ---- assembling the state (both roads) ----

namespace {

// Aborts the tasks started so far unless the state took them over.
struct StartedTasks {
  cdp::TaskHandle newest, handler, download;
  bool committed = false;
  ~StartedTasks() {
    if (committed) return;
    download.abort();
    handler.abort();
    newest.abort();
  }
};

// Removes the temporary directories of a road that failed.
struct TempDirs {
  std::vector<fs::path> paths;
  ~TempDirs() {
    for (const fs::path& p : paths) remove_directory_quietly(p);
  }
  void keep() { paths.clear(); }
};

Result<std::shared_ptr<BrowserState>> start_state(const cdp::RuntimePtr& rt, cdp::Connected conn,
                                                  const fs::path& download_dir, bool fetch_targets) {
  StartedTasks tasks;
  auto cell = std::make_shared<NewestTabCell>(settings::Word{"browser newest tab", "浏览器最新标签页"});
  // Subscribed before the handler runs, so no target event slips past.
  Result<cdp::TaskHandle> newest = attach_newest_tab_tracker(*rt, conn.browser, cell);
  if (!newest) return fail(std::move(newest.error()));
  tasks.newest = *newest;
  tasks.handler = rt->spawn(run_handler(std::move(conn.handler)));
  if (fetch_targets) {
    Result<std::vector<cdp::target::TargetInfo>> targets = rt->block_on(
        run_browser_future_with_cdp_timeout("Browser::connect().fetch_targets()", conn.browser.fetch_targets()));
    if (!targets) return fail(std::move(targets.error()));
  }
  Result<cdp::TaskHandle> download = attach_download_store(*rt, conn.browser);
  if (!download) return fail(std::move(download.error()));
  tasks.download = *download;
  if (Status st = configure_download_behavior(*rt, conn.browser, download_dir); !st) return fail(std::move(st.error()));

  std::optional<pid_t> pid = conn.browser.pid();
  auto state = std::make_shared<BrowserState>(rt, std::move(conn.browser), std::move(cell));
  state->pid = pid;
  state->temp_download_dir = download_dir;
  state->newest_tab_task = tasks.newest;
  state->handler_task = tasks.handler;
  state->download_task = tasks.download;
  tasks.committed = true;
  return state;
}

bool is_local_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

// Whether the announced WebSocket is the asked local listener: the same port
// on the same loopback address ("localhost" stands for either). 127.0.0.1:P
// and [::1]:P can be two browsers: one whose port was taken on 127.0.0.1
// listens on [::1].
bool same_local_listener(const cdp::ParsedUrl& asked, const cdp::ParsedUrl& announced) {
  if (announced.port != asked.port || !is_local_host(announced.host)) return false;
  return announced.host == asked.host || announced.host == "localhost" || asked.host == "localhost";
}

// The client's connect, after checking that an http address really is a
// DevTools endpoint: a local address must announce a WebSocket on itself,
// so that whatever else listens on a local port is never attached to.
cdp::Task<Result<cdp::Connected>> checked_connect(cdp::RuntimePtr rt, std::string url, settings::Duration timeout) {
  if (url.find("://") == std::string::npos) url = "http://" + url;
  Result<cdp::ParsedUrl> where = cdp::parse_url(url);
  if (!where) co_return fail(std::move(where.error()));
  if (where->scheme == "http" || where->scheme == "https") {
    Result<std::string> ws = co_await cdp::resolve_ws_url(rt, url);
    if (!ws) co_return fail(std::move(ws.error()));
    Result<cdp::ParsedUrl> announced = cdp::parse_url(*ws);
    if (!announced || (announced->scheme != "ws" && announced->scheme != "wss")) {
      co_return fail(TarnwickError::browser_operation(fmt::format("{} announced no WebSocket URL: {}", url, *ws)));
    }
    if (is_local_host(where->host) && !same_local_listener(*where, *announced)) {
      co_return fail(TarnwickError::browser_operation(
          fmt::format("{} announced the WebSocket URL {}, which is not on the same local address", url, *ws)));
    }
    url = std::move(*ws);
  }
  Result<cdp::Connected> c = co_await cdp::connect(rt, std::move(url), timeout);
  co_return c;
}

// Runs a connect or launch under the browser-connect timeout: nullopt on
// expiry.
cdp::Task<Result<std::optional<cdp::Connected>>> within(cdp::Task<Result<cdp::Connected>> op, settings::Duration t) {
  const WaitClock::time_point deadline = deadline_after(t);
  std::optional<Result<cdp::Connected>> r = co_await cdp::with_timeout(std::move(op), t);
  if (!r) co_return std::optional<cdp::Connected>();
  // An operation cut off by the deadline may end with its cancellation as
  // an error of its own: that is still the expiry.
  if (!*r && deadline_passed(deadline)) co_return std::optional<cdp::Connected>();
  if (!*r) co_return fail(std::move(r->error()));
  co_return std::optional<cdp::Connected>(std::move(**r));
}

Result<cdp::RuntimePtr> create_runtime() {
  Result<cdp::RuntimePtr> rt = cdp::Runtime::create();
  if (!rt) return fail(browser_launch_error("create runtime", rt.error()));
  return rt;
}

}  // namespace

// ---- the two roads ----

Result<Browser> Browser::connect(std::string_view url) {
  Result<cdp::RuntimePtr> rt = create_runtime();
  if (!rt) return fail(std::move(rt.error()));
  Result<fs::path> download_dir = make_temp_download_dir(std::nullopt);
  if (!download_dir) return fail(std::move(download_dir.error()));
  TempDirs temp{{*download_dir}};
  std::string address = normalize_debugger_address(url).address;

  const settings::Duration timeout = settings::browser_connect_timeout_duration();
  const std::uint64_t figure = settings::timeout_duration_millis(timeout);
  Result<std::optional<cdp::Connected>> conn =
      (*rt)->block_on(within(checked_connect(*rt, std::string(url), timeout), timeout));
  if (!conn) return fail(browser_launch_error("connect browser", conn.error()));
  if (!*conn) return fail(settings::timeout_error("Browser::connect()", figure));

  Result<std::shared_ptr<BrowserState>> state = start_state(*rt, std::move(**conn), *download_dir, true);
  if (!state) return fail(std::move(state.error()));
  (*state)->debugger_address = std::move(address);
  (*state)->launched = false;
  Browser b(std::move(*state));
  if (Status seeded = b.seed_newest_tab_id_from_tab_infos(); !seeded) return fail(std::move(seeded.error()));
  temp.keep();
  return b;
}

Result<Browser> Browser::launch(LaunchOptions o) {
  if (const char* env = std::getenv("TARNWICK_BROWSER_PATH"); env && *env) o.browser_path = fs::path(env);
  const bool port_picked_here = o.auto_port && !o.local_port;
  if (port_picked_here) {
    Result<std::uint16_t> port = find_free_port(o.auto_port_scope);
    if (!port) return fail(std::move(port.error()));
    o.local_port = *port;
  }

  // Attach or launch: the first rule that applies.
  if (o.ws_address) return connect(*o.ws_address);
  if (o.explicit_address) {
    const std::string& a = *o.explicit_address;
    if (o.existing_only) return connect("http://" + a);
    bool local = a.starts_with("127.0.0.1:") && debugger_address_port(a).has_value();
    if (!local || local_debugger_address_is_open(a)) return connect("http://" + a);
  } else if (o.existing_only) {
    return connect(fmt::format("http://127.0.0.1:{}", o.local_port.value_or(9222)));
  }

  Result<cdp::RuntimePtr> rt = create_runtime();
  if (!rt) return fail(std::move(rt.error()));

  // A profile named among the arguments is the profile: prepare that one.
  for (auto it = o.arguments.begin(); it != o.arguments.end();) {
    if (it->starts_with(kUserDataDirArg)) {
      if (!o.user_data_path) o.user_data_path = fs::path(it->substr(kUserDataDirArg.size()));
      it = o.arguments.erase(it);
    } else {
      ++it;
    }
  }

  TempDirs temp;
  Result<UserDataDir> profile = resolve_launch_user_data_dir(o);
  if (!profile) return fail(std::move(profile.error()));
  if (profile->created) temp.paths.push_back(profile->path);
  // A profile this launch just created is empty already.
  if (o.new_env && !profile->created) {
    if (Status st = reset_browser_user_data_dir(profile->path); !st) return fail(std::move(st.error()));
  }
  Result<fs::path> download_dir = make_temp_download_dir(o.tmp_path);
  if (!download_dir) return fail(std::move(download_dir.error()));
  temp.paths.push_back(*download_dir);
  if (!o.prefs.empty() || !o.prefs_to_remove.empty()) {
    if (Status st = write_chrome_prefs(profile->path, o.arguments, o.prefs, o.prefs_to_remove); !st) return fail(std::move(st.error()));
  }
  if (o.clear_file_flags || !o.flags.empty()) {
    if (Status st = write_chrome_flags(profile->path, o.flags, o.clear_file_flags); !st) return fail(std::move(st.error()));
  }

  const settings::Duration timeout = settings::browser_connect_timeout_duration();
  const std::uint64_t figure = settings::timeout_duration_millis(timeout);
  Result<std::optional<cdp::Connected>> conn = std::optional<cdp::Connected>();
  // A port picked here was free when it was checked, but another process
  // (another browser launching at the same moment) may bind it first: then
  // the next free port is tried, a few times.
  for (int attempt = 1;; ++attempt) {
    cdp::BrowserConfig config = build_browser_config(o, profile->path);
    Result<fs::path> exe = cdp::find_executable(config.executable);
    if (!exe) return fail(browser_launch_error("build browser config", exe.error()));
    config.executable = std::move(*exe);
    conn = (*rt)->block_on(within(cdp::launch(*rt, std::move(config), timeout), timeout));
    const bool port_taken = !conn && conn.error().detail().starts_with(cdp::kDevToolsPortTaken);
    if (!port_taken || !port_picked_here || attempt == 5) break;
    const AutoPortScope scope = o.auto_port_scope.value_or(kDefaultAutoPortScope);
    if (*o.local_port + 1 >= scope.second) break;
    Result<std::uint16_t> next = find_free_port(AutoPortScope{static_cast<std::uint16_t>(*o.local_port + 1), scope.second});
    if (!next) return fail(std::move(next.error()));
    o.local_port = *next;
  }
  // The launcher's own deadline is the same one: its expiry is ours.
  if ((conn && !*conn) || (!conn && conn.error().root_variant() == ErrorVariant::Timeout)) {
    return fail(settings::timeout_error("Browser::launch()", figure));
  }
  if (!conn) return fail(browser_launch_error("launch browser", conn.error()));
  // Only the directories made here: a profile the user named is theirs.
  (**conn).browser.remove_at_exit(temp.paths);

  Result<std::shared_ptr<BrowserState>> state = start_state(*rt, std::move(**conn), *download_dir, false);
  if (!state) return fail(std::move(state.error()));
  BrowserState& s = **state;
  s.debugger_address = o.address();
  if (profile->created) s.temp_user_data_dir = profile->path;
  s.launched = true;
  (void)s.download_file_exists.set(o.download_file_exists);
  (void)s.load_mode.set(o.load_mode);
  (void)s.timeouts.set(o.timeouts);
  (void)s.retry_times.set(o.retry_times);
  (void)s.retry_interval_millis.set(o.retry_interval_millis);
  Browser b(std::move(*state));
  if (Status seeded = b.seed_newest_tab_id_from_tab_infos(); !seeded) return fail(std::move(seeded.error()));
  if (o.download_path) {
    if (Status st = b.set_download_path(*o.download_path); !st) return fail(std::move(st.error()));
  }
  temp.keep();
  return b;
}

}  // namespace tarnwick
