// Shadow roots: the handle, its entry points and its live lookups.
//
// Every element is built straight from the remote object a script on the
// root hands back: nothing is written into the page, so a failed lookup
// leaves nothing behind and no node id has to outlive a document request.
#include "shadow_root/shadow_root.h"

#include <algorithm>

#include "browser/call.h"
#include "cdp/domain_dom.h"
#include "frame/frame.h"
#include "page/executor.h"
#include "settings/settings.h"
#include "shadow_root/shadow_js.h"

namespace tarnwick {

using json = nlohmann::json;
namespace dom = cdp::dom;
namespace rt = cdp::runtime;

namespace shadow_detail {

std::string exception_line(const json& details) {
  std::string text;
  if (auto ex = details.find("exception"); ex != details.end() && ex->is_object()) {
    if (auto d = ex->find("description"); d != ex->end() && d->is_string()) text = d->get<std::string>();
  }
  if (text.empty()) {
    if (auto t = details.find("text"); t != details.end() && t->is_string()) text = t->get<std::string>();
  }
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text.empty() ? details.dump() : text;
}

cdp::Task<Result<rt::EvaluateResult>> call_on_object(cdp::Page page, std::string object_id, std::string declaration,
                                                     json arguments) {
  rt::CallFunctionOnParams params{.function_declaration = std::move(declaration),
                                  .object_id = std::move(object_id),
                                  .arguments = std::move(arguments),
                                  .return_by_value = false};
  Result<rt::EvaluateResult> reply = co_await rt::call_function_on(page.session(), std::move(params));
  if (!reply) co_return fail(std::move(reply.error()));
  if (reply->exception_details) {
    co_return fail(TarnwickError::browser_operation(exception_line(*reply->exception_details)));
  }
  co_return std::move(*reply);
}

}  // namespace shadow_detail

namespace {

// The handle of a root as DevTools describes it: the first entry of the
// host's `shadowRoots` (pierce reports closed and user-agent roots too).
struct RootHandle {
  std::string object_id;
  std::int64_t backend_node_id = 0;
};

cdp::Task<Result<std::optional<RootHandle>>> root_of(cdp::Page page, std::int64_t host_backend_node_id) {
  json params = json::object();
  params["backendNodeId"] = host_backend_node_id;
  params["depth"] = 1;
  params["pierce"] = true;
  Result<json> answer = co_await page.session().call("DOM.describeNode", std::move(params));
  if (!answer) co_return fail(std::move(answer.error()));
  const json* roots = nullptr;
  if (auto node = answer->find("node"); node != answer->end() && node->is_object()) {
    if (auto it = node->find("shadowRoots"); it != node->end() && it->is_array()) roots = &*it;
  }
  if (!roots || roots->empty()) co_return std::optional<RootHandle>();
  const json& first = roots->front();
  auto backend = first.find("backendNodeId");
  if (backend == first.end() || !backend->is_number_integer()) {
    co_return fail(TarnwickError::browser_operation("DOM.describeNode: shadow root without backendNodeId"));
  }
  const std::int64_t root_backend = backend->get<std::int64_t>();
  const dom::NodeRef ref{.backend_node_id = root_backend};
  Result<rt::RemoteObject> object = co_await dom::resolve_node(page.session(), ref);
  if (!object) co_return fail(std::move(object.error()));
  if (!object->object_id) {
    co_return fail(TarnwickError::page_operation(settings::shadow_root_object_id_unavailable_message()));
  }
  co_return std::optional<RootHandle>(RootHandle{std::move(*object->object_id), root_backend});
}

// The first match of a selector, or none: one script on the root, then one
// description of the hit.
cdp::Task<Result<std::optional<dom::ClientElement>>> css_first(cdp::Page page, std::string root_object,
                                                               std::string selector) {
  json arg = json::object();
  arg["value"] = std::move(selector);
  json args = json::array();
  args.push_back(std::move(arg));
  Result<rt::EvaluateResult> reply = co_await shadow_detail::call_on_object(
      page, std::move(root_object), "function(s) { return this.querySelector(s); }", std::move(args));
  if (!reply) co_return fail(std::move(reply.error()));
  if (!reply->result.object_id) co_return std::optional<dom::ClientElement>();
  Result<dom::ClientElement> built = co_await dom::element_from_object(page, std::move(*reply->result.object_id));
  if (!built) co_return fail(std::move(built.error()));
  co_return std::optional<dom::ClientElement>(std::move(*built));
}

cdp::Task<Result<rt::RemoteObject>> host_object(cdp::Page page, std::string root_object) {
  Result<rt::EvaluateResult> reply =
      co_await shadow_detail::call_on_object(page, std::move(root_object), "function() { return this.host; }", json::array());
  if (!reply) co_return fail(std::move(reply.error()));
  co_return std::move(reply->result);
}

cdp::Task<Result<dom::ClientElement>> host_element(cdp::Page page, std::string root_object) {
  Result<rt::RemoteObject> host = co_await host_object(page, std::move(root_object));
  if (!host) co_return fail(std::move(host.error()));
  if (!host->object_id) co_return fail(TarnwickError::browser_operation("the root has no host"));
  co_return co_await dom::element_from_object(page, std::move(*host->object_id));
}

// A selector DevTools rejects or a failed command: ElementNotFound naming
// the lookup; a deadline stays Timeout.
TarnwickError selector_error(TarnwickError e) {
  if (e.variant() == ErrorVariant::Timeout) return e;
  return TarnwickError::element_not_found(settings::shadow_root_operation_failed_message("selector lookup", e.detail()));
}

}  // namespace

Result<std::optional<ShadowRoot>> ShadowRoot::of_element(const Element& element) {
  Result<std::optional<RootHandle>> handle = element.runtime->block_on(shadow_detail::with_cdp_deadline(
      root_of(element.client_page, element.client_element.backend_node_id), "Element::shadow_root()"));
  if (!handle) {
    if (handle.error().variant() == ErrorVariant::Timeout) return fail(std::move(handle.error()));
    return fail(page_operation_error("Element::shadow_root()", handle.error()));
  }
  if (!*handle) return std::optional<ShadowRoot>();
  ShadowRoot root;
  root.object_id = std::move((*handle)->object_id);
  root.backend_node_id = (*handle)->backend_node_id;
  root.runtime = element.runtime;
  root.client_page = element.client_page;
  root.element_config = element.element_config;
  root.frame_cache = element.frame_cache;
  root.frame_config_cache = element.frame_config_cache;
  root.browser = element.browser;
  root.javascript_timeout_ms = element.javascript_timeout_ms;
  return std::optional<ShadowRoot>(std::move(root));
}

Result<std::optional<ShadowRoot>> Element::shadow_root() const { return ShadowRoot::of_element(*this); }

Result<std::optional<ShadowRoot>> Frame::shadow_root() const {
  if (!element) return std::optional<ShadowRoot>();
  return ShadowRoot::of_element(*element);
}

Element ShadowRoot::element_from(dom::ClientElement client) const {
  Element e;
  e.client_element = std::move(client);
  e.runtime = runtime;
  e.client_page = client_page;
  e.element_config = element_config;
  e.frame_cache = frame_cache;
  e.frame_config_cache = frame_config_cache;
  e.browser = browser;
  e.javascript_timeout_ms = javascript_timeout_ms;
  return e;
}

Result<Element> ShadowRoot::find(std::string_view locator_text) const {
  Result<Locator> locator = Locator::parse(locator_text);
  if (!locator) return fail(std::move(locator.error()));
  if (locator->kind == LocatorKind::XPath) {
    Result<std::vector<Element>> all = find_all_by_xpath(locator->query);
    if (!all) return fail(std::move(all.error()));
    if (all->empty()) return fail(TarnwickError::element_not_found(settings::shadow_root_element_not_found_message()));
    return std::move(all->front());
  }
  Result<std::optional<dom::ClientElement>> found = runtime->block_on(shadow_detail::with_cdp_deadline(
      css_first(client_page, object_id, locator->query), "ShadowRoot::query_selector()"));
  if (!found) return fail(selector_error(std::move(found.error())));
  if (!*found) return fail(TarnwickError::element_not_found(locator->query));
  return element_from(std::move(**found));
}

Result<std::vector<Element>> ShadowRoot::find_all(std::string_view locator_text) const {
  Result<Locator> locator = Locator::parse(locator_text);
  if (!locator) return fail(std::move(locator.error()));
  if (locator->kind == LocatorKind::XPath) return find_all_by_xpath(locator->query);
  Result<std::string> literal = json_string(locator->query);
  if (!literal) return fail(std::move(literal.error()));
  // A NodeList is no array to DevTools: copied into one, its entries come
  // back as objects in document order.
  std::string declaration = "function() { return Array.from(this.querySelectorAll(" + *literal + ")); }";
  const dom::ClientElement root{.object_id = object_id, .backend_node_id = backend_node_id, .page = client_page};
  Result<std::vector<dom::ClientElement>> found = runtime->block_on(shadow_detail::with_cdp_deadline(
      dom::elements_from_script(root, std::move(declaration)), "ShadowRoot::query_selector_all()"));
  if (!found) return fail(selector_error(std::move(found.error())));
  std::vector<Element> out;
  out.reserve(found->size());
  for (dom::ClientElement& c : *found) out.push_back(element_from(std::move(c)));
  return out;
}

Result<Element> ShadowRoot::host() const {
  Result<dom::ClientElement> found = runtime->block_on(
      shadow_detail::with_cdp_deadline(host_element(client_page, object_id), "resolve shadow root host"));
  if (!found) {
    if (found.error().variant() == ErrorVariant::Timeout) return fail(std::move(found.error()));
    return fail(TarnwickError::element_not_found(settings::shadow_root_host_not_found_message(found.error().detail())));
  }
  return element_from(std::move(*found));
}

}  // namespace tarnwick
