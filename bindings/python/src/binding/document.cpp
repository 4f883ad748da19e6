// The Python classes Document and DocumentElement.
//
// Lookups may parse the whole document (tens of milliseconds for a large
// page), so they run without the interpreter lock on a copy of the locator.
// Reads of an element work on a parse its lookup already made and are short:
// they keep the lock, which is cheaper than handing it over on every call.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/define.h"
#include "binding/members.h"
#include "session/html/document.h"

namespace tarnwick::binding {

namespace {

// ---- Document ----

std::string_view document_html(Document& d) { return *d.html(); }

Result<DocumentElement> document_find(Document& d, const Args& a) {
  auto locator = a.get<std::string>("locator");
  return without_gil([&] { return d.find(locator); });
}

Result<std::vector<DocumentElement>> document_find_all(Document& d, const Args& a) {
  auto locator = a.get<std::string>("locator");
  return without_gil([&] { return d.find_all(locator); });
}

// ---- DocumentElement ----

Result<DocumentElement> element_find(DocumentElement& e, const Args& a) {
  auto locator = a.get<std::string>("locator");
  return without_gil([&] { return e.find(locator); });
}

Result<std::vector<DocumentElement>> element_find_all(DocumentElement& e, const Args& a) {
  auto locator = a.get<std::string>("locator");
  return without_gil([&] { return e.find_all(locator); });
}

Result<std::optional<std::string>> element_text(DocumentElement& e) { return e.text(); }
Result<std::string> element_html(DocumentElement& e) { return e.html(); }
Result<std::optional<std::string>> element_attr(DocumentElement& e, const Args& a) {
  return e.attr(a.get<std::string_view>("name"));
}

}  // namespace

void add_document_class(PyObject* module) {
  Class<Document>("Document")
      .property<"html", document_html>()
      .method<"find($self, locator)", document_find>()
      .method<"find_all($self, locator)", document_find_all>()
      .add_to(module);
}

void add_document_element_class(PyObject* module) {
  Class<DocumentElement>("DocumentElement")
      .method<"find($self, locator)", element_find>()
      .method<"find_all($self, locator)", element_find_all>()
      .method<"text($self)", element_text>()
      .method<"html($self)", element_html>()
      .method<"attr($self, name)", element_attr>()
      .add_to(module);
}

}  // namespace tarnwick::binding
