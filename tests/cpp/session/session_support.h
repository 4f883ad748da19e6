// Shared pieces of the session tests: a session with fast, deterministic
// defaults and a temporary directory that cleans up after itself.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "session/session.h"

namespace testing_support {

// Milliseconds since `since` on the steady clock.
inline long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// No retries, no environment proxies, a short timeout.
inline tarnwick::Session make_session(const std::function<void(tarnwick::SessionOptions&)>& tweak = {}) {
  tarnwick::SessionOptions o;
  o.retry_times = 0;
  o.retry_interval_ms = 0;
  o.timeout_secs = 5;
  o.use_env_proxy = false;
  if (tweak) tweak(o);
  auto s = tarnwick::Session::create(std::move(o));
  if (!s) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("tw-session-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path write(const std::string& name, const std::string& data) const {
    std::ofstream(path / name, std::ios::binary) << data;
    return path / name;
  }
  // Every file and folder below the directory, relative and sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path))
      out.push_back(std::filesystem::relative(e.path(), path).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace testing_support
