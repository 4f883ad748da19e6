// Lookups in a frame's lookup world, frame owners and backend nodes, and the
// marker scan over a tab's frames.
//
// A lookup runs in the client's lookup world of the frame (an isolated world
// made for the frame's current document, see cdp/domain_dom.h): the page's
// scripts cannot change what it finds, nothing is written into the page, and
// each hit comes back as a client element of the page's world by its backend
// node.
//
// Owners and backend nodes are built from the node itself (DOM.resolveNode by
// backend node id, then DOM.describeNode of the object): nothing is stamped
// into the page, and no node id is used, so a document request by another
// lookup on the tab cannot void an id between our steps. The owner of a
// nested frame lives in its parent frame's document; its backend node id
// reaches it all the same.
#include <algorithm>

#include <fmt/format.h>

#include "browser/call.h"
#include "cdp/json_fields.h"
#include "command/executor.h"
#include "support/deadline.h"
#include "tab/frames.h"
#include "tab/script.h"
#include "cdp/domain_runtime.h"
#include "cdp/domain_dom.h"
#include "cdp/lookup_world.h"

namespace tarnwick {

using json = nlohmann::json;

namespace {

constexpr std::string_view kOwnerLabel = "Page::frame_owner_element_by_id()";
constexpr std::string_view kBackendLabel = "Page::resolve_dom_backend_node_id()";


constexpr std::string_view kScanOwnerLabel = "Element::frame_owner_element()";
constexpr std::string_view kFrameLookupLabel = "find in frame";

// The query of a frame lookup in the lookup world: the first element match,
// or every element match in document order.
Result<std::string> world_query(const Locator& locator, bool all) {
  Result<std::string> query = json_string(locator.query);
  if (!query) return fail(std::move(query.error()));
  if (locator.kind == LocatorKind::Css) {
    return cdp::dom::document_css_script(*query, all);
  }
  // Only the first node counts for a single match: a first match that is
  // not an element (a text or attribute node) means no match. The method
  // comes from Document.prototype, as in every lookup script (see
  // cdp/domain_dom.h).
  if (!all) {
    return fmt::format(
        "(() => {{ const node = Document.prototype.evaluate.call(document, {}, document, null, "
        "XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue; "
        "return node instanceof Element ? node : null; }})()",
        *query);
  }
  return fmt::format(
      "(() => {{ const snapshot = Document.prototype.evaluate.call(document, {}, document, null, "
      "XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null); const result = []; "
      "for (let i = 0; i < snapshot.snapshotLength; i++) {{ const node = snapshot.snapshotItem(i); "
      "if (node instanceof Element) result.push(node); }} return result; }})()",
      *query);
}

cdp::Task<Result<cdp::dom::WorldHits>> hits_within(cdp::Page page, std::string frame_id, std::string expression,
                                                   cdp::Duration limit) {
  cdp::Task<Result<cdp::dom::WorldHits>> lookup =
      cdp::dom::evaluate_in_lookup_world(std::move(page), std::move(frame_id), std::move(expression));
  std::optional<Result<cdp::dom::WorldHits>> hits = co_await cdp::with_timeout(std::move(lookup), limit);
  if (!hits) co_return fail(TarnwickError::timeout(javascript_timeout_text()));
  // The lookup is the library's script, not the caller's: the browser's
  // refusal is a page operation that failed.
  if (!*hits) co_return fail(page_operation_error(kFrameLookupLabel, hits->error()));
  co_return std::move(**hits);
}

std::optional<std::int64_t> int_member(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}


// The owner step of the scan: the frame's owner resolved from its backend
// node, as a frame entered from the scan would hold it.
Status resolve_scan_owner(const TabHandles& tab, const std::string& frame_id) {
  json params = json::object();
  params["frameId"] = frame_id;
  Result<json> owner = execute_page_command_blocking(tab.runtime, tab.client_page, "DOM.getFrameOwner",
                                                     std::move(params), kScanOwnerLabel);
  if (!owner) return fail(std::move(owner.error()));
  auto backend = owner->find("backendNodeId");
  if (backend == owner->end() || !backend->is_number_integer()) {
    return fail(page_operation_error(kScanOwnerLabel,
                                     TarnwickError::browser_operation("no backendNodeId in the answer")));
  }
  Result<cdp::dom::ClientElement> built = tab.runtime->block_on(run_page_lookup_future_with_cdp_timeout(
      "resolve frame owner element", cdp::dom::element_from_backend_node(tab.client_page, backend->get<std::int64_t>())));
  if (!built) {
    if (built.error().root_variant() == ErrorVariant::Timeout) return fail(std::move(built.error()));
    return fail(TarnwickError::element_not_found("backend node could not be resolved to an element"));
  }
  return {};
}

}  // namespace

Result<std::string> frame_find_script(const Locator& locator) { return world_query(locator, false); }


Result<std::string> frame_find_all_script(const Locator& locator) { return world_query(locator, true); }



// A frame the tab's session has no context for (another renderer's) fails at
// once; a thrown query (a selector the browser rejects) is a JavaScript error.
Result<std::vector<cdp::dom::ClientElement>> frame_lookup_hits(const TabHandles& tab, std::string_view frame_id,
                                                               const Locator& locator, bool all) {
  const cdp::Page& client = tab.client_page;
  if (!client.execution_context(frame_id)) {
    return fail(TarnwickError::page_operation(settings::frame_execution_context_unavailable_message(frame_id)));
  }
  Result<std::string> expression = all ? frame_find_all_script(locator) : frame_find_script(locator);
  if (!expression) return fail(std::move(expression.error()));
  Result<std::uint64_t> script_timeout = script_timeout_ms(tab.browser);
  if (!script_timeout) return fail(std::move(script_timeout.error()));
  const cdp::Duration limit = capped_span(std::max<std::uint64_t>(*script_timeout, 1));
  Result<cdp::dom::WorldHits> hits =
      tab.runtime->block_on(hits_within(client, std::string(frame_id), std::move(*expression), limit));
  if (!hits) return fail(frame_world_failure(frame_id, std::move(hits.error())));
  if (hits->exception) return fail(TarnwickError::javascript(cdp::runtime::thrown_text(*hits->exception, cdp::runtime::ThrownForm::Description)));
  return std::move(hits->elements);
}

Result<cdp::dom::ClientElement> frame_lookup_first(const TabHandles& tab, std::string_view frame_id,
                                                   const Locator& locator) {
  Result<std::vector<cdp::dom::ClientElement>> hits = frame_lookup_hits(tab, frame_id, locator, false);
  if (!hits) return fail(std::move(hits.error()));
  if (hits->empty()) {
    return fail(TarnwickError::element_not_found(settings::frame_element_not_found_message(locator.raw)));
  }
  return std::move(hits->front());
}

cdp::Task<Result<cdp::dom::ClientElement>> backend_node_client_element(cdp::Page page, std::int64_t backend_node_id) {
  cdp::Task<Result<cdp::runtime::RemoteObject>> resolve = run_page_future_with_cdp_timeout(
      cdp::dom::resolve_node(page.session(), {.backend_node_id = backend_node_id}), std::string(kBackendLabel));
  Result<cdp::runtime::RemoteObject> resolved = co_await std::move(resolve);
  if (!resolved) co_return fail(std::move(resolved.error()));
  std::optional<std::string> object_id = std::move(resolved->object_id);
  if (!object_id) {
    co_return fail(TarnwickError::page_operation(settings::resolved_frame_owner_has_no_object_id_message()));
  }
  cdp::Task<Result<cdp::dom::ClientElement>> build = run_page_future_with_cdp_timeout(
      cdp::dom::element_from_object(page, std::move(*object_id)), std::string(kBackendLabel));
  co_return co_await std::move(build);
}

cdp::Task<Result<cdp::dom::ClientElement>> frame_owner_client_element(cdp::Page page, std::string frame_id) {
  json params = json::object();
  params["frameId"] = std::move(frame_id);
  cdp::Task<Result<json>> ask = execute_page_command_async(page, "DOM.getFrameOwner", std::move(params), kOwnerLabel);
  Result<json> owner = co_await std::move(ask);
  if (!owner) co_return fail(std::move(owner.error()));
  std::optional<std::int64_t> backend = int_member(*owner, "backendNodeId");
  if (!backend) {
    co_return fail(
        page_operation_error(kOwnerLabel, TarnwickError::browser_operation("no backendNodeId in the answer")));
  }
  cdp::Task<Result<cdp::dom::ClientElement>> build = backend_node_client_element(page, *backend);
  co_return co_await std::move(build);
}

Result<std::optional<std::string>> scan_frames_for_marker(const TabHandles& tab, const std::string& main_frame_id,
                                                          const std::string& selector) {
  Result<std::vector<std::string>> ids = read_frame_ids(tab);
  if (!ids) return fail(std::move(ids.error()));
  // A frame whose lookup script gave no value may be one being replaced; a
  // later frame can still hold the marker, so it only decides when none does.
  std::optional<TarnwickError> remembered;
  for (const std::string& id : *ids) {
    if (id == main_frame_id) continue;
    if (Status owner = resolve_scan_owner(tab, id); !owner) return fail(std::move(owner.error()));
    Result<cdp::dom::ClientElement> found = [&]() -> Result<cdp::dom::ClientElement> {
      Result<Locator> locator = Locator::parse(selector);
      if (!locator) return fail(std::move(locator.error()));
      return frame_lookup_first(tab, id, *locator);
    }();
    if (found) return std::optional<std::string>(id);
    const TarnwickError& error = found.error();
    if (error.root_variant() == ErrorVariant::ElementNotFound) continue;
    if (error.root_variant() == ErrorVariant::JavaScript && error.detail().find("No value found") != std::string::npos) {
      if (!remembered) {
        remembered.emplace(
            TarnwickError::page_operation(settings::scan_frame_for_marker_javascript_failed_message(id, error.detail())));
      }
      continue;
    }
    return fail(TarnwickError::page_operation(settings::scan_frame_for_marker_failed_message(id, error.text())));
  }
  if (remembered) return fail(std::move(*remembered));
  return std::optional<std::string>();
}

}  // namespace tarnwick
