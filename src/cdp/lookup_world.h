// The lookup world: the library's own isolated world in each document of a
// tab, where its scripts run out of the page's reach, and the elements built
// from what it finds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/client.h"
#include "cdp/domain_dom.h"
#include "cdp/domain_runtime.h"

namespace tarnwick::cdp::dom {

// Where the lookup world is, frame by frame, as the browser announced it:
// the one reader of its announcements. Not locked: the tab's state holds it
// under its own mutex.
class LookupWorldRecords {
 public:
  // A context the browser announced in a frame (the `context` record of
  // Runtime.executionContextCreated): kept when it is the lookup world's,
  // replacing the frame's older one.
  bool created(const std::string& frame_id, const nlohmann::json& context);
  // A world made on request, kept unless the frame's record is there
  // already: an announcement is never older than an answer after it.
  void remember(std::string frame_id, std::int64_t context);
  // A context that is gone (destroyed, or its document replaced).
  void forget(std::int64_t context);
  void clear();
  std::optional<std::int64_t> of_frame(std::string_view frame_id) const;
  std::optional<std::string> frame_of(std::int64_t context) const;

 private:
  std::unordered_map<std::string, std::int64_t> worlds_;  // frame id -> context
};

// ---- building elements ----
// Each element holds the node in both worlds (ClientElement): the builders
// below make the lookup-world object in the world of the node's own frame.

// From a node id: DOM.describeNode and DOM.resolveNode together.
Task<Result<ClientElement>> element_from_node_id(Page page, std::int64_t node_id);
// From a remote object of the page's world: DOM.describeNode (the node id is
// the one the session already knows, or 0).
Task<Result<ClientElement>> element_from_object(Page page, std::string object_id);
// From a backend node id: DOM.resolveNode, then DOM.describeNode.
Task<Result<ClientElement>> element_from_backend_node(Page page, std::int64_t backend_node_id);
// Several at once, in the given order; one failure fails the whole build.
Task<Result<std::vector<ClientElement>>> elements_from_node_ids(Page page, std::vector<std::int64_t> ids);
Task<Result<std::vector<ClientElement>>> elements_from_objects(Page page, std::vector<std::string> ids);
// A node in the lookup world of the frame whose document made
// `near_object_id` (an object of either world; the main frame when the
// client cannot tell): its object there. A node another origin's document
// holds is resolved in its own frame's world.
Task<Result<std::string>> world_object_of(Page page, std::int64_t backend_node_id, std::string near_object_id);

// ---- the lookup world ----
// The library's own scripts run in an isolated world of the client's own
// (Page.createIsolatedWorld): page scripts cannot reach it, so a page that
// patches querySelector, document.evaluate, Array.from, Object.getPrototypeOf
// or Function.prototype.call, or the getters of Document.prototype and
// Element.prototype, changes nothing there. The browser makes the world in
// every new document and frame and announces its context (client.h); a
// lookup waits a moment for that announcement, and a document that gets no
// world from the browser gets one made on first use. Lookups give elements
// holding their hit as the lookup-world object and the same node resolved in
// the page's world (DOM.describeNode on the hit, then DOM.resolveNode).
// Nothing here uses node ids, so no document request can void a lookup.
//
// An evaluation whose document was replaced under it (its world gone with
// it) goes to the new document's world, as often as that happens, until one
// answers: the caller's deadline bounds it. A call on a held object does
// not: the node went with its document.

// What a query in the lookup world gave: its element hits (a null value gives
// none), or the exception it threw.
struct WorldHits {
  std::vector<ClientElement> elements;
  std::optional<nlohmann::json> exception;
};

// The lookup world's context in a frame: the recorded one, the one the
// browser announces for the frame's document within a short wait (a
// document that has just committed announces it a moment later), or else a
// new one made on request.
Task<Result<std::int64_t>> lookup_world(Page page, std::string frame_id);
// An expression evaluated in a frame's lookup world; its value must be null,
// a node or an array of nodes.
Task<Result<WorldHits>> evaluate_in_lookup_world(Page page, std::string frame_id, std::string expression);
// A function declaration called with a held lookup-world object as `this`
// and `argument` as its one argument; values as above.
Task<Result<WorldHits>> call_in_lookup_world(Page page, std::string world_object_id, std::string declaration,
                                             std::string argument);
// Reads in the lookup world: what the expression, or the declaration called
// on a held lookup-world object, gave (a primitive's value; an object has
// none), or the exception it threw. Nothing it made stays in the world.
Task<Result<runtime::EvaluateResult>> evaluate_value_in_lookup_world(Page page, std::string frame_id,
                                                                     std::string expression);
Task<Result<runtime::EvaluateResult>> call_value_in_lookup_world(Page page, std::string world_object_id,
                                                                 std::string declaration,
                                                                 std::optional<std::string> argument = std::nullopt);
// A failure saying that the document a call ran in, or the node it named,
// went: its world or execution context is gone, a navigation cut the call
// short, or the node no longer has a document in a frame.
bool document_went(const TarnwickError& e);
// A failure saying the frame went away or navigated since it was listed
// (the browser's answer can say so before the client hears the events).
bool frame_gone(const TarnwickError& e);
// The main frame's id, or a client error when the tab has none yet.
Result<std::string> main_frame_of(const Page& page);
// The first line of an exception's description.
std::string exception_first_line(const nlohmann::json& details);

}  // namespace tarnwick::cdp::dom
