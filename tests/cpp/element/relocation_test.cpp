// Relocation against a fake tab: a node that reads as detached at every
// check, whose locator always finds a node again. A page cannot make a real
// node read so (the check runs where no page script reaches), so the bound
// on relocations is shown with the browser's answers scripted.
#include <gtest/gtest.h>

#include "cdp/client.h"
#include "cdp/fake_tab.h"
#include "element/element.h"

namespace tarnwick::trackers_test {
namespace {

TEST(Relocation, ANodeThatNeverStaysIsFoundAgainABoundedNumberOfTimes) {
  auto scoped = ScopedSettings::cdp_timeout(2);
  FakeTab tab;
  tab.emit("Page.frameNavigated", {{"frame", {{"id", "F1"}, {"loaderId", "L1"}, {"url", "http://h/"}}}});
  tab.emit("Runtime.executionContextCreated",
           {{"context",
             {{"id", 7},
              {"name", std::string(cdp::kLookupWorldName)},
              {"auxData", {{"isDefault", false}, {"type", "isolated"}, {"frameId", "F1"}}}}}});
  // Every connection check: not connected. Every lookup: one node.
  tab.answer("Runtime.callFunctionOn", Answer::with({{"result", {{"type", "boolean"}, {"value", false}}}}));
  tab.answer("Runtime.evaluate", Answer::with({{"result", {{"type", "object"}, {"subtype", "array"},
                                                           {"objectId", "A1"}}}}));
  tab.answer("Runtime.getProperties",
             Answer::with({{"result", json::array({{{"name", "0"},
                                                   {"value", {{"type", "object"}, {"subtype", "node"},
                                                              {"objectId", "W2"}}}}})}}));
  tab.answer("DOM.describeNode", Answer::with({{"node", {{"backendNodeId", 6}, {"nodeId", 0}}}}));
  tab.answer("DOM.resolveNode", Answer::with({{"object", {{"type", "object"}, {"subtype", "node"},
                                                         {"objectId", "P2"}}}}));

  Element e;
  e.runtime = tab.rt;
  e.client_page = tab.page;
  e.client_element = cdp::dom::ClientElement{.object_id = "P1", .world_object_id = "W1", .backend_node_id = 5,
                                             .page = tab.page};
  e.query_path = std::vector<Locator>{Locator::parse("css:#x").value()};
  e.javascript_timeout_ms = 2000;

  Result<Element> child = e.find("css:p");

  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().root_variant(), ErrorVariant::ElementDetached) << child.error().text();
  EXPECT_EQ(child.error().detail(), "element stayed detached after 3 relocations: css:#x");
  // A lookup per check (the last one's node is given up unchecked), and the
  // checks ran on the lookup-world objects: the held one, then each node
  // found again.
  EXPECT_EQ(tab.sent("Runtime.evaluate").size(), static_cast<std::size_t>(kMaxRelocations + 1));
  std::vector<json> checked;
  for (const json& p : tab.sent("Runtime.callFunctionOn")) checked.push_back(p["objectId"]);
  EXPECT_EQ(checked, (std::vector<json>{"W1", "W2", "W2", "W2"}));
}

}  // namespace
}  // namespace tarnwick::trackers_test
