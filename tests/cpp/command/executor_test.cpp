/*
 * Tests execute_page_command_blocking against a FakeTab whose answers are scripted per method and
 * which records the parameters of each command sent. A successful call returns the answer's result
 * member. A refusal becomes a PageOperation error carrying the label, and is sent only once. An
 * expiry becomes a Timeout error quoting the configured timeout. Commands from different threads
 * do not wait for one another.
 */
#include "command/executor.h"

#include <gtest/gtest.h>

#include <thread>

#include "cdp/fake_tab.h"

namespace tarnwick::trackers_test {
namespace {

// Every error detail below carries the label "Page::refresh()".
Result<json> run(FakeTab& tab, const std::string& method, json params = json::object()) {
  return execute_page_command_blocking(tab.rt, tab.page, method, std::move(params), "Page::refresh()");
}

TEST(PageExecutor, TheAnswerIsTheResultMember) {
  FakeTab tab;
  tab.answer("DOM.requestNode", Answer::with({{"nodeId", 7}}));
  auto r = run(tab, "DOM.requestNode", {{"objectId", "o1"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, json({{"nodeId", 7}}));
  // sent lists the parameters of each submission of a method, in order.
  EXPECT_EQ(tab.sent("DOM.requestNode"), std::vector<json>{json({{"objectId", "o1"}})});

  // Page.reload has no answer scripted here, and the call is expected to give an empty object.
  auto empty = run(tab, "Page.reload");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, json::object());
}

TEST(PageExecutor, ARefusalIsAPageOperationErrorAndIsNotRetried) {
  FakeTab tab;
  tab.answer("DOM.describeNode", Answer::error("Could not find node with given id"));
  auto r = run(tab, "DOM.describeNode", {{"nodeId", 999}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), ErrorVariant::PageOperation);
  EXPECT_EQ(r.error().detail(), "page operation Page::refresh() failed: Could not find node with given id");
  // Exactly one submission shows that the refusal was not retried.
  EXPECT_EQ(tab.sent("DOM.describeNode").size(), 1u);
}

// The figure is the configured timeout, never the time spent; a zero timeout
// still submits the command once.
TEST(PageExecutor, ExpiryGivesTheTimeoutWithTheConfiguredFigure) {
  struct Case {
    double secs;
    std::string detail;
  };
  // 0.05 s is reported as 50 ms.
  for (const Case& c : {Case{0.05, "Page::refresh() timed out after 50 ms"},
                        Case{0.0, "Page::refresh() timed out after 0 ms"}}) {
    SCOPED_TRACE(c.secs);
    FakeTab tab;
    // A silent answer never comes, so only the timeout ends the call.
    tab.answer("Page.reload", Answer::silent());
    Result<json> r;
    {
      // The guard ends before the follow-up call, so that call runs under the normal timeout.
      auto guard = ScopedSettings::cdp_timeout(c.secs);
      r = run(tab, "Page.reload");
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().variant(), ErrorVariant::Timeout);
    EXPECT_EQ(r.error().detail(), c.detail);
    // Even a zero timeout submits the command before expiring.
    EXPECT_TRUE(tab.wait_sent("Page.reload", 1));
    // The page stays usable after an expiry.
    tab.answer("Page.reload", Answer::with(json::object()));
    EXPECT_TRUE(run(tab, "Page.reload"));
  }
}

TEST(PageExecutor, CommandsFromSeveralThreadsEachGetTheirOwnAnswer) {
  FakeTab tab;
  // hold keeps the answer back until release is called.
  tab.answer("Page.stopLoading", Answer::hold());
  Result<json> held = fail(TarnwickError::io("not run"));
  // held starts as a failure, so a thread that never assigns it fails the last check.
  std::thread blocked([&] { held = run(tab, "Page.stopLoading"); });
  // Waiting for the submission ensures the second command runs while the first is still pending.
  ASSERT_TRUE(tab.wait_sent("Page.stopLoading", 1));
  // A second command is not queued behind the first.
  tab.answer("DOM.requestNode", Answer::with({{"nodeId", 3}}));
  auto other = run(tab, "DOM.requestNode");
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["nodeId"], 3);
  tab.release("Page.stopLoading");
  // Joining only after release: the held command ends only once its answer is let go.
  blocked.join();
  EXPECT_TRUE(held) << held.error().text();
}

}  // namespace
}  // namespace tarnwick::trackers_test
