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

// ---- steps on a node that the page replaced ----

const json kConnected = {{"result", {{"type", "boolean"}, {"value", true}}}};
// What a step's script answers on a node that is no longer connected.
const json kDetachedAnswer = {{"result", {{"type", "string"}, {"value", "tarnwick:node-detached"}}}};

bool asks_connection(const json& call) {
  return call["functionDeclaration"].get<std::string>().find("if (!read(this, 'isConnected')) return") !=
         std::string::npos;
}

// A step (here a state check) of an operation asks in its own round trip
// whether the node is still connected. On a node the page has replaced
// meanwhile the operation starts again on the node its locator finds; a
// handle without a locator fails as detached. The same check on the user's
// handle acts on the node as it is.
TEST(Relocation, AStepOnANodeNoLongerConnectedStartsTheOperationAgainOnTheNodeFoundAgain) {
  for (const bool has_locator : {true, false}) {
    SCOPED_TRACE(has_locator ? "with a locator" : "without a locator");
    auto scoped = ScopedSettings::cdp_timeout(2);
    FakeTab tab;
    relocating_tab(tab);
    tab.answer_once("Runtime.callFunctionOn", Answer::with(kConnected));       // the user's check
    tab.answer_once("Runtime.callFunctionOn", Answer::with(kConnected));       // W1 connected
    tab.answer_once("Runtime.callFunctionOn", Answer::with(kDetachedAnswer));  // the step on W1
    tab.answer_once("Runtime.callFunctionOn", Answer::with({{"result", {{"type", "boolean"}, {"value", false}}}}));
    tab.answer("Runtime.callFunctionOn", Answer::with(kConnected));            // W2: connected, and the step
    Element e = held(tab);
    if (!has_locator) e.query_path.reset();

    ASSERT_TRUE(e.is_enabled());
    int runs = 0;
    Result<bool> enabled = e.with_resolved<bool>([&](const Element& target) {
      ++runs;
      return target.is_enabled();
    });

    const std::vector<json> calls = tab.sent("Runtime.callFunctionOn");
    ASSERT_GE(calls.size(), 4u);
    EXPECT_FALSE(asks_connection(calls[0]));
    EXPECT_FALSE(asks_connection(calls[1]));
    EXPECT_TRUE(asks_connection(calls[2]));
    if (!has_locator) {
      ASSERT_FALSE(enabled);
      EXPECT_EQ(enabled.error().root_variant(), ErrorVariant::ElementDetached);
      EXPECT_EQ(enabled.error().detail(), "the original node is detached and has no unique query source");
      EXPECT_EQ(runs, 1);
      continue;
    }
    ASSERT_TRUE(enabled) << enabled.error().text();
    EXPECT_TRUE(*enabled);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(called_on(tab), (std::vector<json>{"W1", "W1", "W1", "W1", "W2", "W2"}));
    EXPECT_TRUE(asks_connection(calls.back()));
  }
}

// Once the operation's first press or key went out, a failure is the
// operation's own, whatever it says: the operation is not sent twice. The
// record is the outermost action's (a page shortcut around the element's
// operation sees it too).
TEST(Relocation, NoStartAgainOnceTheFirstInputWentOut) {
  auto scoped = ScopedSettings::cdp_timeout(2);
  FakeTab tab;
  relocating_tab(tab);
  tab.answer("Runtime.callFunctionOn", Answer::with(kConnected));
  const Element e = held(tab);

  for (const TarnwickError& failure : {node_detached_error(), TarnwickError::javascript(kGone)}) {
    SCOPED_TRACE(failure.text());
    const ActionInputs shortcut;
    int runs = 0;
    Status done = e.with_resolved_status([&](const Element&) -> Status {
      ++runs;
      if (runs == 1) return fail(failure);  // before any input: started again
      ActionInputs::sending();
      return fail(failure);
    });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), failure.text());
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(shortcut.sent());
  }
  // Each action keeps its own record.
  const ActionInputs next;
  EXPECT_FALSE(next.sent());
}

// An operation run inside another's step (the focus of a typing action,
// the scroll before it) acts on the node at once and leaves the restarts
// to the outer operation; a wait on a node no longer connected ends at its
// first answer.
TEST(Relocation, StepsInsideAnOperationLeaveTheRestartsToIt) {
  auto scoped = ScopedSettings::cdp_timeout(2);
  FakeTab tab;
  relocating_tab(tab);
  tab.answer("Runtime.callFunctionOn", Answer::with(kDetachedAnswer));
  const Element step = held(tab).checking_connection();

  int runs = 0;
  Status nested = step.with_resolved_status([&](const Element& target) -> Status {
    ++runs;
    EXPECT_TRUE(target.steps_check_connection);
    return {};
  });
  EXPECT_TRUE(nested);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(tab.sent("Runtime.callFunctionOn").empty());

  Result<bool> uncovered = step.wait_until_not_covered(60000);
  ASSERT_FALSE(uncovered);
  EXPECT_TRUE(detached_from_document(uncovered.error())) << uncovered.error().text();
  EXPECT_EQ(tab.sent("Runtime.callFunctionOn").size(), 1u);
  // Nodes found below it or for it are handles of their own.
  EXPECT_FALSE(step.from_resolved_inner(step.client_element).steps_check_connection);
}

}  // namespace
}  // namespace tarnwick::trackers_test
