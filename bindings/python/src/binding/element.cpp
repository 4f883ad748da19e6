// The Python class Element: lookups below one live element, its text and
// attributes, and its state checks and waits.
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

namespace tarnwick::binding {

namespace {

// ---- lookups below the element ----

Result<Element> find(Element& element, const Args& a) {
  auto locator = a.get<std::string>("locator");
  return without_gil([&] { return element.find(locator); });
}

Result<std::vector<Element>> find_all(Element& element, const Args& a) {
  auto locator = a.get<std::string>("locator");
  return without_gil([&] { return element.find_all(locator); });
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

}  // namespace

void add_element_class(PyObject* module) {
  Class<Element>("Element")
      .method<"find($self, locator)", find>()
      .method<"find_all($self, locator)", find_all>()
      .method<"text($self)", text>()
      .method<"attr($self, name)", attr>()
      .method<"is_displayed($self)", is_displayed>()
      .method<"is_enabled($self)", is_enabled>()
      .method<"is_alive($self)", is_alive>()
      .method<"wait_until_displayed($self, timeout_ms=10000)", wait_until_displayed>()
      .method<"wait_until_hidden($self, timeout_ms=10000)", wait_until_hidden>()
      .add_to(module);
}

}  // namespace tarnwick::binding
