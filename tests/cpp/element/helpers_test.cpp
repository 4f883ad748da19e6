// The element module's pure helpers: script wrapping, reading script
// results, error texts, relative XPath, positional picks and markers.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "element/element.h"
#include "page/live.h"

namespace tarnwick::page_test {
namespace {

using json = nlohmann::json;

// Expression mode puts the script inside an arrow function, which shares the outer function's
// this; statement mode wraps it in a function body called with apply(this). In both modes the
// arguments are dumped as one JSON array bound to __args.
TEST(JsInvocation, FillsEitherTemplateWithArgumentsThenScript) {
  struct Case {
    std::string script;
    std::vector<json> args;
    bool as_expression;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"this.id", {}, true, "function() { const __args = []; return ((...args) => (this.id))(...__args); }"},
      {"return args[0] * 2;", {json(5)}, false,
       "function() { const __args = [5]; return (function(...args) { return args[0] * 2; }).apply(this, __args); }"},
      {"args[0]", {json(5)}, true, "function() { const __args = [5]; return ((...args) => (args[0]))(...__args); }"},
      // Braces in the script and in the arguments are inserted verbatim.
      {"return {a: 1};", {json{{"k", "{}"}}, json(nullptr)}, false,
       "function() { const __args = [{\"k\":\"{}\"},null]; return (function(...args) { return {a: 1}; }).apply(this, "
       "__args); }"},
  };
  for (const Case& c : cases) {
    // The four cases cover an empty argument list, one number, and an object and a null together;
    // each must build.
    Result<std::string> built = build_js_invocation(c.script, c.args, c.as_expression);
    ASSERT_TRUE(built) << c.script;
    EXPECT_EQ(*built, c.expected);
  }
}

TEST(JsInvocation, ArgumentThatCannotBeWrittenIsASerializationError) {
  // The second argument is a byte string that the JSON dump cannot write as text. The whole build
  // must fail, not just skip that argument.
  Result<std::string> built = build_js_invocation("return 1;", {json("ok"), json("\xff\xfe")}, false);
  ASSERT_FALSE(built);
  // root_variant is checked, so the serialization failure may be wrapped, but it must stay the
  // innermost cause with a non-empty detail.
  EXPECT_EQ(built.error().root_variant(), ErrorVariant::Serialization);
  EXPECT_FALSE(built.error().detail().empty());
}

TEST(ScriptValues, BoolAcceptsOnlyBooleans) {
  EXPECT_EQ(value_as_bool(json(true), "displayed").value(), true);
  EXPECT_EQ(value_as_bool(json(false), "displayed").value(), false);
  // Values that are only truthy (a string, 1, null, a one-element array) are refused, so no
  // conversion happens. Each value is paired with how its dump appears in the error.
  const std::vector<std::pair<json, std::string>> wrong = {
      {json("true"), "\"true\""}, {json(1), "1"}, {json(nullptr), "null"}, {json::array({true}), "[true]"}};
  for (const auto& [value, shown] : wrong) {
    Result<bool> r = value_as_bool(value, "covered");
    ASSERT_FALSE(r) << shown;
    EXPECT_EQ(r.error().root_variant(), ErrorVariant::JavaScript);
    // The detail is built as the given name, then " state script did not return a bool: ", then
    // the value's JSON dump.
    EXPECT_EQ(r.error().detail(), "covered state script did not return a bool: " + shown);
  }
}

TEST(ScriptValues, OptionalStringConvertsScalars) {
  // An absent result and a JSON null both mean no string. Booleans and numbers become their JSON
  // text, so 3 gives "3" and 1.5 gives "1.5". Strings come back without quotes, so "" stays an
  // empty present string.
  const std::vector<std::pair<std::optional<json>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {json(nullptr), std::nullopt},
      {json(true), "true"},
      {json(false), "false"},
      {json(1.5), "1.5"},
      {json(3), "3"},
      {json(-7), "-7"},
      {json(0.1), "0.1"},
      {json(""), ""},
      {json("x y"), "x y"},
  };
  for (const auto& [value, expected] : cases) {
    Result<std::optional<std::string>> r = value_as_optional_string(value, "href");
    ASSERT_TRUE(r) << (value ? value->dump() : "absent");
    EXPECT_EQ(*r, expected) << (value ? value->dump() : "absent");
  }
  // Arrays and objects are the types that fail, with the name and the value's dump in the detail.
  for (const json& value : {json::array({1, 2}), json{{"a", 1}}}) {
    Result<std::optional<std::string>> r = value_as_optional_string(value, "href");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root_variant(), ErrorVariant::JavaScript);
    EXPECT_EQ(r.error().detail(), "href did not return a string-compatible value: " + value.dump());
  }
}

TEST(ScriptValues, StringRequiresAString) {
  EXPECT_EQ(value_as_string(json("div"), "tagName").value(), "div");
  EXPECT_EQ(value_as_string(json(""), "tagName").value(), "");
  // Absent and null are both treated as a missing element (ElementNotFound), not as a script
  // fault. This differs from the optional form, which returns nullopt for them.
  for (const std::optional<json>& missing : {std::optional<json>(), std::optional<json>(json(nullptr))}) {
    Result<std::string> r = value_as_string(missing, "tagName");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root_variant(), ErrorVariant::ElementNotFound);
    EXPECT_EQ(r.error().detail(), "tagName is unavailable");
  }
  // Any other non-string type, including an empty array, is a JavaScript error that carries the
  // dumped value.
  for (const json& value : {json(4), json(true), json::array()}) {
    Result<std::string> r = value_as_string(value, "tagName");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root_variant(), ErrorVariant::JavaScript);
    EXPECT_EQ(r.error().detail(), "tagName did not return a string: " + value.dump());
  }
}

TEST(ElementErrors, OperationErrorUsesTheClientsOwnText) {
  // The client error's own text is appended after "failed: ", so the message from the browser
  // reaches the caller unchanged.
  const TarnwickError client = TarnwickError::browser_operation("Could not find object with given id");
  const TarnwickError from_client = element_operation_error("read attribute", client);
  EXPECT_EQ(from_client.variant(), ErrorVariant::PageOperation);
  EXPECT_EQ(from_client.detail(), "element operation read attribute failed: Could not find object with given id");
  // The string overload builds the same PageOperation wording from plain text.
  const TarnwickError from_text = element_operation_error("build file input params", "no files");
  EXPECT_EQ(from_text.variant(), ErrorVariant::PageOperation);
  EXPECT_EQ(from_text.detail(), "element operation build file input params failed: no files");
}

TEST(ElementErrors, RelocationExhaustedNamesTheQueryPath) {
  // A default Element has no query path, which the message shows as "(none)". The relocation count
  // in the text is fixed at 3.
  Element bare;
  EXPECT_EQ(relocation_exhausted_error(bare).detail(), "element stayed detached after 3 relocations: (none)");
  EXPECT_EQ(relocation_exhausted_error(bare).variant(), ErrorVariant::ElementDetached);
  Element nested;
  // Locators in the path are printed in their parsed form and joined with " > ", from outermost to
  // innermost.
  nested.query_path = std::vector<Locator>{Locator::parse("css:#list").value(), Locator::parse("xpath://li").value()};
  EXPECT_EQ(relocation_exhausted_error(nested).detail(),
            "element stayed detached after 3 relocations: css:#list > xpath://li");
}

TEST(RelativeXPath, AbsolutePathsStartFromTheElement) {
  // Surrounding whitespace is trimmed first, so "  //a " becomes ".//a". Only a leading "/" gets a
  // "." prefix, so "..//x", ".//a" and "a/b" stay as they are, and blank input gives "".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"//a", ".//a"}, {"/html", "./html"}, {"  //a ", ".//a"}, {"\t/x\n", "./x"}, {"..//x", "..//x"},
      {".//a", ".//a"}, {"a/b", "a/b"},     {"", ""},           {"   ", ""},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(relative_xpath(given), expected) << "[" << given << "]";
}

TEST(NthElement, CountsFromOne) {
  std::vector<Element> elements(3);
  // Each element gets a distinct object id, so the test can tell which position was returned.
  for (std::size_t i = 0; i < elements.size(); ++i) elements[i].client_element.object_id = "obj-" + std::to_string(i);
  // Index 1 is the first element and 3 is the last of three.
  EXPECT_EQ(nth_element_from_start(elements, 1, "child").value().client_element.object_id, "obj-0");
  EXPECT_EQ(nth_element_from_start(elements, 3, "child").value().client_element.object_id, "obj-2");

  // Index 0 is refused with the given label plus ": index must be >= 1".
  Result<Element> zero = nth_element_from_start(elements, 0, "child(0)");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().root_variant(), ErrorVariant::ElementNotFound);
  EXPECT_EQ(zero.error().detail(), "child(0): index must be >= 1");
  // Any index past the end fails with the label alone as its detail, whether it is just past the
  // end (4) or far past it (100).
  for (std::size_t past : {std::size_t{4}, std::size_t{100}}) {
    Result<Element> r = nth_element_from_start(elements, past, "child(4)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root_variant(), ErrorVariant::ElementNotFound);
    EXPECT_EQ(r.error().detail(), "child(4)");
  }
  // An empty list fails even for index 1.
  EXPECT_FALSE(nth_element_from_start({}, 1, "none"));
}

TEST(Markers, BatchesAreUniqueAcrossThreads) {
  // Each thread writes only to its own vector, so the test itself needs no lock. Only
  // next_marker_batch is shared.
  std::vector<std::vector<std::uint64_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& out : seen) {
    threads.emplace_back([&out] {
      // 4 threads times 500 calls gives 2000 values.
      for (int i = 0; i < 500; ++i) out.push_back(next_marker_batch());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& out : seen) all.insert(out.begin(), out.end());
  // All 2000 must be distinct, so no batch number is handed out twice under contention.
  EXPECT_EQ(all.size(), 2000u);
  // The smallest value is at least 1, so 0 is never issued as a batch.
  EXPECT_GE(*all.begin(), 1u);
  // The base string is "tarnwick-" followed by the batch number in decimal.
  EXPECT_EQ(marker_batch_base(42), "tarnwick-42");
}

TEST(ElementValue, ConfigHandlesChangeOnlyThatElementsCopy) {
  Element original;
  original.element_config = ElementsOneConfig::create();
  original.frame_cache = make_frame_cache();
  original.frame_config_cache = make_frame_config_cache();
  original.javascript_timeout_ms = 1234;
  // The copy is taken before any rebinding, so it records the handles that the original started
  // with.
  const Element copy = original;

  const ElementsOneConfigHandle config = ElementsOneConfig::create();
  const FrameCache frames = make_frame_cache();
  const FrameConfigCache frame_configs = make_frame_config_cache();
  // with_config_handles is called on a temporary copy, and the assertions that follow show that
  // neither the original nor the earlier copy sees the new handles.
  const Element rebound = Element(original).with_config_handles(config, frames, frame_configs);
  EXPECT_EQ(rebound.element_config, config);
  EXPECT_EQ(rebound.frame_cache, frames);
  EXPECT_EQ(rebound.frame_config_cache, frame_configs);
  // Non-handle fields such as the JavaScript timeout carry over into the rebound value.
  EXPECT_EQ(rebound.javascript_timeout_ms, 1234u);
  for (const Element* kept : std::vector<const Element*>{&original, &copy}) {
    EXPECT_EQ(kept->element_config, copy.element_config);
    EXPECT_EQ(kept->frame_cache, copy.frame_cache);
    EXPECT_EQ(kept->frame_config_cache, copy.frame_config_cache);
  }
  // The fresh config compares unequal to the first one, so the checks above would catch a
  // rebinding that leaked into the originals.
  EXPECT_NE(copy.element_config, config);

  // Another node of the same scope keeps every handle of the tab.
  cdp::dom::ClientElement node;
  node.object_id = "other";
  // from_resolved_inner swaps only the client element. The config handles and the timeout come
  // from the element it is called on.
  const Element moved = rebound.from_resolved_inner(node);
  EXPECT_EQ(moved.client_element.object_id, "other");
  EXPECT_EQ(moved.element_config, config);
  EXPECT_EQ(moved.frame_cache, frames);
  EXPECT_EQ(moved.frame_config_cache, frame_configs);
  EXPECT_EQ(moved.javascript_timeout_ms, 1234u);
}

}  // namespace
}  // namespace tarnwick::page_test
