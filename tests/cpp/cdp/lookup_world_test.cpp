// The lookup world against a fake tab: the browser's answer alone tells that
// a world is gone, without the context events that usually say so first.
#include <gtest/gtest.h>

#include "cdp/domain_dom.h"
#include "cdp/fake_tab.h"

namespace tarnwick::trackers_test {
namespace {

json node_object(const std::string& id) { return {{"type", "object"}, {"subtype", "node"}, {"objectId", id}}; }

// A document replaced under a lookup whose context-destroyed event has not
// come yet (or never comes): the evaluation's "Cannot find context" answer
// must make the world again, once, in the new document.
TEST(LookupWorld, AGoneContextAnswerMakesTheWorldAgainOnce) {
  const std::string gone = "Cannot find context with specified id";
  struct Case {
    std::string name;
    int gone_answers;  // evaluations answered `gone` before a hit
    bool found;
  };
  const Case cases[] = {{"gone once", 1, true}, {"gone twice", 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scoped = ScopedSettings::cdp_timeout(2);
    FakeTab tab;
    tab.emit("Page.frameNavigated", {{"frame", {{"id", "F1"}, {"loaderId", "L1"}, {"url", "http://h/"}}}});
    tab.answer_once("Page.createIsolatedWorld", Answer::with({{"executionContextId", 7}}));
    tab.answer_once("Page.createIsolatedWorld", Answer::with({{"executionContextId", 8}}));
    tab.answer("Page.createIsolatedWorld", Answer::with({{"executionContextId", 9}}));
    for (int i = 0; i < c.gone_answers; ++i) tab.answer_once("Runtime.evaluate", Answer::error(gone));
    tab.answer("Runtime.evaluate", Answer::with({{"result", node_object("W1")}}));
    tab.answer("DOM.describeNode", Answer::with({{"node", {{"backendNodeId", 5}, {"nodeId", 0}}}}));
    tab.answer("DOM.resolveNode", Answer::with({{"object", node_object("P1")}}));

    auto found = tab.rt->block_on(cdp::dom::find_element(tab.page, "#x"));

    std::vector<json> contexts;
    for (const json& p : tab.sent("Runtime.evaluate")) contexts.push_back(p.value("contextId", json()));
    EXPECT_EQ(contexts, (std::vector<json>{7, 8}));
    EXPECT_EQ(tab.sent("Page.createIsolatedWorld").size(), 2u);
    if (c.found) {
      ASSERT_TRUE(found) << found.error().text();
      EXPECT_EQ(found->object_id, "P1");
      EXPECT_EQ(found->backend_node_id, 5);
      EXPECT_EQ(tab.page.lookup_world("F1"), 8);
    } else {
      ASSERT_FALSE(found);
      EXPECT_NE(found.error().detail().find(gone), std::string::npos) << found.error().text();
    }
  }
}

// A read in the lookup world leaves nothing there: the node it was called
// on, an object it gave and what it threw go with the read's object group; a
// plain value made nothing to release.
TEST(LookupWorld, ReadsLeaveNothingInTheWorld) {
  auto scoped = ScopedSettings::cdp_timeout(2);
  FakeTab tab;
  tab.emit("Page.frameNavigated", {{"frame", {{"id", "F1"}, {"loaderId", "L1"}, {"url", "http://h/"}}}});
  tab.answer("Page.createIsolatedWorld", Answer::with({{"executionContextId", 7}}));
  tab.answer("DOM.resolveNode", Answer::with({{"object", node_object("W1")}}));
  const json text = json::parse(R"({"result": {"type": "string", "value": "x"}})");
  const json object = json::parse(R"({"result": {"type": "object", "objectId": "W2"}})");
  const json thrown = json::parse(R"({"result": {"type": "object", "objectId": "W3"},
                                      "exceptionDetails": {"text": "Uncaught", "exception": {"objectId": "W3"}}})");
  struct Case {
    std::string name;
    bool on_node;
    json answer;
    bool released;
  };
  const Case cases[] = {
      {"a value of a call on a node", true, text, true},
      {"a value of an evaluation", false, text, false},
      {"an object of an evaluation", false, object, true},
      {"a throw of an evaluation", false, thrown, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t releases = tab.sent("Runtime.releaseObjectGroup").size();
    tab.answer_once(c.on_node ? "Runtime.callFunctionOn" : "Runtime.evaluate", Answer::with(c.answer));
    auto read = c.on_node ? tab.rt->block_on(cdp::dom::call_value_in_lookup_world(tab.page, 5, "function() {}", ""))
                          : tab.rt->block_on(cdp::dom::evaluate_value_in_lookup_world(tab.page, "F1", "0"));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->result.value, c.answer["result"].contains("value") ? std::optional<json>("x") : std::nullopt);
    const std::vector<json> released = tab.sent("Runtime.releaseObjectGroup");
    ASSERT_EQ(released.size(), releases + (c.released ? 1 : 0));
    if (!c.released) continue;
    const json run = c.on_node ? tab.sent("DOM.resolveNode").back() : tab.sent("Runtime.evaluate").back();
    EXPECT_EQ(released.back()["objectGroup"], run["objectGroup"]);
  }
}

}  // namespace
}  // namespace tarnwick::trackers_test
