#include "cdp/connection.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cdp/fake_peer.h"
#include "settings/settings.h"

namespace tarnwick::cdp {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FakePeer;

// A connection to a fake peer with its handler task running.
struct Wired {
  explicit Wired(FakePeer::Script script = nullptr) : peer(std::move(script)) {
    rt = *Runtime::create(4);
    auto opened = rt->block_on(Connection::open(rt, peer.ws_url(), 2s));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().detail());
    conn = *opened;
    handler = rt->spawn(conn.handler().run([this](const TarnwickError& e) {
      std::lock_guard lk(m);
      errors.push_back(e.detail());
    }));
  }
  ~Wired() {
    conn.close();
    handler.join();
  }
  Result<json> call(const Session& s, std::string method, json params = json::object()) {
    return rt->block_on(s.call(method, std::move(params)));
  }
  std::vector<std::string> error_texts() {
    std::lock_guard lk(m);
    return errors;
  }

  FakePeer peer;
  RuntimePtr rt;
  Connection conn;
  TaskHandle handler;
  std::mutex m;
  std::vector<std::string> errors;
};

// Collects up to `n` events (or until the stream ends).
Task<Result<std::vector<Event>>> collect(EventStream* s, std::size_t n) {
  std::vector<Event> out;
  while (out.size() < n) {
    std::optional<std::optional<Event>> e;
    auto r = co_await with_timeout(
        [](EventStream* s) -> Task<Result<std::optional<Event>>> { co_return co_await s->next(); }(s), 2s);
    if (!r || !*r || !**r) break;
    out.push_back(std::move(***r));
  }
  co_return out;
}

TEST(Connection, AnswersCarryTheResultOrTheBrowsersErrorText) {
  Wired w([](const json& m, FakePeer::Out& out) {
    std::string method = m.value("method", "");
    if (method == "Echo") {
      out.reply(m, json{{"echo", m["params"]}});
    } else if (method == "DOM.describeNode") {
      out.error(m, "Could not find node with given id");
    } else if (method == "Target.activateTarget") {
      out.error(m, "Invalid parameters", -32602, "Failed to deserialize params.targetId");
    } else {
      return false;
    }
    return true;
  });
  auto r = w.call(w.conn.browser(), "Echo", json{{"a", 1}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["echo"]["a"], 1);

  struct Case {
    std::string method;
    std::string text;
  } cases[] = {{"DOM.describeNode", "Could not find node with given id"},
               {"Target.activateTarget", "Invalid parameters: Failed to deserialize params.targetId"}};
  for (const auto& c : cases) {
    auto e = w.call(w.conn.browser(), c.method);
    ASSERT_FALSE(e) << c.method;
    EXPECT_EQ(e.error().detail(), c.text);
  }
}

TEST(Connection, IdsAreMonotonicAndSessionsAreAddressed) {
  Wired w;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.call(w.conn.browser(), "A"));
  ASSERT_TRUE(w.call(w.conn.session("S1"), "B"));
  auto got = w.peer.received();
  std::vector<std::uint64_t> ids;
  for (auto& m : got) {
    if (m.value("method", "") == "Target.setDiscoverTargets") {
      EXPECT_EQ(m["params"]["discover"], true);
      continue;
    }
    ids.push_back(m["id"].get<std::uint64_t>());
  }
  ASSERT_EQ(ids.size(), 4u);
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);
  EXPECT_FALSE(got.back().contains("sessionId") && got.back()["method"] == "A");
  EXPECT_EQ(got.back()["sessionId"], "S1");
}

TEST(Connection, AnUnansweredCallExpiresAndItsLateAnswerIsDropped) {
  std::atomic<int> slow_id{-1};
  Wired w([&](const json& m, FakePeer::Out& out) {
    std::string method = m.value("method", "");
    if (method == "Slow") {
      slow_id = m["id"].get<int>();
      return true;  // no answer now
    }
    if (method == "Fast") {
      // The late answer of the abandoned call arrives first.
      out.raw(json{{"id", slow_id.load()}, {"result", {{"who", "slow"}}}}.dump());
      out.reply(m, json{{"who", "fast"}});
      return true;
    }
    return false;
  });
  // A C++-only short DevTools timeout, as the browser layer reads it.
  SettingsSnapshot snap;
  snap.cdp_timeout_secs = 0.05;
  settings::testing::override_snapshot(snap);
  auto expiring = [](Session s) -> Task<Result<json>> {
    Duration d = settings::cdp_timeout_duration();
    std::uint64_t figure = settings::timeout_duration_millis(d);
    std::optional<Result<json>> r = co_await with_timeout(s.call("Slow"), d);
    if (!r) co_return fail(settings::timeout_error("Page::slow()", figure));
    co_return std::move(*r);
  };
  auto started = std::chrono::steady_clock::now();
  auto r = w.rt->block_on(expiring(w.conn.browser()));
  settings::testing::override_snapshot(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), ErrorVariant::Timeout);
  EXPECT_EQ(r.error().detail(), "Page::slow() timed out after 50 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  auto fast = w.call(w.conn.browser(), "Fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ((*fast)["who"], "fast");
  EXPECT_TRUE(w.error_texts().empty());
}

TEST(Connection, ASubscriptionGetsItsKindsInWireOrderPerSession) {
  Wired w([](const json& m, FakePeer::Out& out) {
    if (m.value("method", "") != "Burst") return false;
    out.event("Network.requestWillBeSent", {{"n", 1}});
    out.event("Network.responseReceived", {{"n", 2}});
    out.event("Page.loadEventFired", {{"n", 3}});                      // not asked for
    out.event("Network.requestWillBeSent", {{"n", 4}}, "S1");          // another session
    out.event("Network.loadingFinished", {{"n", 5}});
    out.event("Network.requestWillBeSent", {{"n", 6}});
    out.reply(m);
    return true;
  });
  // Registered before the call that triggers the events: nothing is missed.
  EventStream net = w.conn.browser().subscribe(
      {"Network.requestWillBeSent", "Network.responseReceived", "Network.loadingFinished"});
  EventStream again = w.conn.browser().subscribe({"Network.requestWillBeSent"});
  EventStream s1 = w.conn.session("S1").subscribe({"Network.requestWillBeSent"});
  ASSERT_TRUE(w.call(w.conn.browser(), "Burst"));

  auto got = w.rt->block_on(collect(&net, 4)).value();
  std::vector<int> order;
  for (auto& e : got) order.push_back(e.params["n"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 5, 6}));

  auto twice = w.rt->block_on(collect(&again, 2)).value();
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[1].params["n"], 6);

  auto other = w.rt->block_on(collect(&s1, 1)).value();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].session_id, "S1");
  EXPECT_EQ(other[0].params["n"], 4);
}

// A wait for the next event that runs out is a timeout, not a failure, and
// the stream goes on delivering afterwards.
TEST(Connection, AnEventWaitThatExpiresIsATimeoutAndTheStreamGoesOn) {
  Wired w([](const json& m, FakePeer::Out& out) {
    if (m.value("method", "") != "Later") return false;
    out.event("Page.frameNavigated", {{"n", 1}});
    out.reply(m);
    return true;
  });
  EventStream s = w.conn.browser().subscribe({"Page.frameNavigated"});
  Result<std::string> expired = w.rt->block_on([](EventStream* s) -> Task<Result<std::string>> {
    auto r = co_await with_timeout(
        [](EventStream* s) -> Task<Result<std::optional<Event>>> { co_return co_await s->next(); }(s), 30ms);
    if (!r) co_return std::string("timeout");
    co_return *r ? std::string("an event") : "failure: " + r->error().text();
  }(&s));
  EXPECT_EQ(expired.value(), "timeout");
  ASSERT_TRUE(w.call(w.conn.browser(), "Later"));
  auto got = w.rt->block_on(collect(&s, 1)).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].params["n"], 1);
}

TEST(Connection, LosingTheConnectionFailsCallsAndEndsStreams) {
  Wired w([](const json& m, FakePeer::Out& out) {
    if (m.value("method", "") != "Drop") return false;
    out.event("Page.frameNavigated", {{"n", 1}});
    out.drop();
    return true;
  });
  EventStream s = w.conn.browser().subscribe({"Page.frameNavigated"});
  auto r = w.call(w.conn.browser(), "Drop");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail().find("connection closed"), std::string::npos);
  // Queued events are still delivered, then the stream ends.
  auto got = w.rt->block_on(collect(&s, 5)).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(s.ended());
  EXPECT_TRUE(w.handler.join());
  EXPECT_TRUE(w.handler.finished());
  EXPECT_TRUE(w.conn.closed());
  auto after = w.call(w.conn.browser(), "Any");
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().detail().find("connection closed"), std::string::npos);
  // A stream asked for after the end is ended at once.
  EXPECT_TRUE(w.conn.browser().subscribe({"X"}).ended());
}

TEST(Connection, DetachingASessionFailsItsCallsAndEndsItsStreams) {
  Wired w([](const json& m, FakePeer::Out& out) {
    std::string method = m.value("method", "");
    if (method == "Hang") return true;
    if (method == "Detach") {
      out.event("Target.detachedFromTarget", {{"sessionId", "S9"}, {"targetId", "T9"}});
      out.reply(m);
      return true;
    }
    return false;
  });
  EventStream s = w.conn.session("S9").subscribe({"Page.loadEventFired"});
  EventStream browser_level = w.conn.browser().subscribe({"Target.detachedFromTarget"});
  auto hang = [](Session s) -> Task<Result<json>> { co_return co_await s.call("Hang"); };
  std::optional<Result<json>> hung;
  std::thread t([&] { hung = w.rt->block_on(hang(w.conn.session("S9"))); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(w.call(w.conn.browser(), "Detach"));
  t.join();
  ASSERT_TRUE(hung && !*hung);
  EXPECT_NE(hung->error().detail().find("session detached"), std::string::npos);
  EXPECT_TRUE(w.rt->block_on(collect(&s, 1)).value().empty());
  EXPECT_TRUE(s.ended());
  // A call that starts after the detach fails at once: nothing would ever answer it.
  auto bounded = [](Session s) -> Task<Result<json>> {
    std::optional<Result<json>> r = co_await with_timeout(s.call("Hang"), 5s);
    if (!r) co_return fail(TarnwickError::io("no answer within 5 s"));
    co_return std::move(*r);
  };
  Result<json> late = w.rt->block_on(bounded(w.conn.session("S9")));
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().detail().find("session detached"), std::string::npos) << late.error().detail();
  EXPECT_EQ(w.rt->block_on(collect(&browser_level, 1)).value().size(), 1u);
  // The connection itself goes on.
  EXPECT_TRUE(w.call(w.conn.browser(), "Still"));
}

// How deep the calling thread's stack is here, in bytes (a worker of the
// runtime may be any thread of its pool, each with a stack of its own).
[[gnu::noinline]] std::size_t stack_depth_here() {
  pthread_attr_t attr;
  void* low = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  return static_cast<char*>(low) + size - static_cast<char*>(__builtin_frame_address(0));
}

// A call refused as it starts (its session detached, or the connection
// closed) is failed from inside its own start, on the caller's strand. The
// caller must resume after that start, not inside it: resumed inside, the
// start went on with the state of an await that had already ended, and a
// task sending such calls one after the other (a tracker draining the events
// of a closed tab) nested each in the one before until it crashed.
TEST(Connection, CallsRefusedAsTheyStartResumeTheirCallerLater) {
  struct Case {
    std::string name;
    std::function<void(Wired&)> end;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"session detached", [](Wired& w) { ASSERT_TRUE(w.call(w.conn.browser(), "Detach")); }, "session detached"},
      {"connection closed", [](Wired& w) { w.conn.close(); }, "connection closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wired w([](const json& m, FakePeer::Out& out) {
      if (m.value("method", "") != "Detach") return false;
      out.event("Target.detachedFromTarget", {{"sessionId", "S9"}, {"targetId", "T9"}});
      out.reply(m);
      return true;
    });
    EventStream detached = w.conn.browser().subscribe({"Target.detachedFromTarget"});
    c.end(w);
    if (c.name == "session detached") ASSERT_EQ(w.rt->block_on(collect(&detached, 1)).value().size(), 1u);

    struct Outcome {
      int refused = 0;
      std::string last_error;
      std::size_t shallowest = SIZE_MAX, deepest = 0;
    } outcome;
    // Each call under a deadline, as every command of the library is: the
    // deadline runs the call as a child task, whose end resumes the caller.
    TaskHandle task = w.rt->spawn([](Session s, Outcome* o) -> Task<void> {
      for (int i = 0; i < 2000; ++i) {
        const std::size_t here = stack_depth_here();
        o->shallowest = std::min(o->shallowest, here);
        o->deepest = std::max(o->deepest, here);
        std::optional<Result<json>> r = co_await with_timeout(s.call("Refused"), 5s);
        if (!r || *r) co_return;
        ++o->refused;
        o->last_error = r->error().detail();
      }
    }(w.conn.session("S9"), &outcome));
    ASSERT_TRUE(task.join());
    EXPECT_FALSE(task.failure()) << *task.failure();
    EXPECT_EQ(outcome.refused, 2000);
    EXPECT_NE(outcome.last_error.find(c.text), std::string::npos) << outcome.last_error;
    // Every call starts at the same depth; resumed inside the start of the
    // one before, each would start a few hundred bytes deeper.
    EXPECT_LT(outcome.deepest - outcome.shallowest, 64u * 1024u);
  }
}

// While a dialog holds the renderer, an input call in flight on the tab's
// session is done (it opened the dialog; the browser answers it only once
// the dialog is closed), a renderer call fails naming the dialog, and any
// other call waits for its answer. Late answers of the first two are dropped.
TEST(Connection, ADialogHoldEndsInputInFlightAsDoneAndFailsRendererCalls) {
  std::mutex held_m;
  std::vector<json> held;
  Wired w([&](const json& m, FakePeer::Out& out) {
    const std::string method = m.value("method", "");
    if (method == "Input.dispatchMouseEvent" || method == "Runtime.evaluate" || method == "Network.enable") {
      std::lock_guard lk(held_m);
      held.push_back(m);
      return true;  // answered later
    }
    if (method == "Answer") {
      std::lock_guard lk(held_m);
      for (const json& h : held) out.reply(h, json{{"late", h["method"]}});
      out.reply(m);
      return true;
    }
    return false;
  });
  const Session tab = w.conn.session("S1");
  // Bounded, so that a call left waiting fails the test instead of hanging it.
  auto bounded = [&](std::string method, json params) {
    auto go = [](Session s, std::string method, json params) -> Task<Result<json>> {
      std::optional<Result<json>> r = co_await with_timeout(s.call(method, std::move(params)), 5s);
      if (!r) co_return fail(settings::timeout_error(method, 5000));
      co_return std::move(*r);
    };
    return w.rt->block_on(go(tab, std::move(method), std::move(params)));
  };
  std::optional<Result<json>> input, script, plain;
  std::thread t1([&] { input = bounded("Input.dispatchMouseEvent", json{{"type", "mouseReleased"}}); });
  std::thread t2([&] { script = bounded("Runtime.evaluate", json::object()); });
  std::atomic<bool> plain_done{false};
  std::thread t3([&] {
    plain = bounded("Network.enable", json::object());
    plain_done = true;
  });
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(held_m);
      if (held.size() == 3) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(w.conn.renderer_held("S1"));
  w.conn.hold_renderer_calls("S1", "a JavaScript alert dialog is open: hi");
  t1.join();
  t2.join();
  EXPECT_TRUE(w.conn.renderer_held("S1"));
  EXPECT_FALSE(w.conn.renderer_held("S2"));
  ASSERT_TRUE(input && *input) << (input && !*input ? input->error().text() : "");
  EXPECT_TRUE(is_dialog_cut_answer(**input));
  ASSERT_TRUE(script && !*script);
  EXPECT_EQ(script->error().detail(), "a JavaScript alert dialog is open: hi");
  EXPECT_FALSE(plain_done.load());

  // The browser answers everything once the dialog is closed: only the call
  // still waiting takes its answer.
  w.conn.hold_renderer_calls("S1", std::nullopt);
  EXPECT_FALSE(w.conn.renderer_held("S1"));
  ASSERT_TRUE(w.call(w.conn.browser(), "Answer"));
  t3.join();
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((**plain)["late"], "Network.enable");
  EXPECT_FALSE(is_dialog_cut_answer(**plain));
  EXPECT_TRUE(w.error_texts().empty());
}

// A stream asked of a session that has already ended (detached by the
// browser, ended by us, or on a connection that is gone) is ended at once: a
// tracker started on a closed tab must not wait forever. Other sessions and
// the browser itself go on as before.
TEST(Connection, SubscribingToAnEndedSessionGivesAnEndedStream) {
  Wired w([](const json& m, FakePeer::Out& out) {
    if (m.value("method", "") != "Detach") return false;
    out.event("Target.detachedFromTarget", {{"sessionId", m["params"].value("sessionId", "")}, {"targetId", "T"}});
    out.reply(m);
    return true;
  });
  auto next_or_end = [&](EventStream* s) {
    // nullopt: still waiting after the bound; an empty event: the stream ended.
    auto r = w.rt->block_on([](EventStream* s) -> Task<Result<std::optional<std::optional<Event>>>> {
      auto e = co_await with_timeout(
          [](EventStream* s) -> Task<Result<std::optional<Event>>> { co_return co_await s->next(); }(s), 500ms);
      if (!e) co_return std::optional<std::optional<Event>>();
      co_return std::optional<std::optional<Event>>(std::move(e->value()));
    }(s));
    return r.value();
  };
  // Detached by the browser (it reported Target.detachedFromTarget) before the
  // subscription was asked for; ended by us; never a live session at all.
  ASSERT_TRUE(w.call(w.conn.browser(), "Detach", {{"sessionId", "GONE"}}));
  w.conn.end_session("ENDED", "the test ended it");
  for (const char* sid : {"GONE", "ENDED"}) {
    SCOPED_TRACE(sid);
    EventStream s = w.conn.session(sid).subscribe({"Page.loadEventFired", "Page.javascriptDialogOpening"});
    EXPECT_TRUE(s.ended());
    auto got = next_or_end(&s);
    ASSERT_TRUE(got.has_value()) << "the stream never ended";
    EXPECT_FALSE(got->has_value());
    std::vector<std::string> names{"Page.frameNavigated"};
    EXPECT_TRUE(w.conn.session(sid).subscribe(std::span<const std::string>(names)).ended());
  }
  // A live session still gets its events, and the browser its own.
  EventStream live = w.conn.session("LIVE").subscribe({"Target.detachedFromTarget"});
  EventStream browser_level = w.conn.browser().subscribe({"Target.detachedFromTarget"});
  EXPECT_FALSE(live.ended());
  ASSERT_TRUE(w.call(w.conn.browser(), "Detach", {{"sessionId", "OTHER"}}));
  auto ev = next_or_end(&browser_level);
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((**ev).params["sessionId"], "OTHER");
  EXPECT_FALSE(live.ended());

  // Once the connection is closed, every new stream ends, whatever its session.
  w.conn.close();
  for (Session sess : {w.conn.browser(), w.conn.session("LIVE"), w.conn.session("NEW")}) {
    EventStream s = sess.subscribe({"Page.loadEventFired"});
    auto got = next_or_end(&s);
    ASSERT_TRUE(got.has_value()) << "the stream never ended for session '" << sess.id() << "'";
    EXPECT_FALSE(got->has_value());
  }
  auto end_of_live = next_or_end(&live);
  ASSERT_TRUE(end_of_live.has_value());
  EXPECT_FALSE(end_of_live->has_value());
}

TEST(Connection, BadMessagesBecomeHandlerErrorsAndTheLoopGoesOn) {
  Wired w([](const json& m, FakePeer::Out& out) {
    if (m.value("method", "") != "Garbage") return false;
    out.raw("this is not json");
    out.raw(R"({"neither":"id nor method"})");
    out.reply(m);
    return true;
  });
  ASSERT_TRUE(w.call(w.conn.browser(), "Garbage"));
  auto errors = w.error_texts();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "unparseable DevTools message");
  EXPECT_EQ(errors[1], "DevTools message without id or method");
}

TEST(Connection, TheDefaultHandlerPrintsErrorLines) {
  FakePeer peer([](const json& m, FakePeer::Out& out) {
    if (m.value("method", "") != "Garbage") return false;
    out.raw("{broken");
    out.reply(m);
    return true;
  });
  auto rt = *Runtime::create(2);
  Connection conn = rt->block_on(Connection::open(rt, peer.ws_url(), 2s)).value();
  ::testing::internal::CaptureStderr();
  TaskHandle h = rt->spawn(conn.handler().run());
  auto r = rt->block_on(conn.browser().call("Garbage"));
  conn.close();
  h.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_NE(err.find("tarnwick handler error: unparseable DevTools message\n"), std::string::npos) << err;
}

TEST(Connection, AbortingTheHandlerEndsTheConnection) {
  Wired w([](const json& m, FakePeer::Out&) { return m.value("method", "") == "Hang"; });
  std::optional<Result<json>> hung;
  std::thread t([&] { hung = w.rt->block_on(w.conn.browser().call("Hang")); });
  std::this_thread::sleep_for(20ms);
  w.handler.abort();
  t.join();
  ASSERT_TRUE(hung && !*hung);
  EXPECT_TRUE(w.handler.join());
  EXPECT_TRUE(w.handler.aborted());
  EXPECT_TRUE(w.conn.closed());
}

TEST(Connection, ManyThreadsCallAtOnceAndEachGetsItsOwnAnswer) {
  Wired w([](const json& m, FakePeer::Out& out) {
    out.reply(m, json{{"n", m["params"].value("n", -1)}});
    return true;
  });
  constexpr int kThreads = 8, kCalls = 50;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        int n = t * 1000 + i;
        auto r = w.call(w.conn.browser(), "Echo", json{{"n", n}});
        if (!r || (*r)["n"] != n) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Callers write their own frames while the connection's loop reads: several
// threads at once, events streaming between the answers, and big messages
// that overflow the socket buffer (the loop's writer finishes those) mixed
// with small ones. Any interleaving of frames would break the peer's parse.
TEST(Connection, CallersWriteWhileEventsStreamAndBigMessagesQueue) {
  Wired w([](const json& m, FakePeer::Out& out) {
    if (m.value("method", "") != "Echo") return false;
    const json& p = m["params"];
    int n = p.value("n", -1);
    out.event("Test.tick", {{"n", n}});
    json result{{"n", n}, {"size", p.value("blob", std::string()).size()}};
    if (p.value("big", false)) result["blob"] = std::string(3 << 20, 'r');
    out.reply(m, std::move(result));
    return true;
  });
  EventStream ticks = w.conn.browser().subscribe({"Test.tick"});
  std::atomic<int> observed{0};
  auto token = w.conn.observe({}, [&](const Event&) { ++observed; });
  constexpr int kThreads = 6, kCalls = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        int n = t * 1000 + i;
        bool big = t == 0 && i % 10 == 0;
        json params{{"n", n}, {"big", big}};
        if (big) params["blob"] = std::string(4 << 20, 'q');
        auto r = w.call(w.conn.browser(), "Echo", std::move(params));
        if (!r || (*r)["n"] != n || (*r)["size"] != (big ? (4u << 20) : 0u) ||
            (big && (*r)["blob"].get_ref<const std::string&>().size() != (3u << 20))) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  auto got = w.rt->block_on(collect(&ticks, kThreads * kCalls)).value();
  ASSERT_EQ(got.size(), std::size_t{kThreads * kCalls});
  // Each thread's events arrive in the order of its calls.
  std::vector<int> last(kThreads, -1);
  for (auto& e : got) {
    int n = e.params["n"].get<int>();
    EXPECT_GT(n % 1000, last[n / 1000]);
    last[n / 1000] = n % 1000;
  }
  // Observers ran before each answer was delivered.
  EXPECT_GE(observed.load(), kThreads * kCalls);
  EXPECT_TRUE(w.error_texts().empty());
}

// The frames a client must handle besides whole text messages.
TEST(Connection, FragmentsPingsAndTheClosingHandshake) {
  std::string long_text = json{{"payload", std::string(200000, 'f')}}.dump();
  Wired w([&](const json& m, FakePeer::Out& out) {
    std::string method = m.value("method", "");
    if (method == "Fragmented") {
      out.fragments(json{{"id", m["id"]}, {"result", json::parse(long_text)}}.dump(), 7);
    } else if (method == "Ping") {
      out.ping("are you there");
      out.reply(m);
    } else if (method == "Close") {
      out.close();
    } else {
      return false;
    }
    return true;
  });
  auto r = w.call(w.conn.browser(), "Fragmented");
  ASSERT_TRUE(r) << r.error().detail();
  EXPECT_EQ((*r)["payload"].get_ref<const std::string&>().size(), 200000u);

  ASSERT_TRUE(w.call(w.conn.browser(), "Ping"));
  ASSERT_TRUE(w.call(w.conn.browser(), "After"));  // the peer reads our pong first
  EXPECT_EQ(w.peer.pongs(), std::vector<std::string>{"are you there"});

  auto closed = w.call(w.conn.browser(), "Close");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().detail(), "connection closed: the browser closed the connection");
  EXPECT_TRUE(w.handler.join());
  // The peer notes the answer once its own close returns.
  for (auto start = std::chrono::steady_clock::now();
       !w.peer.close_answered() && std::chrono::steady_clock::now() - start < 2s;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(w.peer.close_answered());
  EXPECT_TRUE(w.error_texts().empty());  // an orderly end is not a handler error
}

// Every kind of waiter learns of a lost connection: plain callers on several
// threads, a caller under a deadline, and a task on the runtime.
TEST(Connection, LosingTheConnectionReleasesEveryWaiter) {
  Wired w([](const json& m, FakePeer::Out& out) {
    std::string method = m.value("method", "");
    if (method == "Hang") return true;
    if (method == "Drop") {
      out.drop();
      return true;
    }
    return false;
  });
  auto under_deadline = [](Session s) -> Task<Result<json>> {
    auto r = co_await with_timeout(s.call("Hang"), 10s);
    if (!r) co_return fail(TarnwickError::browser_operation("deadline"));
    co_return std::move(*r);
  };
  std::vector<std::optional<Result<json>>> results(5);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      results[i] = i == 3 ? w.rt->block_on(under_deadline(w.conn.browser())) : w.call(w.conn.browser(), "Hang");
    });
  }
  TaskHandle task = w.rt->spawn([](Session s, std::optional<Result<json>>* out) -> Task<void> {
    out->emplace(co_await s.call("Hang"));
  }(w.conn.browser(), &results[4]));
  // Every call is in flight before the connection goes.
  for (auto start = std::chrono::steady_clock::now(); w.peer.received().size() < 6;) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, 2s);
    std::this_thread::sleep_for(1ms);
  }
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.call(w.conn.browser(), "Drop"));
  for (auto& t : threads) t.join();
  ASSERT_TRUE(task.join());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  for (auto& r : results) {
    ASSERT_TRUE(r && !*r);
    EXPECT_NE(r->error().detail().find("connection closed"), std::string::npos) << r->error().detail();
  }
}

// Observers run on the connection's own loop: waiting there for an answer
// that only this loop can read would hang, so block_on is refused.
TEST(Connection, AnObserverCannotBlockOnTheLoopThatFeedsIt) {
  Wired w([](const json& m, FakePeer::Out& out) {
    out.event("Test.poke");
    out.reply(m);
    return true;
  });
  std::optional<Status> inner;
  std::mutex m;
  auto token = w.conn.observe({}, [&](const Event& e) {
    if (e.method != "Test.poke") return;
    Status st = w.rt->block_on([](Session s) -> Task<Status> {
      auto r = co_await s.call("Inner");
      if (!r) co_return fail(r.error());
      co_return Status{};
    }(w.conn.browser()));
    std::lock_guard lk(m);
    inner = st;
  });
  ASSERT_TRUE(w.call(w.conn.browser(), "Outer"));
  std::lock_guard lk(m);
  ASSERT_TRUE(inner.has_value());
  EXPECT_FALSE(*inner);
}

// How an observer's registration ends, for event and command observers
// alike. Three observe the same pokes, in this order: one drops its own
// token inside its call; one is held inside its call while another thread
// drops its token; one whose call the connection has lined up behind the
// held one has its token dropped meanwhile. The drop of the held one's token
// waits for its call, the lined-up one is not called, the one that dropped
// its own token is not kept waiting, and no poke after the drops reaches any.
struct ObserverKind {
  const char* name;
  // Registers `fn` for the pokes: Test.poke events, or Poke commands as sent.
  std::shared_ptr<void> (*observe)(const Connection& c, std::function<void()> fn);
};

std::shared_ptr<void> observe_pokes(const Connection& c, std::function<void()> fn) {
  return c.observe({}, [fn = std::move(fn)](const Event& e) {
    if (e.method == "Test.poke") fn();
  });
}

std::shared_ptr<void> observe_poke_commands(const Connection& c, std::function<void()> fn) {
  return c.observe_commands([fn = std::move(fn)](std::string_view m) {
    if (m.find(R"("method":"Poke")") != std::string_view::npos) fn();
  });
}

class ObserverTokens : public ::testing::TestWithParam<ObserverKind> {};

TEST_P(ObserverTokens, ADropWaitsForTheCallUnderWayAndNoCallStartsAfterIt) {
  Wired w([](const json& m, FakePeer::Out& out) {
    if (m.value("method", "") == "Poke") out.event("Test.poke");
    out.reply(m);
    return true;
  });
  std::atomic<int> own_calls{0}, held_calls{0}, lined_up_calls{0};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto own = std::make_shared<std::shared_ptr<void>>();
  *own = GetParam().observe(w.conn, [&own_calls, own] {
    ++own_calls;
    own->reset();
  });
  std::shared_ptr<void> held = GetParam().observe(w.conn, [&] {
    if (held_calls++ == 0) {
      entered.set_value();
      released.wait();
    }
  });
  std::shared_ptr<void> lined_up = GetParam().observe(w.conn, [&] { ++lined_up_calls; });

  std::thread caller([&] { EXPECT_TRUE(w.call(w.conn.browser(), "Poke")); });
  if (entered.get_future().wait_for(20s) != std::future_status::ready) {
    // The call that drops its own token never came back: the caller cannot be joined.
    std::fprintf(stderr, "%s: the held observer was never called\n", GetParam().name);
    std::abort();
  }
  lined_up.reset();
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    held.reset();
    dropped = true;
  });
  // A drop that did not wait would be back long before this.
  for (auto until = std::chrono::steady_clock::now() + 500ms; !dropped && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  const bool back_before_the_call_ended = dropped;
  release.set_value();
  dropper.join();
  caller.join();
  EXPECT_FALSE(back_before_the_call_ended);
  EXPECT_EQ(lined_up_calls, 0);

  ASSERT_TRUE(w.call(w.conn.browser(), "Poke"));
  EXPECT_EQ(own_calls, 1);
  EXPECT_EQ(held_calls, 1);
  EXPECT_EQ(lined_up_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ObserverTokens,
                         ::testing::Values(ObserverKind{"events", &observe_pokes},
                                           ObserverKind{"commands", &observe_poke_commands}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Http, VersionEndpointAndItsFailures) {
  FakePeer peer;
  auto rt = *Runtime::create(2);
  auto ws = rt->block_on(resolve_ws_url(rt, peer.http_url()));
  ASSERT_TRUE(ws) << ws.error().detail();
  EXPECT_EQ(*ws, peer.ws_url());

  struct Case {
    int status;
    std::string body;
    std::string needle;
  } cases[] = {{404, "nope", "HTTP 404"}, {200, R"({"Browser":"x"})", "no webSocketDebuggerUrl"}, {200, "<html>", "did not answer JSON"}};
  for (const auto& c : cases) {
    peer.set_http_answer(c.status, c.body);
    auto r = rt->block_on(resolve_ws_url(rt, peer.http_url()));
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().detail().find(c.needle), std::string::npos) << r.error().detail();
  }
}

TEST(Http, NothingListeningFailsQuickly) {
  auto rt = *Runtime::create(2);
  // Bind and release a port so that nothing listens there.
  std::uint16_t port;
  {
    FakePeer p;
    port = p.port();
  }
  auto r = rt->block_on(resolve_ws_url(rt, "http://127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(r);
  auto c = rt->block_on(Connection::open(rt, "ws://127.0.0.1:" + std::to_string(port) + "/x", 1s));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().detail().find("cannot connect"), std::string::npos);
}

TEST(Url, Parsing) {
  struct Case {
    std::string in;
    bool ok;
    std::string scheme, host, port, target;
  } cases[] = {
      {"ws://127.0.0.1:9222/devtools/browser/abc", true, "ws", "127.0.0.1", "9222", "/devtools/browser/abc"},
      {"HTTP://localhost:9222", true, "http", "localhost", "9222", "/"},
      {"https://example.org/json", true, "https", "example.org", "443", "/json"},
      {"wss://[::1]:9000/x?y=1#frag", true, "wss", "::1", "9000", "/x?y=1"},
      {"ftp://x", false, "", "", "", ""},
      {"127.0.0.1:9222", false, "", "", "", ""},
      {"ws://host:port/", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->target, c.target) << c.in;
  }
}

}  // namespace
}  // namespace tarnwick::cdp
