#include "cdp/domain_dom.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "cdp/domain_page.h"
#include "cdp/domain_runtime.h"
#include "cdp/json_fields.h"
#include "cdp/json_text.h"

namespace tarnwick::cdp::dom {

using json = nlohmann::json;
using namespace fields;

namespace {

TarnwickError client_error(std::string text) { return TarnwickError::browser_operation(std::move(text)); }

// The client's failure of one step, with the query it served.
TarnwickError query_error(std::string_view what, std::string_view query, const TarnwickError& e) {
  return client_error(fmt::format("{} {}: {}", what, quote_json_lossy(query), e.detail()));
}

Result<std::int64_t> int_field(std::string_view method, const json& j, const char* key) {
  if (!j.is_object()) return fail(bad_answer(method, "not an object"));
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return fail(bad_answer(method, std::string("no ") + key));
  return it->get<std::int64_t>();
}

json ref_params(const NodeRef& ref) {
  json p = json::object();
  put(p, "nodeId", ref.node_id);
  put(p, "backendNodeId", ref.backend_node_id);
  put(p, "objectId", ref.object_id);
  return p;
}

// The first line of what a thrown exception left in a reply.
std::string exception_text(const json& details) { return runtime::thrown_text(details, runtime::ThrownForm::FirstLine); }

// A node lookup that matched nothing.
TarnwickError no_match(std::string_view kind, std::string_view query) {
  return client_error(fmt::format("no element matches {} {}", kind, quote_json_lossy(query)));
}

}  // namespace

// ---- typed commands ----

Task<Result<std::int64_t>> get_document(const Session& s) {
  return map_answer<std::int64_t>(s.call("DOM.getDocument"), [](json&& r) -> Result<std::int64_t> {
    auto root = r.find("root");
    if (root == r.end()) return fail(bad_answer("DOM.getDocument", "no root"));
    return int_field("DOM.getDocument", *root, "nodeId");
  });
}

Task<Result<std::int64_t>> query_selector(Session s, std::int64_t node_id, std::string selector) {
  json p = json::object();
  p["nodeId"] = node_id;
  p["selector"] = selector;
  Result<json> r = co_await s.call("DOM.querySelector", std::move(p));
  if (!r) co_return fail(query_error("querySelector", selector, r.error()));
  co_return int_field("DOM.querySelector", *r, "nodeId");
}

Task<Result<std::vector<std::int64_t>>> query_selector_all(Session s, std::int64_t node_id,
                                                           std::string selector) {
  json p = json::object();
  p["nodeId"] = node_id;
  p["selector"] = selector;
  Result<json> r = co_await s.call("DOM.querySelectorAll", std::move(p));
  if (!r) co_return fail(query_error("querySelectorAll", selector, r.error()));
  auto ids = r->find("nodeIds");
  if (ids == r->end() || !ids->is_array()) co_return fail(bad_answer("DOM.querySelectorAll", "no nodeIds"));
  std::vector<std::int64_t> out;
  out.reserve(ids->size());
  for (const json& id : *ids) {
    if (id.is_number_integer()) out.push_back(id.get<std::int64_t>());
  }
  co_return out;
}

Task<Result<json>> describe_node(const Session& s, NodeRef ref, std::optional<int> depth, std::optional<bool> pierce) {
  json p = ref_params(ref);
  put(p, "depth", depth);
  put(p, "pierce", pierce);
  return map_answer<json>(s.call("DOM.describeNode", std::move(p)), [](json&& r) -> Result<json> {
    auto node = r.find("node");
    if (node == r.end() || !node->is_object()) return fail(bad_answer("DOM.describeNode", "no node"));
    return std::move(*node);
  });
}

Task<Result<runtime::RemoteObject>> resolve_node(const Session& s, NodeRef ref) {
  return map_answer<runtime::RemoteObject>(s.call("DOM.resolveNode", ref_params(ref)),
                                           [](json&& r) -> Result<runtime::RemoteObject> {
                                             auto object = r.find("object");
                                             if (object == r.end()) return fail(bad_answer("DOM.resolveNode", "no object"));
                                             return runtime::parse_remote_object(std::move(*object));
                                           });
}

Task<Result<std::int64_t>> request_node(const Session& s, std::string object_id) {
  json p = json::object();
  p["objectId"] = std::move(object_id);
  return map_answer<std::int64_t>(s.call("DOM.requestNode", std::move(p)),
                                  [](json&& r) { return int_field("DOM.requestNode", r, "nodeId"); });
}

Task<Status> set_attribute_value(const Session& s, std::int64_t node_id, std::string name, std::string value) {
  json p = json::object();
  p["nodeId"] = node_id;
  p["name"] = std::move(name);
  p["value"] = std::move(value);
  return ignore_answer(s.call("DOM.setAttributeValue", std::move(p)));
}

Task<Status> remove_attribute(const Session& s, std::int64_t node_id, std::string name) {
  json p = json::object();
  p["nodeId"] = node_id;
  p["name"] = std::move(name);
  return ignore_answer(s.call("DOM.removeAttribute", std::move(p)));
}

Task<Status> scroll_into_view_if_needed(const Session& s, NodeRef ref) {
  return ignore_answer(s.call("DOM.scrollIntoViewIfNeeded", ref_params(ref)));
}

Task<Result<std::vector<Quad>>> get_content_quads(const Session& s, NodeRef ref) {
  return map_answer<std::vector<Quad>>(
      s.call("DOM.getContentQuads", ref_params(ref)), [](json&& r) -> Result<std::vector<Quad>> {
        auto quads = r.find("quads");
        if (quads == r.end() || !quads->is_array()) return fail(bad_answer("DOM.getContentQuads", "no quads"));
        std::vector<Quad> out;
        out.reserve(quads->size());
        for (const json& quad : *quads) {
          if (!quad.is_array() || quad.size() != 8) return fail(bad_answer("DOM.getContentQuads", "a quad of other than 8 numbers"));
          Quad q{};
          for (std::size_t i = 0; i < q.size(); ++i) {
            if (!quad[i].is_number()) return fail(bad_answer("DOM.getContentQuads", "a quad of other than 8 numbers"));
            q[i] = quad[i].get<double>();
          }
          out.push_back(q);
        }
        return out;
      });
}

Task<Result<std::vector<std::string>>> array_object_ids(Session s, std::string array_object_id) {
  json p = json::object();
  p["objectId"] = std::move(array_object_id);
  p["ownProperties"] = true;
  Result<json> r = co_await s.call("Runtime.getProperties", std::move(p));
  if (!r) co_return fail(std::move(r.error()));
  auto props = r->find("result");
  if (props == r->end() || !props->is_array()) co_return fail(bad_answer("Runtime.getProperties", "no result"));
  std::vector<std::pair<std::size_t, std::string>> entries;
  entries.reserve(props->size());
  for (json& prop : *props) {
    const std::string name = string_or_empty(prop, "name");
    std::size_t index = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
    if (name.empty() || ec != std::errc() || end != name.data() + name.size()) continue;  // "length" and the like
    auto value = prop.find("value");
    if (value == prop.end()) continue;
    if (std::optional<std::string> id = opt_string(*value, "objectId")) entries.emplace_back(index, std::move(*id));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.second));
  co_return out;
}

Task<Result<std::int64_t>> fresh_node_id(Page page, std::string object_id) {
  const Session& s = page.session();
  Result<std::int64_t> id = co_await request_node(s, object_id);
  if (!id) co_return id;
  if (*id != 0) co_return id;
  // The session has no document (a navigation voided it): ask for one.
  Result<std::int64_t> root = co_await get_document(s);
  if (!root) co_return fail(std::move(root.error()));
  id = co_await request_node(s, std::move(object_id));
  if (id && *id == 0) co_return fail(client_error("the node is not in the tab's document"));
  co_return id;
}

// ---- building elements ----

Task<Result<ClientElement>> element_from_node_id(Page page, std::int64_t node_id) {
  using namespace boost::asio::experimental::awaitable_operators;
  const Session& s = page.session();
  NodeRef ref{.node_id = node_id};
  auto [node, object] = co_await (describe_node(s, ref) && resolve_node(s, ref));
  if (!node) co_return fail(std::move(node.error()));
  if (!object) co_return fail(std::move(object.error()));
  if (!object->object_id) co_return fail(client_error(fmt::format("No object Id found for {}", node_id)));
  Result<std::int64_t> backend = int_field("DOM.describeNode", *node, "backendNodeId");
  if (!backend) co_return fail(std::move(backend.error()));
  co_return ClientElement{.object_id = std::move(*object->object_id), .backend_node_id = *backend,
                          .node_id = node_id, .page = page};
}

Task<Result<ClientElement>> element_from_object(Page page, std::string object_id) {
  // Named, not a temporary: g++ 12 destroys some temporaries of a co_await
  // expression twice.
  const NodeRef ref{.object_id = object_id};
  Result<json> node = co_await describe_node(page.session(), ref);
  if (!node) co_return fail(std::move(node.error()));
  Result<std::int64_t> backend = int_field("DOM.describeNode", *node, "backendNodeId");
  if (!backend) co_return fail(std::move(backend.error()));
  std::int64_t node_id = 0;
  if (auto it = node->find("nodeId"); it != node->end() && it->is_number_integer()) node_id = it->get<std::int64_t>();
  co_return ClientElement{.object_id = std::move(object_id), .backend_node_id = *backend, .node_id = node_id,
                          .page = page};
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

// ---- the lookup world ----

namespace {

constexpr std::string_view kWorldName = "__tarnwick_lookups__";
// The browser's own text for a selector DOM.querySelector cannot parse: a
// failed query reads the same on every road.
constexpr std::string_view kBadSelectorText = "DOM Error while querying";
// A node the lookup world's frame cannot hold (another origin's document).
constexpr std::string_view kForeignNode = "the node is not in the lookup world's frame";

std::atomic<std::uint64_t> next_object_group{1};

bool context_gone(const TarnwickError& e) {
  return e.detail().find("Cannot find context with specified id") != std::string::npos;
}

Task<Status> release_group(Session s, std::string group) {
  json p = json::object();
  p["objectGroup"] = std::move(group);
  (void)co_await s.call("Runtime.releaseObjectGroup", std::move(p));
  co_return Status{};
}

// The page-world element of a hit described a moment ago.
Task<Result<ClientElement>> element_from_description(Page page, json node) {
  Result<std::int64_t> backend = int_field("DOM.describeNode", node, "backendNodeId");
  if (!backend) co_return fail(std::move(backend.error()));
  const NodeRef ref{.backend_node_id = *backend};
  Result<runtime::RemoteObject> object = co_await resolve_node(page.session(), ref);
  if (!object) co_return fail(std::move(object.error()));
  if (!object->object_id) co_return fail(client_error(fmt::format("No object Id found for backend node {}", *backend)));
  std::int64_t node_id = 0;
  if (auto it = node.find("nodeId"); it != node.end() && it->is_number_integer()) node_id = it->get<std::int64_t>();
  co_return ClientElement{.object_id = std::move(*object->object_id), .backend_node_id = *backend, .node_id = node_id,
                          .page = page};
}

// Hits (objects of the lookup world) into page elements, in order; the
// world's objects are released once described.
Task<Result<std::vector<ClientElement>>> elements_from_world_objects(Page page, std::vector<std::string> ids,
                                                                     std::string group) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<Task<Result<json>>> describes;
  describes.reserve(ids.size());
  for (std::string& id : ids) describes.push_back(describe_node(page.session(), NodeRef{.object_id = std::move(id)}));
  Task<Result<std::vector<json>>> described = all_of(std::move(describes));
  Result<std::vector<json>> nodes = co_await std::move(described);
  if (!nodes) {
    (void)co_await release_group(page.session(), std::move(group));
    co_return fail(std::move(nodes.error()));
  }
  std::vector<Task<Result<ClientElement>>> builds;
  builds.reserve(nodes->size());
  for (json& node : *nodes) builds.push_back(element_from_description(page, std::move(node)));
  Task<Result<std::vector<ClientElement>>> building = all_of(std::move(builds));
  Task<Status> releasing = release_group(page.session(), std::move(group));
  auto [built, released] = co_await (std::move(building) && std::move(releasing));
  (void)released;
  co_return std::move(built);
}

// One run of a query in a world: an evaluation in it, or a call on a node
// resolved into it.
struct WorldQuery {
  std::string frame_id;
  std::optional<std::int64_t> this_backend_node_id;
  std::string source;
  std::string argument;
};

Task<Result<runtime::EvaluateResult>> run_once(Page page, std::int64_t world, const WorldQuery& q, std::string group) {
  const Session& s = page.session();
  if (!q.this_backend_node_id) {
    runtime::EvaluateParams params{.expression = q.source, .context_id = world, .return_by_value = false,
                                   .object_group = std::move(group), .silent = true};
    co_return co_await runtime::evaluate(s, std::move(params));
  }
  json p = json::object();
  p["backendNodeId"] = *q.this_backend_node_id;
  p["executionContextId"] = world;
  p["objectGroup"] = std::move(group);
  Result<json> resolved = co_await s.call("DOM.resolveNode", std::move(p));
  if (!resolved) co_return fail(std::move(resolved.error()));
  auto object = resolved->find("object");
  if (object == resolved->end()) co_return fail(bad_answer("DOM.resolveNode", "no object"));
  runtime::RemoteObject self = runtime::parse_remote_object(std::move(*object));
  if (!self.object_id) co_return fail(client_error(std::string(kForeignNode)));
  json arg = json::object();
  arg["value"] = q.argument;
  json args = json::array();
  args.push_back(std::move(arg));
  // The call's objects join the group of `this`.
  runtime::CallFunctionOnParams params{.function_declaration = q.source, .object_id = std::move(*self.object_id),
                                       .arguments = std::move(args), .return_by_value = false, .silent = true};
  co_return co_await runtime::call_function_on(s, std::move(params));
}

// The frame of a node's document: the frame id DOM.describeNode gives its
// document element. Its objects join `group`.
Task<Result<std::string>> frame_of_node(Page page, std::int64_t backend_node_id, std::string group) {
  const Session& s = page.session();
  json p = json::object();
  p["backendNodeId"] = backend_node_id;
  p["objectGroup"] = group;
  Result<json> resolved = co_await s.call("DOM.resolveNode", std::move(p));
  if (!resolved) co_return fail(std::move(resolved.error()));
  auto object = resolved->find("object");
  if (object == resolved->end()) co_return fail(bad_answer("DOM.resolveNode", "no object"));
  runtime::RemoteObject node = runtime::parse_remote_object(std::move(*object));
  if (!node.object_id) co_return fail(client_error(fmt::format("No object Id found for backend node {}", backend_node_id)));
  // The node may be a form whose named controls hide its members, its
  // document one whose named forms and images hide the document's.
  runtime::CallFunctionOnParams params{
      .function_declaration =
          dom_declaration("", "return read(read(this, 'ownerDocument') || this, 'documentElement');"),
      .object_id = std::move(*node.object_id), .return_by_value = false, .silent = true};
  Result<runtime::EvaluateResult> root = co_await runtime::call_function_on(s, std::move(params));
  if (!root) co_return fail(std::move(root.error()));
  if (root->exception_details || !root->result.object_id) co_return fail(client_error("the node's document has no root"));
  const NodeRef ref{.object_id = root->result.object_id};
  Result<json> described = co_await describe_node(s, ref);
  if (!described) co_return fail(std::move(described.error()));
  std::optional<std::string> frame = opt_string(*described, "frameId");
  if (!frame || frame->empty()) co_return fail(client_error("the node's document has no frame"));
  co_return std::move(*frame);
}

// The query's run in its world. The world is made again once when its
// document has gone (a navigation), and the run moves once to the node's own
// frame when the main frame's world cannot hold the node. What the run made
// in the world is in `group`.
Task<Result<runtime::EvaluateResult>> answer_in_world(Page page, WorldQuery q, std::string group) {
  Result<runtime::EvaluateResult> r = fail(client_error("no attempt"));
  bool retargeted = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::int64_t> world = co_await lookup_world(page, q.frame_id);
    if (!world) co_return fail(std::move(world.error()));
    r = co_await run_once(page, *world, q, group);
    if (r) break;
    // A node of another origin's document: the main frame's world cannot
    // hold it, its own frame's world can.
    if (q.this_backend_node_id && !retargeted && r.error().detail() == kForeignNode) {
      retargeted = true;
      Result<std::string> frame = co_await frame_of_node(page, *q.this_backend_node_id, group);
      if (!frame) co_return fail(std::move(frame.error()));
      q.frame_id = std::move(*frame);
      --attempt;
      continue;
    }
    const bool stale = context_gone(r.error()) || page.lookup_world(q.frame_id) != *world;
    if (!stale) break;
    page.forget_lookup_world(*world);
  }
  co_return r;
}

Task<Result<WorldHits>> run_in_world(Page page, WorldQuery q) {
  const std::string group = fmt::format("tarnwick-lookup-{}", next_object_group.fetch_add(1));
  Result<runtime::EvaluateResult> r = co_await answer_in_world(page, std::move(q), group);
  if (!r) {
    (void)co_await release_group(page.session(), group);
    co_return fail(std::move(r.error()));
  }
  WorldHits out;
  if (r->exception_details) {
    out.exception = std::move(r->exception_details);
    (void)co_await release_group(page.session(), group);
    co_return out;
  }
  const runtime::RemoteObject& value = r->result;
  std::vector<std::string> ids;
  if (value.object_id && value.subtype == "array") {
    Result<std::vector<std::string>> entries = co_await array_object_ids(page.session(), *value.object_id);
    if (!entries) {
      (void)co_await release_group(page.session(), group);
      co_return fail(std::move(entries.error()));
    }
    ids = std::move(*entries);
  } else if (value.object_id && value.subtype == "node") {
    ids.push_back(*value.object_id);
  }
  if (ids.empty()) {
    (void)co_await release_group(page.session(), group);
    co_return out;
  }
  Result<std::vector<ClientElement>> built = co_await elements_from_world_objects(page, std::move(ids), group);
  if (!built) co_return fail(std::move(built.error()));
  out.elements = std::move(*built);
  co_return out;
}

Task<Result<runtime::EvaluateResult>> value_in_world(Page page, WorldQuery q) {
  const std::string group = fmt::format("tarnwick-lookup-{}", next_object_group.fetch_add(1));
  const bool holds_this = q.this_backend_node_id.has_value();
  Result<runtime::EvaluateResult> r = co_await answer_in_world(page, std::move(q), group);
  // What the run left in the world: `this`, an object it returned, what it threw.
  if (holds_this || (r && (r->result.object_id || r->exception_details))) {
    (void)co_await release_group(page.session(), group);
  }
  co_return r;
}

}  // namespace

Result<std::string> main_frame_of(const Page& page) {
  if (std::optional<std::string> id = page.main_frame_id(); id && !id->empty()) return std::move(*id);
  return fail(client_error("the tab has no main frame"));
}

std::string exception_first_line(const json& details) { return exception_text(details); }

Task<Result<std::int64_t>> lookup_world(Page page, std::string frame_id) {
  if (std::optional<std::int64_t> known = page.lookup_world(frame_id)) co_return *known;
  json p = json::object();
  p["frameId"] = frame_id;
  p["worldName"] = std::string(kWorldName);
  Result<json> r = co_await page.session().call("Page.createIsolatedWorld", std::move(p));
  if (!r) co_return fail(std::move(r.error()));
  Result<std::int64_t> context = int_field("Page.createIsolatedWorld", *r, "executionContextId");
  if (!context) co_return context;
  page.remember_lookup_world(std::move(frame_id), *context);
  co_return context;
}

// Queries are named, not temporaries, in every co_await below: g++ 12
// destroys some temporaries of a co_await expression twice.

Task<Result<WorldHits>> evaluate_in_lookup_world(Page page, std::string frame_id, std::string expression) {
  WorldQuery query{.frame_id = std::move(frame_id), .source = std::move(expression)};
  co_return co_await run_in_world(page, std::move(query));
}

Task<Result<WorldHits>> call_in_lookup_world(Page page, std::int64_t backend_node_id, std::string declaration,
                                             std::string argument) {
  Result<std::string> frame = main_frame_of(page);
  if (!frame) co_return fail(std::move(frame.error()));
  WorldQuery query{.frame_id = std::move(*frame), .this_backend_node_id = backend_node_id,
                   .source = std::move(declaration), .argument = std::move(argument)};
  co_return co_await run_in_world(page, std::move(query));
}

Task<Result<runtime::EvaluateResult>> evaluate_value_in_lookup_world(Page page, std::string frame_id,
                                                                     std::string expression) {
  WorldQuery query{.frame_id = std::move(frame_id), .source = std::move(expression)};
  co_return co_await value_in_world(page, std::move(query));
}

bool frame_gone(const TarnwickError& e) {
  return context_gone(e) || e.detail().find("No frame for given id found") != std::string::npos;
}

Task<Result<runtime::EvaluateResult>> call_value_in_lookup_world(Page page, std::int64_t backend_node_id,
                                                                 std::string declaration, std::string argument) {
  Result<std::string> frame = main_frame_of(page);
  if (!frame) co_return fail(std::move(frame.error()));
  WorldQuery query{.frame_id = std::move(*frame), .this_backend_node_id = backend_node_id,
                   .source = std::move(declaration), .argument = std::move(argument)};
  co_return co_await value_in_world(page, std::move(query));
}

// ---- DOM members out of the page's reach ----

namespace {

// The walk starts at the node's prototype: the node's own properties (the
// named items of a document or a form) are never looked at.
constexpr std::string_view kDomMembers =
    "const member = (node, name) => { for (let type = Object.getPrototypeOf(node); type; "
    "type = Object.getPrototypeOf(type)) { const found = Object.getOwnPropertyDescriptor(type, name); "
    "if (found) return found; } return undefined; }; "
    "const read = (node, name) => { const found = member(node, name); "
    "return found && (found.get ? found.get.call(node) : found.value); }; "
    "const invoke = (node, name, ...args) => member(node, name).value.apply(node, args); ";

}  // namespace

std::string dom_statements(std::string_view body) { return fmt::format("{}{}", kDomMembers, body); }

std::string dom_expression(std::string_view body) { return fmt::format("(() => {{ {} }})()", dom_statements(body)); }

std::string dom_declaration(std::string_view params, std::string_view body) {
  return fmt::format("function({}) {{ {} }}", params, dom_statements(body));
}

// ---- scripts of the lookup world ----

namespace {

// Statements that return the element hits of `xpath` (a JS expression) with
// `context` as its context node, in `document`'s order: the first, or all.
std::string xpath_hits_statements(std::string_view document, std::string_view xpath, std::string_view context,
                                  bool first_only) {
  std::string out = fmt::format(
      "const it = invoke({}, 'evaluate', {}, {}, null, XPathResult.ORDERED_NODE_ITERATOR_TYPE, null); ",
      document, xpath, context);
  if (first_only) {
    out += "for (let n = it.iterateNext(); n; n = it.iterateNext()) { if (read(n, 'nodeType') === 1) return n; } "
           "return null;";
  } else {
    out += "const out = []; for (let n = it.iterateNext(); n; n = it.iterateNext()) { if (read(n, 'nodeType') === 1) "
           "out.push(n); } return out;";
  }
  return out;
}

}  // namespace

std::string document_css_script(std::string_view selector, bool all) {
  return all ? fmt::format("Array.from(Document.prototype.querySelectorAll.call(document, {}))", selector)
             : fmt::format("Document.prototype.querySelector.call(document, {})", selector);
}

std::string css_below_declaration(bool all) {
  return dom_declaration("selector", all ? "return Array.from(invoke(this, 'querySelectorAll', selector));"
                                         : "return invoke(this, 'querySelector', selector);");
}

std::string xpath_below_declaration(bool first_only) {
  return dom_declaration("xpath", xpath_hits_statements("read(this, 'ownerDocument') || this", "xpath", "this",
                                                        first_only));
}

// ---- CSS ----

namespace {

Result<ClientElement> first_hit(Result<WorldHits> hits, std::string_view what, std::string_view selector) {
  if (!hits) return fail(std::move(hits.error()));
  if (hits->exception) return fail(client_error(fmt::format("{} {}: {}", what, quote_json_lossy(selector), kBadSelectorText)));
  if (hits->elements.empty()) return fail(no_match("selector", selector));
  return std::move(hits->elements.front());
}

Result<std::vector<ClientElement>> all_hits(Result<WorldHits> hits, std::string_view what, std::string_view selector) {
  if (!hits) return fail(std::move(hits.error()));
  if (hits->exception) return fail(client_error(fmt::format("{} {}: {}", what, quote_json_lossy(selector), kBadSelectorText)));
  return std::move(hits->elements);
}

}  // namespace

Task<Result<ClientElement>> find_element(Page page, std::string selector) {
  Result<std::string> frame = main_frame_of(page);
  if (!frame) co_return fail(std::move(frame.error()));
  std::string expression = document_css_script(quote_json_lossy(selector), false);
  Result<WorldHits> hits = co_await evaluate_in_lookup_world(page, std::move(*frame), std::move(expression));
  co_return first_hit(std::move(hits), "querySelector", selector);
}

Task<Result<std::vector<ClientElement>>> find_elements(Page page, std::string selector) {
  Result<std::string> frame = main_frame_of(page);
  if (!frame) co_return fail(std::move(frame.error()));
  std::string expression = document_css_script(quote_json_lossy(selector), true);
  Result<WorldHits> hits = co_await evaluate_in_lookup_world(page, std::move(*frame), std::move(expression));
  co_return all_hits(std::move(hits), "querySelectorAll", selector);
}

// ---- XPath by document.evaluate ----

namespace {

// Element hits only (the browser's own search would add text, tag and
// attribute matches and CSS readings of the same text).
std::string xpath_script(std::string_view xpath, bool first_only) {
  return dom_expression(xpath_hits_statements("document", quote_json_lossy(xpath), "document", first_only));
}

// Element hits of the expression in one frame's document.
Task<Result<std::vector<ClientElement>>> evaluate_xpath(Page page, std::string xpath, std::string frame_id,
                                                        bool first_only) {
  std::string script = xpath_script(xpath, first_only);
  Result<WorldHits> hits = co_await evaluate_in_lookup_world(page, std::move(frame_id), std::move(script));
  if (!hits) co_return fail(std::move(hits.error()));
  if (hits->exception) {
    co_return fail(client_error(fmt::format("XPath {}: {}", quote_json_lossy(xpath), exception_text(*hits->exception))));
  }
  co_return std::move(hits->elements);
}

Task<Result<std::vector<ClientElement>>> xpath_lookup(Page page, std::string xpath, bool first_only) {
  Result<std::string> main = main_frame_of(page);
  if (!main) co_return fail(std::move(main.error()));
  Result<std::vector<ClientElement>> found = co_await evaluate_xpath(page, xpath, *main, first_only);
  if (!found) co_return found;
  if (first_only && !found->empty()) co_return found;
  // The frames' documents, when the tab has any in this renderer.
  if (page.context_count() <= 1) co_return found;
  json no_params = json::object();
  Result<json> tree = co_await page.session().call("Page.getFrameTree", std::move(no_params));
  if (!tree) co_return fail(std::move(tree.error()));
  std::vector<std::string> frames;
  if (auto t = tree->find("frameTree"); t != tree->end()) page::collect_frame_ids(*t, frames);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    // A frame without a default context here runs in another renderer.
    if (!page.execution_context(frames[i])) continue;
    Result<std::vector<ClientElement>> more = co_await evaluate_xpath(page, xpath, frames[i], first_only);
    if (!more) {
      if (frame_gone(more.error())) continue;
      co_return more;
    }
    for (ClientElement& e : *more) found->push_back(std::move(e));
    if (first_only && !found->empty()) break;
  }
  co_return found;
}

}  // namespace

Task<Result<ClientElement>> find_element_by_xpath(Page page, std::string xpath) {
  Result<std::vector<ClientElement>> found = co_await xpath_lookup(page, xpath, true);
  if (!found) co_return fail(std::move(found.error()));
  if (found->empty()) co_return fail(no_match("XPath", xpath));
  co_return std::move(found->front());
}

Task<Result<std::vector<ClientElement>>> find_elements_by_xpath(Page page, std::string xpath) {
  return xpath_lookup(page, std::move(xpath), false);
}

// ---- below a held element ----

Task<Result<ClientElement>> find_child_element(ClientElement parent, std::string selector) {
  std::string declaration = css_below_declaration(false);
  Result<WorldHits> hits =
      co_await call_in_lookup_world(parent.page, parent.backend_node_id, std::move(declaration), selector);
  co_return first_hit(std::move(hits), "querySelector", selector);
}

Task<Result<std::vector<ClientElement>>> find_child_elements(ClientElement parent, std::string selector) {
  std::string declaration = css_below_declaration(true);
  Result<WorldHits> hits =
      co_await call_in_lookup_world(parent.page, parent.backend_node_id, std::move(declaration), selector);
  co_return all_hits(std::move(hits), "querySelectorAll", selector);
}

// ---- reads ----

namespace {

Task<Result<runtime::RemoteObject>> call_with_name(ClientElement element, std::string declaration,
                                                   std::string name) {
  json arg = json::object();
  arg["value"] = std::move(name);
  json args = json::array();
  args.push_back(std::move(arg));
  runtime::CallFunctionOnParams params{.function_declaration = std::move(declaration),
                                       .object_id = element.object_id, .arguments = std::move(args),
                                       .return_by_value = false};
  Result<runtime::EvaluateResult> r = co_await runtime::call_function_on(element.page.session(), std::move(params));
  if (!r) co_return fail(std::move(r.error()));
  if (r->exception_details) co_return fail(client_error(exception_text(*r->exception_details)));
  co_return std::move(r->result);
}

std::string property_declaration() { return dom_declaration("name", "return read(this, name);"); }

}  // namespace

Task<Result<std::string>> read_string_property(ClientElement element, std::string name) {
  Result<runtime::RemoteObject> r = co_await call_with_name(element, property_declaration(), name);
  if (!r) co_return fail(std::move(r.error()));
  if (r->type != "string" || !r->value || !r->value->is_string()) {
    co_return fail(client_error(fmt::format("property {} is not a string: {}", name, r->type)));
  }
  co_return r->value->get<std::string>();
}

Task<Result<std::optional<json>>> read_property(ClientElement element, std::string name) {
  Result<runtime::RemoteObject> r = co_await call_with_name(element, property_declaration(), std::move(name));
  if (!r) co_return fail(std::move(r.error()));
  co_return std::move(r->value);
}

Task<Result<std::optional<std::string>>> read_attribute(ClientElement element, std::string name) {
  std::string declaration = dom_declaration("name", "return invoke(this, 'getAttribute', name);");
  Result<runtime::RemoteObject> r = co_await call_with_name(element, std::move(declaration), std::move(name));
  if (!r) co_return fail(std::move(r.error()));
  if (r->value && r->value->is_string()) co_return std::optional<std::string>(r->value->get<std::string>());
  co_return std::optional<std::string>();
}

}  // namespace tarnwick::cdp::dom
