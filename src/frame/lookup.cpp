// Lookups and scripts inside a frame.
//
// A lookup runs in the client's lookup world of the frame (an isolated world
// made for the frame's current document, see cdp/domain_dom.h): the page's
// scripts cannot change what it finds, nothing is written into the page, and
// each hit comes back as an element of the page's world by its backend node.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "browser/call.h"
#include "cdp/domain_dom.h"
#include "cdp/json_fields.h"
#include "frame/frame.h"
#include "command/executor.h"
#include "support/deadline.h"

namespace tarnwick {

using json = nlohmann::json;

namespace {

std::string dump_compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

constexpr settings::Word kStringOrNull{"a string or null", "字符串或 null"};
constexpr settings::Word kArray{"an array", "数组"};

// The query of a frame lookup in the lookup world: the first element match,
// or every element match in document order.
Result<std::string> world_query(const Locator& locator, bool all) {
  Result<std::string> query = json_string(locator.query);
  if (!query) return fail(std::move(query.error()));
  if (locator.kind == LocatorKind::Css) {
    return all ? fmt::format("Array.from(document.querySelectorAll({}))", *query)
               : fmt::format("document.querySelector({})", *query);
  }
  // Only the first node counts for a single match: a first match that is
  // not an element (a text or attribute node) means no match.
  if (!all) {
    return fmt::format(
        "(() => {{ const node = document.evaluate({}, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, "
        "null).singleNodeValue; return node instanceof Element ? node : null; }})()",
        *query);
  }
  return fmt::format(
      "(() => {{ const snapshot = document.evaluate({}, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, "
      "null); const result = []; for (let i = 0; i < snapshot.snapshotLength; i++) {{ const node = "
      "snapshot.snapshotItem(i); if (node instanceof Element) result.push(node); }} return result; }})()",
      *query);
}

std::string exception_description(const json& details) {
  auto ex = details.find("exception");
  if (ex != details.end() && ex->is_object()) {
    if (auto d = cdp::fields::opt_string(*ex, "description")) return *d;
  }
  std::string text = cdp::fields::string_or_empty(details, "text");
  return text.empty() ? dump_compact(details) : text;
}

cdp::Task<Result<cdp::dom::WorldHits>> hits_within(cdp::Page page, std::string frame_id, std::string expression,
                                                   cdp::Duration limit) {
  cdp::Task<Result<cdp::dom::WorldHits>> lookup =
      cdp::dom::evaluate_in_lookup_world(std::move(page), std::move(frame_id), std::move(expression));
  std::optional<Result<cdp::dom::WorldHits>> hits = co_await cdp::with_timeout(std::move(lookup), limit);
  if (!hits) co_return fail(TarnwickError::timeout(javascript_timeout_text()));
  if (!*hits) co_return fail(TarnwickError::javascript(client_error_text(hits->error())));
  co_return std::move(**hits);
}

// The hits of a frame lookup, under the script timeout. A frame the tab's
// session has no context for (another renderer's) fails at once; a thrown
// query (a selector the browser rejects) is a JavaScript error.
Result<std::vector<cdp::dom::ClientElement>> frame_hits(const Frame& frame, const Locator& locator, bool all) {
  const cdp::Page& client = frame.page.client_page();
  if (!client.execution_context(frame.id)) {
    return fail(TarnwickError::page_operation(settings::frame_execution_context_unavailable_message(frame.id)));
  }
  Result<std::string> expression = all ? frame_find_all_script(locator) : frame_find_script(locator);
  if (!expression) return fail(std::move(expression.error()));
  Result<std::uint64_t> script_timeout = frame.page.javascript_timeout_ms();
  if (!script_timeout) return fail(std::move(script_timeout.error()));
  const cdp::Duration limit = capped_span(std::max<std::uint64_t>(*script_timeout, 1));
  Result<cdp::dom::WorldHits> hits =
      frame.page.runtime()->block_on(hits_within(client, frame.id, std::move(*expression), limit));
  if (!hits) return fail(std::move(hits.error()));
  if (hits->exception) return fail(TarnwickError::javascript(exception_description(*hits->exception)));
  return std::move(hits->elements);
}

// A frame hit as the frame's element. Its query path is a page-marker
// locator that no node carries, as for every element a marker lookup gave:
// such an element is never relocated from the page.
Result<Element> frame_element(const Frame& frame, cdp::dom::ClientElement client, std::string_view marker) {
  Result<std::uint64_t> script_timeout = frame.page.javascript_timeout_ms();
  if (!script_timeout) return fail(std::move(script_timeout.error()));
  Result<Locator> path = Locator::parse(marker_xpath(marker));
  if (!path) return fail(std::move(path.error()));
  return frame.bind_element_config(
      Element::from_page(frame.page, std::move(client), *script_timeout).with_query_path({std::move(*path)}));
}

// Null, or a string; booleans and numbers are not titles.
Result<std::optional<std::string>> optional_string(const json& value, std::string_view label) {
  if (value.is_null()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  return fail(
      TarnwickError::javascript(settings::value_did_not_return_message(label, kStringOrNull, dump_compact(value))));
}

}  // namespace

Result<std::vector<std::string>> value_as_string_vec(const json& value, std::string_view label) {
  if (!value.is_array()) {
    return fail(TarnwickError::javascript(settings::value_did_not_return_message(label, kArray, dump_compact(value))));
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json& entry : value) {
    if (!entry.is_string()) {
      return fail(
          TarnwickError::javascript(settings::value_returned_non_string_entry_message(label, dump_compact(entry))));
    }
    out.push_back(entry.get<std::string>());
  }
  return out;
}

Result<std::string> frame_find_script(const Locator& locator) { return world_query(locator, false); }

Result<std::string> frame_find_all_script(const Locator& locator) { return world_query(locator, true); }

Result<Element> Frame::find(std::string_view locator_text) const {
  Result<Locator> locator = Locator::parse(locator_text);
  if (!locator) return fail(std::move(locator.error()));
  Result<std::vector<cdp::dom::ClientElement>> hits = frame_hits(*this, *locator, false);
  if (!hits) return fail(std::move(hits.error()));
  if (hits->empty()) {
    return fail(TarnwickError::element_not_found(settings::frame_element_not_found_message(locator->raw)));
  }
  return frame_element(*this, std::move(hits->front()), next_page_marker());
}

Result<std::vector<Element>> Frame::find_all(std::string_view locator_text) const {
  Result<Locator> locator = Locator::parse(locator_text);
  if (!locator) return fail(std::move(locator.error()));
  Result<std::vector<cdp::dom::ClientElement>> hits = frame_hits(*this, *locator, true);
  if (!hits) return fail(std::move(hits.error()));
  const std::string batch = next_page_marker();
  std::vector<Element> out;
  out.reserve(hits->size());
  for (std::size_t i = 0; i < hits->size(); ++i) {
    Result<Element> element = frame_element(*this, std::move((*hits)[i]), fmt::format("{}-{}", batch, i));
    if (!element) return fail(std::move(element.error()));
    out.push_back(std::move(*element));
  }
  return out;
}

Result<json> Frame::run_js(std::string script) const {
  if (std::optional<std::string> file = read_script_file(script)) {
    return run_js_with_options(std::move(*file), {}, false, std::nullopt);
  }
  return page.evaluate_in_frame_with_options(id, std::move(script), std::nullopt, false);
}

Result<json> Frame::run_js_with_options(std::string script, const std::vector<json>& args, bool as_expression,
                                        std::optional<std::uint64_t> timeout_ms) const {
  if (std::optional<std::string> file = read_script_file(script)) script = std::move(*file);
  Result<std::string> wrapped = build_page_js_expression(script, args, as_expression);
  if (!wrapped) return fail(std::move(wrapped.error()));
  return page.evaluate_in_frame_with_options(id, std::move(*wrapped), timeout_ms, true);
}

Result<std::optional<std::string>> Frame::url() const { return page.runtime()->block_on(page.frame_url_by_id(id)); }

Result<std::optional<std::string>> Frame::title() const {
  Result<json> value = run_js("document.title");
  if (!value) return fail(std::move(value.error()));
  return optional_string(*value, "frame title");
}

}  // namespace tarnwick
