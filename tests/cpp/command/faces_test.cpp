// Every run-under-timeout wrapper is one runner with its own meaning for a
// client error: each face is checked for the error a refusal becomes and for
// the expiry, with a valued and a valueless command.
#include <gtest/gtest.h>

#include <functional>

#include "browser/call.h"
#include "cdp/fake_tab.h"
#include "command/executor.h"
#include "element/element.h"
#include "shadow_root/shadow_js.h"

namespace tarnwick::trackers_test {
namespace {

using JsonTask = cdp::Task<Result<json>>;

// Keeps only the error of a JSON command, so that each face's Status overload can be run against
// the same scripted answers.
cdp::Task<Status> valueless_command(JsonTask op) {
  Result<json> r = co_await std::move(op);
  if (!r) co_return fail(std::move(r.error()));
  co_return Status{};
}

// Pairs a face's JSON and Status wrappers with the error variant and heading it must give for a
// refusal.
struct Face {
  const char* name;
  std::function<JsonTask(std::string, JsonTask)> wrap;
  std::function<cdp::Task<Status>(std::string, cdp::Task<Status>)> wrap_status;
  std::optional<ErrorVariant> variant;  // nullopt: the client's error as it is
  std::string heading;                  // before "{label} failed: {client text}"
};

// The two lookup faces and the shadow root face turn a refusal into ElementNotFound. The page,
// element and browser faces use their own variants. The as-is face keeps the client's error
// unchanged.
std::vector<Face> faces() {
  return {
      {"page", [](std::string l, JsonTask t) { return run_page_future_with_cdp_timeout(std::move(t), l); },
       [](std::string l, cdp::Task<Status> t) { return run_page_future_with_cdp_timeout(std::move(t), l); },
       ErrorVariant::PageOperation, "page operation "},
      {"page lookup", [](std::string l, JsonTask t) { return run_page_lookup_future_with_cdp_timeout(l, std::move(t)); },
       [](std::string l, cdp::Task<Status> t) { return run_page_lookup_future_with_cdp_timeout(l, std::move(t)); },
       ErrorVariant::ElementNotFound, "page operation "},
      {"element", [](std::string l, JsonTask t) { return run_element_future_with_cdp_timeout(l, std::move(t)); },
       [](std::string l, cdp::Task<Status> t) { return run_element_future_with_cdp_timeout(l, std::move(t)); },
       ErrorVariant::PageOperation, "element operation "},
      {"element page",
       [](std::string l, JsonTask t) { return run_element_page_future_with_cdp_timeout(l, std::move(t)); },
       [](std::string l, cdp::Task<Status> t) { return run_element_page_future_with_cdp_timeout(l, std::move(t)); },
       ErrorVariant::PageOperation, "element operation "},
      {"element lookup",
       [](std::string l, JsonTask t) { return run_element_lookup_future_with_cdp_timeout(l, std::move(t)); },
       [](std::string l, cdp::Task<Status> t) { return run_element_lookup_future_with_cdp_timeout(l, std::move(t)); },
       ErrorVariant::ElementNotFound, "element operation "},
      {"shadow root lookup",
       [](std::string l, JsonTask t) { return run_shadow_root_lookup_future_with_cdp_timeout(l, std::move(t)); },
       [](std::string l, cdp::Task<Status> t) {
         return run_shadow_root_lookup_future_with_cdp_timeout(l, std::move(t));
       },
       ErrorVariant::ElementNotFound, "ShadowRoot operation "},
      {"browser", [](std::string l, JsonTask t) { return run_browser_future_with_cdp_timeout(l, std::move(t)); },
       [](std::string l, cdp::Task<Status> t) { return run_browser_future_with_cdp_timeout(l, std::move(t)); },
       ErrorVariant::BrowserOperation, "browser command "},
      {"as is",
       [](std::string l, JsonTask t) { return run_command_with_cdp_timeout(l, std::move(t), kClientErrorAsIs); },
       [](std::string l, cdp::Task<Status> t) {
         // kClientErrorAsIs makes the runner return the client's error with no heading.
         return run_command_with_cdp_timeout(l, std::move(t), kClientErrorAsIs);
       },
       std::nullopt, ""},
  };
}

TEST(CommandFaces, EachFaceGivesItsOwnErrorForARefusalAndTheSameTimeout) {
  FakeTab tab;
  tab.answer("DOM.describeNode", Answer::error("No node with given id found"));
  // The client's own error for the refusal, unwrapped, is the expected outcome for the as-is face.
  Result<json> direct = tab.rt->block_on(tab.page.execute("DOM.describeNode"));
  ASSERT_FALSE(direct);

  for (const Face& face : faces()) {
    SCOPED_TRACE(face.name);
    tab.answer("DOM.requestNode", Answer::with({{"nodeId", 4}}));
    // A successful answer passes through every wrapper unchanged.
    Result<json> ok = tab.rt->block_on(face.wrap("L()", tab.page.execute("DOM.requestNode")));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ((*ok)["nodeId"], 4);
    EXPECT_TRUE(tab.rt->block_on(face.wrap_status("L()", valueless_command(tab.page.execute("DOM.requestNode")))));

    // Both the JSON and the Status overload must map the refusal the same way.
    for (bool valued : {true, false}) {
      SCOPED_TRACE(valued);
      TarnwickError refused = TarnwickError::io("no error");
      if (valued) {
        Result<json> r = tab.rt->block_on(face.wrap("L()", tab.page.execute("DOM.describeNode")));
        ASSERT_FALSE(r);
        refused = std::move(r.error());
      } else {
        Status r =
            tab.rt->block_on(face.wrap_status("L()", valueless_command(tab.page.execute("DOM.describeNode"))));
        ASSERT_FALSE(r);
        refused = std::move(r.error());
      }
      // value_or falls back to the client's variant only for the face that has none.
      EXPECT_EQ(refused.variant(), face.variant.value_or(direct.error().variant()));
      // The element face, for example, gives "element operation L() failed: No node with given id
      // found".
      EXPECT_EQ(refused.detail(), face.variant ? face.heading + "L() failed: No node with given id found"
                                                       : direct.error().detail());
    }

    // With no answer and a 0.02 s timeout, every face gives the same Timeout.
    tab.answer("Page.reload", Answer::silent());
    // The guard lasts to the end of this iteration, so the next face's success checks run under
    // the normal timeout.
    auto guard = ScopedSettings::cdp_timeout(0.02);
    Result<json> expired = tab.rt->block_on(face.wrap("L()", tab.page.execute("Page.reload")));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().variant(), ErrorVariant::Timeout);
    // 0.02 s is reported as 20 ms, the configured figure, with no heading on any face.
    EXPECT_EQ(expired.error().detail(), "L() timed out after 20 ms");
  }
}

}  // namespace
}  // namespace tarnwick::trackers_test
