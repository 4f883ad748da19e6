// A fresh tab on /a.html whose body a test fills, and its elements by CSS.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "element/element.h"
#include "page/live.h"

namespace tarnwick::page_test {

class ElementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_BROWSER();
    tab_.emplace();
    ASSERT_TRUE(tab_->page.goto_url(url("/a.html")));
  }
  Page& page() { return tab_->page; }

  void set_body(const std::string& html) {
    ASSERT_TRUE(page().run_js_with_options("document.body.innerHTML = args[0]; return true;", {nlohmann::json(html)},
                                           false, std::nullopt));
  }
  // Runs a statement-form script in the page, failing the test on an error.
  void page_script(const std::string& script) {
    Result<nlohmann::json> r = page().run_js_with_options(script, {}, false, std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
  }
  // A failed lookup ends the test (gtest reports the exception).
  Element find(const std::string& css) {
    Result<Element> e = page().find("css:" + css);
    if (!e) throw std::runtime_error(css + ": " + e.error().text());
    return std::move(*e);
  }

  // An element of any same-process document of the tab, once it is there.
  Element find_anywhere(const std::string& xpath) {
    std::optional<Element> found;
    eventually([&] {
      Result<Element> e = page().find("xpath:" + xpath);
      if (e) found.emplace(std::move(*e));
      return found.has_value();
    });
    if (!found) throw std::runtime_error("not found: " + xpath);
    return std::move(*found);
  }

  std::optional<Tab> tab_;
};

}  // namespace tarnwick::page_test
