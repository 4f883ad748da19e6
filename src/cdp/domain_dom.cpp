#include "cdp/domain_dom.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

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

Task<AsyncMutex::Guard> lock_dom(Page page) {
  AsyncMutex& m = page.dom_lock();
  if (std::optional<AsyncMutex::Guard> g = m.try_lock()) co_return std::move(*g);
  co_return co_await m.lock();
}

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

Task<Result<json>> describe_node(const Session& s, NodeRef ref) {
  return map_answer<json>(s.call("DOM.describeNode", ref_params(ref)), [](json&& r) -> Result<json> {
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

// ---- CSS in the top document ----

Task<Result<ClientElement>> find_element(Page page, std::string selector) {
  AsyncMutex::Guard lock = co_await lock_dom(page);
  const Session& s = page.session();
  Result<std::int64_t> root = co_await get_document(s);
  if (!root) co_return fail(std::move(root.error()));
  Result<std::int64_t> id = co_await query_selector(s, *root, selector);
  if (!id) co_return fail(std::move(id.error()));
  if (*id == 0) co_return fail(no_match("selector", selector));
  co_return co_await element_from_node_id(page, *id);
}

Task<Result<std::vector<ClientElement>>> find_elements(Page page, std::string selector) {
  AsyncMutex::Guard lock = co_await lock_dom(page);
  const Session& s = page.session();
  Result<std::int64_t> root = co_await get_document(s);
  if (!root) co_return fail(std::move(root.error()));
  Result<std::vector<std::int64_t>> ids = co_await query_selector_all(s, *root, selector);
  if (!ids) co_return fail(std::move(ids.error()));
  co_return co_await elements_from_node_ids(page, std::move(*ids));
}

// ---- XPath by document.evaluate ----

namespace {

// Element hits only (the browser's own search would add text, tag and
// attribute matches and CSS readings of the same text).
std::string xpath_script(std::string_view xpath, bool first_only) {
  std::string out = "(() => { const it = document.evaluate(";
  out += quote_json_lossy(xpath);
  out += ", document, null, XPathResult.ORDERED_NODE_ITERATOR_TYPE, null); ";
  if (first_only) {
    out += "for (let n = it.iterateNext(); n; n = it.iterateNext()) { if (n.nodeType === 1) return n; } return null; })()";
  } else {
    out += "const out = []; for (let n = it.iterateNext(); n; n = it.iterateNext()) { if (n.nodeType === 1) "
           "out.push(n); } return out; })()";
  }
  return out;
}

bool context_gone(const TarnwickError& e) {
  return e.detail().find("Cannot find context with specified id") != std::string::npos;
}

// The frame ids of a Page.getFrameTree answer, depth-first (the main frame
// first).
void walk_frames(const json& tree, std::vector<std::string>& out) {
  auto f = tree.find("frame");
  if (f != tree.end()) {
    if (std::optional<std::string> id = opt_string(*f, "id")) out.push_back(std::move(*id));
  }
  auto children = tree.find("childFrames");
  if (children == tree.end() || !children->is_array()) return;
  for (const json& child : *children) walk_frames(child, out);
}

// Element hits of the expression in one document: the top one (no context)
// or a frame's default world.
Task<Result<std::vector<ClientElement>>> evaluate_xpath(Page page, std::string xpath,
                                                        std::optional<std::int64_t> context, bool first_only) {
  runtime::EvaluateParams params{.expression = xpath_script(xpath, first_only), .context_id = context,
                                 .return_by_value = false};
  Result<runtime::EvaluateResult> r = co_await runtime::evaluate(page.session(), std::move(params));
  if (!r) co_return fail(std::move(r.error()));
  if (r->exception_details) {
    co_return fail(client_error(fmt::format("XPath {}: {}", quote_json_lossy(xpath), exception_text(*r->exception_details))));
  }
  std::vector<ClientElement> out;
  const runtime::RemoteObject& result = r->result;
  if (!result.object_id || result.subtype == "null") co_return out;
  if (first_only) {
    Result<ClientElement> e = co_await element_from_object(page, *result.object_id);
    if (!e) co_return fail(std::move(e.error()));
    out.push_back(std::move(*e));
    co_return out;
  }
  Result<std::vector<std::string>> ids = co_await array_object_ids(page.session(), *result.object_id);
  if (!ids) co_return fail(std::move(ids.error()));
  co_return co_await elements_from_objects(page, std::move(*ids));
}

Task<Result<std::vector<ClientElement>>> xpath_lookup(Page page, std::string xpath, bool first_only) {
  Result<std::vector<ClientElement>> found = co_await evaluate_xpath(page, xpath, std::nullopt, first_only);
  if (!found) co_return found;
  if (first_only && !found->empty()) co_return found;
  // The frames' documents, when the tab has any in this renderer.
  if (page.context_count() <= 1) co_return found;
  json no_params = json::object();
  Result<json> tree = co_await page.session().call("Page.getFrameTree", std::move(no_params));
  if (!tree) co_return fail(std::move(tree.error()));
  std::vector<std::string> frames;
  if (auto t = tree->find("frameTree"); t != tree->end()) walk_frames(*t, frames);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    std::optional<std::int64_t> context = page.execution_context(frames[i]);
    if (!context) continue;
    Result<std::vector<ClientElement>> more = co_await evaluate_xpath(page, xpath, context, first_only);
    if (!more) {
      // A frame that navigated away since it was listed has nothing to search.
      if (context_gone(more.error())) continue;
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
  const Page page = parent.page;
  std::string object_id = parent.object_id;
  AsyncMutex::Guard lock = co_await lock_dom(page);
  Result<std::int64_t> node = co_await fresh_node_id(page, std::move(object_id));
  if (!node) co_return fail(std::move(node.error()));
  Result<std::int64_t> id = co_await query_selector(page.session(), *node, selector);
  if (!id) co_return fail(std::move(id.error()));
  if (*id == 0) co_return fail(no_match("selector", selector));
  co_return co_await element_from_node_id(page, *id);
}

Task<Result<std::vector<ClientElement>>> find_child_elements(ClientElement parent, std::string selector) {
  const Page page = parent.page;
  std::string object_id = parent.object_id;
  AsyncMutex::Guard lock = co_await lock_dom(page);
  Result<std::int64_t> node = co_await fresh_node_id(page, std::move(object_id));
  if (!node) co_return fail(std::move(node.error()));
  Result<std::vector<std::int64_t>> ids = co_await query_selector_all(page.session(), *node, selector);
  if (!ids) co_return fail(std::move(ids.error()));
  co_return co_await elements_from_node_ids(page, std::move(*ids));
}

Task<Result<std::vector<ClientElement>>> elements_from_script(ClientElement element,
                                                              std::string function_declaration) {
  const Page page = element.page;
  runtime::CallFunctionOnParams params{.function_declaration = std::move(function_declaration),
                                       .object_id = element.object_id, .return_by_value = false};
  Result<runtime::EvaluateResult> r = co_await runtime::call_function_on(page.session(), std::move(params));
  if (!r) co_return fail(std::move(r.error()));
  if (r->exception_details) co_return fail(client_error(exception_text(*r->exception_details)));
  std::vector<ClientElement> out;
  if (!r->result.object_id || r->result.subtype != "array") co_return out;
  Result<std::vector<std::string>> ids = co_await array_object_ids(page.session(), *r->result.object_id);
  if (!ids) co_return fail(std::move(ids.error()));
  co_return co_await elements_from_objects(page, std::move(*ids));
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

}  // namespace

Task<Result<std::string>> read_string_property(ClientElement element, std::string name) {
  Result<runtime::RemoteObject> r =
      co_await call_with_name(element, "function(name) { return this[name]; }", name);
  if (!r) co_return fail(std::move(r.error()));
  if (r->type != "string" || !r->value || !r->value->is_string()) {
    co_return fail(client_error(fmt::format("property {} is not a string: {}", name, r->type)));
  }
  co_return r->value->get<std::string>();
}

Task<Result<std::optional<json>>> read_property(ClientElement element, std::string name) {
  Result<runtime::RemoteObject> r =
      co_await call_with_name(element, "function(name) { return this[name]; }", std::move(name));
  if (!r) co_return fail(std::move(r.error()));
  co_return std::move(r->value);
}

Task<Result<std::optional<std::string>>> read_attribute(ClientElement element, std::string name) {
  Result<runtime::RemoteObject> r =
      co_await call_with_name(element, "function(name) { return this.getAttribute(name); }", std::move(name));
  if (!r) co_return fail(std::move(r.error()));
  if (r->value && r->value->is_string()) co_return std::optional<std::string>(r->value->get<std::string>());
  co_return std::optional<std::string>();
}

}  // namespace tarnwick::cdp::dom
