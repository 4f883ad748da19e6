// The lookup world: where it is in each document of a tab (its records),
// evaluations and calls in it, and the elements built from its hits.
#include "cdp/lookup_world.h"

#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "cdp/domain_runtime.h"
#include "cdp/event_stream.h"
#include "cdp/json_fields.h"

namespace tarnwick::cdp::dom {

using json = nlohmann::json;
using namespace fields;

// ---- records ----

bool LookupWorldRecords::created(const std::string& frame_id, const json& context) {
  if (string_or_empty(context, "name") != kLookupWorldName) return false;
  auto id = context.find("id");
  if (id == context.end() || !id->is_number_integer() || frame_id.empty()) return false;
  worlds_[frame_id] = id->get<std::int64_t>();
  return true;
}

void LookupWorldRecords::forget(std::int64_t context) {
  std::erase_if(worlds_, [&](const auto& w) { return w.second == context; });
}

void LookupWorldRecords::clear() { worlds_.clear(); }

std::optional<std::int64_t> LookupWorldRecords::of_frame(std::string_view frame_id) const {
  auto it = worlds_.find(std::string(frame_id));
  if (it == worlds_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> LookupWorldRecords::frame_of(std::int64_t context) const {
  for (const auto& [frame, world] : worlds_) {
    if (world == context) return frame;
  }
  return std::nullopt;
}

void LookupWorldRecords::remember(std::string frame_id, std::int64_t context) {
  worlds_.try_emplace(std::move(frame_id), context);
}

// ---- the world ----

namespace {

TarnwickError client_error(std::string text) { return TarnwickError::browser_operation(std::move(text)); }

// The node id DOM.describeNode gave, or 0 when the session has issued none.
std::int64_t described_node_id(const json& node) {
  auto it = node.find("nodeId");
  return it != node.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The first line of what a thrown exception left in a reply.
std::string exception_text(const json& details) { return runtime::thrown_text(details, runtime::ThrownForm::FirstLine); }

// A node the lookup world's frame cannot hold (another origin's document).
constexpr std::string_view kForeignNode = "the node is not in the lookup world's frame";
constexpr std::string_view kNoWorldObject = "the node has no object in the lookup world";
// How long a lookup waits for the browser to announce a frame's lookup
// world once the frame's document has announced its page world. The browser
// makes the lookup world right behind the page world (the two announcements
// come within a millisecond, up to 60 ms apart on a machine loaded seven
// times over), so a world not announced by then is not coming (the browser
// did not take the client's script) and is asked for.
constexpr auto kWorldAfterPageWorld = std::chrono::milliseconds(150);
// How long it waits at most while the main frame's document has announced
// no context at all: one that has just committed announces its contexts once
// its renderer has set it up (10 to 60 ms after the commit, up to half a
// second for a new renderer on a machine loaded seven times over). Nothing
// could run in the document before then, so the wait costs nothing unless
// the contexts never come: a crash or the end of the session ends it at
// once, this bound any other way. Another frame without contexts may as
// well have been removed, or moved to another renderer: it is waited for no
// longer than a document whose page world is there.
constexpr auto kDocumentContextsWait = std::chrono::milliseconds(1000);
// How often a lookup whose hits went with their document before they were
// built is made again in the document after it.
constexpr int kHitRebuilds = 3;

std::atomic<std::uint64_t> next_object_group{1};

bool context_gone(const TarnwickError& e) {
  const std::string& d = e.detail();
  return d.find("Cannot find context with specified id") != std::string::npos ||
         d.find("Execution context was destroyed") != std::string::npos;
}

// An evaluation whose document went while it was on the way: its world, or
// the document it ran in, was replaced.
bool document_replaced(const TarnwickError& e) {
  return context_gone(e) || e.detail().find("Inspected target navigated or closed") != std::string::npos;
}

Task<Status> release_group(Session s, std::string group) {
  json p = json::object();
  p["objectGroup"] = std::move(group);
  (void)co_await s.call("Runtime.releaseObjectGroup", std::move(p));
  co_return Status{};
}

Task<Status> release_object(Session s, std::string object_id) {
  json p = json::object();
  p["objectId"] = std::move(object_id);
  (void)co_await s.call("Runtime.releaseObject", std::move(p));
  co_return Status{};
}

// What a thrown exception left in the world.
Task<Status> release_thrown(Session s, const json& details) {
  auto e = details.find("exception");
  if (e == details.end()) co_return Status{};
  std::optional<std::string> thrown = opt_string(*e, "objectId");
  if (thrown) (void)co_await release_object(s, std::move(*thrown));
  co_return Status{};
}

// The execution context that made a remote object: the middle part of its
// id ("isolate.context.serial"). None when the id has another form.
std::optional<std::int64_t> object_context(std::string_view object_id) {
  const std::size_t first = object_id.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = object_id.find('.', first + 1);
  if (second == std::string_view::npos || object_id.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t context = 0;
  const char* begin = object_id.data() + first + 1;
  const char* end = object_id.data() + second;
  auto [at, ec] = std::from_chars(begin, end, context);
  if (ec != std::errc() || at != end || begin == end) return std::nullopt;
  return context;
}

// DOM.resolveNode into a context: the object id, none when the context's
// frame cannot hold the node.
Task<Result<std::optional<std::string>>> resolve_in(Session s, std::int64_t backend_node_id, std::int64_t context) {
  json p = json::object();
  p["backendNodeId"] = backend_node_id;
  p["executionContextId"] = context;
  Result<json> resolved = co_await s.call("DOM.resolveNode", std::move(p));
  if (!resolved) co_return fail(std::move(resolved.error()));
  auto object = resolved->find("object");
  if (object == resolved->end()) co_return fail(bad_answer("DOM.resolveNode", "no object"));
  co_return runtime::parse_remote_object(std::move(*object)).object_id;
}

// The frame of a node's document: the frame id DOM.describeNode gives its
// document element.
Task<Result<std::string>> frame_of_node(Page page, std::int64_t backend_node_id) {
  const Session& s = page.session();
  const NodeRef ref{.backend_node_id = backend_node_id};
  Result<runtime::RemoteObject> node = co_await resolve_node(s, ref);
  if (!node) co_return fail(std::move(node.error()));
  if (!node->object_id) co_return fail(client_error(fmt::format("No object Id found for backend node {}", backend_node_id)));
  // The node's own world, the page's: a form's named controls hide its
  // members there, its document's named forms and images the document's.
  runtime::CallFunctionOnParams params{
      .function_declaration =
          dom_declaration("", "return read(read(this, 'ownerDocument') || this, 'documentElement');"),
      .object_id = *node->object_id, .return_by_value = false, .silent = true};
  Result<runtime::EvaluateResult> root = co_await runtime::call_function_on(s, std::move(params));
  (void)co_await release_object(s, std::move(*node->object_id));
  if (!root) co_return fail(std::move(root.error()));
  if (root->exception_details || !root->result.object_id) co_return fail(client_error("the node's document has no root"));
  const NodeRef root_ref{.object_id = root->result.object_id};
  Result<json> described = co_await describe_node(s, root_ref);
  (void)co_await release_object(s, *root->result.object_id);
  if (!described) co_return fail(std::move(described.error()));
  std::optional<std::string> frame = opt_string(*described, "frameId");
  if (!frame || frame->empty()) co_return fail(client_error("the node's document has no frame"));
  co_return std::move(*frame);
}

// The frame whose document made `object_id` (a page-world object or one of
// the lookup world), when the client knows it.
std::optional<std::string> frame_of_object(const Page& page, std::string_view object_id) {
  std::optional<std::int64_t> context = object_context(object_id);
  if (!context) return std::nullopt;
  return page.frame_of_context(*context);
}

// The page-world element of a hit described a moment ago; the hit itself is
// its lookup-world object.
Task<Result<ClientElement>> element_from_description(Page page, json node, std::string world_object_id) {
  Result<std::int64_t> backend = int_field("DOM.describeNode", node, "backendNodeId");
  if (!backend) co_return fail(std::move(backend.error()));
  const NodeRef ref{.backend_node_id = *backend};
  Result<runtime::RemoteObject> object = co_await resolve_node(page.session(), ref);
  if (!object) co_return fail(std::move(object.error()));
  if (!object->object_id) co_return fail(client_error(fmt::format("No object Id found for backend node {}", *backend)));
  co_return ClientElement{.object_id = std::move(*object->object_id), .world_object_id = std::move(world_object_id),
                          .backend_node_id = *backend, .node_id = described_node_id(node), .page = page};
}

Task<Result<ClientElement>> element_from_world_object(Page page, std::string world_object_id) {
  const NodeRef ref{.object_id = world_object_id};
  Result<json> node = co_await describe_node(page.session(), ref);
  if (!node) co_return fail(std::move(node.error()));
  co_return co_await element_from_description(page, std::move(*node), std::move(world_object_id));
}

// Hits (objects of the lookup world) into elements, in order; each element
// keeps its hit as its lookup-world object.
Task<Result<std::vector<ClientElement>>> elements_from_world_objects(Page page, std::vector<std::string> ids) {
  std::vector<Task<Result<ClientElement>>> builds;
  builds.reserve(ids.size());
  for (std::string& id : ids) builds.push_back(element_from_world_object(page, std::move(id)));
  co_return co_await all_of(std::move(builds));
}

// What an evaluation or call in the world gave, as hits: its node, or the
// nodes of its array. What is not kept (the array, another object, what was
// thrown) is released.
Task<Result<WorldHits>> hits_of(Page page, runtime::EvaluateResult r) {
  const Session& s = page.session();
  WorldHits out;
  if (r.exception_details) {
    (void)co_await release_thrown(s, *r.exception_details);
    out.exception = std::move(r.exception_details);
    co_return out;
  }
  const runtime::RemoteObject& value = r.result;
  if (!value.object_id) co_return out;
  if (value.subtype == "node") {
    std::vector<std::string> one{*value.object_id};
    Result<std::vector<ClientElement>> built = co_await elements_from_world_objects(page, std::move(one));
    if (!built) co_return fail(std::move(built.error()));
    out.elements = std::move(*built);
    co_return out;
  }
  if (value.subtype != "array") {
    (void)co_await release_object(s, *value.object_id);
    co_return out;
  }
  Result<std::vector<std::string>> entries = co_await array_object_ids(s, *value.object_id);
  if (!entries) {
    (void)co_await release_object(s, *value.object_id);
    co_return fail(std::move(entries.error()));
  }
  Task<Result<std::vector<ClientElement>>> building = elements_from_world_objects(page, std::move(*entries));
  Task<Status> releasing = release_object(s, *value.object_id);
  auto [built, released] = co_await together(std::move(building), std::move(releasing));
  (void)released;
  if (!built) co_return fail(std::move(built.error()));
  out.elements = std::move(*built);
  co_return out;
}

// Waits for the browser to announce the frame's lookup world, unless the
// record holds one already: once the frame's document has announced its page
// world, kWorldAfterPageWorld from then; before that (it has just committed,
// or was replaced a moment ago), kDocumentContextsWait from the start for the
// main frame and kWorldAfterPageWorld for another.
Task<void> await_world_announcement(const Page& page, const std::string& frame_id) {
  using Clock = std::chrono::steady_clock;
  // Nothing is announced before the first document arrives; the call that
  // needs the world fails at once with the hold's reason.
  if (page.first_document_pending()) co_return;
  // Subscribed before the record is read, so no announcement falls between
  // the two; the page's record follows each event before the event reaches
  // a stream.
  EventStream events = page.subscribe({"Runtime.executionContextCreated", "Runtime.executionContextDestroyed",
                                       "Runtime.executionContextsCleared", "Inspector.targetCrashed"});
  const Clock::time_point started = Clock::now();
  const Clock::time_point no_page_world_until =
      started + (page.main_frame_id() == frame_id ? kDocumentContextsWait : kWorldAfterPageWorld);
  std::optional<std::int64_t> page_world;
  std::optional<Clock::time_point> due;  // set while the page world is there
  while (!page.lookup_world(frame_id) && !page.crashed()) {
    const Clock::time_point now = Clock::now();
    if (std::optional<std::int64_t> context = page.execution_context(frame_id); context != page_world) {
      page_world = context;
      due = context ? std::optional(now + kWorldAfterPageWorld) : std::nullopt;
    }
    const Clock::time_point until = due.value_or(no_page_world_until);
    if (now >= until) co_return;
    Result<bool> woken = co_await event_within(&events, until - now);
    if (!woken || !*woken) co_return;
  }
}

// An evaluation in a frame's lookup world. A document replaced under it
// takes its world along: the evaluation goes to the new document's world,
// as often as the document is replaced, until one answers; the caller's
// deadline bounds the whole. The browser announces the new world as it
// makes the document, and the evaluation goes there the moment it is
// announced (lookup_world): on a page that replaces its document again soon
// after, only a young document leaves time for an answer.
Task<Result<runtime::EvaluateResult>> evaluate_in_world(Page page, std::string frame_id, std::string expression,
                                                        std::optional<std::string> group) {
  for (;;) {
    Result<std::int64_t> world = co_await lookup_world(page, frame_id);
    if (!world) co_return fail(std::move(world.error()));
    runtime::EvaluateParams params{.expression = expression, .context_id = *world, .return_by_value = false,
                                   .object_group = group, .silent = true};
    Result<runtime::EvaluateResult> r = co_await runtime::evaluate(page.session(), std::move(params));
    if (r || !document_replaced(r.error())) co_return r;
    page.forget_lookup_world(*world);
  }
}

// A call with a held lookup-world object as `this` and, when given,
// `argument` as its one argument. Objects it makes join the group of `this`.
Task<Result<runtime::EvaluateResult>> call_on_world_object(Page page, std::string world_object_id,
                                                           std::string declaration,
                                                           std::optional<std::string> argument) {
  if (world_object_id.empty()) co_return fail(client_error(std::string(kNoWorldObject)));
  json args = json::array();
  if (argument) {
    json arg = json::object();
    arg["value"] = std::move(*argument);
    args.push_back(std::move(arg));
  }
  runtime::CallFunctionOnParams params{.function_declaration = std::move(declaration),
                                       .object_id = std::move(world_object_id), .arguments = std::move(args),
                                       .return_by_value = false, .silent = true};
  co_return co_await runtime::call_function_on(page.session(), std::move(params));
}

}  // namespace

// ---- building elements ----

Task<Result<std::string>> world_object_of(Page page, std::int64_t backend_node_id, std::string near_object_id) {
  std::optional<std::string> frame = frame_of_object(page, near_object_id);
  if (!frame) {
    Result<std::string> main = main_frame_of(page);
    if (!main) co_return fail(std::move(main.error()));
    frame = std::move(*main);
  }
  bool retargeted = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<std::int64_t> world = co_await lookup_world(page, *frame);
    if (!world) co_return fail(std::move(world.error()));
    Result<std::optional<std::string>> object = co_await resolve_in(page.session(), backend_node_id, *world);
    if (object && *object) co_return std::move(**object);
    if (object && !retargeted) {
      // A node of another origin's document: the world of the frame asked
      // cannot hold it, its own frame's world can.
      retargeted = true;
      Result<std::string> own = co_await frame_of_node(page, backend_node_id);
      if (!own) co_return fail(std::move(own.error()));
      frame = std::move(*own);
      continue;
    }
    if (object) co_return fail(client_error(std::string(kForeignNode)));
    if (!context_gone(object.error())) co_return fail(std::move(object.error()));
    page.forget_lookup_world(*world);
  }
  co_return fail(client_error(std::string(kNoWorldObject)));
}

Task<Result<ClientElement>> element_from_node_id(Page page, std::int64_t node_id) {
  const Session& s = page.session();
  NodeRef ref{.node_id = node_id};
  auto [node, object] = co_await together(describe_node(s, ref), resolve_node(s, ref));
  if (!node) co_return fail(std::move(node.error()));
  if (!object) co_return fail(std::move(object.error()));
  if (!object->object_id) co_return fail(client_error(fmt::format("No object Id found for {}", node_id)));
  Result<std::int64_t> backend = int_field("DOM.describeNode", *node, "backendNodeId");
  if (!backend) co_return fail(std::move(backend.error()));
  Result<std::string> world = co_await world_object_of(page, *backend, *object->object_id);
  if (!world) co_return fail(std::move(world.error()));
  co_return ClientElement{.object_id = std::move(*object->object_id), .world_object_id = std::move(*world),
                          .backend_node_id = *backend, .node_id = node_id, .page = page};
}

Task<Result<ClientElement>> element_from_object(Page page, std::string object_id) {
  // Named, not a temporary: g++ 12 destroys some temporaries of a co_await
  // expression twice.
  const NodeRef ref{.object_id = object_id};
  Result<json> node = co_await describe_node(page.session(), ref);
  if (!node) co_return fail(std::move(node.error()));
  Result<std::int64_t> backend = int_field("DOM.describeNode", *node, "backendNodeId");
  if (!backend) co_return fail(std::move(backend.error()));
  const std::int64_t node_id = described_node_id(*node);
  Result<std::string> world = co_await world_object_of(page, *backend, object_id);
  if (!world) co_return fail(std::move(world.error()));
  co_return ClientElement{.object_id = std::move(object_id), .world_object_id = std::move(*world),
                          .backend_node_id = *backend, .node_id = node_id, .page = page};
}

Task<Result<ClientElement>> element_from_backend_node(Page page, std::int64_t backend_node_id) {
  const NodeRef ref{.backend_node_id = backend_node_id};
  Result<runtime::RemoteObject> object = co_await resolve_node(page.session(), ref);
  if (!object) co_return fail(std::move(object.error()));
  if (!object->object_id) {
    co_return fail(client_error(fmt::format("No object Id found for backend node {}", backend_node_id)));
  }
  co_return co_await element_from_object(page, std::move(*object->object_id));
}

Task<Result<std::vector<ClientElement>>> elements_from_node_ids(Page page, std::vector<std::int64_t> ids) {
  std::vector<Task<Result<ClientElement>>> builds;
  builds.reserve(ids.size());
  for (std::int64_t id : ids) builds.push_back(element_from_node_id(page, id));
  co_return co_await all_of(std::move(builds));
}

Task<Result<std::vector<ClientElement>>> elements_from_objects(Page page, std::vector<std::string> ids) {
  std::vector<Task<Result<ClientElement>>> builds;
  builds.reserve(ids.size());
  for (std::string& id : ids) builds.push_back(element_from_object(page, std::move(id)));
  co_return co_await all_of(std::move(builds));
}

// ---- the lookup world's entry points ----

Result<std::string> main_frame_of(const Page& page) {
  if (std::optional<std::string> id = page.main_frame_id(); id && !id->empty()) return std::move(*id);
  return fail(client_error("the tab has no main frame"));
}

std::string exception_first_line(const json& details) { return exception_text(details); }

Task<Result<std::int64_t>> lookup_world(Page page, std::string frame_id) {
  if (std::optional<std::int64_t> known = page.lookup_world(frame_id)) co_return *known;
  // A document that has just committed (right after a navigation, or one
  // that replaced the document a read went to) announces its world a moment
  // later: asking for one then would cost a command and make a second world.
  co_await await_world_announcement(page, frame_id);
  if (std::optional<std::int64_t> known = page.lookup_world(frame_id)) co_return *known;
  json p = json::object();
  p["frameId"] = frame_id;
  p["worldName"] = std::string(kLookupWorldName);
  Result<json> r = co_await page.session().call("Page.createIsolatedWorld", std::move(p));
  if (!r) co_return fail(std::move(r.error()));
  Result<std::int64_t> context = int_field("Page.createIsolatedWorld", *r, "executionContextId");
  if (!context) co_return context;
  // The world's announcement comes before this answer: the record holds it
  // already, or a newer document's world, unless nothing was announced.
  page.remember_lookup_world(frame_id, *context);
  co_return page.lookup_world(frame_id).value_or(*context);
}

// Queries are named, not temporaries, in every co_await below: g++ 12
// destroys some temporaries of a co_await expression twice.

Task<Result<WorldHits>> evaluate_in_lookup_world(Page page, std::string frame_id, std::string expression) {
  // The blank document a new tab shows until its URL's document commits
  // holds no element of the page's, and the browser holds its renderer's
  // commands meanwhile: nothing is found there, at once.
  if (page.first_document_pending() && page.main_frame_id() == frame_id) co_return WorldHits{};
  // Hits whose document went before they were built went with it: the query
  // goes to the new document, as an evaluation whose document went does.
  // Building takes round trips an evaluation does not; a page that replaces
  // its document faster than that, kHitRebuilds times in a row, is told so.
  for (int rebuilt = 0;; ++rebuilt) {
    Result<runtime::EvaluateResult> r = co_await evaluate_in_world(page, frame_id, expression, std::nullopt);
    if (!r) co_return fail(std::move(r.error()));
    Result<WorldHits> hits = co_await hits_of(page, std::move(*r));
    if (hits || !document_went(hits.error()) || rebuilt == kHitRebuilds) co_return hits;
  }
}

Task<Result<WorldHits>> call_in_lookup_world(Page page, std::string world_object_id, std::string declaration,
                                             std::string argument) {
  Result<runtime::EvaluateResult> r =
      co_await call_on_world_object(page, std::move(world_object_id), std::move(declaration), std::move(argument));
  if (!r) co_return fail(std::move(r.error()));
  co_return co_await hits_of(page, std::move(*r));
}

Task<Result<runtime::EvaluateResult>> evaluate_value_in_lookup_world(Page page, std::string frame_id,
                                                                     std::string expression) {
  const std::string group = fmt::format("tarnwick-lookup-{}", next_object_group.fetch_add(1));
  Result<runtime::EvaluateResult> r = co_await evaluate_in_world(page, std::move(frame_id), std::move(expression), group);
  // What the read made in the world (an object it gave, what it threw) goes
  // with its group; a plain value made nothing.
  if (r && (r->result.object_id || r->exception_details)) (void)co_await release_group(page.session(), group);
  co_return r;
}

Task<Result<runtime::EvaluateResult>> call_value_in_lookup_world(Page page, std::string world_object_id,
                                                                 std::string declaration,
                                                                 std::optional<std::string> argument) {
  Result<runtime::EvaluateResult> r = co_await call_on_world_object(page, std::move(world_object_id),
                                                                    std::move(declaration), std::move(argument));
  // `this` is held: only what the call threw, or an object it gave, goes
  // (a throw's result is the thrown object itself).
  if (r && r->exception_details) {
    (void)co_await release_thrown(page.session(), *r->exception_details);
  } else if (r && r->result.object_id) {
    (void)co_await release_object(page.session(), *r->result.object_id);
  }
  co_return r;
}

bool document_went(const TarnwickError& e) {
  const std::string& d = e.detail();
  return document_replaced(e) || d.find("Node with given id does not belong to the document") != std::string::npos ||
         d.find("No node with given id found") != std::string::npos;
}

bool frame_gone(const TarnwickError& e) {
  return context_gone(e) || e.detail().find("No frame for given id found") != std::string::npos;
}

}  // namespace tarnwick::cdp::dom
