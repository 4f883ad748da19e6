// The lookup world against a fake tab: which world a lookup goes to, what a
// lookup or a read leaves in it, and a document replaced under it again and
// again.
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "cdp/client.h"
#include "cdp/domain_dom.h"
#include "cdp/lookup_world.h"
#include "cdp/fake_tab.h"

namespace tarnwick::trackers_test {
namespace {

json node_object(const std::string& id) { return {{"type", "object"}, {"subtype", "node"}, {"objectId", id}}; }

json world_created(std::int64_t id, const std::string& frame) {
  return {{"context",
           {{"id", id},
            {"name", std::string(cdp::kLookupWorldName)},
            {"auxData", {{"isDefault", false}, {"type", "isolated"}, {"frameId", frame}}}}}};
}

json page_world_created(std::int64_t id, const std::string& frame) {
  return {{"context",
           {{"id", id}, {"name", ""}, {"auxData", {{"isDefault", true}, {"type", "default"}, {"frameId", frame}}}}}};
}

// A document of frame F1 committed, and its page world announced.
void navigated(FakeTab& tab) {
  tab.emit_all({{"Page.frameNavigated", {{"frame", {{"id", "F1"}, {"loaderId", "L1"}, {"url", "http://h/"}}}}},
                {"Runtime.executionContextCreated", page_world_created(1, "F1")}});
}

// The browser replaces F1's document as it does on a navigation: the old
// document's contexts go, the new one commits, and its contexts (its page
// world, then the lookup world) are announced only once its renderer has set
// it up, a moment later (`announce`).
void replaced(FakeTab& tab, const std::string& loader) {
  tab.emit_all({{"Runtime.executionContextsCleared", json::object()},
                {"Page.frameNavigated", {{"frame", {{"id", "F1"}, {"loaderId", loader}, {"url", "http://h/"}}}}}});
}
void announce(FakeTab& tab, std::int64_t page_world, std::int64_t lookup_world) {
  tab.emit_all({{"Runtime.executionContextCreated", page_world_created(page_world, "F1")},
                {"Runtime.executionContextCreated", world_created(lookup_world, "F1")}});
}

// What a client that asks for a world the moment it finds none has sent by
// now: given time to show itself before the world is announced.
void let_an_eager_client_ask(const FakeTab& tab) { (void)tab.wait_sent("Page.createIsolatedWorld", 1, 20ms); }

void hit_answers(FakeTab& tab) {
  tab.answer("DOM.describeNode", Answer::with({{"node", {{"backendNodeId", 5}, {"nodeId", 0}}}}));
  tab.answer("DOM.resolveNode", Answer::with({{"object", node_object("P1")}}));
}

std::vector<json> evaluated_contexts(const FakeTab& tab) {
  std::vector<json> out;
  for (const json& p : tab.sent("Runtime.evaluate")) out.push_back(p.value("contextId", json()));
  return out;
}

// The browser announces the world it makes in each document: a lookup goes
// there without asking for a world, and the element it gives holds its hit
// as its lookup-world object beside the node resolved in the page's world.
TEST(LookupWorld, ALookupGoesToTheAnnouncedWorldAndKeepsItsHit) {
  auto scoped = ScopedSettings::cdp_timeout(2);
  FakeTab tab;
  navigated(tab);
  tab.emit("Runtime.executionContextCreated", world_created(7, "F1"));
  tab.answer("Runtime.evaluate", Answer::with({{"result", node_object("W1")}}));
  hit_answers(tab);

  auto found = tab.rt->block_on(cdp::dom::find_element(tab.page, "#x"));

  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->world_object_id, "W1");
  EXPECT_EQ(found->object_id, "P1");
  EXPECT_EQ(evaluated_contexts(tab), (std::vector<json>{7}));
  EXPECT_TRUE(tab.sent("Page.createIsolatedWorld").empty());
  EXPECT_TRUE(tab.sent("Runtime.releaseObjectGroup").empty());
  EXPECT_TRUE(tab.sent("Runtime.releaseObject").empty());
}

// A document replaced under a lookup (its world with it) whose
// context-destroyed event has not come yet, or never comes: the browser's
// "Cannot find context" answer sends the lookup to the new document's world,
// as often as the document is replaced.
TEST(LookupWorld, AGoneContextAnswerGoesToTheNewDocumentsWorld) {
  const std::string gone = "Cannot find context with specified id";
  for (int gone_answers : {1, 3}) {
    SCOPED_TRACE(gone_answers);
    auto scoped = ScopedSettings::cdp_timeout(2);
    FakeTab tab;
    navigated(tab);
    for (int i = 0; i < 5; ++i) {
      tab.answer_once("Page.createIsolatedWorld", Answer::with({{"executionContextId", 7 + i}}));
    }
    for (int i = 0; i < gone_answers; ++i) tab.answer_once("Runtime.evaluate", Answer::error(gone));
    tab.answer("Runtime.evaluate", Answer::with({{"result", node_object("W1")}}));
    hit_answers(tab);

    auto found = tab.rt->block_on(cdp::dom::find_element(tab.page, "#x"));

    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->backend_node_id, 5);
    std::vector<json> expected;
    for (int i = 0; i <= gone_answers; ++i) expected.push_back(7 + i);
    EXPECT_EQ(evaluated_contexts(tab), expected);
    EXPECT_EQ(tab.page.lookup_world("F1"), 7 + gone_answers);
  }
}

// A page that replaces its document again and again: the answer that says
// the old document went comes before the new document's world is announced.
// The lookup waits for that announcement and goes there, without asking for a
// world of its own (one asked for would be answered here, and used).
TEST(LookupWorld, AnAnnouncementJustAfterAGoneContextAnswerIsTakenAtOnce) {
  const std::string gone = "Cannot find context with specified id";
  auto scoped = ScopedSettings::cdp_timeout(2);
  FakeTab tab;
  navigated(tab);
  tab.emit("Runtime.executionContextCreated", world_created(7, "F1"));
  tab.answer("Page.createIsolatedWorld", Answer::with({{"executionContextId", 99}}));
  tab.answer_once("Runtime.evaluate", Answer::hold());
  tab.answer_once("Runtime.evaluate", Answer::hold());
  tab.answer("Runtime.evaluate", Answer::with({{"result", node_object("W1")}}));
  hit_answers(tab);

  std::optional<Result<cdp::dom::ClientElement>> found;
  std::thread lookup([&] { found.emplace(tab.rt->block_on(cdp::dom::find_element(tab.page, "#x"))); });
  for (std::int64_t next : {9, 11}) {
    ASSERT_TRUE(tab.wait_sent("Runtime.evaluate", next == 9 ? 1 : 2));
    replaced(tab, next == 9 ? "L2" : "L3");
    tab.release("Runtime.evaluate", gone);
    let_an_eager_client_ask(tab);
    announce(tab, next - 1, next);
  }
  lookup.join();

  ASSERT_TRUE(found && *found) << (found ? found->error().text() : "no answer");
  EXPECT_TRUE(tab.sent("Page.createIsolatedWorld").empty());
  EXPECT_EQ(evaluated_contexts(tab), (std::vector<json>{7, 9, 11}));
}

// The load wait of a navigation reads the document that has just committed,
// whose world the browser announces a moment later: the read waits for it,
// neither asking for a world nor going to the old document's.
TEST(LookupWorld, AJustCommittedDocumentsAnnouncedWorldIsWaitedFor) {
  auto scoped = ScopedSettings::cdp_timeout(2);
  FakeTab tab;
  navigated(tab);
  tab.emit("Runtime.executionContextCreated", world_created(7, "F1"));
  tab.answer("Page.createIsolatedWorld", Answer::with({{"executionContextId", 99}}));
  tab.answer("Runtime.evaluate", Answer::with(json::parse(R"({"result": {"type": "string", "value": "complete"}})")));

  replaced(tab, "L2");
  std::optional<Result<cdp::runtime::EvaluateResult>> read;
  std::thread reader(
      [&] { read.emplace(tab.rt->block_on(cdp::dom::evaluate_value_in_lookup_world(tab.page, "F1", "0"))); });
  let_an_eager_client_ask(tab);
  announce(tab, 8, 9);
  reader.join();

  ASSERT_TRUE(read && *read) << (read ? read->error().text() : "no answer");
  EXPECT_TRUE(tab.sent("Page.createIsolatedWorld").empty());
  EXPECT_EQ(evaluated_contexts(tab), (std::vector<json>{9}));
}

// A document the browser gives no lookup world gets one on request: after a
// short wait once its page world is announced; before that, after a longer
// one in the main frame (its contexts come once its renderer has set it up)
// and the short one in another frame (it may be gone). A crash ends the wait
// at once: a crashed tab announces nothing.
TEST(LookupWorld, AWorldThatIsNotAnnouncedIsAskedFor) {
  struct Case {
    std::string name;
    std::string frame;
    bool page_world;
    bool crash;  // while the lookup waits
  };
  const std::string none = "the main frame, no context announced";
  const std::vector<Case> cases = {
      {none, "F1", false, false},
      {"the main frame, its page world announced", "F1", true, false},
      {"another frame, no context announced", "F2", false, false},
      {"the tab crashed", "F1", false, true},
  };
  std::map<std::string, std::chrono::steady_clock::duration> took;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scoped = ScopedSettings::cdp_timeout(2);
    FakeTab tab;
    tab.emit_all({{"Page.frameNavigated", {{"frame", {{"id", "F1"}, {"loaderId", "L1"}, {"url", "http://h/"}}}}},
                  {"Page.frameNavigated",
                   {{"frame", {{"id", "F2"}, {"parentId", "F1"}, {"loaderId", "L2"}, {"url", "http://h/f"}}}}}});
    if (c.page_world) tab.emit("Runtime.executionContextCreated", page_world_created(1, c.frame));
    tab.answer("Page.createIsolatedWorld", Answer::with({{"executionContextId", 7}}));

    std::optional<Result<std::int64_t>> world;
    std::atomic<bool> done = false;
    const auto started = std::chrono::steady_clock::now();
    std::thread lookup([&] {
      world.emplace(tab.rt->block_on(cdp::dom::lookup_world(tab.page, c.frame)));
      took[c.name] = std::chrono::steady_clock::now() - started;
      done = true;
    });
    // Told again and again, so that the lookup hears it once it waits.
    while (c.crash && !done) {
      tab.emit("Inspector.targetCrashed", json::object());
      std::this_thread::sleep_for(10ms);
    }
    lookup.join();

    // What a crashed tab answers is no matter here (a request that left
    // before the client learnt of the crash is answered by the fake browser).
    if (c.crash) continue;
    ASSERT_TRUE(*world) << world->error().text();
    EXPECT_EQ(**world, 7);
    EXPECT_EQ(tab.sent("Page.createIsolatedWorld").size(), 1u);
  }
  for (const Case& c : cases) {
    if (c.name != none) {
      EXPECT_LT(took[c.name], took[none]) << c.name;
    }
  }
  // A crash ends the wait at once, not as the wait's own end would: a
  // lookup that sat out the wait took about as long as the first row.
  EXPECT_LT(took["the tab crashed"] * 2, took[none]);
}

// A page that never keeps a document: the retries go on until the caller's
// deadline, a little apart, and the deadline ends them.
TEST(LookupWorld, RetriesOnAPageThatNeverSettlesEndAtTheCallersDeadline) {
  auto scoped = ScopedSettings::cdp_timeout(5);
  FakeTab tab;
  navigated(tab);
  tab.answer("Page.createIsolatedWorld", Answer::with({{"executionContextId", 7}}));
  tab.answer("Runtime.evaluate", Answer::error("Cannot find context with specified id"));

  auto timed_out = [](cdp::Page page) -> cdp::Task<Result<bool>> {
    std::optional<Result<cdp::dom::ClientElement>> found =
        co_await cdp::with_timeout(cdp::dom::find_element(std::move(page), "#x"), 1000ms);
    co_return !found.has_value();
  };
  const auto started = std::chrono::steady_clock::now();
  Result<bool> ended = tab.rt->block_on(timed_out(tab.page));
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_TRUE(*ended);
  EXPECT_GE(took, 1000ms);
  // Paused between attempts, each waiting a moment for the new document's
  // world (150 ms): not as fast as answers come.
  EXPECT_GE(tab.sent("Runtime.evaluate").size(), 2u);
  EXPECT_LE(tab.sent("Runtime.evaluate").size(), 1000u / 150u + 3u);
}

// A lookup of every match keeps its hits and lets the array go; a query that
// threw lets go of what it threw.
TEST(LookupWorld, LookupsKeepTheirHitsAndReleaseTheRest) {
  auto scoped = ScopedSettings::cdp_timeout(2);
  FakeTab tab;
  navigated(tab);
  tab.emit("Runtime.executionContextCreated", world_created(7, "F1"));
  hit_answers(tab);
  tab.answer_once("Runtime.evaluate", Answer::with({{"result", {{"type", "object"}, {"subtype", "array"},
                                                                {"objectId", "A1"}}}}));
  tab.answer("Runtime.getProperties",
             Answer::with({{"result", json::array({{{"name", "0"}, {"value", node_object("W1")}},
                                                   {{"name", "1"}, {"value", node_object("W2")}},
                                                   {{"name", "length"}, {"value", {{"type", "number"}}}}})}}));

  auto all = tab.rt->block_on(cdp::dom::find_elements(tab.page, "p"));

  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].world_object_id, "W1");
  EXPECT_EQ((*all)[1].world_object_id, "W2");
  std::vector<json> released;
  for (const json& p : tab.sent("Runtime.releaseObject")) released.push_back(p["objectId"]);
  EXPECT_EQ(released, (std::vector<json>{"A1"}));

  tab.answer_once("Runtime.evaluate",
                  Answer::with(json::parse(R"({"result": {"type": "object", "objectId": "E1"},
                                               "exceptionDetails": {"text": "Uncaught",
                                                                    "exception": {"objectId": "E1"}}})")));
  auto rejected = tab.rt->block_on(cdp::dom::find_element(tab.page, "p["));
  EXPECT_FALSE(rejected);
  EXPECT_EQ(tab.sent("Runtime.releaseObject").back()["objectId"], "E1");
  EXPECT_TRUE(tab.sent("Runtime.releaseObjectGroup").empty());
}

// A read in the lookup world leaves nothing there: an object it gave and what
// it threw go; a plain value made nothing to release, and the held object a
// call ran on stays.
TEST(LookupWorld, ReadsLeaveNothingInTheWorld) {
  auto scoped = ScopedSettings::cdp_timeout(2);
  FakeTab tab;
  navigated(tab);
  tab.answer("Page.createIsolatedWorld", Answer::with({{"executionContextId", 7}}));
  const json text = json::parse(R"({"result": {"type": "string", "value": "x"}})");
  const json object = json::parse(R"({"result": {"type": "object", "objectId": "W2"}})");
  const json thrown = json::parse(R"({"result": {"type": "object", "objectId": "W3"},
                                      "exceptionDetails": {"text": "Uncaught", "exception": {"objectId": "W3"}}})");
  struct Case {
    std::string name;
    bool on_node;
    json answer;
    std::optional<std::string> released;  // the object let go, or "group" for the read's group
  };
  const Case cases[] = {
      {"a value of a call on a node", true, text, std::nullopt},
      {"an object of a call on a node", true, object, "W2"},
      {"a throw of a call on a node", true, thrown, "W3"},
      {"a value of an evaluation", false, text, std::nullopt},
      {"an object of an evaluation", false, object, "group"},
      {"a throw of an evaluation", false, thrown, "group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t objects = tab.sent("Runtime.releaseObject").size();
    const std::size_t groups = tab.sent("Runtime.releaseObjectGroup").size();
    tab.answer_once(c.on_node ? "Runtime.callFunctionOn" : "Runtime.evaluate", Answer::with(c.answer));
    auto read = c.on_node ? tab.rt->block_on(cdp::dom::call_value_in_lookup_world(tab.page, "W1", "function() {}"))
                          : tab.rt->block_on(cdp::dom::evaluate_value_in_lookup_world(tab.page, "F1", "0"));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->result.value, c.answer["result"].contains("value") ? std::optional<json>("x") : std::nullopt);
    const std::vector<json> released_objects = tab.sent("Runtime.releaseObject");
    const std::vector<json> released_groups = tab.sent("Runtime.releaseObjectGroup");
    if (!c.released) {
      EXPECT_EQ(released_objects.size(), objects);
      EXPECT_EQ(released_groups.size(), groups);
    } else if (*c.released == "group") {
      ASSERT_EQ(released_groups.size(), groups + 1);
      EXPECT_EQ(released_groups.back()["objectGroup"], tab.sent("Runtime.evaluate").back()["objectGroup"]);
    } else {
      ASSERT_EQ(released_objects.size(), objects + 1);
      EXPECT_EQ(released_objects.back()["objectId"], *c.released);
      EXPECT_NE(released_objects.back()["objectId"], "W1");
    }
  }
}

// A document replaced between a query's answer and the building of its hits
// takes the hits along: the browser no longer finds their world, or their
// node in a document. The query goes to the new document, as one whose
// answer said the document went does.
TEST(LookupWorld, HitsWhoseDocumentWentBeforeTheyWereBuiltAreLookedUpAgain) {
  for (const std::string gone : {"Cannot find context with specified id",
                                  "Node with given id does not belong to the document",
                                  "No node with given id found"}) {
    SCOPED_TRACE(gone);
    auto scoped = ScopedSettings::cdp_timeout(2);
    FakeTab tab;
    navigated(tab);
    tab.emit("Runtime.executionContextCreated", world_created(7, "F1"));
    tab.answer_once("Runtime.evaluate", Answer::with({{"result", node_object("W1")}}));
    tab.answer("Runtime.evaluate", Answer::with({{"result", node_object("W2")}}));
    hit_answers(tab);
    tab.answer_once(gone.starts_with("Cannot") ? "DOM.describeNode" : "DOM.resolveNode", Answer::error(gone));

    auto found = tab.rt->block_on(cdp::dom::find_element(tab.page, "#x"));

    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->world_object_id, "W2");
    EXPECT_EQ(tab.sent("Runtime.evaluate").size(), 2u);
  }
}

}  // namespace
}  // namespace tarnwick::trackers_test
