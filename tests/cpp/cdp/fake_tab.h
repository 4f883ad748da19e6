// One attached page of our DevTools client, wired to a fake browser whose
// answers the test scripts per method: the trackers run against the real
// client, with events put in and commands read back.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/client.h"
#include "cdp/fake_peer.h"
#include "cdp/runtime.h"
#include "settings/settings.h"

namespace tarnwick::trackers_test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// How the fake browser answers one command.
struct Answer {
  enum Kind { Result, Error, Hold, Silent } kind = Result;
  json result = json::object();
  std::string message;

  static Answer with(json r) { return {Result, std::move(r), {}}; }
  static Answer error(std::string m) { return {Error, json::object(), std::move(m)}; }
  // No answer until release().
  static Answer hold() { return {Hold, json::object(), {}}; }
  // Never any answer: the command expires.
  static Answer silent() { return {Silent, json::object(), {}}; }
};

class FakeTab {
 public:
  FakeTab();
  ~FakeTab();
  FakeTab(const FakeTab&) = delete;
  FakeTab& operator=(const FakeTab&) = delete;

  // Every later command of `method` on the page.
  void answer(const std::string& method, Answer a);
  // The next command of `method` only; then the standing answer again.
  void answer_once(const std::string& method, Answer a);
  // Answers every held command of `method` (with an empty result, or the
  // error text when given), then sends the events `then`.
  void release(const std::string& method, std::optional<std::string> error = std::nullopt,
               const std::vector<std::pair<std::string, json>>& then = {});

  // Page events, delivered to the page's streams before this returns.
  void emit(const std::string& method, json params);
  void emit_all(const std::vector<std::pair<std::string, json>>& events);
  // The browser detaches the page's session: its streams end.
  void detach();

  // Parameters of the page's commands of `method`, in the order sent.
  std::vector<json> sent(const std::string& method) const;
  // Page commands in the order sent (methods only).
  std::vector<std::string> sent_methods() const;
  // Polls until `n` commands of `method` were sent.
  bool wait_sent(const std::string& method, std::size_t n, std::chrono::milliseconds within = 2000ms) const;

  cdp::RuntimePtr rt;
  cdp::Page page;

 private:
  bool script(const json& msg, cdp::testing::FakePeer::Out& out);

  mutable std::mutex m_;
  std::map<std::string, Answer> standing_;
  std::map<std::string, std::deque<Answer>> once_;
  std::map<std::string, std::vector<json>> held_;

  std::unique_ptr<cdp::testing::FakePeer> peer_;
  cdp::Browser browser_;
  cdp::TaskHandle handler_;
};

// Polls `pred` every millisecond until it holds or `within` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = 2000ms) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Test settings for one scope: a short DevTools timeout, and whatever else
// the test sets.
class ScopedSettings {
 public:
  explicit ScopedSettings(SettingsSnapshot s) { settings::testing::override_snapshot(std::move(s)); }
  static ScopedSettings cdp_timeout(double secs) {
    SettingsSnapshot s;
    s.cdp_timeout_secs = secs;
    return ScopedSettings(s);
  }
  ~ScopedSettings() { settings::testing::override_snapshot(std::nullopt); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;
  ScopedSettings(ScopedSettings&&) = default;
};

}  // namespace tarnwick::trackers_test
