// Whether a held node is still in its document, finding it again through
// its locator chain, and elements for node ids and backend node ids.
#include <fmt/format.h>

#include "element/element.h"
#include "cdp/domain_dom.h"
#include "cdp/lookup_world.h"

namespace tarnwick {

namespace {

TarnwickError relocation_count_error(std::size_t count, const Locator& locator) {
  if (count == 0) return TarnwickError::element_not_found(settings::relocation_matched_no_element_message(locator.raw));
  return TarnwickError::element_ambiguous(settings::relocation_matched_several_message(count, locator.raw));
}

using Matches = std::vector<cdp::dom::ClientElement>;

// The browser's answer to a DOM command on a node that is not connected,
// which node_detached_error() gives as well.
constexpr std::string_view kDetachedText = "Node is detached from document";

// The record of the outermost action running on each thread.
thread_local ActionInputs* tl_inputs = nullptr;

// A lookup that ends at `at_end` when `left` runs out first.
cdp::Task<Result<Matches>> ending_at(cdp::Task<Result<Matches>> lookup, cdp::Duration left, TarnwickError at_end) {
  std::optional<Result<Matches>> done = co_await cdp::with_timeout(std::move(lookup), left);
  if (!done) co_return fail(std::move(at_end));
  co_return std::move(*done);
}

}  // namespace

bool left_its_document(const TarnwickError& failure) {
  // A released object went with its world too.
  return cdp::dom::document_went(failure) || detached_from_document(failure) ||
         failure.detail().find("Could not find object with given id") != std::string::npos;
}

bool detached_from_document(const TarnwickError& failure) {
  return failure.detail().find(kDetachedText) != std::string::npos;
}

TarnwickError node_detached_error() {
  return TarnwickError::element_detached(settings::node_detached_during_operation_message(kDetachedText));
}

ActionInputs::ActionInputs() {
  if (tl_inputs == nullptr) tl_inputs = this;
}

ActionInputs::~ActionInputs() {
  if (tl_inputs == this) tl_inputs = nullptr;
}

bool ActionInputs::sent() const { return tl_inputs != nullptr && tl_inputs->sent_; }

void ActionInputs::sending() {
  if (tl_inputs != nullptr) tl_inputs->sent_ = true;
}

Result<std::optional<Element>> Element::resolved_for_operation(const OperationTime* time) const {
  // A check that cannot run (object or context gone, script timeout) counts
  // as detached.
  Result<bool> alive = is_alive();
  if (!alive) return fail(std::move(alive.error()));
  if (*alive) return std::optional<Element>();
  Result<cdp::dom::ClientElement> found = resolve_unique_query_path(time);
  if (!found) return fail(std::move(found.error()));
  return std::optional<Element>(from_resolved_inner(std::move(*found)));
}

Result<cdp::dom::ClientElement> Element::resolve_unique_query_path(const OperationTime* time) const {
  if (!query_path) return fail(TarnwickError::element_detached(settings::node_detached_without_query_source_message()));
  if (query_path->empty()) return fail(TarnwickError::element_detached(settings::element_has_no_query_source_message()));
  // A lookup under the DevTools timeout, and the operation's deadline when
  // it has one: on a page that replaces its document faster than a lookup
  // can finish, the operation ends when its time does.
  auto lookup = [&](std::string label, cdp::Task<Result<Matches>> task) -> Result<Matches> {
    auto bounded = run_element_lookup_future_with_cdp_timeout(std::move(label), std::move(task));
    if (time == nullptr) return runtime->block_on(std::move(bounded));
    return runtime->block_on(ending_at(std::move(bounded), remaining_span(time->deadline),
                                       relocation_timed_out_error(*this, time->timeout_ms)));
  };
  std::optional<cdp::dom::ClientElement> current;
  for (const Locator& locator : *query_path) {
    Result<Matches> matches;
    if (!current) {
      matches = locator.kind == LocatorKind::Css
                    ? lookup("relocate element", cdp::dom::find_elements(client_page, locator.query))
                    : lookup("relocate element by xpath", cdp::dom::find_elements_by_xpath(client_page, locator.query));
    } else if (locator.kind == LocatorKind::Css) {
      matches = lookup("relocate child element", cdp::dom::find_child_elements(*current, locator.query));
    } else {
      Result<std::vector<Element>> below = from_resolved_inner(*current).find_all_by_xpath(locator.query);
      if (!below) return fail(std::move(below.error()));
      std::vector<cdp::dom::ClientElement> clients;
      clients.reserve(below->size());
      for (Element& e : *below) clients.push_back(std::move(e.client_element));
      matches = std::move(clients);
    }
    if (!matches) return fail(std::move(matches.error()));
    if (matches->size() != 1) return fail(relocation_count_error(matches->size(), locator));
    current = std::move(matches->front());
  }
  return std::move(*current);
}

Result<Element> Element::resolve_node_id(std::int64_t node_id, std::string_view not_found_detail) const {
  // Built from the node itself: nothing is written into the page, and no
  // document request voids the id before it is used.
  auto build = [](cdp::Page page, std::int64_t id) -> cdp::Task<Result<cdp::dom::ClientElement>> {
    const cdp::dom::NodeRef ref{.node_id = id};
    Result<cdp::runtime::RemoteObject> object = co_await cdp::dom::resolve_node(page.session(), ref);
    if (!object) co_return fail(std::move(object.error()));
    if (!object->object_id) co_return fail(TarnwickError::browser_operation(fmt::format("No object Id found for {}", id)));
    co_return co_await cdp::dom::element_from_object(page, std::move(*object->object_id));
  };
  Result<cdp::dom::ClientElement> found = runtime->block_on(
      run_element_lookup_future_with_cdp_timeout("resolve node element", build(client_page, node_id)));
  if (!found) {
    if (found.error().root_variant() == ErrorVariant::Timeout) return fail(std::move(found.error()));
    return fail(TarnwickError::element_not_found(std::string(not_found_detail)));
  }
  Element e = from_resolved_inner(std::move(*found));
  e.query_path.reset();
  return e;
}

Result<std::int64_t> Element::resolve_backend_node_to_node_id(std::int64_t backend_node_id) const {
  constexpr std::string_view kLabel = "Element::resolve_backend_node_to_node_id()";
  Result<cdp::runtime::RemoteObject> resolved = runtime->block_on(run_page_future_with_cdp_timeout(
      cdp::dom::resolve_node(client_page.session(), {.backend_node_id = backend_node_id}), std::string(kLabel)));
  if (!resolved) return fail(std::move(resolved.error()));
  std::optional<std::string> object_id = std::move(resolved->object_id);
  if (!object_id) return fail(TarnwickError::page_operation(settings::resolved_node_has_no_object_id_message()));
  return runtime->block_on(
      run_page_future_with_cdp_timeout(cdp::dom::fresh_node_id(client_page, std::move(*object_id)), std::string(kLabel)));
}

}  // namespace tarnwick
