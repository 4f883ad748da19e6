#include "listener/listener.h"

#include <gtest/gtest.h>

#include <thread>

#include "cdp/event_stream.h"
#include "listener/events.h"
#include "cdp/fake_tab.h"
#include "support/wait_probe.h"

namespace tarnwick::trackers_test {
namespace {

using listener_test::cdp_response;
using listener_test::Req;
using listener_test::request_will_be_sent;
using listener_test::response_received;
using Events = std::vector<std::pair<std::string, json>>;

json loading_finished(const std::string& id) {
  return {{"requestId", id}, {"timestamp", 2.0}, {"encodedDataLength", 10}};
}

// One request's three events as the browser sends them; a POST says it has
// post data, and carries it when given.
Events exchange_events(const std::string& id, const std::string& url, const std::string& method = "GET",
                       std::optional<std::string> carried = std::nullopt) {
  json request = request_will_be_sent(Req{.id = id, .url = url, .method = method});
  if (method == "POST") request["request"]["hasPostData"] = true;
  if (carried) request["request"]["postData"] = *carried;
  return {{"Network.requestWillBeSent", request},
          {"Network.responseReceived", response_received(id, cdp_response(url, 200))},
          {"Network.loadingFinished", loading_finished(id)}};
}

struct ListenerTab : FakeTab {
  ListenerTab() {
    answer("Network.getResponseBody", Answer::with({{"body", R"({"ok":true})"}, {"base64Encoded", false}}));
    answer("Network.getRequestPostData", Answer::error("No post data available for the request"));
  }
  Listener listener() { return Listener::new_with_scope(rt, page); }
};

std::string error_detail(const Result<ListenerPacket>& r) { return r ? "<packet " + r->url + ">" : r.error().detail(); }

TEST(Listener, CapturesAnExchangeWithItsBody) {
  ListenerTab tab;
  Listener l = tab.listener();
  EXPECT_EQ(*l.is_listening(), false);
  ASSERT_TRUE(l.start());
  EXPECT_EQ(*l.is_listening(), true);
  // Emitted at once: the subscription is in place when start returns.
  tab.emit_all(exchange_events("1", "http://127.0.0.1/api"));
  auto p = l.wait_one(2000);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->url, "http://127.0.0.1/api");
  EXPECT_EQ(p->tab_id, "T1");
  ASSERT_TRUE(p->response);
  EXPECT_EQ(p->response->body, R"({"ok":true})");
  EXPECT_FALSE(p->request.post_data);
  // The body, naming the request; a request without post data costs no
  // second command.
  EXPECT_EQ(tab.sent("Network.getResponseBody"), std::vector<json>{json({{"requestId", "1"}})});
  EXPECT_TRUE(tab.sent("Network.getRequestPostData").empty());
}

TEST(Listener, PostDataAndBase64BodiesAreFetched) {
  ListenerTab tab;
  tab.answer("Network.getResponseBody", Answer::with({{"body", "aGk="}, {"base64Encoded", true}}));
  tab.answer("Network.getRequestPostData", Answer::with({{"postData", "a=1"}}));
  Listener l = tab.listener();
  ASSERT_TRUE(l.start());
  tab.emit_all(exchange_events("9", "http://127.0.0.1/form", "POST"));
  auto p = l.wait_one(2000);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->request.post_data, "a=1");
  EXPECT_TRUE(p->response->body_base64);
  EXPECT_EQ(*p->response->body_bytes(), std::optional<std::string>("hi"));
  // Post data the request event carried is taken from it: no command.
  tab.emit_all(exchange_events("10", "http://127.0.0.1/form", "POST", "b=2"));
  p = l.wait_one(2000);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->request.post_data, "b=2");
  EXPECT_EQ(tab.sent("Network.getRequestPostData"), std::vector<json>{json({{"requestId", "9"}})});
  EXPECT_EQ(tab.sent("Network.getResponseBody").size(), 2u);
}

// A refused or expired fetch leaves the value absent and the capture going.
// Each exchange comes once the one before it is out, so that only the fetch
// that is never answered runs under a short command timeout.
TEST(Listener, FailedFetchesLeaveTheValueAbsent) {
  ListenerTab tab;
  tab.answer_once("Network.getResponseBody", Answer::error("No resource with given identifier found"));
  tab.answer_once("Network.getResponseBody", Answer::silent());
  Listener l = tab.listener();
  ASSERT_TRUE(l.start());
  auto body_of = [&](const std::string& id) -> std::optional<std::string> {
    tab.emit_all(exchange_events(id, "http://127.0.0.1/" + id));
    auto p = l.wait_one(2000);
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return "<no packet>";
    EXPECT_EQ(p->url, "http://127.0.0.1/" + id);
    EXPECT_TRUE(p->response);
    if (!p->response) return "<no response>";
    return p->response->body;
  };
  EXPECT_EQ(body_of("1"), std::nullopt);
  {
    auto guard = ScopedSettings::cdp_timeout(0.05);
    EXPECT_EQ(body_of("2"), std::nullopt);
  }
  EXPECT_EQ(body_of("3"), R"({"ok":true})");
  EXPECT_TRUE(*l.is_listening());
}

// All six kinds come from one stream in wire order: a burst of exchanges,
// each response right behind its request, loses none of them.
TEST(Listener, EventsAreHandledInWireOrder) {
  ListenerTab tab;
  Listener l = tab.listener();
  ASSERT_TRUE(l.start());
  constexpr int kCount = 200;
  Events burst;
  for (int i = 0; i < kCount; ++i) {
    const std::string id = std::to_string(i);
    json extra = {{"requestId", id}, {"headers", {{"x-extra", id}}}, {"associatedCookies", json::array()}};
    burst.push_back({"Network.requestWillBeSent", request_will_be_sent(Req{.id = id, .url = "http://h/" + id})});
    burst.push_back({"Network.requestWillBeSentExtraInfo", extra});
    burst.push_back({"Network.responseReceived", response_received(id, cdp_response("http://h/" + id, 200))});
  }
  for (int i = 0; i < kCount; ++i) burst.push_back({"Network.loadingFinished", loading_finished(std::to_string(i))});
  tab.emit_all(burst);
  for (int i = 0; i < kCount; ++i) {
    auto p = l.wait_one(5000);
    ASSERT_TRUE(p) << i << ": " << p.error().text();
    EXPECT_EQ(p->url, "http://h/" + std::to_string(i));
    ASSERT_TRUE(p->request.extra_info) << i;
  }
}

TEST(Listener, StartWhileCapturingKeepsTheOneTask) {
  ListenerTab tab;
  Listener l = tab.listener();
  ASSERT_TRUE(l.start());
  tab.emit_all({exchange_events("1", "http://h/old")[0]});
  ASSERT_TRUE(l.start(std::vector<std::string>{"new"}));
  EXPECT_TRUE(*l.is_listening());
  tab.emit_all(exchange_events("2", "http://h/new"));
  tab.emit_all(exchange_events("3", "http://h/other"));
  auto p = l.wait_one(2000);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->url, "http://h/new");
  EXPECT_EQ(p->matched_target, "new");
  // One task, and only the request a packet waited for was fetched: the
  // restart dropped the first, the filters never took the third.
  EXPECT_EQ(error_detail(l.wait_one(50)), "listener did not capture enough packets in time");
  EXPECT_EQ(tab.sent("Network.getResponseBody"), std::vector<json>{json({{"requestId", "2"}})});
}

TEST(Listener, AnInvalidPatternStartsNothing) {
  ListenerTab tab;
  Listener l = tab.listener();
  auto bad = l.start(std::vector<std::string>{"a", "("}, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().variant(), ErrorVariant::BrowserOperation);
  EXPECT_NE(bad.error().detail().find("invalid listener regex `(`"), std::string::npos) << bad.error().detail();
  EXPECT_FALSE(*l.is_listening());
  // The stored targets are compiled again on the next start.
  EXPECT_FALSE(l.start(std::nullopt, false, std::vector<std::string>{"GET"}));
  EXPECT_FALSE(*l.is_listening());
  ASSERT_TRUE(l.start(std::vector<std::string>{"api/"}, true));
  // A running capture keeps its filters after a failed start.
  EXPECT_FALSE(l.start(std::vector<std::string>{"["}, true));
  EXPECT_TRUE(*l.is_listening());
  tab.emit_all(exchange_events("1", "http://h/other"));
  tab.emit_all(exchange_events("2", "http://h/api/x"));
  auto p = l.wait_one(2000);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->url, "http://h/api/x");
}

TEST(Listener, StopEndsTheCaptureAndStartBeginsAnother) {
  ListenerTab tab;
  Listener l = tab.listener();
  EXPECT_EQ(error_detail(l.wait_one(std::nullopt)), "listener is not running");
  ASSERT_TRUE(l.start());
  tab.emit_all(exchange_events("1", "http://h/1"));
  ASSERT_TRUE(tab.wait_sent("Network.getResponseBody", 1));
  ASSERT_TRUE(l.stop());
  EXPECT_FALSE(*l.is_listening());
  EXPECT_EQ(error_detail(l.wait_one(0)), "listener is not running");
  // The aborted task handles nothing more.
  tab.emit_all(exchange_events("2", "http://h/2"));
  ASSERT_TRUE(l.start());
  tab.emit_all(exchange_events("3", "http://h/3"));
  auto p = l.wait_one(2000);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->url, "http://h/3");
  EXPECT_EQ(tab.sent("Network.getResponseBody").size(), 2u);
}

// A stopped task can never record its end over the capture started after
// it, however the two race.
TEST(Listener, QuickRestartsStayListening) {
  ListenerTab tab;
  Listener l = tab.listener();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(l.start());
    ASSERT_TRUE(l.stop());
  }
  ASSERT_TRUE(l.start());
  tab.emit_all(exchange_events("1", "http://h/1"));
  auto p = l.wait_one(2000);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(*l.is_listening());
}

// The race behind the test above, played in a fixed order: a stopped task
// whose abort has not landed yet is handed the same events as the task that
// replaced it. Its copy of a request must not replace the newer task's record
// of it, nor may it fetch anything.
TEST(Listener, AStoppedTaskStillHandedEventsChangesNothing) {
  ListenerTab tab;
  tab.answer_once("Network.getResponseBody", Answer::hold());
  Listener l = tab.listener();
  auto generation = [&] {
    std::lock_guard lock(l.shared()->mutex);
    return l.shared()->state.task_generation;
  };
  ASSERT_TRUE(l.start());
  const std::uint64_t stopped = generation();
  ASSERT_TRUE(l.stop());
  ASSERT_TRUE(l.start());
  const Events exchange = exchange_events("1", "http://h/1");
  tab.emit_all(exchange);
  // The current task has the response and awaits the body.
  ASSERT_TRUE(tab.wait_sent("Network.getResponseBody", 1));

  auto [sender, stream] = cdp::EventStream::make();
  for (const auto& [method, params] : {exchange[0], exchange[2]}) sender.push(cdp::Event{method, "S1", params});
  sender.close();
  ASSERT_TRUE(tab.rt->block_on(run_listener(tab.page, l.shared(), std::move(stream), stopped)));

  tab.release("Network.getResponseBody");
  auto p = l.wait_one(2000);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE(p->response);
  EXPECT_EQ(p->response->status, 200);
  EXPECT_EQ(tab.sent("Network.getResponseBody").size(), 1u);
}

TEST(Listener, AnEndedStreamEndsTheCaptureNamingItsCause) {
  ListenerTab tab;
  Listener l = tab.listener();
  ASSERT_TRUE(l.start());
  tab.detach();
  ASSERT_TRUE(eventually([&] { return !*l.is_listening(); }));
  EXPECT_EQ(error_detail(l.wait_one(0)), "listener is not running: the tab was closed");
}

// A busy page outruns its listeners: when the tab closes or the connection
// ends, their streams still hold a backlog of requests, each of whose bodies
// is then refused as it is asked for. Draining it must end every capture
// with the cause, a kept listener's and a dropped one's alike.
TEST(Listener, ABacklogDrainedAfterTheEndEndsEveryCapture) {
  struct Case {
    std::string name;
    std::function<void(ListenerTab&)> end;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tab closed", [](ListenerTab& tab) { tab.detach(); }, "listener is not running: the tab was closed"},
      {"connection ended", [](ListenerTab& tab) { tab.page.session().connection().close(); },
       "listener is not running: the connection to the browser ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerTab tab;
    // The first body is held: the tasks fall behind while the backlog queues.
    tab.answer_once("Network.getResponseBody", Answer::hold());
    tab.answer_once("Network.getResponseBody", Answer::hold());
    Listener kept = tab.listener();
    ASSERT_TRUE(kept.start());
    std::shared_ptr<ListenerShared> dropped_state;
    {
      Listener dropped = tab.listener();
      ASSERT_TRUE(dropped.start());
      dropped_state = dropped.shared();
    }
    Events backlog;
    for (int i = 0; i < 1000; ++i) {
      const std::string id = std::to_string(i);
      for (auto& e : exchange_events(id, "http://h/" + id)) backlog.push_back(std::move(e));
    }
    tab.emit_all(backlog);
    ASSERT_TRUE(tab.wait_sent("Network.getResponseBody", 2, 10000ms));
    c.end(tab);
    auto stopped = [](ListenerShared& s) {
      std::lock_guard lock(s.mutex);
      return !s.state.running;
    };
    ASSERT_TRUE(eventually([&] { return stopped(*kept.shared()) && stopped(*dropped_state); }, 10000ms));
    EXPECT_EQ(error_detail(kept.wait_one(std::nullopt)), c.error);
    std::lock_guard lock(dropped_state->mutex);
    EXPECT_EQ(dropped_state->state.last_error, c.error.substr(c.error.find(": ") + 2));
  }
}

// What ends a wait that no packet satisfies, once it has begun.
TEST(Listener, WaitsEndedFromOutside) {
  struct Case {
    std::string name;
    std::function<void(ListenerTab&, Listener&, testing_support::WaitProbe&)> act;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"stop", [](ListenerTab&, Listener& l, testing_support::WaitProbe&) { ASSERT_TRUE(l.stop()); },
       "listener did not capture enough packets in time"},
      {"the stream ends", [](ListenerTab& tab, Listener&, testing_support::WaitProbe&) { tab.detach(); },
       "listener is not running: the tab was closed"},
      {"clear, then a packet",
       [](ListenerTab& tab, Listener& l, testing_support::WaitProbe& probe) {
         ASSERT_TRUE(l.clear());
         // Two more checks: the wait has read the cleared state and waits on.
         ASSERT_TRUE(probe.await_checks(probe.checks() + 2));
         tab.emit_all(exchange_events("5", "http://h/after-clear"));
       },
       "<packet http://h/after-clear>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerTab tab;
    Listener l = tab.listener();
    ASSERT_TRUE(l.start());
    testing_support::WaitProbe probe;
    std::thread other([&] {
      if (probe.await_waiting()) c.act(tab, l, probe);
    });
    auto got = l.wait_one(std::nullopt);
    probe.wait_returned();
    other.join();
    EXPECT_EQ(error_detail(got), c.expected);
  }
}

TEST(Listener, FrameScopeAndDefaultMethods) {
  ListenerTab tab;
  Listener l = Listener::new_with_scope(tab.rt, tab.page, "F2");
  ASSERT_TRUE(l.start());
  auto in_frame = [](std::string id, std::string frame, std::string method) {
    return Events{{"Network.requestWillBeSent",
                   request_will_be_sent(Req{.id = id, .url = "http://h/" + id, .method = method, .frame = frame})},
                  {"Network.responseReceived", response_received(id, cdp_response("http://h/" + id, 200))},
                  {"Network.loadingFinished", loading_finished(id)}};
  };
  tab.emit_all(in_frame("1", "F1", "GET"));
  tab.emit_all(in_frame("2", "F2", "PUT"));  // not among the default methods
  tab.emit_all(in_frame("3", "F2", "POST"));
  auto p = l.wait_one(2000);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->url, "http://h/3");
  EXPECT_EQ(p->frame_id, "F2");
}

}  // namespace
}  // namespace tarnwick::trackers_test
