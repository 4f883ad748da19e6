// Relocation against a fake tab: a node that reads as detached at every
// check, whose locator always finds a node again. A page cannot make a real
// node read so (the check runs where no page script reaches), so the bound
// on relocations is shown with the browser's answers scripted.
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "cdp/client.h"
#include "cdp/fake_tab.h"
#include "element/element.h"

namespace tarnwick::trackers_test {
namespace {

json node_object(const std::string& id) { return {{"type", "object"}, {"subtype", "node"}, {"objectId", id}}; }

const std::string kGone = "Cannot find context with specified id";

// A tab whose main frame's lookup world is announced, where every page
// lookup finds the node W2 and every node is described and resolved.
void relocating_tab(FakeTab& tab) {
  tab.emit("Page.frameNavigated", {{"frame", {{"id", "F1"}, {"loaderId", "L1"}, {"url", "http://h/"}}}});
  tab.emit("Runtime.executionContextCreated",
           {{"context",
             {{"id", 7},
              {"name", std::string(cdp::kLookupWorldName)},
              {"auxData", {{"isDefault", false}, {"type", "isolated"}, {"frameId", "F1"}}}}}});
  tab.answer("Runtime.evaluate", Answer::with({{"result", {{"type", "object"}, {"subtype", "array"},
                                                           {"objectId", "A1"}}}}));
  tab.answer("Runtime.getProperties",
             Answer::with({{"result", json::array({{{"name", "0"}, {"value", node_object("W2")}}})}}));
  tab.answer("DOM.describeNode", Answer::with({{"node", {{"backendNodeId", 6}, {"nodeId", 0}}}}));
  tab.answer("DOM.resolveNode", Answer::with({{"object", node_object("P2")}}));
}

// The element W1, found by css:#x.
Element held(const FakeTab& tab) {
  Element e;
  e.runtime = tab.rt;
  e.client_page = tab.page;
  e.client_element = cdp::dom::ClientElement{.object_id = "P1", .world_object_id = "W1", .backend_node_id = 5,
                                             .page = tab.page};
  e.query_path = std::vector<Locator>{Locator::parse("css:#x").value()};
  e.javascript_timeout_ms = 2000;
  return e;
}

std::vector<json> called_on(const FakeTab& tab) {
  std::vector<json> out;
  for (const json& p : tab.sent("Runtime.callFunctionOn")) out.push_back(p["objectId"]);
  return out;
}

TEST(Relocation, ANodeThatNeverStaysIsFoundAgainABoundedNumberOfTimes) {
  auto scoped = ScopedSettings::cdp_timeout(2);
  FakeTab tab;
  relocating_tab(tab);
  // Every connection check: not connected.
  tab.answer("Runtime.callFunctionOn", Answer::with({{"result", {{"type", "boolean"}, {"value", false}}}}));
  Element e = held(tab);

  Result<Element> child = e.find("css:p");

  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().root_variant(), ErrorVariant::ElementDetached) << child.error().text();
  EXPECT_EQ(child.error().detail(), "element stayed detached after 3 relocations: css:#x");
  // A lookup per check (the last one's node is given up unchecked), and the
  // checks ran on the lookup-world objects: the held one, then each node
  // found again.
  EXPECT_EQ(tab.sent("Runtime.evaluate").size(), static_cast<std::size_t>(kMaxRelocations + 1));
  EXPECT_EQ(called_on(tab), (std::vector<json>{"W1", "W2", "W2", "W2"}));
}

// The node's document goes after the check found it connected: the call
// that acts on it (a lookup below it, an attribute written) meets a gone
// world, and the operation starts again on the node found again, which the
// check finds connected.
TEST(Relocation, AnOperationWhoseDocumentGoesWhileItRunsStartsAgainOnTheNodeFoundAgain) {
  const json connected = {{"result", {{"type", "boolean"}, {"value", true}}}};
  struct Case {
    std::string name;
    json last;  // what the operation's call on the node found again answers
    std::function<bool(const Element&)> run;
  };
  const Case cases[] = {
      {"child lookup", {{"result", node_object("C1")}},
       [](const Element& e) {
         Result<Element> child = e.find("css:p");
         return child && child->client_element.world_object_id == "C1";
       }},
      {"attribute write", connected, [](const Element& e) { return static_cast<bool>(e.set_attr("a", "b")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scoped = ScopedSettings::cdp_timeout(2);
    FakeTab tab;
    relocating_tab(tab);
    tab.answer_once("Runtime.callFunctionOn", Answer::with(connected));
    tab.answer_once("Runtime.callFunctionOn", Answer::error(kGone));
    tab.answer_once("Runtime.callFunctionOn", Answer::error(kGone));
    tab.answer_once("Runtime.callFunctionOn", Answer::with(connected));
    tab.answer("Runtime.callFunctionOn", Answer::with(c.last));

    EXPECT_TRUE(c.run(held(tab)));
    // Check, act, check (gone), then on the node found again: check, act.
    EXPECT_EQ(called_on(tab), (std::vector<json>{"W1", "W1", "W1", "W2", "W2"}));
    EXPECT_EQ(tab.sent("Runtime.evaluate").size(), 1u);
  }
}

// Nodes whose document goes during every start: the starts are bounded by
// the count of relocations, and by the operation's timeout.
TEST(Relocation, StartsAfterAGoneDocumentAreBoundedByCountAndTime) {
  auto scoped = ScopedSettings::cdp_timeout(2);
  FakeTab tab;
  relocating_tab(tab);
  tab.answer("Runtime.callFunctionOn", Answer::with({{"result", {{"type", "boolean"}, {"value", true}}}}));
  const Element e = held(tab);

  int runs = 0;
  Result<int> counted = e.with_resolved<int>([&](const Element&) -> Result<int> {
    ++runs;
    return fail(TarnwickError::javascript(kGone));
  });
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().root_variant(), ErrorVariant::ElementDetached) << counted.error().text();
  EXPECT_EQ(runs, kMaxRelocations + 1);

  runs = 0;
  std::vector<std::uint64_t> given;
  Status timed = e.with_resolved_status_within(20, [&](const Element&, std::uint64_t left) -> Status {
    ++runs;
    given.push_back(left);
    std::this_thread::sleep_for(30ms);
    return fail(TarnwickError::page_operation("element operation focus failed: " + kGone));
  });
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().root_variant(), ErrorVariant::ElementDetached);
  EXPECT_EQ(timed.error().detail(), "element left its document again each time it was found within 20 ms: css:#x");
  EXPECT_EQ(given, (std::vector<std::uint64_t>{20}));
}

// A search for the node that outlasts the operation's timeout (its lookup
// goes on meeting a document that goes) ends with the operation's time.
TEST(Relocation, TheSearchForTheNodeEndsWithTheOperationsTime) {
  auto scoped = ScopedSettings::cdp_timeout(5);
  FakeTab tab;
  relocating_tab(tab);
  tab.answer("Runtime.callFunctionOn", Answer::with({{"result", {{"type", "boolean"}, {"value", false}}}}));
  tab.answer("Runtime.evaluate", Answer::hold());
  const Element e = held(tab);

  bool ran = false;
  const auto started = std::chrono::steady_clock::now();
  Status done = e.with_resolved_status_within(100, [&](const Element&, std::uint64_t) -> Status {
    ran = true;
    return {};
  });
  const auto took = std::chrono::steady_clock::now() - started;
  tab.release("Runtime.evaluate", kGone);

  ASSERT_FALSE(done);
  EXPECT_FALSE(ran);
  EXPECT_EQ(done.error().detail(), "element left its document again each time it was found within 100 ms: css:#x");
  // Its own deadline, not the DevTools timeout, ended it (that would name
  // the lookup); the time left is counted in whole milliseconds, rounded down.
  EXPECT_GE(took, 98ms);
}

}  // namespace
}  // namespace tarnwick::trackers_test
