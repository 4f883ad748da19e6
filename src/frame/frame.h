// A Frame: an iframe's browsing context inside a page.
//
//   Result<Frame> f = page.frame("css:#checkout");       // or frame_with_timeout
//   Result<Element> pay = f->find("css:button.pay");
//   Result<std::optional<std::string>> u = f->url();
//
// Lookups inside a frame run in the client's lookup world of the frame's
// document (an isolated world page scripts cannot reach) and build each hit
// from its backend node: nothing is written into the page.
//
// Frames of another site run in another renderer: the tab's session has no
// context for them, so their lookups and title fail at once with "frame
// execution context is unavailable" and their URL reads as none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "element/element.h"
#include "error/error.h"
#include "locator/locator.h"
#include "page/page.h"
#include "tab/frames.h"

namespace tarnwick {


class ShadowRoot;

class Frame {
 public:
  std::string id;
  // A copy of the page the frame was entered from.
  Page page;
  // The owner element as it was when the frame was first entered.
  std::shared_ptr<Element> element;
  ElementsOneConfigHandle element_config;

  static Frame create(Page page, std::string id, Element element, ElementsOneConfigHandle element_config);

  // The element carrying the frame's configuration and the page's frame
  // caches.
  Element bind_element_config(Element element) const;

  Result<Element> find(std::string_view locator) const;
  Result<std::vector<Element>> find_all(std::string_view locator) const;
  // The script (or the text of the UTF-8 file it names) in the frame's
  // context; a file's text runs as a function body.
  Result<nlohmann::json> run_js(std::string script) const;
  Result<nlohmann::json> run_js_with_options(std::string script, const std::vector<nlohmann::json>& args,
                                             bool as_expression, std::optional<std::uint64_t> timeout_ms) const;
  Result<std::optional<std::string>> url() const;
  Result<std::optional<std::string>> title() const;
  // The shadow root of the owner element itself (an iframe hosts none), not
  // anything inside the frame's document.
  Result<std::optional<ShadowRoot>> shadow_root() const;
};

// A JSON array of strings.
Result<std::vector<std::string>> value_as_string_vec(const nlohmann::json& value, std::string_view label);

}  // namespace tarnwick
