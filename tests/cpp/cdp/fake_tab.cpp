/*
 * Runs a real DevTools client against a FakePeer whose script is this object's script(): the
 * constructor connects, spawns the client's handler on the runtime and attaches page to target T1.
 * Each page command is answered from answer_once/answer entries looked up under m_ as it arrives.
 * Held commands wait in held_ until release() sends a Test.trigger on the browser session. emit
 * and detach use the same trigger, so its reply comes after everything it carries, and those calls
 * return only once the client has seen it.
 */
#include "cdp/fake_tab.h"

#include <thread>

#include <gtest/gtest.h>

namespace tarnwick::trackers_test {

namespace {
constexpr const char* kTarget = "T1";
constexpr const char* kSession = "S1";
// A command of the test itself, sent on the browser session: the fake
// browser performs the actions it carries, then answers it.
constexpr const char* kTrigger = "Test.trigger";
}  // namespace

FakeTab::FakeTab() {
  peer_ = std::make_unique<cdp::testing::FakePeer>(
      [this](const json& msg, cdp::testing::FakePeer::Out& out) { return script(msg, out); });
  rt = *cdp::Runtime::create(4);
  auto connected = rt->block_on(cdp::connect(rt, peer_->ws_url(), 2s));
  // A failed connect or attach marks the test failed but still returns, leaving page invalid;
  // tests check page.valid() before using it.
  if (!connected) {
    ADD_FAILURE() << connected.error().text();
    return;
  }
  browser_ = std::move(connected->browser);
  // The handler is spawned before get_page is awaited, and block_on waits for the attach result.
  handler_ = rt->spawn(connected->handler.run());
  auto attached = rt->block_on(browser_.get_page(kTarget));
  if (!attached) {
    ADD_FAILURE() << attached.error().text();
    return;
  }
  page = *attached;
}

// browser_ is replaced with an empty Browser before the handler is joined. The join is skipped
// when the constructor stopped before spawning the handler.
FakeTab::~FakeTab() {
  browser_ = cdp::Browser();
  if (handler_.valid()) (void)handler_.join();
}

bool FakeTab::script(const json& msg, cdp::testing::FakePeer::Out& out) {
  const std::string method = msg.value("method", "");
  // The attach is answered with session S1 before the lock is taken and whatever the test has
  // scripted, so every FakeTab gets the same session id.
  if (method == "Target.attachToTarget") {
    out.reply(msg, json{{"sessionId", kSession}});
    return true;
  }
  // m_ guards standing_, once_ and held_, which the test thread changes through answer,
  // answer_once and, indirectly, release.
  std::lock_guard lk(m_);
  // A trigger's actions go out in this order: events, then replies to the released commands, then
  // then_events, then the trigger's own reply. The peer performs them in order, so the client sees
  // all of them before the trigger's result.
  if (method == kTrigger) {
    const json& p = msg["params"];
    for (const json& e : p.value("events", json::array())) {
      // Events default to session S1; detach passes an empty session to send on the browser
      // connection instead.
      out.event(e["method"], e["params"], e.value("session", std::string(kSession)));
    }
    if (p.contains("release")) {
      const std::string which = p["release"];
      // held_[which] creates an empty entry when nothing was held, so releasing such a method only
      // answers the trigger.
      for (const json& held : held_[which]) {
        if (p.contains("error")) {
          out.error(held, p["error"]);
        } else {
          out.reply(held);
        }
      }
      held_[which].clear();
    }
    for (const json& e : p.value("then_events", json::array())) {
      out.event(e["method"], e["params"], e.value("session", std::string(kSession)));
    }
    out.reply(msg);
    return true;
  }
  // Commands off the page session fall back to the peer's default empty result.
  if (msg.value("sessionId", "") != kSession) return false;
  Answer a;
  // One-off answers are used first, in FIFO order, then the standing one; with neither, the
  // default Answer is Result with an empty object. Example: answer("X", with(a)) and then
  // answer_once("X", error("e")) give the first X the error and each later X the result a.
  if (auto it = once_.find(method); it != once_.end() && !it->second.empty()) {
    a = std::move(it->second.front());
    it->second.pop_front();
  } else if (auto st = standing_.find(method); st != standing_.end()) {
    a = st->second;
  }
  switch (a.kind) {
    case Answer::Result:
      out.reply(msg, a.result);
      break;
    case Answer::Error:
      out.error(msg, a.message);
      break;
    case Answer::Hold:
      // The whole message is kept so the later reply can echo its id.
      held_[method].push_back(msg);
      break;
    // Returning true with no action keeps the peer from sending its default reply, so the command
    // expires on the client side.
    case Answer::Silent:
      break;
  }
  return true;
}

void FakeTab::answer(const std::string& method, Answer a) {
  std::lock_guard lk(m_);
  standing_[method] = std::move(a);
}

void FakeTab::answer_once(const std::string& method, Answer a) {
  std::lock_guard lk(m_);
  once_[method].push_back(std::move(a));
}

void FakeTab::release(const std::string& method, std::optional<std::string> error,
                      const std::vector<std::pair<std::string, json>>& then) {
  json p{{"release", method}};
  if (error) p["error"] = *error;
  json list = json::array();
  for (const auto& [name, params] : then) list.push_back({{"method", name}, {"params", params}});
  // then_events is always set, even when empty, and the script iterates it with the same default.
  p["then_events"] = std::move(list);
  auto r = rt->block_on(browser_.execute(kTrigger, std::move(p)));
  EXPECT_TRUE(r) << r.error().text();
}

void FakeTab::emit(const std::string& method, json params) { emit_all({{method, std::move(params)}}); }

void FakeTab::emit_all(const std::vector<std::pair<std::string, json>>& events) {
  json list = json::array();
  for (const auto& [method, params] : events) list.push_back({{"method", method}, {"params", params}});
  auto r = rt->block_on(browser_.execute(kTrigger, json{{"events", std::move(list)}}));
  EXPECT_TRUE(r) << r.error().text();
}

void FakeTab::detach() {
  json e{{"method", "Target.detachedFromTarget"},
         {"params", {{"sessionId", kSession}, {"targetId", kTarget}}},
         {"session", ""}};
  auto r = rt->block_on(browser_.execute(kTrigger, json{{"events", json::array({e})}}));
  EXPECT_TRUE(r) << r.error().text();
}

// The list is rebuilt from everything the peer has recorded and filtered to S1. A command without
// params yields an empty object.
std::vector<json> FakeTab::sent(const std::string& method) const {
  std::vector<json> out;
  for (const json& msg : peer_->received()) {
    if (msg.value("sessionId", "") == kSession && msg.value("method", "") == method) {
      out.push_back(msg.value("params", json::object()));
    }
  }
  return out;
}

std::vector<std::string> FakeTab::sent_methods() const {
  std::vector<std::string> out;
  for (const json& msg : peer_->received()) {
    if (msg.value("sessionId", "") == kSession) out.push_back(msg.value("method", ""));
  }
  return out;
}

bool FakeTab::wait_sent(const std::string& method, std::size_t n, std::chrono::milliseconds within) const {
  // Each poll re-reads the full received list, so n counts every such command since the tab was
  // created.
  return eventually([&] { return sent(method).size() >= n; }, within);
}

}  // namespace tarnwick::trackers_test
