// Lookups and scripts inside a frame.
//
// The lookup script runs in the frame's own context and stamps its matches
// with page markers; the page-wide XPath lookup then picks each stamped node
// up (it reaches every frame document of the tab's renderer) and the stamp is
// removed. The pick-up always asks for the marker this side made: the page's
// script could return any text, and that text would otherwise end up inside
// our XPath.
#include <fmt/format.h>

#include "frame/frame.h"

namespace tarnwick {

using json = nlohmann::json;

namespace {

std::string dump_compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

constexpr settings::Word kStringOrNull{"a string or null", "字符串或 null"};
constexpr settings::Word kArray{"an array", "数组"};

// The element was picked up a moment ago, so it is still in its document:
// one call, without the connection check of Element::remove_attr. A stamp
// that stays behind only costs an attribute, so a failure is ignored.
void remove_page_marker(const Element& element) {
  (void)element.run_js_with_options("this.removeAttribute(args[0]); return true;",
                                    {json(std::string(kPageMarkerAttribute))}, false, std::nullopt);
}

Result<Element> pick_up(const Frame& frame, std::string_view marker) {
  Result<Element> found = frame.page.find(marker_xpath(marker));
  if (!found) return fail(std::move(found.error()));
  remove_page_marker(*found);
  return frame.bind_element_config(std::move(*found));
}

// Null, or a string; booleans and numbers are not titles.
Result<std::optional<std::string>> optional_string(const json& value, std::string_view label) {
  if (value.is_null()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  return fail(
      TarnwickError::javascript(settings::value_did_not_return_message(label, kStringOrNull, dump_compact(value))));
}

struct EncodedParts {
  std::string query;
  std::string attribute;
  std::string marker;
};

Result<EncodedParts> encode_parts(const Locator& locator, std::string_view marker) {
  Result<std::string> query = json_string(locator.query);
  if (!query) return fail(std::move(query.error()));
  Result<std::string> attribute = json_string(kPageMarkerAttribute);
  if (!attribute) return fail(std::move(attribute.error()));
  Result<std::string> encoded_marker = json_string(marker);
  if (!encoded_marker) return fail(std::move(encoded_marker.error()));
  return EncodedParts{.query = std::move(*query), .attribute = std::move(*attribute),
                      .marker = std::move(*encoded_marker)};
}

}  // namespace

Result<std::string> frame_find_script(const Locator& locator, std::string_view marker) {
  Result<EncodedParts> p = encode_parts(locator, marker);
  if (!p) return fail(std::move(p.error()));
  if (locator.kind == LocatorKind::Css) {
    return fmt::format(
        "(() => {{ const element = document.querySelector({0}); if (!element) return null; "
        "element.setAttribute({1}, {2}); return {2}; }})()",
        p->query, p->attribute, p->marker);
  }
  // Only the first node counts: a first match that is not an element (a text
  // or attribute node) means no match.
  return fmt::format(
      "(() => {{ const result = document.evaluate({0}, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null); "
      "const element = result.singleNodeValue; if (!(element instanceof Element)) return null; "
      "element.setAttribute({1}, {2}); return {2}; }})()",
      p->query, p->attribute, p->marker);
}

Result<std::string> frame_find_all_script(const Locator& locator, std::string_view batch) {
  Result<EncodedParts> p = encode_parts(locator, batch);
  if (!p) return fail(std::move(p.error()));
  if (locator.kind == LocatorKind::Css) {
    return fmt::format(
        "(() => {{ const attr = {0}; const batch = {1}; let index = 0; "
        "return Array.from(document.querySelectorAll({2})).map((element) => {{ "
        "const marker = `${{batch}}-${{index++}}`; "
        "element.setAttribute(attr, marker); return marker; }}); }})()",
        p->attribute, p->marker, p->query);
  }
  // Non-element hits are skipped without taking an index, so the pick-up can
  // count on "{batch}-0" .. "{batch}-{n-1}".
  return fmt::format(
      "(() => {{ const attr = {0}; const batch = {1}; const result = []; "
      "const snapshot = document.evaluate({2}, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null); "
      "let index = 0; for (let i = 0; i < snapshot.snapshotLength; i++) {{ const node = snapshot.snapshotItem(i); "
      "if (!(node instanceof Element)) continue; const marker = `${{batch}}-${{index++}}`; "
      "node.setAttribute(attr, marker); result.push(marker); }} return result; }})()",
      p->attribute, p->marker, p->query);
}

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

Result<Element> Frame::find(std::string_view locator_text) const {
  Result<Locator> locator = Locator::parse(locator_text);
  if (!locator) return fail(std::move(locator.error()));
  const std::string marker = next_page_marker();
  Result<std::string> script = frame_find_script(*locator, marker);
  if (!script) return fail(std::move(script.error()));
  Result<json> value = run_js(std::move(*script));
  if (!value) return fail(std::move(value.error()));
  if (value->is_null()) {
    return fail(TarnwickError::element_not_found(settings::frame_element_not_found_message(locator->raw)));
  }
  if (!value->is_string()) {
    return fail(TarnwickError::javascript(
        settings::value_did_not_return_message("frame find()", kStringOrNull, dump_compact(*value))));
  }
  return pick_up(*this, marker);
}

Result<std::vector<Element>> Frame::find_all(std::string_view locator_text) const {
  Result<Locator> locator = Locator::parse(locator_text);
  if (!locator) return fail(std::move(locator.error()));
  const std::string batch = next_page_marker();
  Result<std::string> script = frame_find_all_script(*locator, batch);
  if (!script) return fail(std::move(script.error()));
  Result<json> value = run_js(std::move(*script));
  if (!value) return fail(std::move(value.error()));
  Result<std::vector<std::string>> stamped = value_as_string_vec(*value, "frame find_all() result");
  if (!stamped) return fail(std::move(stamped.error()));
  std::vector<Element> out;
  out.reserve(stamped->size());
  for (std::size_t i = 0; i < stamped->size(); ++i) {
    Result<Element> element = pick_up(*this, fmt::format("{}-{}", batch, i));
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
