// Shadow roots: the handle, its entry points and its live lookups.
//
// CSS lookups run on the root in the client's lookup world (an isolated
// world, see cdp/domain_dom.h), and every hit is built from its backend node
// as the tab's element lookups build theirs: nothing is written into the page
// and no page script is consulted, so a page that patches
// ShadowRoot.prototype or Array.from changes nothing.
#include "shadow_root/shadow_root.h"

#include <algorithm>

#include <fmt/format.h>

#include "browser/call.h"
#include "cdp/domain_dom.h"
#include "cdp/lookup_world.h"
#include "cdp/json_text.h"
#include "frame/frame.h"
#include "command/executor.h"
#include "settings/settings.h"
#include "shadow_root/shadow_js.h"

namespace tarnwick {

using json = nlohmann::json;
namespace dom = cdp::dom;
namespace rt = cdp::runtime;

namespace shadow_detail {

// The selector is handed to call_in_lookup_world as an argument beside the declaration, not
// written into the script text. `all` picks the declaration that returns every match rather than
// only the first.
cdp::Task<Result<dom::WorldHits>> root_world_query(cdp::Page page, std::string root_world_object_id,
                                                   std::string selector, bool all) {
  std::string declaration = dom::css_below_declaration(all);
  return dom::call_in_lookup_world(std::move(page), std::move(root_world_object_id), std::move(declaration),
                                   std::move(selector));
}

// Rebuilds the DOM domain's wording for a rejected selector: the method name, the selector quoted
// by quote_json_lossy, then the fixed tail. So a lookup-world rejection reads the same as a failed
// DOM.querySelector.
std::string rejected_selector_text(bool all, std::string_view selector) {
  return fmt::format("{} {}: DOM Error while querying", all ? "querySelectorAll" : "querySelector",
                     cdp::quote_json_lossy(selector));
}

}  // namespace shadow_detail

namespace {

// The handle of a root as DevTools describes it: the first entry of the
// host's `shadowRoots` (pierce reports closed and user-agent roots too).
struct RootHandle {
  // The root's object in the page's main world, from DOM.resolveNode; ShadowRoot::run_js calls
  // functions on it.
  std::string object_id;
  // The root's object in the host's lookup world; reads and CSS queries of the root go through it.
  std::string world_object_id;
  // Stays 0 until root_of fills it; current_node_id starts from it.
  std::int64_t backend_node_id = 0;
};

// The root of a host, in both worlds; its lookup-world object lives in the
// host's lookup world.
cdp::Task<Result<std::optional<RootHandle>>> root_of(cdp::Page page, dom::ClientElement host_element) {
  // The host is addressed by its backend node id. The describe call asks for depth 1 with pierce
  // on, so the reply lists the host's shadowRoots.
  const dom::NodeRef host{.backend_node_id = host_element.backend_node_id};
  cdp::Task<Result<json>> describe = dom::describe_node(page.session(), host, 1, true);
  Result<json> node = co_await std::move(describe);
  if (!node) co_return fail(std::move(node.error()));
  const json* roots = nullptr;
  if (auto it = node->find("shadowRoots"); it != node->end() && it->is_array()) roots = &*it;
  // A host without a shadowRoots array, or with an empty one, has no root; the result is an empty
  // optional rather than an error.
  if (!roots || roots->empty()) co_return std::optional<RootHandle>();
  const json& first = roots->front();
  auto backend = first.find("backendNodeId");
  // Only the first listed root is used. Without an integer backendNodeId the root cannot be
  // resolved in either world, so this is a browser-operation error.
  if (backend == first.end() || !backend->is_number_integer()) {
    co_return fail(TarnwickError::browser_operation("DOM.describeNode: shadow root without backendNodeId"));
  }
  const std::int64_t root_backend = backend->get<std::int64_t>();
  const dom::NodeRef ref{.backend_node_id = root_backend};
  cdp::Task<Result<rt::RemoteObject>> resolving = dom::resolve_node(page.session(), ref);
  cdp::Task<Result<std::string>> in_world = dom::world_object_of(page, root_backend, host_element.world_object_id);
  // Both lookups are awaited together before either is checked. A resolve error is reported first,
  // then a missing object id, then a lookup-world error.
  auto [object, world] = co_await cdp::together(std::move(resolving), std::move(in_world));
  if (!object) co_return fail(std::move(object.error()));
  if (!object->object_id) {
    co_return fail(TarnwickError::page_operation(settings::shadow_root_object_id_unavailable_message()));
  }
  if (!world) co_return fail(std::move(world.error()));
  co_return std::optional<RootHandle>(RootHandle{std::move(*object->object_id), std::move(*world), root_backend});
}

// In the lookup world: the page's own ShadowRoot.prototype cannot name
// another host.
cdp::Task<Result<dom::ClientElement>> host_element(cdp::Page page, std::string root_world_object_id) {
  // The host is read through the lookup world's `read` helper. The call gets an empty argument
  // because the script only uses `this`.
  std::string declaration = dom::dom_declaration("", "return read(this, 'host');");
  Result<dom::WorldHits> hits =
      co_await dom::call_in_lookup_world(std::move(page), std::move(root_world_object_id), std::move(declaration), "");
  if (!hits) co_return fail(std::move(hits.error()));
  if (hits->exception) co_return fail(TarnwickError::browser_operation(dom::exception_first_line(*hits->exception)));
  // A call that neither throws nor yields a host element has no host to hand back, so it fails
  // rather than returning an empty element.
  if (hits->elements.empty()) co_return fail(TarnwickError::browser_operation("the root has no host"));
  co_return std::move(hits->elements.front());
}

constexpr std::string_view kCurrentNodeIdLabel = "ShadowRoot::current_node_id()";
constexpr std::string_view kQuerySelectorLabel = "ShadowRoot::query_selector()";
constexpr std::string_view kQuerySelectorAllLabel = "ShadowRoot::query_selector_all()";
constexpr std::string_view kResolveElementLabel = "resolve shadow root element";

// Works the node id out again on every call from the stored backend id: resolve to an object, then
// a fresh node id. Both steps run under the DevTools command timeout with the current_node_id
// label.
cdp::Task<Result<std::int64_t>> root_node_id(cdp::Page page, std::int64_t backend_node_id) {
  // Named, not temporaries: g++ 12 destroys some temporaries of a co_await
  // expression twice.
  const std::string label(kCurrentNodeIdLabel);
  const dom::NodeRef ref{.backend_node_id = backend_node_id};
  Result<rt::RemoteObject> object =
      co_await run_page_future_with_cdp_timeout(dom::resolve_node(page.session(), ref), label);
  if (!object) co_return fail(std::move(object.error()));
  if (!object->object_id) {
    co_return fail(TarnwickError::page_operation(settings::shadow_root_object_id_unavailable_message()));
  }
  // A session that has not asked for the document since the last navigation
  // answers node id 0: fresh_node_id asks for it first.
  co_return co_await run_page_future_with_cdp_timeout(dom::fresh_node_id(page, std::move(*object->object_id)), label);
}

// Answers with the DOM domain's node id of the first match, under the root's current node id.
cdp::Task<Result<std::int64_t>> root_query_selector(ShadowRoot root, std::string selector) {
  Result<std::int64_t> root_id = co_await root.current_node_id();
  if (!root_id) co_return fail(std::move(root_id.error()));
  const std::string label(kQuerySelectorLabel);
  Result<std::int64_t> id = co_await run_page_future_with_cdp_timeout(
      dom::query_selector(root.client_page.session(), *root_id, selector), label);
  if (!id) co_return fail(shadow_root_selector_error(std::move(id.error())));
  // DOM.querySelector answers 0 when nothing matches. That becomes ElementNotFound carrying the
  // selector text.
  if (*id == 0) co_return fail(TarnwickError::element_not_found(std::move(selector)));
  co_return *id;
}

cdp::Task<Result<std::vector<Element>>> root_resolve_node_ids(ShadowRoot root, std::vector<std::int64_t> ids) {
  // No ids means no browser call and an empty list.
  if (ids.empty()) co_return std::vector<Element>();
  const std::string label(kResolveElementLabel);
  // Client failures here become ElementNotFound through shadow_root_lookup_error, labelled
  // "resolve shadow root element".
  Result<std::vector<dom::ClientElement>> built = co_await run_shadow_root_lookup_future_with_cdp_timeout(
      label, dom::elements_from_node_ids(root.client_page, std::move(ids)));
  if (!built) co_return fail(std::move(built.error()));
  std::vector<Element> out;
  out.reserve(built->size());
  for (dom::ClientElement& c : *built) out.push_back(root.element_from(std::move(c)));
  co_return out;
}

cdp::Task<Result<std::vector<Element>>> root_query_selector_all(ShadowRoot root, std::string selector) {
  Result<std::int64_t> root_id = co_await root.current_node_id();
  if (!root_id) co_return fail(std::move(root_id.error()));
  const std::string label(kQuerySelectorAllLabel);
  Result<std::vector<std::int64_t>> ids = co_await run_page_future_with_cdp_timeout(
      dom::query_selector_all(root.client_page.session(), *root_id, std::move(selector)), label);
  // A failed or rejected query goes through shadow_root_selector_error, so a Timeout stays a
  // Timeout. The ids are then built into elements by resolve_node_ids, in the order the browser
  // gave them.
  if (!ids) co_return fail(shadow_root_selector_error(std::move(ids.error())));
  co_return co_await root.resolve_node_ids(std::move(*ids));
}

cdp::Task<Result<Element>> root_resolve_node(ShadowRoot root, std::int64_t id, std::string label) {
  std::vector<std::int64_t> ids{id};
  Result<std::vector<Element>> one = co_await root.resolve_node_ids(std::move(ids));
  if (!one) co_return fail(std::move(one.error()));
  // Takes the first built element. The caller's label is handed to nth_element_from_start for the
  // case where nothing was built.
  co_return nth_element_from_start(std::move(*one), 1, label);
}

// The blocking steps of find and find_all: the query on the root in the
// lookup world, then the hits as elements. A selector the browser rejects
// reads as the DOM domain's rejection did.
cdp::Task<Result<std::vector<Element>>> css_query(ShadowRoot root, std::string selector, bool all) {
  // The label, and so the text of a timeout or failure, follows `all`: query_selector_all() or
  // query_selector().
  const std::string label(all ? kQuerySelectorAllLabel : kQuerySelectorLabel);
  cdp::Task<Result<dom::WorldHits>> query =
      shadow_detail::root_world_query(root.client_page, root.world_object_id, selector, all);
  Result<dom::WorldHits> hits = co_await run_page_future_with_cdp_timeout(std::move(query), label);
  if (!hits) co_return fail(shadow_root_selector_error(std::move(hits.error())));
  // A script that throws means the browser rejected the selector. It is worded as the DOM domain's
  // rejection, wrapped as a page-operation error and then as a selector error.
  if (hits->exception) {
    co_return fail(shadow_root_selector_error(page_operation_error(
        label, TarnwickError::browser_operation(shadow_detail::rejected_selector_text(all, selector)))));
  }
  std::vector<Element> out;
  out.reserve(hits->elements.size());
  // Each hit becomes an Element through element_from, so it inherits the root's tab handles and
  // script timeout.
  for (dom::ClientElement& c : hits->elements) out.push_back(root.element_from(std::move(c)));
  co_return out;
}

cdp::Task<Result<Element>> css_find(ShadowRoot root, std::string selector) {
  Result<std::vector<Element>> hits = co_await css_query(root, selector, false);
  if (!hits) co_return fail(std::move(hits.error()));
  // With `all` off the query yields at most the first match; an empty answer is ElementNotFound
  // naming the selector.
  if (hits->empty()) co_return fail(TarnwickError::element_not_found(std::move(selector)));
  co_return std::move(hits->front());
}

cdp::Task<Result<std::vector<Element>>> css_find_all(ShadowRoot root, std::string selector) {
  return css_query(std::move(root), std::move(selector), true);
}

}  // namespace

Result<std::optional<ShadowRoot>> ShadowRoot::of_element(const Element& element) {
  // kClientErrorAsIs keeps client errors as they are here. The mapping happens below: a Timeout
  // passes through unchanged, and anything else is wrapped as a page-operation failure of
  // Element::shadow_root().
  Result<std::optional<RootHandle>> handle = element.runtime->block_on(run_command_with_cdp_timeout(
      "Element::shadow_root()", root_of(element.client_page, element.client_element),
      kClientErrorAsIs));
  if (!handle) {
    if (handle.error().variant() == ErrorVariant::Timeout) return fail(std::move(handle.error()));
    return fail(page_operation_error("Element::shadow_root()", handle.error()));
  }
  // An element with no shadow root gives an empty optional, not an error.
  if (!*handle) return std::optional<ShadowRoot>();
  ShadowRoot root;
  root.object_id = std::move((*handle)->object_id);
  root.world_object_id = std::move((*handle)->world_object_id);
  root.backend_node_id = (*handle)->backend_node_id;
  // The root takes the element's TabHandles base wholesale and its script timeout. Elements later
  // built from the root through element_from get the same handles and timeout.
  static_cast<TabHandles&>(root) = static_cast<const TabHandles&>(element);
  root.javascript_timeout_ms = element.javascript_timeout_ms;
  return std::optional<ShadowRoot>(std::move(root));
}

Result<std::optional<ShadowRoot>> Element::shadow_root() const { return ShadowRoot::of_element(*this); }

Result<std::optional<ShadowRoot>> Frame::shadow_root() const {
  // A frame with no element behind it has no shadow root to look up, so the answer is empty.
  if (!element) return std::optional<ShadowRoot>();
  return ShadowRoot::of_element(*element);
}

Element ShadowRoot::element_from(dom::ClientElement client) const {
  Element e;
  e.client_element = std::move(client);
  static_cast<TabHandles&>(e) = *this;
  e.javascript_timeout_ms = javascript_timeout_ms;
  return e;
}

// A client failure while building a root's hits, reported as ElementNotFound with the step's label
// and the client error's detail.
TarnwickError shadow_root_lookup_error(std::string_view label, const TarnwickError& client_error) {
  return TarnwickError::element_not_found(
      settings::shadow_root_operation_failed_message(label, client_error.detail()));
}

TarnwickError shadow_root_selector_error(TarnwickError error) {
  // Timeouts are returned unchanged so callers can still tell them apart. Every other failure
  // becomes ElementNotFound under the "selector lookup" label.
  if (error.variant() == ErrorVariant::Timeout) return error;
  return TarnwickError::element_not_found(
      settings::shadow_root_operation_failed_message("selector lookup", error.detail()));
}

cdp::Task<Result<std::int64_t>> ShadowRoot::current_node_id() const {
  return root_node_id(client_page, backend_node_id);
}

cdp::Task<Result<std::int64_t>> ShadowRoot::query_selector(std::string selector) const {
  return root_query_selector(*this, std::move(selector));
}

cdp::Task<Result<std::vector<Element>>> ShadowRoot::query_selector_all(std::string selector) const {
  return root_query_selector_all(*this, std::move(selector));
}

cdp::Task<Result<std::vector<Element>>> ShadowRoot::resolve_node_ids(std::vector<std::int64_t> node_ids) const {
  return root_resolve_node_ids(*this, std::move(node_ids));
}

cdp::Task<Result<Element>> ShadowRoot::resolve_node(std::int64_t node_id, std::string not_found_label) const {
  return root_resolve_node(*this, node_id, std::move(not_found_label));
}

// XPath locators are answered on a static copy of the root through find_all_by_xpath, keeping the
// first hit. Every other kind runs its query as CSS on the live root in the lookup world.
Result<Element> ShadowRoot::find(std::string_view locator_text) const {
  Result<Locator> locator = Locator::parse(locator_text);
  if (!locator) return fail(std::move(locator.error()));
  if (locator->kind == LocatorKind::XPath) {
    Result<std::vector<Element>> all = find_all_by_xpath(locator->query);
    if (!all) return fail(std::move(all.error()));
    return nth_element_from_start(std::move(*all), 1, settings::shadow_root_element_not_found_message());
  }
  return runtime->block_on(css_find(*this, locator->query));
}

Result<std::vector<Element>> ShadowRoot::find_all(std::string_view locator_text) const {
  Result<Locator> locator = Locator::parse(locator_text);
  if (!locator) return fail(std::move(locator.error()));
  // XPath hits come back in the order the snapshot query returned them. CSS hits come back in the
  // order the lookup-world query listed them.
  if (locator->kind == LocatorKind::XPath) return find_all_by_xpath(locator->query);
  return runtime->block_on(css_find_all(*this, locator->query));
}

Result<Element> ShadowRoot::host() const {
  // The host is read in the lookup world. A Timeout is returned as is; any other failure becomes
  // ElementNotFound with the host-not-found message around the error's detail.
  Result<dom::ClientElement> found = runtime->block_on(
      run_command_with_cdp_timeout("resolve shadow root host", host_element(client_page, world_object_id),
                                   kClientErrorAsIs));
  if (!found) {
    if (found.error().variant() == ErrorVariant::Timeout) return fail(std::move(found.error()));
    return fail(TarnwickError::element_not_found(settings::shadow_root_host_not_found_message(found.error().detail())));
  }
  return element_from(std::move(*found));
}

}  // namespace tarnwick
