// A tab that can answer no more: a crashed renderer holds the tab's script
// and DOM calls until a new document commits, and one classification tells
// the polling waits which failures end them.
#include <gtest/gtest.h>

#include <thread>

#include "command/executor.h"
#include "cdp/fake_tab.h"

namespace tarnwick::trackers_test {
namespace {

Result<json> run(FakeTab& tab, const std::string& method) {
  return execute_page_command_blocking(tab.rt, tab.page, method, json::object(), "probe");
}

json main_frame_committed() {
  return {{"frame", {{"id", "F1"}, {"loaderId", "L2"}, {"url", "http://h/next"}}}, {"type", "Navigation"}};
}

TEST(CrashedRenderer, FailsPendingAndLaterRendererCallsUntilANewDocumentCommits) {
  FakeTab tab;
  tab.answer("Runtime.evaluate", Answer::hold());
  Result<json> pending;
  std::thread caller([&] { pending = run(tab, "Runtime.evaluate"); });
  ASSERT_TRUE(tab.wait_sent("Runtime.evaluate", 1));

  tab.emit("Inspector.targetCrashed", json::object());
  caller.join();
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().detail(), "page operation probe failed: the tab's renderer crashed");
  EXPECT_TRUE(tab.page.crashed());

  // Later calls the renderer answers fail without being sent; the browser's
  // own (navigation, history) still go out.
  auto later = run(tab, "DOM.getDocument");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().detail(), "page operation probe failed: the tab's renderer crashed");
  EXPECT_TRUE(tab.sent("DOM.getDocument").empty());
  EXPECT_TRUE(run(tab, "Page.navigate"));

  // A commit in a child frame is not the tab's recovery; the main frame's is.
  tab.emit("Page.frameNavigated", {{"frame", {{"id", "F2"}, {"parentId", "F1"}, {"loaderId", "L9"}}}});
  EXPECT_TRUE(tab.page.crashed());
  tab.emit("Page.frameNavigated", main_frame_committed());
  EXPECT_FALSE(tab.page.crashed());
  tab.answer("Runtime.evaluate", Answer::with({{"result", {{"type", "number"}, {"value", 1}}}}));
  EXPECT_TRUE(run(tab, "Runtime.evaluate"));
}

// A renderer killed while it spins in a handler never takes the input in
// flight (a click's release): the browser never answers it, so the crash
// ends it, and later input is not sent at all.
TEST(CrashedRenderer, EndsInputInFlightAndRefusesLaterInput) {
  FakeTab tab;
  tab.answer("Input.dispatchMouseEvent", Answer::hold());
  Result<json> pending;
  std::thread caller([&] { pending = run(tab, "Input.dispatchMouseEvent"); });
  ASSERT_TRUE(tab.wait_sent("Input.dispatchMouseEvent", 1));

  tab.emit("Inspector.targetCrashed", json::object());
  caller.join();
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().detail(), "page operation probe failed: the tab's renderer crashed");
  for (const char* method : {"Input.dispatchKeyEvent", "Input.insertText"}) {
    auto later = run(tab, method);
    ASSERT_FALSE(later) << method;
    EXPECT_EQ(later.error().detail(), "page operation probe failed: the tab's renderer crashed");
    EXPECT_TRUE(tab.sent(method).empty()) << method;
  }

  // A new document takes input again.
  tab.emit("Page.frameNavigated", main_frame_committed());
  tab.answer("Input.insertText", Answer::with(json::object()));
  EXPECT_TRUE(run(tab, "Input.insertText"));
}

TEST(CrashedRenderer, ADialogClosingDoesNotLiftTheCrash) {
  FakeTab tab;
  tab.page.session().connection().hold_renderer_calls(tab.page.session().id(), "a dialog is open");
  tab.emit("Inspector.targetCrashed", json::object());
  // The dialog closing does not lift the crash.
  tab.page.session().connection().hold_renderer_calls(tab.page.session().id(), std::nullopt);
  auto r = run(tab, "Runtime.evaluate");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail().find("the tab's renderer crashed"), std::string::npos);
}

// Which failures of a poll's check end the wait: the tab's state first, then
// the texts that can arrive before the state is kept.
TEST(TabGone, OnlyAGoneTabOrConnectionOrACrashEndsAWait) {
  struct Case {
    std::string failure;
    std::optional<std::string> ends_with;
  };
  const std::vector<Case> cases = {
      {"page operation find element failed: session detached: the target was detached", "the tab was closed"},
      {"page operation read title failed: Session with given id not found", "the tab was closed"},
      {"page operation find element failed: connection closed: end of stream",
       "the connection to the browser ended"},
      {"page operation find element failed: Could not find node with given id", std::nullopt},
      {"page operation find element failed: no element matches selector \"#x\"", std::nullopt},
      {"Cannot find context with specified id", std::nullopt},
      {"Element::wait_until() timed out after 5 ms", std::nullopt},
  };
  FakeTab tab;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    const TarnwickError failure = TarnwickError::page_operation(c.failure);
    std::optional<TarnwickError> gone = tab_gone_error(tab.page, &failure);
    ASSERT_EQ(gone.has_value(), c.ends_with.has_value());
    if (gone) EXPECT_EQ(gone->detail(), *c.ends_with);
  }
  EXPECT_FALSE(tab_gone_error(tab.page));

  // Once the tab's state says so, any failure ends the wait, naming the cause.
  const TarnwickError stale = TarnwickError::page_operation("Could not find node with given id");
  tab.emit("Inspector.targetCrashed", json::object());
  ASSERT_TRUE(tab_gone_error(tab.page, &stale));
  EXPECT_EQ(tab_gone_error(tab.page, &stale)->detail(), "the tab's renderer crashed");
  tab.emit("Page.frameNavigated", main_frame_committed());
  EXPECT_FALSE(tab_gone_error(tab.page, &stale));
  tab.detach();
  ASSERT_TRUE(eventually([&] { return tab_gone_error(tab.page).has_value(); }));
  EXPECT_EQ(tab_gone_error(tab.page)->detail(), "the tab was closed");
}

}  // namespace
}  // namespace tarnwick::trackers_test
