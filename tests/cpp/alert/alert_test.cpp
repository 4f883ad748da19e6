/*
 * Drives an AlertTracker against a FakeTab, which plays browser events into the tracker and
 * records each command the tracker sends. The tests check that Page.javascriptDialogOpening
 * records a dialog and that either an answer or Page.javascriptDialogClosed clears it. They also
 * check that handle_alert waits up to its timeout, sends Page.handleJavaScriptDialog, and returns
 * the message, nothing, or an error. Events reach the tracker asynchronously, so the tests poll
 * with eventually() before reading state, and some use a second thread to answer or emit while a
 * call is waiting.
 */
#include "alert/alert_tracker.h"

#include <gtest/gtest.h>

#include <thread>

#include "cdp/fake_tab.h"

namespace tarnwick::trackers_test {
namespace {

// Builds the parameters of a Page.javascriptDialogOpening event for frame F1. The type defaults to
// "alert"; the tests pass "prompt" or "confirm" when they want those kinds.
json opening(const std::string& message, const std::string& type = "alert") {
  return {{"url", "http://h/"}, {"frameId", "F1"}, {"message", message}, {"type", type},
          {"hasBrowserHandler", false}, {"defaultPrompt", ""}};
}
// Parameters of Page.javascriptDialogClosed for the same frame F1, reporting an accepted dialog
// with empty input.
json closed() { return {{"frameId", "F1"}, {"result", true}, {"userInput", ""}}; }

std::string shown(const Result<std::optional<std::string>>& r) {
  if (!r) return "error: " + r.error().detail();
  return *r ? "message: " + **r : "<none>";
}

// Dereferences has_alert's Result without checking it, so it relies on the query succeeding.
bool showing(const AlertTracker& t) { return *t.has_alert(); }

TEST(AlertTracker, NoDialogWithinTheTimeout) {
  FakeTab tab;
  AlertTracker t(tab.rt, tab.page);
  EXPECT_FALSE(*t.has_alert());
  EXPECT_EQ(*t.alert_text(), std::nullopt);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(shown(t.handle_alert(true, std::nullopt, 0)), "<none>");  // 0 counts as 1 ms
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1ms);
  EXPECT_TRUE(tab.sent("Page.handleJavaScriptDialog").empty());
}

TEST(AlertTracker, AnswersADialogThatIsShowing) {
  FakeTab tab;
  AlertTracker t(tab.rt, tab.page);
  tab.emit("Page.javascriptDialogOpening", opening("Name?", "prompt"));
  ASSERT_TRUE(eventually([&] { return showing(t); }));
  EXPECT_EQ(*t.alert_text(), "Name?");
  // The answer carries accept plus the prompt text, and the returned message is the dialog's own
  // text.
  EXPECT_EQ(shown(t.handle_alert(true, "Ada", 0)), "message: Name?");
  EXPECT_EQ(tab.sent("Page.handleJavaScriptDialog"),
            std::vector<json>{json({{"accept", true}, {"promptText", "Ada"}})});
  // Answered is no longer showing, before the browser reports it closed: the
  // next call waits for the next dialog instead of answering this one again.
  EXPECT_FALSE(showing(t));
  EXPECT_EQ(*t.alert_text(), std::nullopt);
  // Answering also releases the renderer that the showing dialog held for this session.
  EXPECT_FALSE(tab.page.session().connection().renderer_held(tab.page.session().id()));
  EXPECT_EQ(shown(t.handle_alert(true, std::nullopt, 20)), "<none>");
  EXPECT_EQ(tab.sent("Page.handleJavaScriptDialog").size(), 1u);
  // The close and the next opening are delivered together, so the 1000 ms wait finds the new
  // dialog.
  tab.emit_all({{"Page.javascriptDialogClosed", closed()}, {"Page.javascriptDialogOpening", opening("Again?")}});
  EXPECT_EQ(shown(t.handle_alert(true, std::nullopt, 1000)), "message: Again?");
}

// While an answer is under way, a second caller answers the same dialog (and
// the browser refuses it), and the next dialog opens: it stays showing, with
// the page's scripts held, when the first answer returns.
TEST(AlertTracker, ADialogOpeningWhileAnAnswerIsUnderWayStaysShowing) {
  FakeTab tab;
  AlertTracker t(tab.rt, tab.page);
  const cdp::Connection connection = tab.page.session().connection();
  tab.emit("Page.javascriptDialogOpening", opening("User?", "prompt"));
  ASSERT_TRUE(eventually([&] { return showing(t); }));
  // Queued replies are used in send order: the first answer hangs until released, and the second
  // is refused.
  tab.answer_once("Page.handleJavaScriptDialog", Answer::hold());
  tab.answer_once("Page.handleJavaScriptDialog", Answer::error("No dialog is showing"));
  Result<std::optional<std::string>> first;
  std::thread answering([&] { first = t.handle_alert(true, "ada", 1000); });
  // Waits until the first answer is in flight, so the second call overlaps it.
  ASSERT_TRUE(tab.wait_sent("Page.handleJavaScriptDialog", 1));
  EXPECT_EQ(shown(t.handle_alert(true, "bob", 1000)),
            "error: alert operation handle dialog failed: page operation failed: page operation "
            "AlertTracker::handle_dialog() failed: No dialog is showing");
  tab.emit_all({{"Page.javascriptDialogClosed", closed()},
                {"Page.javascriptDialogOpening", opening("Password?", "prompt")}});
  // The new dialog is recorded before the first answer is released, so the test shows that the
  // returning answer does not clear it.
  ASSERT_TRUE(eventually([&] { return *t.alert_text() == std::optional<std::string>("Password?"); }));
  tab.release("Page.handleJavaScriptDialog");
  answering.join();
  EXPECT_EQ(shown(first), "message: User?");
  EXPECT_TRUE(showing(t));
  EXPECT_EQ(*t.alert_text(), "Password?");
  EXPECT_TRUE(connection.renderer_held(tab.page.session().id()));
  // With a dialog already showing, a timeout of 0 answers at once.
  EXPECT_EQ(shown(t.handle_alert(true, "secret", 0)), "message: Password?");
}

TEST(AlertTracker, ADialogOpeningDuringTheWaitIsAnswered) {
  FakeTab tab;
  AlertTracker t(tab.rt, tab.page);
  // Emits a confirm dialog 20 ms into a wait of up to 5000 ms.
  std::thread page([&] {
    std::this_thread::sleep_for(20ms);
    tab.emit("Page.javascriptDialogOpening", opening("Sure?", "confirm"));
  });
  EXPECT_EQ(shown(t.handle_alert(false, std::nullopt, 5000)), "message: Sure?");
  page.join();
  // Declining without prompt text sends only accept:false, with no promptText key.
  EXPECT_EQ(tab.sent("Page.handleJavaScriptDialog"), std::vector<json>{json({{"accept", false}})});
}

// Opening and closed come from one stream in wire order: a dialog that opens
// and closes while nobody waits never stays "showing".
TEST(AlertTracker, OpenAndClosedAreTakenInWireOrder) {
  FakeTab tab;
  AlertTracker t(tab.rt, tab.page);
  // Fifty opening/closed pairs in one batch; only the final opening, with no close after it, may
  // remain showing.
  for (int i = 0; i < 50; ++i) {
    tab.emit_all({{"Page.javascriptDialogOpening", opening("m" + std::to_string(i))},
                  {"Page.javascriptDialogClosed", closed()}});
  }
  tab.emit("Page.javascriptDialogOpening", opening("last"));
  ASSERT_TRUE(eventually([&] { return *t.alert_text() == std::optional<std::string>("last"); }));
  tab.emit("Page.javascriptDialogClosed", closed());
  ASSERT_TRUE(eventually([&] { return !showing(t); }));
  EXPECT_EQ(shown(t.handle_alert(true, std::nullopt, 20)), "<none>");
}

TEST(AlertTracker, AFailedAnswerIsAnAlertOperationError) {
  FakeTab tab;
  AlertTracker t(tab.rt, tab.page);
  tab.emit("Page.javascriptDialogOpening", opening("hi"));
  ASSERT_TRUE(eventually([&] { return showing(t); }));
  tab.answer_once("Page.handleJavaScriptDialog", Answer::error("No dialog is showing"));
  // The fake's refusal comes back wrapped: variant PageOperation, with the alert and page
  // operation prefixes.
  auto r = t.handle_alert(true, std::nullopt, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), ErrorVariant::PageOperation);
  EXPECT_EQ(r.error().detail(),
            "alert operation handle dialog failed: page operation failed: page operation "
            "AlertTracker::handle_dialog() failed: No dialog is showing");
}

TEST(AlertTracker, AutomaticAnswers) {
  // Installs settings with alert_auto_accept false before the tracker is built, so the tracker
  // itself answers every dialog with accept:false.
  SettingsSnapshot s;
  s.alert_auto_accept = false;
  ScopedSettings guard(s);
  FakeTab tab;
  AlertTracker t(tab.rt, tab.page);
  tab.emit("Page.javascriptDialogOpening", opening("auto"));
  ASSERT_TRUE(tab.wait_sent("Page.handleJavaScriptDialog", 1));
  EXPECT_EQ(tab.sent("Page.handleJavaScriptDialog")[0], json({{"accept", false}}));
  // Recorded all the same, until the browser reports it closed.
  EXPECT_EQ(*t.alert_text(), "auto");
  tab.emit("Page.javascriptDialogClosed", closed());
  ASSERT_TRUE(eventually([&] { return !showing(t); }));

  // A failed automatic answer is recorded and wins over a showing dialog,
  // until the next dialog wipes it out.
  tab.answer_once("Page.handleJavaScriptDialog", Answer::error("boom"));
  tab.emit("Page.javascriptDialogOpening", opening("second"));
  // Unlike a caller's failed answer, the recorded automatic failure has no "alert operation handle
  // dialog failed" prefix.
  const std::string failure = "error: page operation failed: page operation AlertTracker::handle_dialog() failed: boom";
  ASSERT_TRUE(eventually([&] {
    // Takes the shared mutex before reading last_error, since the tracker writes it from event
    // handling.
    std::lock_guard lock(t.shared()->mutex);
    return t.shared()->state.last_error.has_value();
  }));
  // The recorded error is returned instead of answering "second": it stays showing and no third
  // command is sent.
  EXPECT_EQ(shown(t.handle_alert(true, std::nullopt, 100)), failure);
  EXPECT_TRUE(showing(t));
  EXPECT_EQ(tab.sent("Page.handleJavaScriptDialog").size(), 2u);
  tab.emit("Page.javascriptDialogOpening", opening("third"));
  // The third dialog's automatic answer is the third command; after it, the error is gone and
  // handle_alert answers "third".
  ASSERT_TRUE(tab.wait_sent("Page.handleJavaScriptDialog", 3));
  EXPECT_EQ(shown(t.handle_alert(true, std::nullopt, 100)), "message: third");
}

}  // namespace
}  // namespace tarnwick::trackers_test
