// Lookups and scripts inside a frame: the hits come from the tab-level
// lookup (tab/frame_lookup.cpp) and become elements of the frame here.
#include <fmt/format.h>

#include "cdp/domain_dom.h"
#include "frame/frame.h"
#include "tab/frames.h"
#include "cdp/json_text.h"

namespace tarnwick {

using json = nlohmann::json;

namespace {


constexpr settings::Word kStringOrNull{"a string or null", "字符串或 null"};
constexpr settings::Word kArray{"an array", "数组"};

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
      TarnwickError::javascript(settings::value_did_not_return_message(label, kStringOrNull, cdp::compact_json(value))));
}

}  // namespace

Result<std::vector<std::string>> value_as_string_vec(const json& value, std::string_view label) {
  if (!value.is_array()) {
    return fail(TarnwickError::javascript(settings::value_did_not_return_message(label, kArray, cdp::compact_json(value))));
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json& entry : value) {
    if (!entry.is_string()) {
      return fail(
          TarnwickError::javascript(settings::value_returned_non_string_entry_message(label, cdp::compact_json(entry))));
    }
    out.push_back(entry.get<std::string>());
  }
  return out;
}

Result<Element> Frame::find(std::string_view locator_text) const {
  Result<Locator> locator = Locator::parse(locator_text);
  if (!locator) return fail(std::move(locator.error()));
  Result<cdp::dom::ClientElement> hit = frame_lookup_first(page.tab_handles(), id, *locator);
  if (!hit) return fail(std::move(hit.error()));
  return frame_element(*this, std::move(*hit), next_page_marker());
}

Result<std::vector<Element>> Frame::find_all(std::string_view locator_text) const {
  Result<Locator> locator = Locator::parse(locator_text);
  if (!locator) return fail(std::move(locator.error()));
  Result<std::vector<cdp::dom::ClientElement>> hits = frame_lookup_hits(page.tab_handles(), id, *locator, true);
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
  // In the frame's lookup world, through the document's interface: a named
  // image or form of the frame cannot stand in for the title.
  if (Result<std::int64_t> context = frame_context_of(page.client_page(), id); !context) {
    return fail(std::move(context.error()));
  }
  Result<json> value = evaluate_in_lookup_world_on_tab(page.tab_handles(), id,
                                                       cdp::dom::dom_expression("return read(document, 'title');"));
  if (!value) return fail(frame_world_failure(id, std::move(value.error())));
  return optional_string(*value, "frame title");
}

}  // namespace tarnwick
