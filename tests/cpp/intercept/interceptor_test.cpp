/*
 * Drives an Interceptor against a FakeTab, which records each CDP command sent and can emit events
 * or script the answers. start() sends Fetch.enable with a match-all pattern. Each
 * Fetch.requestPaused event is then judged by the filters: a match is queued and handed out by
 * wait(), and anything else is continued with only its id. A handed-out InterceptedRequest is
 * answered once through continue_request, fulfill, fail or abort. stop() sends Fetch.disable and
 * lets every unanswered request go. The helpers read the queue and task_generation through the
 * shared state under its mutex, as the event task does.
 */
#include "intercept/interceptor.h"

#include <gtest/gtest.h>

#include <thread>

#include "cdp/fake_tab.h"

namespace tarnwick::trackers_test {
namespace {

// Builds request-stage Fetch.requestPaused params: it has no responseStatusCode, and frameId is
// always "F1". The defaults are GET, XHR and an empty header object.
json paused(const std::string& id, const std::string& url, const std::string& method = "GET",
            const std::string& type = "XHR", json headers = json::object()) {
  return {{"requestId", id},
          {"request", {{"url", url}, {"method", method}, {"headers", std::move(headers)}}},
          {"frameId", "F1"},
          {"resourceType", type}};
}

std::string detail_of(const Result<std::optional<InterceptedRequest>>& r) {
  if (!r) return r.error().detail();
  return *r ? "<request " + (*r)->url() + ">" : "<none>";
}

// Status counterpart: "<ok>" on success, otherwise the error detail.
std::string detail_of(const Status& s) { return s ? "<ok>" : s.error().detail(); }

// The ids the tab let go on unchanged: Fetch.continueRequest with nothing
// but the id.
std::vector<std::string> let_through(const FakeTab& tab) {
  std::vector<std::string> ids;
  // Only params with exactly one member count, so continues that carry a url, method, headers or
  // post data are not taken for a plain release.
  for (const json& p : tab.sent("Fetch.continueRequest")) {
    if (p.size() == 1) ids.push_back(p["requestId"]);
  }
  return ids;
}

std::size_t queued_count(Interceptor& i) {
  // Takes the same mutex the event task holds while queueing, so the size is read consistently and
  // nothing is taken from the queue.
  std::lock_guard lock(i.shared()->mutex);
  return i.shared()->state.queue.size();
}

std::optional<InterceptedRequest> take(Interceptor& i, std::uint64_t timeout_ms = 2000) {
  // The default 2000 ms deadline gives the event task time to queue. An error marks the test
  // failed but still returns nullopt, so callers must check the result themselves.
  auto r = i.wait(timeout_ms);
  EXPECT_TRUE(r) << r.error().text();
  return r ? std::move(*r) : std::nullopt;
}

TEST(Interceptor, NotRunningBeforeStart) {
  FakeTab tab;
  Interceptor i(tab.rt, tab.page);
  EXPECT_EQ(*i.is_listening(), false);
  EXPECT_EQ(detail_of(i.wait(0)), "interceptor is not running");
  EXPECT_TRUE(tab.sent("Fetch.enable").empty());
}

TEST(Interceptor, StartPausesEveryRequestAndQueuesInOrder) {
  FakeTab tab;
  Interceptor i(tab.rt, tab.page);
  ASSERT_TRUE(i.start());
  EXPECT_TRUE(*i.is_listening());
  // The browser pauses every URL through the single "*" pattern. The filters are applied here, in
  // process, not in the browser.
  EXPECT_EQ(tab.sent("Fetch.enable"), std::vector<json>{json::parse(R"({"patterns":[{"urlPattern":"*"}]})")});
  EXPECT_EQ(detail_of(i.wait(0)), "<none>");
  // Emitted at once: subscribed before pausing was switched on.
  tab.emit("Fetch.requestPaused", paused("A", "http://h/a", "GET", "Document", {{"X-N", 5}, {"Accept", "*/*"}}));
  tab.emit("Fetch.requestPaused", paused("B", "http://h/b", "POST"));
  auto a = take(i);
  auto b = take(i);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->url(), "http://h/a");
  EXPECT_EQ(a->resource_type(), "Document");
  EXPECT_EQ(a->headers(), (HeaderMap{{"X-N", "5"}, {"Accept", "*/*"}}));
  EXPECT_EQ(b->method(), "POST");
  // Queued requests stay paused: nothing is continued until the test answers them.
  EXPECT_TRUE(let_through(tab).empty());
}

// Which paused requests each filter queues; the others go on unchanged.
TEST(Interceptor, Filters) {
  using Texts = std::optional<std::vector<std::string>>;
  // For each filter, nullopt means no filter. An empty targets list matches every URL, but an
  // empty methods list lets nothing pass.
  struct Case {
    std::string name;
    Texts targets;
    bool is_regex;
    Texts methods;
    Texts types;
    std::vector<std::string> queued;
  };
  // All four requests below are emitted in every case. For "regexes search anywhere", (?i)api/v\d
  // matches both /API/v1 and /api/v2, giving 3 and 4. For "all at once", case-sensitive "api"
  // rules out 3, GET rules out 2, and xhr rules out 1, leaving 4.
  const std::vector<Case> cases = {
      {"no filters", {}, false, {}, {}, {"1", "2", "3", "4"}},
      {"empty methods let nothing pass", {}, false, Texts(std::vector<std::string>{}), {}, {}},
      {"empty targets match every URL", Texts(std::vector<std::string>{}), false, {}, {}, {"1", "2", "3", "4"}},
      {"methods in any case", {}, false, Texts{{"post"}}, {}, {"2"}},
      {"resource types in any case", {}, false, {}, Texts{{"document"}}, {"1"}},
      {"substrings are case-sensitive", Texts{{"/API/"}}, false, {}, {}, {"3"}},
      {"regexes search anywhere", Texts{{"(?i)api/v\\d"}}, true, {}, {}, {"3", "4"}},
      {"all at once", Texts{{"api"}}, false, Texts{{"GET"}}, Texts{{"xhr"}}, {"4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTab tab;
    Interceptor i(tab.rt, tab.page);
    ASSERT_TRUE(i.start(c.targets, c.is_regex, c.methods, c.types));
    tab.emit("Fetch.requestPaused", paused("1", "http://h/index.html", "GET", "Document"));
    tab.emit("Fetch.requestPaused", paused("2", "http://h/form", "POST", "XHR"));
    tab.emit("Fetch.requestPaused", paused("3", "http://h/API/v1", "PUT", "Fetch"));
    tab.emit("Fetch.requestPaused", paused("4", "http://h/api/v2", "GET", "XHR"));
    // Waits until all four events are handled, each either queued or let through. Draining with
    // take(i, 0) before that could miss late ones.
    ASSERT_TRUE(eventually([&] { return let_through(tab).size() + queued_count(i) == 4; }));
    std::vector<std::string> queued;
    while (auto r = take(i, 0)) queued.push_back(r->url().substr(r->url().rfind('/') + 1));
    std::vector<std::string> ids;
    // Rebuilds the queued ids in emission order, so the comparison with c.queued is by id.
    for (const auto& [id, tail] : std::vector<std::pair<std::string, std::string>>{
             {"1", "index.html"}, {"2", "form"}, {"3", "v1"}, {"4", "v2"}}) {
      if (std::find(queued.begin(), queued.end(), tail) != queued.end()) ids.push_back(id);
    }
    EXPECT_EQ(ids, c.queued);
    // Every request that was not queued must have been continued unchanged, so the two outcomes
    // together account for all four.
    EXPECT_EQ(let_through(tab).size(), 4 - c.queued.size());
  }
}

TEST(Interceptor, InvalidPatternKeepsTheRunningFilters) {
  FakeTab tab;
  Interceptor i(tab.rt, tab.page);
  // "(" is not a valid regex, so start fails before anything is switched on and the interceptor
  // stays idle.
  auto idle = i.start(std::vector<std::string>{"("}, true);
  EXPECT_NE(detail_of(idle).find("invalid intercept regex `(`"), std::string::npos) << detail_of(idle);
  EXPECT_FALSE(*i.is_listening());
  ASSERT_TRUE(i.start(std::vector<std::string>{"keep"}));
  // A restart with a bad pattern fails but keeps the "keep" filter running. The drop/keep pair
  // below shows the old filter still decides.
  EXPECT_FALSE(i.start(std::vector<std::string>{"[x"}, true));
  EXPECT_TRUE(*i.is_listening());
  tab.emit("Fetch.requestPaused", paused("1", "http://h/drop"));
  tab.emit("Fetch.requestPaused", paused("2", "http://h/keep"));
  auto r = take(i);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url(), "http://h/keep");
}

TEST(Interceptor, ResponseStagePausesGoOn) {
  FakeTab tab;
  Interceptor i(tab.rt, tab.page);
  ASSERT_TRUE(i.start());
  json p = paused("R", "http://h/r");
  // A response status code marks a response-stage pause. Even with no filters it is continued at
  // once and never queued.
  p["responseStatusCode"] = 200;
  tab.emit("Fetch.requestPaused", p);
  ASSERT_TRUE(eventually([&] { return let_through(tab) == std::vector<std::string>{"R"}; }));
  EXPECT_EQ(detail_of(i.wait(0)), "<none>");
}

// What each answer sends.
TEST(Interceptor, Answers) {
  // method is the one CDP command expected and params its exact JSON. Headers go out as a
  // name/value array, and post data and body are base64-encoded ("hello" becomes "aGVsbG8=").
  struct Case {
    std::string name;
    std::function<Status(InterceptedRequest&)> answer;
    std::string method;
    std::string params;
  };
  // Empty headers and empty post data are still sent as [] and "". fulfill(204) sends only the
  // code, and abort() is failRequest with errorReason Aborted.
  const std::vector<Case> cases = {
      {"continue unchanged", [](InterceptedRequest& r) { return r.continue_request(); }, "Fetch.continueRequest",
       R"({"requestId":"1"})"},
      {"continue with overrides",
       [](InterceptedRequest& r) {
         return r.continue_request({.url = "http://h/other", .method = "POST", .headers = HeaderMap{{"X-A", "1"}},
                                    .post_data = "hello"});
       },
       "Fetch.continueRequest",
       R"({"requestId":"1","url":"http://h/other","method":"POST","headers":[{"name":"X-A","value":"1"}],"postData":"aGVsbG8="})"},
      {"continue with empty headers and post data",
       [](InterceptedRequest& r) { return r.continue_request({.headers = HeaderMap{}, .post_data = ""}); },
       "Fetch.continueRequest", R"({"requestId":"1","headers":[],"postData":""})"},
      {"fulfill with defaults", [](InterceptedRequest& r) { return r.fulfill(204); }, "Fetch.fulfillRequest",
       R"({"requestId":"1","responseCode":204})"},
      {"fulfill",
       [](InterceptedRequest& r) {
         return r.fulfill(200, std::string("<p>hi</p>"), HeaderMap{{"Content-Type", "text/html"}}, "Fine");
       },
       "Fetch.fulfillRequest",
       R"({"requestId":"1","responseCode":200,"responseHeaders":[{"name":"Content-Type","value":"text/html"}],"body":"PHA+aGk8L3A+","responsePhrase":"Fine"})"},
      {"fail", [](InterceptedRequest& r) { return r.fail(NetworkErrorReason::ConnectionRefused); },
       "Fetch.failRequest", R"({"requestId":"1","errorReason":"ConnectionRefused"})"},
      {"abort", [](InterceptedRequest& r) { return r.abort(); }, "Fetch.failRequest",
       R"({"requestId":"1","errorReason":"Aborted"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTab tab;
    Interceptor i(tab.rt, tab.page);
    ASSERT_TRUE(i.start());
    tab.emit("Fetch.requestPaused", paused("1", "http://h/1"));
    auto r = take(i);
    ASSERT_TRUE(r);
    ASSERT_TRUE(c.answer(*r));
    // Exactly one command of the expected kind, with exactly these params.
    EXPECT_EQ(tab.sent(c.method), std::vector<json>{json::parse(c.params)});
    // Answered once: a second answer sends nothing.
    EXPECT_EQ(detail_of(r->continue_request()), "intercepted request `1` is no longer pending");
    // Across all three answer commands only the first answer went out, so the rejected second
    // answer sent nothing.
    EXPECT_EQ(tab.sent("Fetch.continueRequest").size() + tab.sent("Fetch.fulfillRequest").size() +
                  tab.sent("Fetch.failRequest").size(),
              1u);
  }
}

TEST(Interceptor, AFailedAnswerCanBeRepeated) {
  FakeTab tab;
  Interceptor i(tab.rt, tab.page);
  ASSERT_TRUE(i.start());
  tab.emit("Fetch.requestPaused", paused("1", "http://h/1"));
  auto r = take(i);
  ASSERT_TRUE(r);
  // Only the next fulfill is refused. A failed answer leaves the request pending, so the repeat
  // below is sent and succeeds, giving two commands in all.
  tab.answer_once("Fetch.fulfillRequest", Answer::error("Invalid InterceptionId."));
  EXPECT_EQ(detail_of(r->fulfill(200)), "page operation InterceptedRequest::fulfill() failed: Invalid InterceptionId.");
  EXPECT_TRUE(r->fulfill(200));
  EXPECT_EQ(tab.sent("Fetch.fulfillRequest").size(), 2u);
}

TEST(Interceptor, StopLetsEveryUnansweredRequestGo) {
  FakeTab tab;
  Interceptor i(tab.rt, tab.page);
  ASSERT_TRUE(i.start());
  tab.emit("Fetch.requestPaused", paused("out", "http://h/out"));
  tab.emit("Fetch.requestPaused", paused("queued", "http://h/queued"));
  auto handed_out = take(i);
  ASSERT_TRUE(handed_out);
  // Waits until the second pause is queued, so stop() releases both a handed-out request and a
  // queued one.
  ASSERT_TRUE(eventually([&] { return queued_count(i) == 1; }));
  // Both the request already handed out and the one still queued are continued by id, and pausing
  // is switched off once.
  ASSERT_TRUE(i.stop());
  auto released = let_through(tab);
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::string>{"out", "queued"}));
  EXPECT_EQ(tab.sent("Fetch.disable").size(), 1u);
  EXPECT_FALSE(*i.is_listening());
  EXPECT_EQ(detail_of(i.wait(0)), "interceptor is not running");
  EXPECT_EQ(detail_of(handed_out->abort()), "intercepted request `out` is no longer pending");
  // The task is gone: a later pause is nobody's.
  tab.emit("Fetch.requestPaused", paused("late", "http://h/late"));
  // Gives the late event time to be handled. The count stays at 2 because no task continues it.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(let_through(tab).size(), 2u);
}

// A task that a stop replaced, still handling an event before its abort ran,
// changes nothing of the newer interception: it neither queues the pause
// (the newer task sees it too) nor lets it go.
TEST(Interceptor, AReplacedTaskLeavesTheNewerInterceptionAlone) {
  FakeTab tab;
  Interceptor i(tab.rt, tab.page);
  ASSERT_TRUE(i.start());
  ASSERT_TRUE(i.stop());
  ASSERT_TRUE(i.start());
  std::uint64_t current = 0;
  {
    std::lock_guard lock(i.shared()->mutex);
    // Read under the mutex because the event task also reads this counter.
    current = i.shared()->state.task_generation;
  }
  // After start, stop, start, both smaller generations belong to replaced tasks. Handling an event
  // under either must neither queue it nor continue it.
  for (std::uint64_t generation : {current - 2, current - 1}) {
    ASSERT_TRUE(tab.rt->block_on(on_request_paused(tab.page, i.shared(), paused("seen twice", "http://h/x"), generation)));
  }
  EXPECT_EQ(queued_count(i), 0u);
  EXPECT_TRUE(let_through(tab).empty());
  // The same event under the current generation is queued.
  ASSERT_TRUE(tab.rt->block_on(on_request_paused(tab.page, i.shared(), paused("seen twice", "http://h/x"), current)));
  EXPECT_EQ(queued_count(i), 1u);
}

TEST(Interceptor, StopOnANeverStartedInterceptorStillSwitchesOff) {
  FakeTab tab;
  Interceptor i(tab.rt, tab.page);
  // Even without a start, stop still sends Fetch.disable, so pausing in the browser is switched
  // off whatever state it was in.
  ASSERT_TRUE(i.stop());
  EXPECT_EQ(tab.sent("Fetch.disable").size(), 1u);
}

TEST(Interceptor, AFailedSwitchOffLeavesTheTaskLettingEverythingThrough) {
  FakeTab tab;
  Interceptor i(tab.rt, tab.page);
  ASSERT_TRUE(i.start());
  tab.answer_once("Fetch.disable", Answer::error("boom"));
  // With the switch-off refused, the task stays alive and only lets requests through. wait reports
  // "not active" instead of "not running".
  EXPECT_EQ(detail_of(i.stop()), "page operation Interceptor::stop() failed: boom");
  EXPECT_FALSE(*i.is_listening());
  EXPECT_EQ(detail_of(i.wait(0)), "interceptor is not active; call start() first");
  tab.emit("Fetch.requestPaused", paused("1", "http://h/1"));
  ASSERT_TRUE(eventually([&] { return let_through(tab) == std::vector<std::string>{"1"}; }));
  // A later stop completes the job.
  ASSERT_TRUE(i.stop());
  EXPECT_EQ(detail_of(i.wait(0)), "interceptor is not running");
}

// A waiter without a deadline learns of a stop; one woken while the stop is
// still under way sees the stopped-while-waiting error instead.
TEST(Interceptor, StopWakesWaiters) {
  struct Case {
    std::string name;
    bool disable_fails;
    std::string expected;
  };
  // The stopper sleeps 20 ms so that wait(std::nullopt) is already blocked. The waiter's message
  // shows whether the stop completed or was still under way when it woke.
  for (const Case& c : {Case{"stop", false, "interceptor is not running"},
                        Case{"stop whose switch-off fails", true, "interceptor stopped while waiting"}}) {
    SCOPED_TRACE(c.name);
    FakeTab tab;
    Interceptor i(tab.rt, tab.page);
    ASSERT_TRUE(i.start());
    if (c.disable_fails) tab.answer_once("Fetch.disable", Answer::error("boom"));
    std::thread stopper([&] {
      std::this_thread::sleep_for(20ms);
      (void)i.stop();
    });
    EXPECT_EQ(detail_of(i.wait(std::nullopt)), c.expected);
    stopper.join();
  }
}

TEST(Interceptor, StartWhileRunningDropsWhatItHeldAndSendsNoEnable) {
  FakeTab tab;
  Interceptor i(tab.rt, tab.page);
  ASSERT_TRUE(i.start());
  tab.emit("Fetch.requestPaused", paused("out", "http://h/out"));
  tab.emit("Fetch.requestPaused", paused("queued", "http://h/queued"));
  auto handed_out = take(i);
  ASSERT_TRUE(handed_out);
  ASSERT_TRUE(eventually([&] { return queued_count(i) == 1; }));
  // The restart swaps in the "new" substring filter on the running task, so no second Fetch.enable
  // is sent.
  ASSERT_TRUE(i.start(std::vector<std::string>{"new"}));
  EXPECT_EQ(tab.sent("Fetch.enable").size(), 1u);
  EXPECT_TRUE(*i.is_listening());
  // The requests it held go on instead of staying paused for nobody.
  auto released = let_through(tab);
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::string>{"out", "queued"}));
  // The released request can no longer be answered.
  EXPECT_EQ(detail_of(handed_out->continue_request()), "intercepted request `out` is no longer pending");
  tab.emit("Fetch.requestPaused", paused("n", "http://h/new"));
  auto r = take(i);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url(), "http://h/new");
}

// Two starts at once make one task: the second waits for the first.
TEST(Interceptor, ConcurrentStartsMakeOneTask) {
  FakeTab tab;
  // Fetch.enable gets no answer until released, so the first start stays in progress.
  tab.answer("Fetch.enable", Answer::hold());
  Interceptor i(tab.rt, tab.page);
  Status first, second;
  std::thread a([&] { first = i.start(); });
  // Waits until thread a has sent its enable, so thread b starts while a is still under way. The
  // 20 ms sleep lets b reach its wait.
  ASSERT_TRUE(tab.wait_sent("Fetch.enable", 1));
  std::thread b([&] { second = i.start(); });
  std::this_thread::sleep_for(20ms);
  tab.release("Fetch.enable");
  a.join();
  b.join();
  EXPECT_TRUE(first && second);
  EXPECT_EQ(tab.sent("Fetch.enable").size(), 1u);
  // One task: one pause is handled once.
  tab.emit("Fetch.requestPaused", paused("1", "http://h/1", "GET", "XHR"));
  ASSERT_TRUE(take(i));
  // Had two tasks been made, the same pause would be queued twice and this wait would return a
  // second request.
  EXPECT_EQ(detail_of(i.wait(20)), "<none>");
}

TEST(Interceptor, AFailedEnableStartsNothing) {
  struct Case {
    std::string name;
    Answer answer;
    std::string expected;
    std::size_t disables;
  };
  // A refusal sends no disable. A silent enable expires after the 0.05 s timeout set below,
  // reported as 50 ms, and is followed by one disable. After either, a plain start succeeds.
  const std::vector<Case> cases = {
      // A refusal changed nothing in the browser.
      {"refused", Answer::error("nope"), "page operation Interceptor::start() failed: nope", 0},
      // An expired enable may still take effect: switch it off again.
      {"expired", Answer::silent(), "Interceptor::start() timed out after 50 ms", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTab tab;
    // The guard lowers the CDP timeout for this case only.
    auto guard = ScopedSettings::cdp_timeout(0.05);
    tab.answer_once("Fetch.enable", c.answer);
    Interceptor i(tab.rt, tab.page);
    EXPECT_EQ(detail_of(i.start()), c.expected);
    EXPECT_FALSE(*i.is_listening());
    EXPECT_EQ(detail_of(i.wait(0)), "interceptor is not running");
    EXPECT_EQ(tab.sent("Fetch.disable").size(), c.disables);
    ASSERT_TRUE(i.start());
    EXPECT_TRUE(*i.is_listening());
  }
}

// The task ends by itself: a failed command records its text; a closed tab
// records nothing. Either way the interceptor is idle afterwards, and while
// the tab lives the requests it held go on and pausing is switched off.
TEST(Interceptor, TheEndOfTheTask) {
  {
    SCOPED_TRACE("a failed command");
    FakeTab tab;
    Interceptor i(tab.rt, tab.page);
    // Only GET passes, so the POST pause below is continued by the task itself. That continue
    // fails once, which ends the task with the error text.
    ASSERT_TRUE(i.start(std::nullopt, false, std::vector<std::string>{"GET"}));
    tab.emit("Fetch.requestPaused", paused("held", "http://h/held"));
    auto r = take(i);
    ASSERT_TRUE(r);
    tab.answer_once("Fetch.continueRequest", Answer::error("Invalid InterceptionId."));
    tab.emit("Fetch.requestPaused", paused("post", "http://h/post", "POST"));
    // The task ends asynchronously, so polling is needed before checking the state.
    ASSERT_TRUE(eventually([&] { return !*i.is_listening(); }));
    EXPECT_EQ(detail_of(i.wait(0)),
              "interceptor is not running: page operation failed: page operation "
              "Interceptor::on_request_paused() failed: Invalid InterceptionId.");
    ASSERT_TRUE(tab.wait_sent("Fetch.disable", 1));
    // The failed continue of "post" was still sent, so it is counted first. The clean-up then
    // releases the queued "held".
    EXPECT_EQ(let_through(tab), (std::vector<std::string>{"post", "held"}));
    EXPECT_EQ(detail_of(r->continue_request()), "intercepted request `held` is no longer pending");
    // The clean-up leaves the last error alone, and a start begins afresh.
    EXPECT_NE(detail_of(i.wait(0)).find("Invalid InterceptionId."), std::string::npos);
    ASSERT_TRUE(i.start());
    // A second Fetch.enable shows the restart began afresh rather than reusing the ended task.
    EXPECT_EQ(tab.sent("Fetch.enable").size(), 2u);
    EXPECT_EQ(detail_of(i.wait(0)), "<none>");
  }
  {
    SCOPED_TRACE("the tab closed");
    FakeTab tab;
    Interceptor i(tab.rt, tab.page);
    ASSERT_TRUE(i.start());
    tab.emit("Fetch.requestPaused", paused("held", "http://h/held"));
    ASSERT_TRUE(take(i));
    // Closing the tab ends the task with "the tab was closed" and no command. The sleep gives any
    // clean-up time to send something, which must not happen.
    tab.detach();
    ASSERT_TRUE(eventually([&] { return !*i.is_listening(); }));
    EXPECT_EQ(detail_of(i.wait(0)), "interceptor is not running: the tab was closed");
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tab.sent("Fetch.disable").empty());
    EXPECT_TRUE(let_through(tab).empty());
  }
}

TEST(Interceptor, WaitDeadlines) {
  FakeTab tab;
  Interceptor i(tab.rt, tab.page);
  ASSERT_TRUE(i.start());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(detail_of(i.wait(0)), "<none>");
  EXPECT_EQ(detail_of(i.wait(30)), "<none>");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    tab.emit("Fetch.requestPaused", paused("1", "http://h/1"));
  });
  EXPECT_EQ(detail_of(i.wait(std::nullopt)), "<request http://h/1>");
  later.join();
}

}  // namespace
}  // namespace tarnwick::trackers_test
