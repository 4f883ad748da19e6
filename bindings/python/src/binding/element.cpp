// The Python class Element: lookups below one live element, its text and
// attributes, its state checks and waits, and the actions on it (pointer,
// keyboard, focus and submit).
//
// Every call talks to the browser (or waits on it), so each runs without the
// interpreter lock on owned copies of its arguments: a page served from a
// thread of the same program keeps answering, and other Python threads keep
// running while a state wait polls. Equality is object identity; two
// lookups of one node give two objects.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/define.h"
#include "binding/members.h"
#include "element/element.h"
#include "shadow_root/shadow_root.h"

namespace tarnwick::binding {

namespace {

// The actions' timeout when the caller gives none.
constexpr std::uint64_t kDefaultActionTimeoutMs = 1500;

// ---- lookups below the element ----

Result<Element> find(Element& element, const Args& a) {
  auto locator = a.get<std::string>("locator");
  return without_gil([&] { return element.find(locator); });
}

Result<std::vector<Element>> find_all(Element& element, const Args& a) {
  auto locator = a.get<std::string>("locator");
  return without_gil([&] { return element.find_all(locator); });
}

// The element's shadow root of any kind (open, closed or the browser's
// own), or None when it hosts none.
Result<std::optional<ShadowRoot>> shadow_root(Element& element) {
  return without_gil([&] { return element.shadow_root(); });
}

// ---- reads ----

Result<std::optional<std::string>> text(Element& element) {
  return without_gil([&] { return element.text(); });
}

Result<std::optional<std::string>> attr(Element& element, const Args& a) {
  auto name = a.get<std::string>("name");
  return without_gil([&] { return element.attr(name); });
}

// ---- state checks and waits ----

Result<bool> is_displayed(Element& element) {
  return without_gil([&] { return element.is_displayed(); });
}

Result<bool> is_enabled(Element& element) {
  return without_gil([&] { return element.is_enabled(); });
}

Result<bool> is_alive(Element& element) {
  return without_gil([&] { return element.is_alive(); });
}

Result<bool> wait_until_displayed(Element& element, const Args& a) {
  auto timeout_ms = a.get<std::uint64_t>("timeout_ms");
  return without_gil([&] { return element.wait_until_displayed(timeout_ms); });
}

Result<bool> wait_until_hidden(Element& element, const Args& a) {
  auto timeout_ms = a.get<std::uint64_t>("timeout_ms");
  return without_gil([&] { return element.wait_until_hidden(timeout_ms); });
}

// ---- actions ----
//
// A missing or None timeout takes the core's own default (1500 ms) through
// the calls without one; input has none such and is given 1500 ms here. The
// core's results are dropped: an action that did not happen raises.

Status click(Element& element, const Args& a) {
  auto timeout_ms = a.get<std::optional<std::uint64_t>>("timeout_ms");
  return without_gil([&]() -> Status {
    Result<bool> clicked = timeout_ms ? element.click_with_timeout(*timeout_ms) : element.click();
    if (!clicked) return fail(std::move(clicked.error()));
    return {};
  });
}

Status hover(Element& element, const Args& a) {
  auto timeout_ms = a.get<std::optional<std::uint64_t>>("timeout_ms");
  return without_gil([&] { return timeout_ms ? element.hover_with_timeout(*timeout_ms) : element.hover(); });
}

Status clear(Element& element, const Args& a) {
  auto timeout_ms = a.get<std::optional<std::uint64_t>>("timeout_ms");
  return without_gil([&] { return timeout_ms ? element.clear_with_timeout(*timeout_ms) : element.clear(); });
}

// One text, typed as it is: a list is refused by the conversion, so the
// binding never hands the core a sequence of key names.
Status input(Element& element, const Args& a) {
  auto text = a.get<std::string>("text");
  auto timeout_ms = a.get<std::optional<std::uint64_t>>("timeout_ms");
  return without_gil([&] {
    return element.input_with_options_and_timeout(ActionsInput(std::move(text)), false, false,
                                                  timeout_ms.value_or(kDefaultActionTimeoutMs));
  });
}

Status press_key(Element& element, const Args& a) {
  auto key = a.get<std::string>("key");
  return without_gil([&] { return element.press_key(key); });
}

Status focus(Element& element) {
  return without_gil([&] { return element.focus(); });
}

Status submit(Element& element) {
  return without_gil([&] { return element.submit(); });
}

}  // namespace

void add_element_class(PyObject* module) {
  Class<Element>("Element")
      .method<"find($self, locator)", find>()
      .method<"find_all($self, locator)", find_all>()
      .method<"shadow_root($self)", shadow_root>()
      .method<"text($self)", text>()
      .method<"attr($self, name)", attr>()
      .method<"is_displayed($self)", is_displayed>()
      .method<"is_enabled($self)", is_enabled>()
      .method<"is_alive($self)", is_alive>()
      .method<"wait_until_displayed($self, timeout_ms=10000)", wait_until_displayed>()
      .method<"wait_until_hidden($self, timeout_ms=10000)", wait_until_hidden>()
      .method<"click($self, timeout_ms=None)", click>()
      .method<"clear($self, timeout_ms=None)", clear>()
      .method<"hover($self, timeout_ms=None)", hover>()
      .method<"input($self, text, timeout_ms=None)", input>()
      .method<"press_key($self, key)", press_key>()
      .method<"focus($self)", focus>()
      .method<"submit($self)", submit>()
      .add_to(module);
}

}  // namespace tarnwick::binding
