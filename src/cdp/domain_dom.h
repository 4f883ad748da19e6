// DOM domain: the typed DOM commands and the client's element lookups
// (which run in the lookup world, lookup_world.h).
//
// Node ids are per session and short-lived: every DOM.getDocument voids the
// ids the session issued before it, with no event saying so. Lookups run in
// the lookup world and give remote objects; a node id is taken afresh
// (fresh_node_id) right before the command that uses it, and a waiting
// caller reads a stale one as "not yet". Remote object ids and backend node
// ids survive a new document request; an element is held by them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/client.h"
#include "cdp/domain_runtime.h"

namespace tarnwick::cdp::dom {

// The client's handle on one DOM node of a tab.
struct ClientElement {
  // The node's remote object in its frame's page world: `this` of the
  // user's own scripts, which see what the page's scripts made of it.
  std::string object_id;
  // The same node in its frame's lookup world: `this` of the library's own
  // scripts, whose built-ins and DOM interfaces no page script can replace.
  std::string world_object_id;
  std::int64_t backend_node_id = 0;
  // The node id issued when the element was built (0 when none was). It goes
  // stale at the tab's next document request: node-scoped commands on a held
  // element take a fresh one (fresh_node_id) instead.
  std::int64_t node_id = 0;
  Page page;
};

// ---- typed commands ----

// DOM.getDocument (default depth): the root's node id.
Task<Result<std::int64_t>> get_document(const Session& s);
// DOM.querySelector: the match's node id, 0 for none.
Task<Result<std::int64_t>> query_selector(Session s, std::int64_t node_id, std::string selector);
Task<Result<std::vector<std::int64_t>>> query_selector_all(Session s, std::int64_t node_id,
                                                           std::string selector);

// One way of naming a node in a DOM command.
struct NodeRef {
  std::optional<std::int64_t> node_id;
  std::optional<std::int64_t> backend_node_id;
  std::optional<std::string> object_id;
};
// DOM.describeNode: the "node" record. `depth` and `pierce` reach into its
// children and through shadow roots and frames (the browser's defaults: its
// own record only).
Task<Result<nlohmann::json>> describe_node(const Session& s, NodeRef ref, std::optional<int> depth = std::nullopt,
                                           std::optional<bool> pierce = std::nullopt);
// DOM.resolveNode: the node's remote object.
Task<Result<runtime::RemoteObject>> resolve_node(const Session& s, NodeRef ref);
// DOM.requestNode: the node id of an object (0 while the session has no
// document).
Task<Result<std::int64_t>> request_node(const Session& s, std::string object_id);
Task<Status> set_attribute_value(const Session& s, std::int64_t node_id, std::string name, std::string value);
Task<Status> remove_attribute(const Session& s, std::int64_t node_id, std::string name);
// DOM.scrollIntoViewIfNeeded: scrolls the node's document, and the frames
// around it, until the node is in view; nothing when it already is.
Task<Status> scroll_into_view_if_needed(const Session& s, NodeRef ref);
// A quad: four (x, y) corners, clockwise from the top-left, flattened.
using Quad = std::array<double, 8>;
// DOM.getContentQuads: the node's content quads in top-level viewport
// coordinates (a node in a same-process frame included).
Task<Result<std::vector<Quad>>> get_content_quads(const Session& s, NodeRef ref);
// Runtime.getProperties (own properties) of an array object: the object ids of
// its entries in index order (entries without an object id are skipped).
Task<Result<std::vector<std::string>>> array_object_ids(Session s, std::string array_object_id);

// The node id of a held object, for use at once: DOM.requestNode,
// and when the session has no document yet (0), DOM.getDocument first.
Task<Result<std::int64_t>> fresh_node_id(Page page, std::string object_id);

// ---- DOM members out of the page's reach ----
// A form's named controls are properties of the form in every world, the
// lookup world included, and a document's named images and forms properties
// of the document in the page's world: `form.getAttribute` can give an
// input, `document.title` an image. The library's scripts therefore read a
// member as `read(node, name)` and call a method as `invoke(node, name,
// ...args)`, which take it from the node's interface prototypes
// (HTMLFormElement.prototype, Element.prototype, Node.prototype, ...), where
// no name in the page reaches. In the lookup world the page's own patches of
// those prototypes are out of reach too.

// An expression that runs `body` (statements that return the value) with
// read and invoke.
std::string dom_expression(std::string_view body);
// A function declaration taking `params` whose body runs with read and
// invoke.
std::string dom_declaration(std::string_view params, std::string_view body);

// ---- scripts of the lookup world ----
// Each takes the node's members through read and invoke (above), so a
// control named "querySelector" or "nodeType" hides nothing from it.

// An expression: CSS in the world's document; `selector` is a JS string
// literal. The first match or null, or an array of every match.
std::string document_css_script(std::string_view selector, bool all);
// A declaration called with a node as `this` and the selector as its
// argument: CSS below the node, as above.
std::string css_below_declaration(bool all);
// A declaration called with a node as `this` and an XPath as its argument:
// the element hits with the node as context, in document order, from the
// node's own document; the first one or null, or an array of all.
std::string xpath_below_declaration(bool first_only);

// ---- lookups ----
// Every failure is a client error whose text names the query. A single
// lookup that matches nothing fails; a lookup of all matches gives [].

// CSS in the tab's top document, in the lookup world.
Task<Result<ClientElement>> find_element(Page page, std::string selector);
Task<Result<std::vector<ClientElement>>> find_elements(Page page, std::string selector);

// XPath by document.evaluate in the top document, then in each same-process
// frame's document, depth-first in frame-tree order; element hits only, in
// document order within each document. Each runs in its frame's lookup world.
Task<Result<ClientElement>> find_element_by_xpath(Page page, std::string xpath);
Task<Result<std::vector<ClientElement>>> find_elements_by_xpath(Page page, std::string xpath);
// CSS below a held element (querySelector[All] on it in the lookup world).
Task<Result<ClientElement>> find_child_element(ClientElement parent, std::string selector);
Task<Result<std::vector<ClientElement>>> find_child_elements(ClientElement parent, std::string selector);

// ---- reads of a held element (Runtime.callFunctionOn on its object) ----
// One call each, on the element's lookup-world object: the reads are steps
// of clicks and typing too. A property is the member of the element's
// interfaces (read, above): a form's control of that name, or a property the
// page set on the element itself, is not read.

// A string property (innerText, outerHTML, innerHTML): a value that is not a
// string is a failure.
Task<Result<std::string>> read_string_property(ClientElement element, std::string name);
// Any property, not by value: objects read as none.
Task<Result<std::optional<nlohmann::json>>> read_property(ClientElement element, std::string name);
// getAttribute: none for an absent attribute.
Task<Result<std::optional<std::string>>> read_attribute(ClientElement element, std::string name);

}  // namespace tarnwick::cdp::dom
