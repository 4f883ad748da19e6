/*
 * Implements DOM-domain commands and element lookups by CSS selector and XPath. Typed wrappers
 * send a node reference or node id, then map the answer or fail with bad_answer when a needed
 * field is missing. Lookups build JavaScript text and run it in the lookup world: expressions for
 * a frame's document, or function declarations called with a held element as `this`. Both kinds
 * yield ClientElement hits. The scripts reach DOM members through prototype descriptors via the
 * read and invoke helpers. Client failures are browser_operation errors that quote the query that
 * caused them.
 */
#include "cdp/domain_dom.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "cdp/domain_page.h"
#include "cdp/lookup_world.h"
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
  // Produces text of the form `<what> <quoted query>: <detail>`, for example `querySelector
  // "div>p": ` followed by the client error's detail.
  return client_error(fmt::format("{} {}: {}", what, quote_json_lossy(query), e.detail()));
}

// Each of the three ids goes through put. The DOM commands that take this object accept nodeId,
// backendNodeId or objectId.
json ref_params(const NodeRef& ref) {
  json p = json::object();
  put(p, "nodeId", ref.node_id);
  put(p, "backendNodeId", ref.backend_node_id);
  put(p, "objectId", ref.object_id);
  return p;
}

// The first line of what a thrown exception left in a reply.
std::string exception_text(const json& details) { return runtime::thrown_text(details, runtime::ThrownForm::FirstLine); }

// The browser's own text for a selector DOM.querySelector cannot parse: a
// failed query reads the same on every road.
constexpr std::string_view kBadSelectorText = "DOM Error while querying";

// A node lookup that matched nothing.
TarnwickError no_match(std::string_view kind, std::string_view query) {
  return client_error(fmt::format("no element matches {} {}", kind, quote_json_lossy(query)));
}

}  // namespace

// ---- typed commands ----

Task<Result<std::int64_t>> get_document(const Session& s) {
  // Only the root node's nodeId is kept, and int_field fails the answer if the root has none.
  return map_answer<std::int64_t>(s.call("DOM.getDocument"), [](json&& r) -> Result<std::int64_t> {
    auto root = r.find("root");
    if (root == r.end()) return fail(bad_answer("DOM.getDocument", "no root"));
    return int_field("DOM.getDocument", *root, "nodeId");
  });
}

// The Session and selector are taken by value because this is a coroutine: references would have
// to outlive the co_await. The const-reference wrappers instead hand s.call's task straight to
// map_answer.
Task<Result<std::int64_t>> query_selector(Session s, std::int64_t node_id, std::string selector) {
  json p = json::object();
  p["nodeId"] = node_id;
  p["selector"] = selector;
  Result<json> r = co_await s.call("DOM.querySelector", std::move(p));
  // A failed call is reported with the selector it served, not only the protocol error.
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
  // Entries that are not integers are skipped silently, so the result can be shorter than nodeIds.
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
  // The described node is returned as raw JSON. depth and pierce are sent only through put.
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

// The objectId is moved into the params. The answer's nodeId can be 0, which fresh_node_id treats
// as no document.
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
          // A quad must be an array of exactly 8 numbers, the x,y pairs of its four corners. One
          // bad quad fails the whole answer.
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

// Lists an array object's own properties and keeps only those whose name parses fully as a decimal
// index. It then returns their value objectIds in index order. For example, names "1", "0" and
// "length" keep 0 and 1, in that order.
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
    // An empty name, non-digits, trailing text or a value too large for size_t (from_chars reports
    // an error) all skip the entry.
    if (name.empty() || ec != std::errc() || end != name.data() + name.size()) continue;  // "length" and the like
    auto value = prop.find("value");
    if (value == prop.end()) continue;
    // Values without an objectId, such as primitives, are dropped, so the output has gaps rather
    // than placeholders.
    if (std::optional<std::string> id = opt_string(*value, "objectId")) entries.emplace_back(index, std::move(*id));
  }
  // The reply's property order is not relied on; sorting by the parsed index restores array order.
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
  // A non-zero id is used as is; only 0 triggers the document fetch and retry.
  if (*id != 0) co_return id;
  // The session has no document (a navigation voided it): ask for one.
  Result<std::int64_t> root = co_await get_document(s);
  if (!root) co_return fail(std::move(root.error()));
  id = co_await request_node(s, std::move(object_id));
  // A second 0 after the document was fetched means the object is a node outside the tab's
  // document.
  if (id && *id == 0) co_return fail(client_error("the node is not in the tab's document"));
  co_return id;
}

// ---- DOM members out of the page's reach ----

namespace {

// The walk starts at the node's prototype: the node's own properties (the
// named items of a document or a form) are never looked at. It ends after
// a bounded number of steps (an interface chain is a dozen long): a script
// of the page's world, where Object.getPrototypeOf may be the page's own,
// cannot be sent round in a circle.
constexpr std::string_view kDomMembers =
    "const member = (node, name) => { let type = Object.getPrototypeOf(node); "
    "for (let step = 0; type && step < 64; ++step, type = Object.getPrototypeOf(type)) { "
    "const found = Object.getOwnPropertyDescriptor(type, name); if (found) return found; } return undefined; }; "
    "const read = (node, name) => { const found = member(node, name); "
    "return found && (found.get ? found.get.call(node) : found.value); }; "
    "const invoke = (node, name, ...args) => member(node, name).value.apply(node, args); ";

// A function body: `body` with read and invoke defined before it.
std::string dom_statements(std::string_view body) { return fmt::format("{}{}", kDomMembers, body); }

}  // namespace

// Wraps the body in an arrow function called at once. For a body of "return 1;" this gives "(() =>
// { <helpers> return 1; })()"; the doubled braces are fmt's escape for literal braces.
std::string dom_expression(std::string_view body) { return fmt::format("(() => {{ {} }})()", dom_statements(body)); }

// Yields "function(params) { <helpers> body }", used with call_in_lookup_world so that `this` is
// the held element.
std::string dom_declaration(std::string_view params, std::string_view body) {
  return fmt::format("function({}) {{ {} }}", params, dom_statements(body));
}

// ---- scripts of the lookup world ----

namespace {

// Statements that return the element hits of `xpath` (a JS expression) with
// `context` as its context node, in `document`'s order: the first, or all.
std::string xpath_hits_statements(std::string_view document, std::string_view xpath, std::string_view context,
                                  bool first_only) {
  // ORDERED_NODE_ITERATOR_TYPE yields nodes in document order. evaluate is reached through invoke,
  // so it is found on the document's prototype chain.
  std::string out = fmt::format(
      "const it = invoke({}, 'evaluate', {}, {}, null, XPathResult.ORDERED_NODE_ITERATOR_TYPE, null); ",
      document, xpath, context);
  if (first_only) {
    // nodeType 1 is an element node; text, attribute and other node hits are passed over.
    out += "for (let n = it.iterateNext(); n; n = it.iterateNext()) { if (read(n, 'nodeType') === 1) return n; } "
           "return null;";
  } else {
    out += "const out = []; for (let n = it.iterateNext(); n; n = it.iterateNext()) { if (read(n, 'nodeType') === 1) "
           "out.push(n); } return out;";
  }
  return out;
}

}  // namespace

// The selector must already be a JS literal. The methods are taken from Document.prototype, not
// from the document object's own properties. The helper prelude is not included.
std::string document_css_script(std::string_view selector, bool all) {
  return all ? fmt::format("Array.from(Document.prototype.querySelectorAll.call(document, {}))", selector)
             : fmt::format("Document.prototype.querySelector.call(document, {})", selector);
}

std::string css_below_declaration(bool all) {
  // The selector arrives as a call argument, so it is never spliced into the script text and needs
  // no quoting.
  return dom_declaration("selector", all ? "return Array.from(invoke(this, 'querySelectorAll', selector));"
                                         : "return invoke(this, 'querySelector', selector);");
}

std::string xpath_below_declaration(bool first_only) {
  // ownerDocument is null for a document node, so `|| this` lets a document serve as the parent
  // too.
  return dom_declaration("xpath", xpath_hits_statements("read(this, 'ownerDocument') || this", "xpath", "this",
                                                        first_only));
}

// ---- CSS ----

namespace {

Result<ClientElement> first_hit(Result<WorldHits> hits, std::string_view what, std::string_view selector) {
  if (!hits) return fail(std::move(hits.error()));
  // Any thrown exception is reported with the fixed browser text, whatever its content, so both
  // CSS roads fail alike.
  if (hits->exception) return fail(client_error(fmt::format("{} {}: {}", what, quote_json_lossy(selector), kBadSelectorText)));
  // Only the single-element lookup treats no hits as an error.
  if (hits->elements.empty()) return fail(no_match("selector", selector));
  return std::move(hits->elements.front());
}

Result<std::vector<ClientElement>> all_hits(Result<WorldHits> hits, std::string_view what, std::string_view selector) {
  if (!hits) return fail(std::move(hits.error()));
  if (hits->exception) return fail(client_error(fmt::format("{} {}: {}", what, quote_json_lossy(selector), kBadSelectorText)));
  // An empty list is a success here.
  return std::move(hits->elements);
}

}  // namespace

// Only the main frame's document is searched, unlike the XPath lookup.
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
  // The XPath is quoted into a JS literal, and both the document and the context node are
  // `document`.
  return dom_expression(xpath_hits_statements("document", quote_json_lossy(xpath), "document", first_only));
}

// Element hits of the expression in one frame's document.
Task<Result<std::vector<ClientElement>>> evaluate_xpath(Page page, std::string xpath, std::string frame_id,
                                                        bool first_only) {
  std::string script = xpath_script(xpath, first_only);
  Result<WorldHits> hits = co_await evaluate_in_lookup_world(page, std::move(frame_id), std::move(script));
  if (!hits) co_return fail(std::move(hits.error()));
  if (hits->exception) {
    // Unlike the CSS lookups, XPath failures carry the first line of what the browser threw.
    co_return fail(client_error(fmt::format("XPath {}: {}", quote_json_lossy(xpath), exception_text(*hits->exception))));
  }
  co_return std::move(hits->elements);
}

// Searches the main frame first, then each frame with a default context in this renderer,
// appending hits in that order.
Task<Result<std::vector<ClientElement>>> xpath_lookup(Page page, std::string xpath, bool first_only) {
  Result<std::string> main = main_frame_of(page);
  if (!main) co_return fail(std::move(main.error()));
  Result<std::vector<ClientElement>> found = co_await evaluate_xpath(page, xpath, *main, first_only);
  if (!found) co_return found;
  // With first_only, a hit in the main frame ends the search before the frame tree is fetched.
  if (first_only && !found->empty()) co_return found;
  // The frames' documents, when the tab has any in this renderer.
  if (page.context_count() <= 1) co_return found;
  json no_params = json::object();
  Result<json> tree = co_await page.session().call("Page.getFrameTree", std::move(no_params));
  if (!tree) co_return fail(std::move(tree.error()));
  std::vector<std::string> frames;
  if (auto t = tree->find("frameTree"); t != tree->end()) page::collect_frame_ids(*t, frames);
  // Index 0 is skipped: it is taken as the main frame, already searched.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    // A frame without a default context here runs in another renderer.
    if (!page.execution_context(frames[i])) continue;
    Result<std::vector<ClientElement>> more = co_await evaluate_xpath(page, xpath, frames[i], first_only);
    if (!more) {
      // Errors that frame_gone accepts skip that frame; any other error ends the whole lookup.
      if (frame_gone(more.error())) continue;
      co_return more;
    }
    for (ClientElement& e : *more) found->push_back(std::move(e));
    // With first_only, the loop stops at the first frame that yields any hits.
    if (first_only && !found->empty()) break;
  }
  co_return found;
}

}  // namespace

Task<Result<ClientElement>> find_element_by_xpath(Page page, std::string xpath) {
  Result<std::vector<ClientElement>> found = co_await xpath_lookup(page, xpath, true);
  if (!found) co_return fail(std::move(found.error()));
  // No hit in any searched frame becomes a no-match error naming the XPath.
  if (found->empty()) co_return fail(no_match("XPath", xpath));
  co_return std::move(found->front());
}

Task<Result<std::vector<ClientElement>>> find_elements_by_xpath(Page page, std::string xpath) {
  return xpath_lookup(page, std::move(xpath), false);
}

// ---- below a held element ----

Task<Result<ClientElement>> find_child_element(ClientElement parent, std::string selector) {
  // The search covers only what lies below the parent's world object, in one frame, with the
  // selector sent as an argument.
  std::string declaration = css_below_declaration(false);
  Result<WorldHits> hits =
      co_await call_in_lookup_world(parent.page, parent.world_object_id, std::move(declaration), selector);
  co_return first_hit(std::move(hits), "querySelector", selector);
}

Task<Result<std::vector<ClientElement>>> find_child_elements(ClientElement parent, std::string selector) {
  std::string declaration = css_below_declaration(true);
  Result<WorldHits> hits =
      co_await call_in_lookup_world(parent.page, parent.world_object_id, std::move(declaration), selector);
  co_return all_hits(std::move(hits), "querySelectorAll", selector);
}

// ---- reads ----

namespace {

// What was thrown fails the read; an object reads as none (it is not kept).
Task<Result<runtime::RemoteObject>> call_with_name(ClientElement element, std::string declaration,
                                                   std::string name) {
  // The name is passed as the call's argument, and the element's world object is `this`.
  Result<runtime::EvaluateResult> r = co_await call_value_in_lookup_world(
      element.page, std::move(element.world_object_id), std::move(declaration), std::move(name));
  if (!r) co_return fail(std::move(r.error()));
  // A thrown exception fails the read with its first line.
  if (r->exception_details) co_return fail(client_error(exception_text(*r->exception_details)));
  co_return std::move(r->result);
}

std::string property_declaration() { return dom_declaration("name", "return read(this, name);"); }

}  // namespace

Task<Result<std::string>> read_string_property(ClientElement element, std::string name) {
  Result<runtime::RemoteObject> r = co_await call_with_name(element, property_declaration(), name);
  if (!r) co_return fail(std::move(r.error()));
  // Both a "string" type and a string value are required. A number property, for example, fails
  // with "property x is not a string: number".
  if (r->type != "string" || !r->value || !r->value->is_string()) {
    co_return fail(client_error(fmt::format("property {} is not a string: {}", name, r->type)));
  }
  co_return r->value->get<std::string>();
}

Task<Result<std::optional<json>>> read_property(ClientElement element, std::string name) {
  Result<runtime::RemoteObject> r = co_await call_with_name(element, property_declaration(), std::move(name));
  if (!r) co_return fail(std::move(r.error()));
  // An empty optional means the result carried no JSON value.
  co_return std::move(r->value);
}

Task<Result<std::optional<std::string>>> read_attribute(ClientElement element, std::string name) {
  // getAttribute returns null for an absent attribute, which becomes an empty optional. A present
  // but empty attribute reads as "".
  std::string declaration = dom_declaration("name", "return invoke(this, 'getAttribute', name);");
  Result<runtime::RemoteObject> r = co_await call_with_name(element, std::move(declaration), std::move(name));
  if (!r) co_return fail(std::move(r.error()));
  if (r->value && r->value->is_string()) co_return std::optional<std::string>(r->value->get<std::string>());
  co_return std::optional<std::string>();
}

}  // namespace tarnwick::cdp::dom
