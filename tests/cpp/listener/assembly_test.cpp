/*
 * Feeds one tab's Network events straight into the listener handlers, under kTask, against a
 * ListenerShared that running_listener makes. The handlers build a pending entry per request id
 * and hold extra info that comes before its request in the early_* maps. A finished packet moves
 * to ready, and take_ready drains that. A failed request that may still get extra info receives a
 * late_extra_info slot, shared between copies of the packet. Filters are set through
 * update_listener_filters with the mutex held. running and task_generation make handlers ignore
 * events of a task that is not current.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events.h"

namespace tarnwick::listener_test {
namespace {

using Shared = std::shared_ptr<ListenerShared>;

// name is printed when run fails. run makes one handler call on the shared state.
struct Step {
  std::string name;
  std::function<Status(const Shared&)> run;
};

Step req(Req r) {
  return {"request " + r.id,
          [r](const Shared& s) { return on_request_will_be_sent(s, kTask, request_will_be_sent(r)); }};
}
// has_extra says extra info is expected for this response, so the packet also waits for
// responseReceivedExtraInfo before it is queued.
Step resp(const std::string& id, json response, bool has_extra) {
  return {"response " + id, [=](const Shared& s) {
            return on_response_received(s, kTask, response_received(id, response, has_extra));
          }};
}
Step req_extra(const std::string& id, json headers) {
  return {"request extra " + id, [=](const Shared& s) {
            return on_request_will_be_sent_extra_info(s, kTask, request_extra(id, headers));
          }};
}
Step resp_extra(const std::string& id, int status, json headers) {
  return {"response extra " + id, [=](const Shared& s) {
            return on_response_received_extra_info(s, kTask, response_extra(id, status, headers));
          }};
}
// Takes an already fetched body and post data. nullopt stands for a fetch that failed. The default
// body is plain JSON text, not base64.
Step finished(const std::string& id, std::optional<FetchedBody> body = FetchedBody{R"({"ok":true})", false},
              std::optional<std::string> post = std::nullopt) {
  return {"finished " + id, [=](const Shared& s) { return on_loading_finished_fetched(s, kTask, id, body, post); }};
}
Step failed(const std::string& id, std::string text = "net::ERR_FAILED") {
  return {"failed " + id, [=](const Shared& s) { return on_loading_failed(s, kTask, loading_failed(id, text)); }};
}

// An ASSERT in a void helper returns only from the helper. The calling test goes on after a failed
// step, with the failure recorded.
void run_all(const Shared& s, const std::vector<Step>& steps) {
  for (const Step& step : steps) ASSERT_TRUE(step.run(s).has_value()) << step.name;
}

const std::string kUrl = "https://example.test/api/items?x=1";
const json kRequestHeaders = {{"Accept", "*/*"}};
// These names differ only in case from the request's own headers. The merged packet keeps the
// request's own Accept value and does not add lowercase "accept", but it does add Cookie.
const json kRequestExtraHeaders = {{"accept", "text/html"}, {"Cookie", "a=b"}};
const json kResponse = cdp_response(kUrl, 200, {{"Content-Type", "application/json"}});
// The same rule holds for the response: Content-Type stays application/json, lowercase
// content-type is not added, and Set-Cookie is added.
const json kResponseExtraHeaders = {{"content-type", "text/plain"}, {"Set-Cookie", "s=1"}};

// One request's events in every order the wire may bring them; the packet is
// queued by exactly the event that completes it, and ends the same whatever
// the order.
TEST(ListenerAssembly, WireOrdersAssembleOnePacket) {
  // Beyond these fields the packet shows method GET, frame F1 and type XHR, as asserted below.
  const Req r{.id = "7", .url = kUrl, .headers = kRequestHeaders};
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::size_t queued_at;  // index of the step that queues the packet
    bool with_extra;        // both extra-info events are part of the case
  };
  // For example, "loading finished before the response" queues at index 2. The response is the
  // last missing piece once finished has arrived, and without extra info nothing more is awaited.
  const std::vector<Case> cases = {
      {"no extra info", {req(r), resp("7", kResponse, false), finished("7")}, 2, false},
      {"extra info between",
       {req(r), req_extra("7", kRequestExtraHeaders), resp("7", kResponse, true),
        resp_extra("7", 201, kResponseExtraHeaders), finished("7")},
       4, true},
      {"extra info before the request",
       {resp_extra("7", 201, kResponseExtraHeaders), req_extra("7", kRequestExtraHeaders), req(r),
        resp("7", kResponse, true), finished("7")},
       4, true},
      {"response extra info before the response",
       {req(r), req_extra("7", kRequestExtraHeaders), resp_extra("7", 201, kResponseExtraHeaders),
        resp("7", kResponse, true), finished("7")},
       4, true},
      {"loading finished before the response extra info",
       {req(r), req_extra("7", kRequestExtraHeaders), resp("7", kResponse, true), finished("7"),
        resp_extra("7", 201, kResponseExtraHeaders)},
       4, true},
      {"loading finished before the response", {req(r), finished("7"), resp("7", kResponse, false)}, 2, false},
      {"loading finished first, response extra info last",
       {req(r), req_extra("7", kRequestExtraHeaders), finished("7"), resp("7", kResponse, true),
        resp_extra("7", 201, kResponseExtraHeaders)},
       4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = running_listener();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      ASSERT_TRUE(c.steps[i].run(s).has_value()) << c.steps[i].name;
      // Zero ready before queued_at and exactly one from then on: no earlier step queues the
      // packet, and no later step queues it again.
      EXPECT_EQ(ready_count(*s), i >= c.queued_at ? 1u : 0u) << "after " << c.steps[i].name;
    }
    auto packets = take_ready(*s);
    ASSERT_EQ(packets.size(), 1u);
    const ListenerPacket& p = packets[0];
    EXPECT_EQ(p.tab_id, "TAB-1");
    EXPECT_EQ(p.url, kUrl);
    EXPECT_EQ(p.method, "GET");
    EXPECT_EQ(p.frame_id, "F1");
    EXPECT_EQ(p.resource_type, "XHR");
    EXPECT_FALSE(p.is_failed);
    EXPECT_EQ(p.late_extra_info, nullptr);
    EXPECT_EQ(p.request.headers.at("Accept"), "*/*");
    ASSERT_TRUE(p.response.has_value());
    EXPECT_EQ(p.response->body, R"({"ok":true})");
    EXPECT_EQ(p.response->headers.at("Content-Type"), "application/json");
    EXPECT_EQ(p.response->mime_type, "application/json");
    // raw keeps the responseReceived response object untouched, even when the extra info overrides
    // its status and adds headers.
    EXPECT_EQ(p.response->raw, kResponse);
    if (c.with_extra) {
      EXPECT_EQ(p.request.headers.at("Cookie"), "a=b");
      EXPECT_EQ(p.request.headers.count("accept"), 0u);
      EXPECT_TRUE(p.request.extra_info.has_value());
      // The extra info's status 201 overrides the response's own 200.
      EXPECT_EQ(p.response->status, 201);
      EXPECT_EQ(p.response->headers.at("Set-Cookie"), "s=1");
      EXPECT_EQ(p.response->headers.count("content-type"), 0u);
      EXPECT_TRUE(p.response->extra_info.has_value());
    } else {
      EXPECT_EQ(p.response->status, 200);
      EXPECT_EQ(p.response->headers.size(), 1u);
    }
    // Whatever the order, assembly leaves nothing behind in pending or in either early map.
    std::lock_guard lock(s->mutex);
    EXPECT_TRUE(s->state.pending.empty());
    EXPECT_TRUE(s->state.early_request_extra_info.empty());
    EXPECT_TRUE(s->state.early_response_extra_info.empty());
  }
}

TEST(ListenerAssembly, ResponseExtraInfoFirstMakesAPlaceholder) {
  auto s = running_listener();
  run_all(s, {req({.id = "1", .url = kUrl}), resp_extra("1", 404, {{"X-A", "a"}, {"content-type", "text/html; charset=utf-8"}})});
  {
    std::lock_guard lock(s->mutex);
    // Response extra info that arrives before the response creates a placeholder response on the
    // pending entry. Its MIME type comes from the content-type header with the parameters
    // stripped: "text/html; charset=utf-8" gives "text/html". It has no status text, no raw object
    // and no body.
    const ListenerResponse& placeholder = *s->state.pending.at("1").response;
    EXPECT_EQ(placeholder.url, kUrl);
    EXPECT_EQ(placeholder.status, 404);
    EXPECT_EQ(placeholder.status_text, "");
    EXPECT_EQ(placeholder.mime_type, "text/html");
    EXPECT_TRUE(placeholder.raw.is_null());
    EXPECT_FALSE(placeholder.body.has_value());
  }
  // The real response brings status 200, its own X-A, a blank MIME type and the status text "Not
  // Found".
  run_all(s, {resp("1", cdp_response(kUrl, 200, {{"X-A", "own"}}, "", "Not Found"), true), finished("1")});
  auto packets = take_ready(*s);
  ASSERT_EQ(packets.size(), 1u);
  const ListenerResponse& r = *packets[0].response;
  EXPECT_EQ(r.status, 404);  // the extra info's status code
  EXPECT_EQ(r.status_text, "Not Found");
  // The response's own header wins over the extra info's X-A value "a". The extra info's
  // content-type is added because the response has no header of that name.
  EXPECT_EQ(r.headers.at("X-A"), "own");
  EXPECT_EQ(r.headers.at("content-type"), "text/html; charset=utf-8");
  // The response's own blank MIME type falls back to the merged headers.
  EXPECT_EQ(r.mime_type, "text/html");
  EXPECT_TRUE(r.extra_info.has_value());
}

TEST(ListenerAssembly, RedirectChainGivesOnePacketPerHop) {
  auto s = running_listener();
  const std::string a = "https://example.test/a", b = "https://example.test/b", c = "https://example.test/c";
  // All hops share request id "1". Each requestWillBeSent that carries a redirect response
  // completes the previous hop, taking that hop's status from the redirect response. Hop a's
  // extra-info 302 is discarded.
  run_all(s, {req({.url = a}), resp_extra("1", 302, {{"Location", b}}),
              req({.url = b, .redirect = cdp_response(a, 302, {{"Location", b}}, "", "Found")}),
              req({.url = c, .redirect = cdp_response(b, 301, {{"Location", c}}, "", "Moved Permanently")}),
              resp("1", cdp_response(c, 200), false), finished("1")});
  auto packets = take_ready(*s);
  ASSERT_EQ(packets.size(), 3u);
  const std::vector<std::pair<std::string, std::int64_t>> expected = {{a, 302}, {b, 301}, {c, 200}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i].url, expected[i].first);
    ASSERT_TRUE(packets[i].response.has_value());
    EXPECT_EQ(packets[i].response->status, expected[i].second);
  }
  // The redirect response replaces whatever the hop had, its extra info too.
  EXPECT_FALSE(packets[0].response->extra_info.has_value());
  EXPECT_EQ(packets[0].response->url, a);
  EXPECT_EQ(pending_count(*s), 0u);
}

// A hop that awaited response extra info used to be put back under its
// request id, where the next hop's packet replaced it: the hop was lost.
TEST(ListenerAssembly, RedirectHopAwaitingExtraInfoIsQueuedAtOnce) {
  auto s = running_listener();
  const std::string a = "https://example.test/a", b = "https://example.test/b";
  // Hop a's response expects extra info. The redirect queues it at once, so its packet is not
  // replaced by hop b's under the same id.
  run_all(s, {req({.url = a}), resp("1", cdp_response(a, 302), true),
              req({.url = b, .redirect = cdp_response(a, 302)})});
  EXPECT_EQ(ready_count(*s), 1u);
  run_all(s, {resp("1", cdp_response(b, 200), false), finished("1")});
  auto packets = take_ready(*s);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].url, a);
  EXPECT_EQ(packets[0].response->status, 302);
  EXPECT_EQ(packets[1].url, b);
}

TEST(ListenerAssembly, RedirectCompletesTheHopEvenWhenTheNextIsRejected) {
  auto s = running_listener();
  {
    std::lock_guard lock(s->mutex);
    // update_listener_filters writes the state directly, so the mutex is held here. The "keep"
    // substring admits the first URL only.
    ASSERT_TRUE(update_listener_filters(s->state, std::vector<std::string>{"keep"}, false, std::nullopt, std::nullopt));
  }
  run_all(s, {req({.url = "https://example.test/keep"}), req_extra("1", {{"X", "1"}}),
              req({.url = "https://example.test/other", .redirect = cdp_response("https://example.test/keep", 302)})});
  auto packets = take_ready(*s);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].matched_target, "keep");
  EXPECT_EQ(packets[0].response->status, 302);
  std::lock_guard lock(s->mutex);
  EXPECT_TRUE(s->state.pending.empty());
}

TEST(ListenerAssembly, FailureBeforeAnyResponseQueuesAFailedPacketWithALateSlot) {
  auto s = running_listener();
  run_all(s, {req({.id = "9", .url = kUrl}), failed("9", "net::ERR_CONNECTION_REFUSED")});
  auto packets = take_ready(*s);
  ASSERT_EQ(packets.size(), 1u);
  const ListenerPacket& p = packets[0];
  EXPECT_TRUE(p.is_failed);
  EXPECT_FALSE(p.response.has_value());
  ASSERT_TRUE(p.fail_info.has_value());
  // fail_info carries the error text, canceled as false and the raw event params unchanged.
  EXPECT_EQ(p.fail_info->error_text, "net::ERR_CONNECTION_REFUSED");
  EXPECT_EQ(p.fail_info->canceled, false);
  EXPECT_EQ(p.fail_info->raw, loading_failed("9", "net::ERR_CONNECTION_REFUSED"));
  // With no response yet, extra info can still arrive after the failure, so the packet carries a
  // shared slot to receive it.
  ASSERT_NE(p.late_extra_info, nullptr);

  // Late request extra info lands in the slot, which stays for response extra
  // info; that one is the last and takes the slot out of the state.
  run_all(s, {req_extra("9", {{"Cookie", "a=b"}})});
  {
    std::lock_guard lock(s->mutex);
    // The late request extra info goes into the slot kept under id "9", not into the early map.
    EXPECT_EQ(s->state.late_extra_info.count("9"), 1u);
    EXPECT_TRUE(s->state.early_request_extra_info.empty());
  }
  run_all(s, {resp_extra("9", 500, {{"X", "y"}})});
  {
    std::lock_guard lock(s->mutex);
    EXPECT_TRUE(s->state.late_extra_info.empty());
    EXPECT_TRUE(s->state.early_response_extra_info.empty());
    // Filling the slot queues nothing new. The packet already left through take_ready.
    EXPECT_TRUE(s->state.ready.empty());
  }
  ListenerPacket copy = p;  // copies share the slot
  // p was taken before the extra info arrived, yet its copy sees both parts, because the slot is
  // shared by pointer.
  ASSERT_TRUE(copy.late_extra_info->request_extra_info().has_value());
  EXPECT_EQ(copy.late_extra_info->request_extra_info()->headers.at("Cookie"), "a=b");
  ASSERT_TRUE(copy.late_extra_info->response_extra_info().has_value());
  EXPECT_EQ(copy.late_extra_info->response_extra_info()->status_code, 500);
}

TEST(ListenerAssembly, FailureAfterResponseExtraInfoHasNoLateSlot) {
  auto s = running_listener();
  // The response extra info has already arrived, so nothing more is expected and the failed packet
  // gets no slot.
  run_all(s, {req({.url = kUrl}), resp("1", kResponse, true), resp_extra("1", 200, {}), failed("1")});
  auto packets = take_ready(*s);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0].is_failed);
  EXPECT_TRUE(packets[0].response.has_value());
  EXPECT_EQ(packets[0].late_extra_info, nullptr);
  std::lock_guard lock(s->mutex);
  EXPECT_TRUE(s->state.late_extra_info.empty());
}

TEST(ListenerAssembly, FailureOfAnUnknownOrQueuedRequestChangesNothing) {
  auto s = running_listener();
  // A failure for an id never seen is ignored. A failure after the packet was queued neither marks
  // it failed nor creates a slot.
  run_all(s, {failed("never-seen"), req({.url = kUrl}), resp("1", kResponse, false), finished("1"), failed("1")});
  auto packets = take_ready(*s);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_FALSE(packets[0].is_failed);
  std::lock_guard lock(s->mutex);
  EXPECT_TRUE(s->state.late_extra_info.empty());
}

TEST(ListenerAssembly, PacketsLeaveInCompletionOrder) {
  auto s = running_listener();
  // Request 1 is sent first, but request 2 finishes first, so its packet leaves first.
  run_all(s, {req({.id = "1", .url = "https://example.test/1"}), req({.id = "2", .url = "https://example.test/2"}),
              resp("1", cdp_response("https://example.test/1", 200), false),
              resp("2", cdp_response("https://example.test/2", 200), false), finished("2"), finished("1")});
  auto packets = take_ready(*s);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].url, "https://example.test/2");
  EXPECT_EQ(packets[1].url, "https://example.test/1");
}

TEST(ListenerAssembly, LoadingFinishedStoresBodyAndPostData) {
  struct Case {
    std::string name;
    std::optional<FetchedBody> body;
    std::optional<std::string> post;
  };
  const std::vector<Case> cases = {
      {"both fetched", FetchedBody{"aGk=", true}, "a=1"},
      {"both commands failed", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = running_listener();
    run_all(s, {req({.url = kUrl, .method = "POST"}), resp("1", kResponse, false), finished("1", c.body, c.post)});
    auto packets = take_ready(*s);
    ASSERT_EQ(packets.size(), 1u);
    const ListenerPacket& p = packets[0];
    EXPECT_EQ(p.request.post_data, c.post);
    EXPECT_EQ(p.response->body.has_value(), c.body.has_value());
    if (c.body) {
      EXPECT_EQ(*p.response->body, c.body->body);
      EXPECT_EQ(p.response->body_base64, c.body->base64);
      EXPECT_EQ(p.response->body_bytes().value(), "hi");
    }
  }
}

TEST(ListenerAssembly, FiltersScopeAndMatchedTarget) {
  struct Case {
    std::string name;
    std::optional<std::string> scope;
    std::optional<std::vector<std::string>> targets;
    bool is_regex;
    std::optional<std::vector<std::string>> methods;
    std::optional<std::vector<std::string>> resource_types;
    Req request;
    bool captured;
    std::optional<std::string> matched;
  };
  const std::string url = "https://example.test/API/v2/items";
  // An empty method list takes every method. When several targets occur in the URL, the first in
  // list order is recorded ("v2" comes before "API"). "^items" fails because ^ anchors at the
  // start of the whole URL. A scope needs an equal frame id and refuses a request with none.
  const std::vector<Case> cases = {
      {"defaults take GET", {}, {}, false, {}, {}, {.url = url}, true, {}},
      {"defaults refuse PUT", {}, {}, false, {}, {}, {.url = url, .method = "PUT"}, false, {}},
      {"empty method list takes every method", {}, {}, false, std::vector<std::string>{}, {}, {.url = url, .method = "PUT"}, true, {}},
      {"methods ignore case", {}, {}, false, std::vector<std::string>{"put"}, {}, {.url = url, .method = "Put"}, true, {}},
      {"resource types ignore case", {}, {}, false, {}, std::vector<std::string>{"xhr"}, {.url = url}, true, {}},
      {"resource type filter refuses other types", {}, {}, false, {}, std::vector<std::string>{"Document"}, {.url = url}, false, {}},
      {"resource type filter refuses a request without type", {}, {}, false, {}, std::vector<std::string>{"XHR"}, {.url = url, .type = std::nullopt}, false, {}},
      {"first occurring substring is the match", {}, std::vector<std::string>{"nope", "v2", "API"}, false, {}, {}, {.url = url}, true, "v2"},
      {"substrings are case-sensitive", {}, std::vector<std::string>{"api"}, false, {}, {}, {.url = url}, false, {}},
      {"regex searches anywhere", {}, std::vector<std::string>{"v\\d/it"}, true, {}, {}, {.url = url}, true, "v\\d/it"},
      {"regex not anchored at the start only", {}, std::vector<std::string>{"^items"}, true, {}, {}, {.url = url}, false, {}},
      {"scope takes its frame", "F1", {}, false, {}, {}, {.url = url}, true, {}},
      {"scope refuses another frame", "F2", {}, false, {}, {}, {.url = url}, false, {}},
      {"scope refuses a request without frame", "F1", {}, false, {}, {}, {.url = url, .frame = std::nullopt}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = running_listener(c.scope);
    {
      std::lock_guard lock(s->mutex);
      ASSERT_TRUE(update_listener_filters(s->state, c.targets, c.is_regex, c.methods, c.resource_types));
    }
    run_all(s, {req(c.request)});
    std::lock_guard lock(s->mutex);
    auto it = s->state.pending.find("1");
    // Capture is judged only by whether the request event left a pending entry under id "1".
    ASSERT_EQ(it != s->state.pending.end(), c.captured);
    if (c.captured) {
      EXPECT_EQ(it->second.matched_target, c.matched);
    }
  }
}

TEST(ListenerAssembly, RejectedRequestDropsItsEarlyExtraInfoAndOldPacket) {
  auto s = running_listener();
  run_all(s, {req({.url = kUrl}), req_extra("1", {{"A", "1"}}), resp_extra("2", 200, {}), req_extra("2", {}),
              req({.id = "2", .url = kUrl, .method = "DELETE"}), req({.url = kUrl, .method = "DELETE"})});
  std::lock_guard lock(s->mutex);
  EXPECT_TRUE(s->state.pending.empty());
  EXPECT_TRUE(s->state.early_request_extra_info.empty());
  EXPECT_TRUE(s->state.early_response_extra_info.empty());
}

// The capture task's one stream, replayed through the router in wire order.
TEST(ListenerAssembly, DispatchRoutesTheStream) {
  auto s = running_listener();
  const std::vector<std::pair<std::string, json>> stream = {
      {"Network.requestWillBeSentExtraInfo", request_extra("1", {{"Cookie", "a=b"}})},
      {"Network.requestWillBeSent", request_will_be_sent({.url = kUrl})},
      {"Network.responseReceivedExtraInfo", response_extra("1", 200, {})},
      {"Network.responseReceived", response_received("1", kResponse, true)},
      {"Network.requestWillBeSent", request_will_be_sent({.id = "2", .url = kUrl})},
      {"Network.loadingFailed", loading_failed("2", "net::ERR_ABORTED")},
  };
  for (const auto& [method, params] : stream) {
    // The outer optional is empty for events the router does not handle. Otherwise it holds the
    // handler's Status.
    auto handled = dispatch_listener_event(s, kTask, method, params);
    ASSERT_TRUE(handled.has_value()) << method;
    EXPECT_TRUE(handled->has_value()) << method;
  }
  // loadingFinished is not routed, so the test supplies the body itself through
  // on_loading_finished_fetched below.
  EXPECT_FALSE(dispatch_listener_event(s, kTask, "Network.loadingFinished", json{{"requestId", "1"}}).has_value());
  EXPECT_FALSE(dispatch_listener_event(s, kTask, "Page.frameNavigated", json::object()).has_value());
  ASSERT_TRUE(on_loading_finished_fetched(s, kTask, "1", FetchedBody{"x", false}, std::nullopt));
  auto packets = take_ready(*s);
  ASSERT_EQ(packets.size(), 2u);
  // The failed request 2 completed before request 1 got its body, so it is ready first.
  EXPECT_TRUE(packets[0].is_failed);
  EXPECT_EQ(packets[1].request.headers.at("Cookie"), "a=b");
  EXPECT_EQ(packets[1].response->body, "x");
}

// The task's own events after a stop, and after a stop and a new start: the
// stopped task is handed events until its abort lands, and they must not reach
// the newer capture.
TEST(ListenerAssembly, HandlersDoNothingForATaskThatIsNotCurrent) {
  struct Case {
    std::string name;
    std::function<void(ListenerState&)> after_stop;
  };
  // "stopped" leaves running false. "started again" sets it back with a newer generation. In both
  // cases kTask's events carry a stale generation.
  const std::vector<Case> cases = {
      {"stopped", [](ListenerState&) {}},
      {"started again",
       [](ListenerState& state) {
         state.running = true;
         ++state.task_generation;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = running_listener();
    // The state is changed without the lock because no other thread uses this listener.
    s->state.running = false;
    ++s->state.task_generation;
    c.after_stop(s->state);
    run_all(s, {resp_extra("1", 200, {}), req_extra("1", {}), req({.url = kUrl}), resp("1", kResponse, false),
                finished("1"), failed("1")});
    std::lock_guard lock(s->mutex);
    EXPECT_TRUE(s->state.pending.empty());
    EXPECT_TRUE(s->state.ready.empty());
    EXPECT_TRUE(s->state.early_request_extra_info.empty());
    EXPECT_TRUE(s->state.early_response_extra_info.empty());
    EXPECT_TRUE(s->state.late_extra_info.empty());
  }
}

TEST(ListenerAssembly, MalformedEventsAreIgnored) {
  auto s = running_listener();
  // Null, an array, an empty object and a numeric requestId. Each handler must report success and
  // store nothing.
  const std::vector<json> junk = {json(), json::array(), json::object(), json{{"requestId", 5}}};
  for (const json& e : junk) {
    EXPECT_TRUE(on_request_will_be_sent(s, kTask, e));
    EXPECT_TRUE(on_response_received(s, kTask, e));
    EXPECT_TRUE(on_request_will_be_sent_extra_info(s, kTask, e));
    EXPECT_TRUE(on_response_received_extra_info(s, kTask, e));
    EXPECT_TRUE(on_loading_failed(s, kTask, e));
  }
  // An id without a request is judged as an empty method and URL, which the
  // default methods refuse; it never fails the capture.
  EXPECT_TRUE(on_request_will_be_sent(s, kTask, json{{"requestId", "x"}}));
  std::lock_guard lock(s->mutex);
  EXPECT_TRUE(s->state.pending.empty());
  EXPECT_TRUE(s->state.ready.empty());
  EXPECT_TRUE(s->state.early_request_extra_info.empty());
}

}  // namespace
}  // namespace tarnwick::listener_test
