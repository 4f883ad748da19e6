#include "cdp/launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <chrono>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

extern char** environ;

namespace tarnwick::cdp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using error_code = boost::system::error_code;

// ---- command line ----

bool is_list_switch(std::string_view name) {
  static constexpr std::string_view kList[] = {"enable-features",       "disable-features", "enable-blink-features",
                                               "disable-blink-features", "load-extension",   "disable-extensions-except"};
  for (auto n : kList) {
    if (n == name) return true;
  }
  return false;
}

namespace {

class SwitchSet {
 public:
  // An explicit switch: list switches gather values, others take the last.
  void set(std::string name, std::vector<std::string> values) {
    auto it = index_.find(name);
    if (it == index_.end()) {
      index_.emplace(name, out_.size());
      out_.push_back({std::move(name), std::move(values)});
      return;
    }
    Switch& s = out_[it->second];
    if (is_list_switch(s.name)) {
      for (auto& v : values) s.values.push_back(std::move(v));
    } else {
      s.values = std::move(values);
    }
  }
  // A launcher default: merged into a list switch, ignored when given.
  void fallback(std::string name, std::vector<std::string> values = {}) {
    auto it = index_.find(name);
    if (it == index_.end()) {
      set(std::move(name), std::move(values));
    } else if (is_list_switch(name)) {
      set(std::move(name), std::move(values));
    }
  }
  std::vector<Switch> take() { return std::move(out_); }

 private:
  std::vector<Switch> out_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

std::vector<Switch> build_switches(const BrowserConfig& c) {
  SwitchSet set;
  for (const auto& [name, value] : c.extra_switches) {
    std::vector<std::string> values;
    if (value) values.push_back(*value);
    set.set(name, std::move(values));
  }
  set.fallback("remote-debugging-port", {std::to_string(c.port)});
  if (c.user_data_dir) set.fallback("user-data-dir", {c.user_data_dir->string()});
  if (c.window_size) {
    set.fallback("window-size", {fmt::format("{},{}", c.window_size->first, c.window_size->second)});
  }
  if (!c.extensions.empty()) {
    set.fallback("load-extension", c.extensions);
  } else {
    set.fallback("disable-extensions");
  }
  if (!c.sandbox) {
    set.fallback("no-sandbox");
    set.fallback("disable-setuid-sandbox");
  }
  if (c.headless) {
    set.fallback("headless", {"new"});
    set.fallback("hide-scrollbars");
    set.fallback("mute-audio");
  }
  if (c.incognito) set.fallback("incognito");
  // Tabs behind the front one keep their timers and their renderer at full
  // speed: every page the library drives runs as if it were in front.
  set.fallback("disable-background-timer-throttling");
  set.fallback("disable-backgrounding-occluded-windows");
  set.fallback("disable-renderer-backgrounding");
  if (c.default_switches) {
    set.fallback("disable-background-networking");
    set.fallback("enable-features", {"NetworkService", "NetworkServiceInProcess"});
    set.fallback("disable-breakpad");
    set.fallback("disable-client-side-phishing-detection");
    set.fallback("disable-component-extensions-with-background-pages");
    set.fallback("disable-default-apps");
    set.fallback("disable-dev-shm-usage");
    set.fallback("disable-features", {"TranslateUI"});
    set.fallback("disable-hang-monitor");
    set.fallback("disable-ipc-flooding-protection");
    set.fallback("disable-popup-blocking");
    set.fallback("disable-prompt-on-repost");
    set.fallback("disable-sync");
    set.fallback("force-color-profile", {"srgb"});
    set.fallback("metrics-recording-only");
    set.fallback("no-first-run");
    set.fallback("enable-automation");
    set.fallback("password-store", {"basic"});
    set.fallback("use-mock-keychain");
    set.fallback("enable-blink-features", {"IdleDetection"});
    set.fallback("lang", {"en_US"});
  }
  return set.take();
}

std::vector<std::string> build_arguments(const BrowserConfig& c) {
  std::vector<std::string> args;
  for (const Switch& s : build_switches(c)) {
    if (s.values.empty()) {
      args.push_back(fmt::format("--{}", s.name));
    } else {
      args.push_back(fmt::format("--{}={}", s.name, fmt::join(s.values, ",")));
    }
  }
  return args;
}

namespace {
bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> search_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / std::string(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return std::nullopt;
}
}  // namespace

Result<fs::path> find_executable(const std::optional<fs::path>& configured) {
  std::optional<fs::path> chosen = configured;
  if (const char* env = std::getenv("TARNWICK_BROWSER_PATH"); env && *env) chosen = fs::path(env);
  if (chosen) {
    if (chosen->has_parent_path() || chosen->is_absolute()) {
      if (is_executable_file(*chosen)) return *chosen;
      return fail(TarnwickError::browser_launch(fmt::format("browser executable {} not found", chosen->string())));
    }
    if (auto p = search_path(chosen->string())) return *p;
    return fail(TarnwickError::browser_launch(fmt::format("browser executable {} not found", chosen->string())));
  }
  for (std::string_view name : {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome", "chrome"}) {
    if (auto p = search_path(name)) return *p;
  }
  return fail(TarnwickError::browser_launch(
      "no browser executable found: set TARNWICK_BROWSER_PATH or install chromium on the executable search path"));
}

// ---- the process ----

namespace {
// Whether a process of the group runs (is anything but a zombie), from
// /proc/<pid>/stat: "pid (comm) state ppid pgrp ...", where comm may hold
// spaces and parentheses, so fields are counted from the last ')'.
bool group_running(pid_t group) {
  if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;  // cannot tell: assume it still runs
  bool running = false;
  char path[300];
  char buf[512];
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') {
      running = true;
      break;
    }
  }
  ::closedir(proc);
  return running;
}
}  // namespace

namespace {
// Every launched process whose object still exists, for the exit hook, with
// the process that launched it: a forked child inherits the set and must not
// end its parent's browsers when it exits. Leaked on purpose: the hook may
// run after static destructors.
struct LiveProcesses {
  std::mutex m;
  std::unordered_map<BrowserProcess::State*, pid_t> states;
};
LiveProcesses& live_processes() {
  static auto* live = new LiveProcesses;
  return *live;
}
}  // namespace

struct BrowserProcess::State : std::enable_shared_from_this<BrowserProcess::State> {
  explicit State(asio::any_io_executor ex) : strand(ex), err(ex), pidfd(ex), announce(ex, 1) {}
  ~State() {
    {
      LiveProcesses& live = live_processes();
      std::lock_guard lk(live.m);
      live.states.erase(this);
    }
    reap(true);
  }

  asio::any_io_executor strand;
  asio::posix::stream_descriptor err;
  asio::posix::stream_descriptor pidfd;
  // Wakes the launch when the announcement below is made.
  asio::experimental::concurrent_channel<void(error_code, std::string)> announce;
  // The announced address, or an error when stderr ended without one. Kept
  // here, not only sent: a wake-up that arrives as the launch's wait times
  // out is dropped with the receive that cancels, and the launch must still
  // find what was announced.
  std::optional<std::pair<error_code, std::string>> announcement;  // under m

  mutable std::mutex m;  // pid, reaped, status, group_empty, tail, exit_dirs
  // The process that started the browser: a forked child never signals it.
  const pid_t launcher = ::getpid();
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  // Set once no process of the group runs after the leader was reaped. Only
  // a running member can add one, so the group stays empty from then on.
  bool group_empty = false;
  std::deque<std::string> tail;
  // Temporary directories made for this browser, deleted by the exit hook
  // once the browser is gone.
  std::vector<fs::path> exit_dirs;

  // Stderr reading (strand only).
  std::array<char, 4096> buf{};
  std::string line;
  bool announced = false;

  void kill_and_reap() { reap(true); }

  void announce_result(error_code ec, std::string url) {
    {
      std::lock_guard lk(m);
      announcement.emplace(ec, url);
    }
    announce.try_send(ec, std::move(url));
  }

  std::optional<std::pair<error_code, std::string>> take_announcement() {
    std::lock_guard lk(m);
    return std::exchange(announcement, std::nullopt);
  }

  void kill_group() {
    std::lock_guard lk(m);
    kill_group_locked();
  }

  // SIGKILL to the browser's process group (m held). The browser leads its
  // own group, so its helpers are in it unless they left on purpose. While
  // the leader is unreaped, even as a zombie, it pins the group id to us;
  // afterwards only a running member does, so the group is signalled only
  // when one is seen.
  void kill_group_locked() {
    if (pid <= 0 || group_empty || launcher != ::getpid()) return;
    if (!reaped) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      return;
    }
    if (group_running(pid)) ::kill(-pid, SIGKILL);
  }

  // True while a process of the group other than a zombie exists (a zombie
  // writes nothing; orphans may stay zombies under an init that never reaps).
  bool any_helper_running() {
    pid_t group;
    {
      std::lock_guard lk(m);
      if (pid <= 0 || group_empty) return false;
      if (!reaped) return true;
      group = pid;
    }
    if (group_running(group)) return true;
    std::lock_guard lk(m);
    group_empty = true;
    return false;
  }

  // Reaps the child if it has exited (or kills it and its group first when
  // asked).
  bool reap(bool kill) {
    std::lock_guard lk(m);
    if (kill) kill_group_locked();
    if (pid <= 0 || reaped) return reaped;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, kill ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      reaped = true;
      status = st;
    }
    return reaped;
  }

  void read_stderr() {
    err.async_read_some(asio::buffer(buf), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) {
        if (!self->announced) {
          self->announced = true;
          self->announce_result(ec ? ec : asio::error::eof, std::string());
        }
        return;
      }
      self->consume(std::string_view(self->buf.data(), n));
      self->read_stderr();
    });
  }

  void consume(std::string_view chunk) {
    for (char c : chunk) {
      if (c != '\n') {
        if (line.size() < 4096) line += c;
        continue;
      }
      on_line(line);
      line.clear();
    }
  }

  void on_line(const std::string& l) {
    constexpr std::string_view kPrefix = "DevTools listening on ";
    // The port was taken between our check and the browser's bind: the
    // browser goes on without DevTools and would never announce anything.
    constexpr std::string_view kNoServer = "Cannot start http server for devtools";
    if (!announced) {
      if (auto at = l.find(kPrefix); at != std::string::npos) {
        announced = true;
        std::string url = l.substr(at + kPrefix.size());
        while (!url.empty() && (url.back() == '\r' || url.back() == ' ')) url.pop_back();
        announce_result(error_code{}, std::move(url));
      } else if (l.find(kNoServer) != std::string::npos) {
        announced = true;
        announce_result(asio::error::address_in_use, std::string());
      }
    }
    std::lock_guard lk(m);
    tail.push_back(l);
    if (tail.size() > 12) tail.pop_front();
  }
};

BrowserProcess::~BrowserProcess() {
  if (s_) {
    s_->kill_and_reap();
    error_code ec;
    s_->pidfd.close(ec);
  }
}

pid_t BrowserProcess::pid() const { return s_->pid; }

bool BrowserProcess::exited() const { return s_->reap(false); }

std::optional<int> BrowserProcess::exit_status() const {
  std::lock_guard lk(s_->m);
  if (!s_->reaped) return std::nullopt;
  return s_->status;
}

void BrowserProcess::kill() { s_->kill_and_reap(); }

void BrowserProcess::remove_at_exit(std::vector<fs::path> dirs) {
  std::lock_guard lk(s_->m);
  for (fs::path& d : dirs) s_->exit_dirs.push_back(std::move(d));
}

namespace {
// Polls the group with a growing interval: helpers usually end within a few
// milliseconds of the signal, and a loaded machine may take much longer.
Task<bool> helpers_gone_within(std::shared_ptr<BrowserProcess::State> s, Duration limit) {
  const WaitClock::time_point until = deadline_after(limit);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Duration step = std::chrono::milliseconds(1);
  for (;;) {
    s->reap(false);
    if (!s->any_helper_running()) co_return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return false;
    timer.expires_after(std::min<Duration>(step, until - now));
    co_await timer.async_wait(asio::use_awaitable);
    step = std::min<Duration>(step * 2, std::chrono::milliseconds(50));
  }
}

Task<bool> end_helpers_of(std::shared_ptr<BrowserProcess::State> s, Duration grace, Duration limit) {
  // No co_await inside a short-circuit condition: g++ 12 destroys the
  // temporary of an operand it never evaluated.
  if (grace > Duration::zero()) {
    bool gone = co_await helpers_gone_within(s, grace);
    if (gone) co_return true;
  }
  s->kill_and_reap();
  co_return co_await helpers_gone_within(s, limit);
}
}  // namespace

Task<bool> BrowserProcess::end_helpers(Duration grace, Duration limit) { return end_helpers_of(s_, grace, limit); }

std::string BrowserProcess::stderr_tail() const {
  std::lock_guard lk(s_->m);
  std::string out;
  for (const auto& l : s_->tail) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

namespace {
Task<Result<int>> wait_for_exit(std::shared_ptr<BrowserProcess::State> s) {
  for (;;) {
    if (s->reap(false)) {
      std::lock_guard lk(s->m);
      co_return s->status;
    }
    if (s->pidfd.is_open()) {
      auto [ec] = co_await s->pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) {
        // Closed under us (the process object is going away) or cancelled.
        if (!s->pidfd.is_open()) co_return fail(TarnwickError::browser_operation("the browser process was released"));
        co_await asio::this_coro::throw_if_cancelled();
        co_return fail(TarnwickError::browser_operation(ec.message()));
      }
      if (ec) co_return fail(TarnwickError::browser_operation(ec.message()));
    } else {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
}
}  // namespace

Task<Result<int>> BrowserProcess::wait() { return wait_for_exit(s_); }

namespace {

TarnwickError spawn_error(const fs::path& exe, int err) {
  return TarnwickError::browser_launch(fmt::format("cannot start {}: {}", exe.string(), std::strerror(err)));
}

// A parent-death signal belongs to the thread that forked, not to its
// process: forking on a caller's thread would kill the browser when that
// thread ends. So every browser is forked by one thread that lives as long as
// the process; when the process ends in any way (SIGKILL included) the kernel
// sends the browser SIGKILL, and its helpers end once their channel to it
// closes.
struct SpawnJob {
  const char* exe;
  char* const* argv;
  int stderr_fd;
  pid_t pid = -1;
  int error = 0;
  bool done = false;
};

// Between fork and exec only async-signal-safe calls: another thread may have
// held any lock at the moment of the fork.
[[noreturn]] void exec_child(const SpawnJob& job, pid_t parent, int devnull, int report_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent died before the signal was armed.
  if (::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  ::dup2(devnull, 0);
  ::dup2(devnull, 1);
  ::dup2(job.stderr_fd, 2);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(job.exe, job.argv, environ);
  int err = errno;
  [[maybe_unused]] ssize_t n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

void fork_exec(SpawnJob& job) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    job.error = errno;
    return;
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    job.error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) exec_child(job, parent, devnull, report[1]);
  int fork_errno = errno;
  ::close(devnull);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    job.error = fork_errno;
    return;
  }
  // The report pipe closes on exec: nothing read means the exec succeeded.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    job.error = err;
    return;
  }
  job.pid = pid;
}

class Spawner {
 public:
  Spawner() {
    // The thread takes no signals: they belong to the program's own threads.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread([this] { loop(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void run(SpawnJob& job) {
    std::unique_lock lk(m_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lk, [&] { return job.done; });
  }

 private:
  void loop() {
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty(); });
      SpawnJob* job = queue_.front();
      queue_.pop_front();
      lk.unlock();
      fork_exec(*job);
      lk.lock();
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<SpawnJob*> queue_;
};

// The spawner of this process. A forked child has no spawner thread (only
// the forking thread survives a fork), so it makes its own; the parent's
// object is left behind untouched, its lock possibly held by a thread that
// does not exist there.
std::mutex spawner_guard;
Spawner* spawner = nullptr;
pid_t spawner_pid = 0;
// Both locks are held across every fork, so a child never inherits one
// taken by a thread that it does not have.
[[maybe_unused]] const int spawner_fork_handlers = ::pthread_atfork(
    [] {
      spawner_guard.lock();
      live_processes().m.lock();
    },
    [] {
      live_processes().m.unlock();
      spawner_guard.unlock();
    },
    [] {
      live_processes().m.unlock();
      spawner_guard.unlock();
    });

Spawner& process_spawner() {
  std::lock_guard lk(spawner_guard);
  if (!spawner || spawner_pid != ::getpid()) {
    spawner = new Spawner;  // lives as long as the process
    spawner_pid = ::getpid();
  }
  return *spawner;
}

Result<std::shared_ptr<BrowserProcess>> start_process(asio::any_io_executor ex, const fs::path& exe,
                                                      const std::vector<std::string>& args) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(spawn_error(exe, errno));

  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(exe.string());
  for (const auto& a : args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  static const int at_exit_registered = std::atexit(end_launched_browsers);
  (void)at_exit_registered;

  SpawnJob job{exe.c_str(), argv.data(), pipefd[1]};
  process_spawner().run(job);
  ::close(pipefd[1]);
  if (job.error != 0) {
    ::close(pipefd[0]);
    return fail(spawn_error(exe, job.error));
  }
  pid_t pid = job.pid;
  auto st = std::make_shared<BrowserProcess::State>(ex);
  st->pid = pid;
  {
    LiveProcesses& live = live_processes();
    std::lock_guard lk(live.m);
    live.states.emplace(st.get(), ::getpid());
  }
  auto proc = std::make_shared<BrowserProcess>(st);
  error_code ec;
  st->err.assign(pipefd[0], ec);
  if (ec) {
    ::close(pipefd[0]);
    return fail(TarnwickError::browser_launch(fmt::format("cannot read the browser's standard error: {}", ec.message())));
  }
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    st->pidfd.assign(pfd, ec);
    if (ec) ::close(pfd);
  }
  st->read_stderr();
  return proc;
}

std::optional<std::string> read_active_port(const fs::path& profile) {
  std::ifstream in(profile / "DevToolsActivePort");
  std::string port, path;
  if (!in || !std::getline(in, port) || !std::getline(in, path)) return std::nullopt;
  if (port.empty() || path.empty()) return std::nullopt;
  return fmt::format("ws://127.0.0.1:{}{}", port, path);
}

// Ends once the browser's process has said something (its address, or that it will give none).
Task<Result<bool>> announcement(asio::experimental::concurrent_channel<void(error_code, std::string)>* announce) {
  (void)co_await announce->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return true;
}

}  // namespace

void end_launched_browsers() {
  LiveProcesses& live = live_processes();
  std::lock_guard lk(live.m);
  const pid_t self = ::getpid();
  std::vector<BrowserProcess::State*> with_dirs;
  for (const auto& [st, launcher] : live.states) {
    if (launcher != self) continue;
    st->kill_group();
    std::lock_guard slk(st->m);
    if (!st->exit_dirs.empty()) with_dirs.push_back(st);
  }
  if (with_dirs.empty()) return;
  // The temporary directories go once nothing of the browser can write into
  // them any more: the browser reaped, its helpers gone (they were killed
  // above and end within milliseconds; a helper that outlives a second is
  // left to write into a directory that is gone).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (BrowserProcess::State* st : with_dirs) {
    st->reap(true);
    while (st->any_helper_running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<fs::path> dirs;
    {
      std::lock_guard slk(st->m);
      dirs = std::exchange(st->exit_dirs, {});
    }
    for (const fs::path& d : dirs) {
      std::error_code ignored;
      fs::remove_all(d, ignored);
    }
  }
}

Task<Result<Launched>> spawn_browser(RuntimePtr rt, BrowserConfig config, Duration timeout) {
  Result<fs::path> exe = find_executable(config.executable);
  if (!exe) co_return fail(exe.error());
  if (config.user_data_dir) {
    // A file left by an earlier run would point at a dead port.
    std::error_code ignored;
    fs::remove(*config.user_data_dir / "DevToolsActivePort", ignored);
  }
  const WaitClock::time_point deadline = deadline_after(timeout);
  Result<std::shared_ptr<BrowserProcess>> proc = start_process(rt->make_strand(), *exe, build_arguments(config));
  if (!proc) co_return fail(proc.error());
  // From here on, every way out but success drops `proc`, which kills and
  // reaps the child (cancellation included: the frame is destroyed).
  std::shared_ptr<BrowserProcess::State> st = (*proc)->s_;
  // The file names no address: a browser whose port was taken on 127.0.0.1
  // listens on [::1] and says so only on its standard error, which it writes
  // together with the file. Once the file is there the line is given a
  // moment to arrive; the file alone serves a browser that never prints it.
  std::optional<std::chrono::steady_clock::time_point> file_seen;
  constexpr auto kLineAfterFile = std::chrono::milliseconds(1000);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (file_seen && config.user_data_dir) {
        if (auto u = read_active_port(*config.user_data_dir)) co_return Launched{std::move(*proc), std::move(*u)};
      }
      (*proc)->kill();
      co_return fail(TarnwickError::timeout(fmt::format("the browser did not announce its DevTools address within {} ms",
                                                        std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())));
    }
    // Abandoned by the caller, the wait throws; dropping `proc` kills the child.
    const Duration step = std::min<Duration>(std::chrono::milliseconds(100), deadline - now);
    (void)co_await with_timeout(announcement(&st->announce), step);
    // Whichever woke us: what was announced, if anything.
    if (std::optional<std::pair<error_code, std::string>> said = st->take_announcement()) {
      auto [ec, url] = std::move(*said);
      if (!ec) co_return Launched{std::move(*proc), std::move(url)};
      if (ec == asio::error::address_in_use) {
        (*proc)->kill();
        co_return fail(TarnwickError::browser_launch(
            fmt::format("{}: {}", kDevToolsPortTaken, (*proc)->stderr_tail())));
      }
      if (config.user_data_dir) {
        if (auto u = read_active_port(*config.user_data_dir)) co_return Launched{std::move(*proc), std::move(*u)};
      }
      (*proc)->kill();
      std::optional<int> status = (*proc)->exit_status();
      std::string tail = (*proc)->stderr_tail();
      co_return fail(TarnwickError::browser_launch(fmt::format(
          "the browser exited before announcing its DevTools address (status {}){}{}", status ? *status : -1,
          tail.empty() ? "" : ": ", tail)));
    }
    if (config.user_data_dir) {
      if (auto u = read_active_port(*config.user_data_dir)) {
        if (!file_seen) file_seen = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - *file_seen >= kLineAfterFile) {
          co_return Launched{std::move(*proc), std::move(*u)};
        }
      }
    }
  }
}

}  // namespace tarnwick::cdp
