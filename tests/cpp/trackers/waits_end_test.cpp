// Waits that end before their deadline: the tab closes, the connection ends,
// a dialog holds the page's script, or the caller is interrupted.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "alert/alert_tracker.h"
#include "cdp/domain_input.h"
#include "element/element.h"
#include "error/interrupt.h"
#include "intercept/interceptor.h"
#include "listener/listener.h"
#include "cdp/fake_tab.h"

namespace tarnwick::trackers_test {
namespace {

using Clock = std::chrono::steady_clock;

json opening(const std::string& message, const std::string& type) {
  return {{"url", "http://h/"}, {"frameId", "F1"}, {"message", message}, {"type", type},
          {"hasBrowserHandler", false}, {"defaultPrompt", ""}};
}

// Every wait below would last 10 s (or forever) if nothing ended it.
struct Waits {
  explicit Waits(FakeTab& tab) : alert(tab.rt, tab.page), interceptor(tab.rt, tab.page) {
    listener.emplace(Listener::new_with_scope(tab.rt, tab.page));
    EXPECT_TRUE(listener->start());
    EXPECT_TRUE(interceptor.start());
  }
  // Each wait's error detail ("<no error>" when it gave a value).
  std::vector<std::pair<std::string, std::function<std::string()>>> all() {
    return {
        {"handle_alert",
         [this] {
           auto r = alert.handle_alert(true, std::nullopt, 10000);
           return r ? std::string("<no error>") : r.error().detail();
         }},
        {"listener wait",
         [this] {
           auto r = listener->wait_one(std::nullopt);
           return r ? std::string("<no error>") : r.error().detail();
         }},
        {"interceptor wait",
         [this] {
           auto r = interceptor.wait(10000);
           return r ? std::string("<no error>") : r.error().detail();
         }},
    };
  }
  AlertTracker alert;
  Interceptor interceptor;
  std::optional<Listener> listener;
};

TEST(WaitsEnd, WhenTheTabClosesOrTheConnectionEnds) {
  struct Case {
    std::string cause;
    std::function<void(FakeTab&)> act;
    std::string alert, listener, interceptor;
  };
  const std::vector<Case> cases = {
      {"tab closed", [](FakeTab& tab) { tab.detach(); }, "the tab was closed",
       "listener is not running: the tab was closed", "interceptor is not running: the tab was closed"},
      {"connection ended", [](FakeTab& tab) { tab.page.session().connection().close(); },
       "the connection to the browser ended", "listener is not running: the connection to the browser ended",
       "interceptor is not running: the connection to the browser ended"},
  };
  for (const Case& c : cases) {
    FakeTab tab;
    Waits waits(tab);
    auto list = waits.all();
    const std::vector<std::string> expected = {c.alert, c.listener, c.interceptor};
    std::vector<std::string> got(list.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < list.size(); ++i) threads.emplace_back([&, i] { got[i] = list[i].second(); });
    std::this_thread::sleep_for(50ms);
    const auto t0 = Clock::now();
    c.act(tab);
    for (auto& t : threads) t.join();
    EXPECT_LT(Clock::now() - t0, 1s) << c.cause;
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(got[i], expected[i]) << c.cause << ", " << list[i].first;
  }
}

// An open dialog holds the page's renderer: evaluations fail at once, naming
// the dialog, until it is answered; then they work again at once, before the
// browser's closed event.
TEST(WaitsEnd, AnOpenDialogFailsEvaluationsAtOnce) {
  FakeTab tab;
  AlertTracker alert(tab.rt, tab.page);
  tab.answer("Runtime.evaluate", Answer::hold());
  auto evaluate = [&] {
    json params{{"expression", "1"}};
    return tab.rt->block_on(tab.page.execute("Runtime.evaluate", params));
  };
  std::optional<Result<json>> in_flight;
  std::thread caller([&] { in_flight.emplace(evaluate()); });
  ASSERT_TRUE(tab.wait_sent("Runtime.evaluate", 1));
  tab.emit("Page.javascriptDialogOpening", opening("Sure?", "confirm"));
  caller.join();
  ASSERT_FALSE(*in_flight);
  EXPECT_EQ(in_flight->error().detail(), "a JavaScript confirm dialog is open: Sure?");
  const auto t0 = Clock::now();
  Result<json> later = evaluate();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().detail(), "a JavaScript confirm dialog is open: Sure?");
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_EQ(tab.sent("Runtime.evaluate").size(), 1u);  // the second never left

  // Commands the browser answers without the renderer are not held; those
  // of the renderer are, whatever their domain.
  EXPECT_TRUE(tab.rt->block_on(tab.page.execute("Page.getNavigationHistory")));
  EXPECT_FALSE(tab.rt->block_on(tab.page.execute("DOM.getDocument")));
  ASSERT_TRUE(alert.handle_alert(true, std::nullopt, 1000));
  tab.answer("Runtime.evaluate", Answer::with({{"result", {{"type", "number"}, {"value", 1}}}}));
  EXPECT_TRUE(evaluate());
}

// A click or key press whose handler opens a dialog: the browser answers the
// event only after the dialog closes, so it counts as done once it opens.
TEST(WaitsEnd, AnInputEventThatOpensADialogIsDoneWhenItOpens) {
  FakeTab tab;
  AlertTracker alert(tab.rt, tab.page);
  tab.answer("Input.dispatchMouseEvent", Answer::hold());
  std::optional<Result<json>> in_flight;
  std::thread caller([&] {
    json params{{"type", "mouseReleased"}, {"x", 5}, {"y", 5}, {"button", "left"}, {"clickCount", 1}};
    in_flight.emplace(tab.rt->block_on(tab.page.execute("Input.dispatchMouseEvent", params)));
  });
  ASSERT_TRUE(tab.wait_sent("Input.dispatchMouseEvent", 1));
  const auto t0 = Clock::now();
  tab.emit("Page.javascriptDialogOpening", opening("Sure?", "confirm"));
  caller.join();
  EXPECT_LT(Clock::now() - t0, 1s);
  ASSERT_TRUE(*in_flight) << in_flight->error().text();
  Result<bool> open = alert.has_alert();
  ASSERT_TRUE(open);
  EXPECT_TRUE(*open);
  // The browser's own answer, once the dialog is closed, finds no caller.
  ASSERT_TRUE(alert.handle_alert(true, std::nullopt, 1000));
  tab.release("Input.dispatchMouseEvent");
  EXPECT_TRUE(tab.rt->block_on(tab.page.execute("Page.getNavigationHistory")));
}

// A press whose handler opens a dialog ends the action there: a release sent
// now would reach the page only once the dialog is answered, as a stray
// event in whatever comes next.
TEST(WaitsEnd, APressCutShortByADialogSendsNothingMore) {
  struct Case {
    std::string name;
    std::string method;
    std::size_t answered_first;  // commands of `method` answered before the press
    std::function<Status(FakeTab&)> act;
    std::vector<std::string> types;  // all the action sends
  };
  const std::vector<Case> cases = {
      {"double click", "Input.dispatchMouseEvent", 1,
       [](FakeTab& tab) {
         Element e;
         e.runtime = tab.rt;
         e.client_page = tab.page;
         return e.dispatch_mouse_click({5, 5}, MouseButton::Left, 2);
       },
       {"mouseMoved", "mousePressed"}},
      {"typing", "Input.dispatchKeyEvent", 0,
       [](FakeTab& tab) { return tab.rt->block_on(cdp::input::type_text(tab.page, "ab")); }, {"keyDown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scoped = ScopedSettings::cdp_timeout(5);  // a press held by mistake expires
    FakeTab tab;
    AlertTracker alert(tab.rt, tab.page);
    for (std::size_t i = 0; i < c.answered_first; ++i) tab.answer_once(c.method, Answer::with({}));
    tab.answer(c.method, Answer::hold());
    std::optional<Status> done;
    std::thread caller([&] { done.emplace(c.act(tab)); });
    const bool pressed = tab.wait_sent(c.method, c.answered_first + 1);
    // Anything sent from now on is answered at once, as the browser does.
    tab.answer(c.method, Answer::with({}));
    if (pressed) tab.emit("Page.javascriptDialogOpening", opening("Sure?", "confirm"));
    caller.join();
    ASSERT_TRUE(pressed);
    ASSERT_TRUE(*done) << done->error().text();
    std::vector<std::string> types;
    for (const json& p : tab.sent(c.method)) types.push_back(p.value("type", ""));
    EXPECT_EQ(types, c.types);
    ASSERT_TRUE(alert.handle_alert(true, std::nullopt, 1000));
    tab.release(c.method);
  }
}

TEST(WaitsEnd, AnAutomaticallyAnsweredDialogHoldsNothing) {
  SettingsSnapshot s;
  s.alert_auto_accept = true;
  ScopedSettings scoped(s);
  FakeTab tab;
  AlertTracker alert(tab.rt, tab.page);
  tab.answer("Runtime.evaluate", Answer::hold());
  std::optional<Result<json>> in_flight;
  std::thread caller([&] {
    json params{{"expression", "alert(1)"}};
    in_flight.emplace(tab.rt->block_on(tab.page.execute("Runtime.evaluate", params)));
  });
  ASSERT_TRUE(tab.wait_sent("Runtime.evaluate", 1));
  tab.emit("Page.javascriptDialogOpening", opening("hi", "alert"));
  ASSERT_TRUE(tab.wait_sent("Page.handleJavaScriptDialog", 1));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(in_flight.has_value());  // still waiting for the page
  tab.release("Runtime.evaluate");
  caller.join();
  EXPECT_TRUE(*in_flight);
}

// A check that asks to stop once `after` has passed, counting its runs.
struct StopAfter {
  Clock::time_point at;
  std::atomic<int> runs{0};
  static bool run(void* self) {
    auto* s = static_cast<StopAfter*>(self);
    ++s->runs;
    return Clock::now() >= s->at;
  }
};

TEST(WaitsEnd, AnInterruptedCallerStopsWaitingAtOnce) {
  FakeTab tab;
  tab.answer("Page.neverAnswered", Answer::silent());
  Waits waits(tab);
  auto list = waits.all();
  list.emplace_back("block_on", [&] {
    auto r = tab.rt->block_on(tab.page.execute("Page.neverAnswered"));
    return r ? std::string("<no error>") : r.error().detail();
  });
  list.emplace_back("sleep", [] { return interrupt::sleep_for(10s) ? "<no error>" : "interrupted"; });
  for (auto& [name, wait] : list) {
    StopAfter check{.at = Clock::now() + 100ms};
    interrupt::Scope scope(&StopAfter::run, &check);
    const auto t0 = Clock::now();
    const std::string got = wait();
    const auto took = Clock::now() - t0;
    EXPECT_TRUE(got == "the call was interrupted" || (name == "sleep" && got == "interrupted")) << name << ": " << got;
    // Far below the 10 s the wait would take, with room for a loaded machine.
    EXPECT_GE(took, 100ms) << name;
    EXPECT_LT(took, 2s) << name;
    // Once interrupted, the scope stays so: the next wait ends at once
    // without asking again.
    const int runs = check.runs;
    const auto t1 = Clock::now();
    EXPECT_FALSE(tab.rt->block_on(tab.page.execute("Page.neverAnswered")));
    EXPECT_LT(Clock::now() - t1, 2s) << name;
    EXPECT_EQ(check.runs, runs) << name;
  }
  // Without a check the same calls wait as before.
  EXPECT_FALSE(interrupt::active());
  EXPECT_EQ(waits.alert.handle_alert(true, std::nullopt, 30).value(), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::trackers_test
