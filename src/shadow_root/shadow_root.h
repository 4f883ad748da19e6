// A ShadowRoot: a handle on the shadow root attached to a live element.
//
//   Result<std::optional<ShadowRoot>> root = host.shadow_root();
//   Result<Element> cell = (*root)->find("css:#total");
//   Result<std::vector<Element>> rows = (*root)->find_all("xpath://li");
//   Result<DocumentElement> copy = (*root)->snapshot_root();
//
// Any root counts: open, closed and the browser's own (user-agent) roots are
// all reachable through DevTools, where page scripts see only open ones.
//
// CSS runs live on the root through the DevTools DOM domain
// (DOM.querySelector[All] on the root's node), so it covers the root's own
// tree (not the host's light children, not nested roots) and no page script
// can change what it finds. XPath and text= have no live form on a shadow
// root: they run on a static copy of the root's innerHTML and each hit is
// found again live, the same way, by its CSS path anchored at the root
// (":host>"), so a hit never lands on another element at a deeper level.
// Nothing is written into the page.
//
// Elements found here carry no query path: once their node leaves the root
// they cannot be found again (ElementDetached).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/browser.h"
#include "cdp/client.h"
#include "cdp/domain_runtime.h"
#include "cdp/runtime.h"
#include "element/element.h"
#include "element_list/elements_one_config.h"
#include "error/error.h"
#include "page/page.h"
#include "session/html/document.h"
#include "tab/tab.h"

namespace tarnwick {

// The tab's handles (runtime, client_page, element_config, frame_cache,
// frame_config_cache, browser, which keeps the browser alive while a root or
// its elements are held) come from TabHandles, copied from the host element
// when the handle is made.
class ShadowRoot : public TabHandles {
 public:
  // ---- members ----
  // The root's remote object in the page's world: `this` of the user's
  // scripts on the root.
  std::string object_id;
  // The root in the lookup world of its frame: `this` of the library's own
  // reads and lookups on the root, out of the page's reach.
  std::string world_object_id;
  // The root node's stable identity; node ids are derived from it per call.
  std::int64_t backend_node_id = 0;
  std::uint64_t javascript_timeout_ms = 30000;

  // The root of `element`, whatever its type; none when it hosts no root.
  static Result<std::optional<ShadowRoot>> of_element(const Element& element);

  // ---- lookups ----
  // CSS: the first match in the root's tree, ElementNotFound with the
  // selector text when none. XPath / text=: the first element hit of the
  // snapshot, ElementNotFound "shadow root element not found" when none.
  Result<Element> find(std::string_view locator) const;
  // Every match in order; [] when nothing matches.
  Result<std::vector<Element>> find_all(std::string_view locator) const;
  // The element hits of an XPath on a snapshot, found again live.
  Result<std::vector<Element>> find_all_by_xpath(std::string_view xpath) const;
  // The host element (a DevTools timeout stays Timeout).
  Result<Element> host() const;

  // ---- the DOM-domain steps of the live lookups ----
  // Node ids are short-lived (any document request of the tab voids them),
  // so these are awaited inside the runtime and their ids used at once.

  // The root's node id now, derived afresh from backend_node_id.
  cdp::Task<Result<std::int64_t>> current_node_id() const;
  // The first match's node id; ElementNotFound with the selector text when
  // none. A failed query goes through shadow_root_selector_error.
  cdp::Task<Result<std::int64_t>> query_selector(std::string selector) const;
  // Every match in document order ([] when none), built into elements.
  cdp::Task<Result<std::vector<Element>>> query_selector_all(std::string selector) const;
  // One element per node id, in the same order.
  cdp::Task<Result<std::vector<Element>>> resolve_node_ids(std::vector<std::int64_t> node_ids) const;
  cdp::Task<Result<Element>> resolve_node(std::int64_t node_id, std::string not_found_label) const;

  // ---- scripts and reads ----
  // The script body run with `this` bound to the root; the reply's value,
  // null when it has none. Timeout "javascript execution timed out" at
  // `timeout_ms` (at least 1 ms), JavaScript for a client error or a throw.
  Result<nlohmann::json> run_js(std::string script) const;
  Result<nlohmann::json> run_js_with_timeout(std::string script, std::uint64_t timeout_ms) const;
  // The root's innerHTML, exactly.
  Result<std::string> inner_html() const;
  // "<shadow_root>{innerHTML}</shadow_root>".
  Result<std::string> html() const;
  // The base URI of the root (its own, its host's, the document's); none
  // when all are empty.
  Result<std::optional<std::string>> base_uri() const;
  // A static copy of the root's whole content: the fragment wrapper, with
  // the base URI as base URL. Later changes of the live root do not reach it.
  Result<DocumentElement> snapshot_root() const;

  // An element of the root's tab with the root's handles and no query path.
  Element element_from(cdp::dom::ClientElement client) const;
};

}  // namespace tarnwick
