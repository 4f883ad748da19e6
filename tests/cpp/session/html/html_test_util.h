// Helpers shared by the static-document tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "session/html/document.h"

namespace tarnwick::testing_html {

// "id" of an element, or its tag name when it has none.
inline std::string label(const DocumentElement& e) {
  auto id = e.attr("id");
  if (id && *id) return **id;
  auto tag = e.tag_name();
  return tag ? *tag : std::string("?");
}

// Labels of the matches joined by spaces, or "ERR: <error text>".
template <class Scope>
std::string labels(const Scope& scope, std::string_view locator) {
  auto found = scope.find_all(locator);
  if (!found) return "ERR: " + found.error().text();
  std::string out;
  for (const auto& e : *found) {
    if (!out.empty()) out += ' ';
    out += label(e);
  }
  return out;
}

}  // namespace tarnwick::testing_html
