// The hold a tab keeps while its first document is on its way: it stands
// only while the main frame's navigation to a new document is on its way,
// and whatever ends that navigation lifts it, in whichever order the events
// and the hold come.
#include <gtest/gtest.h>

#include "cdp/fake_tab.h"

namespace tarnwick::trackers_test {
namespace {

using Events = std::vector<std::pair<std::string, json>>;

const std::pair<std::string, json> kStart{
    "Page.frameStartedNavigating",
    {{"frameId", "T1"}, {"url", "http://x/a"}, {"loaderId", "L2"}, {"navigationType", "differentDocument"}}};
const std::pair<std::string, json> kSameDocumentStart{
    "Page.frameStartedNavigating",
    {{"frameId", "T1"}, {"url", "about:blank#f"}, {"loaderId", "L1"}, {"navigationType", "sameDocument"}}};
const std::pair<std::string, json> kChildStart{
    "Page.frameStartedNavigating",
    {{"frameId", "C1"}, {"url", "http://x/c"}, {"loaderId", "L3"}, {"navigationType", "differentDocument"}}};
const std::pair<std::string, json> kCommit{"Page.frameNavigated",
                                           {{"frame", {{"id", "T1"}, {"loaderId", "L2"}, {"url", "http://x/a"}}}}};
const std::pair<std::string, json> kStop{"Page.frameStoppedLoading", {{"frameId", "T1"}}};
const std::pair<std::string, json> kChildStop{"Page.frameStoppedLoading", {{"frameId", "C1"}}};
const std::pair<std::string, json> kWithinDocument{"Page.navigatedWithinDocument",
                                                   {{"frameId", "T1"}, {"url", "about:blank#f"}}};

struct Case {
  const char* name;
  Events before;   // events handled before the hold is asked for
  bool held;       // whether the hold is set
  Events after;    // events once it is
  bool still_held; // whether it stands after them
};

class FirstDocument : public ::testing::TestWithParam<Case> {};

TEST_P(FirstDocument, HoldsOnlyWhileADocumentIsOnItsWay) {
  const Case& c = GetParam();
  ScopedSettings s = ScopedSettings::cdp_timeout(5);
  FakeTab tab;
  ASSERT_TRUE(tab.page.valid());
  const std::optional<std::string> blank = tab.page.main_loader_id();
  tab.emit_all(c.before);
  EXPECT_EQ(tab.page.hold_until_first_document(blank, "http://x/a"), c.held);
  EXPECT_EQ(tab.page.first_document_pending(), c.held);
  tab.emit_all(c.after);
  EXPECT_EQ(tab.page.first_document_pending(), c.still_held);
  // A call for the renderer fails at once while the hold stands, and goes
  // to the browser once it is lifted.
  tab.answer("Runtime.evaluate", Answer::with({{"result", {{"type", "number"}, {"value", 1}}}}));
  Result<json> r = tab.rt->block_on(tab.page.execute("Runtime.evaluate", {{"expression", "1"}}));
  if (c.still_held) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().detail().find("its document from http://x/a has not arrived yet"), std::string::npos)
        << r.error().detail();
  } else {
    EXPECT_TRUE(r) << r.error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, FirstDocument,
    ::testing::Values(Case{"OnItsWayThenCommitted", {kStart}, true, {kCommit}, false},
                      Case{"OnItsWayThenStopped", {kStart}, true, {kStop}, false},
                      Case{"OnItsWayThenWithinTheDocument", {kStart}, true, {kWithinDocument}, false},
                      Case{"OnItsWayAndAChildFrameStops", {kStart}, true, {kChildStop}, true},
                      Case{"StoppedBeforeTheHold", {kStart, kStop}, false, {}, false},
                      Case{"CommittedBeforeTheHold", {kStart, kCommit}, false, {}, false},
                      Case{"WithinTheDocumentBeforeTheHold", {kStart, kWithinDocument}, false, {}, false},
                      Case{"ASameDocumentNavigation", {kSameDocumentStart, kWithinDocument, kStop}, false, {}, false},
                      Case{"NothingOnItsWay", {}, false, {}, false},
                      Case{"OnlyAChildFrameNavigates", {kChildStart}, false, {}, false}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tarnwick::trackers_test
