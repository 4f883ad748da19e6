// Small pure helpers of the element module: script results, error builders,
// relative XPath, positional picks and the marker counter.
#include <atomic>

#include <fmt/format.h>

#include "element/element.h"
#include "cdp/json_text.h"

namespace tarnwick {

using json = nlohmann::json;

namespace {

// Script values come from the browser and are valid UTF-8, but a message must
// never be the thing that fails.

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::atomic<std::uint64_t> marker_counter{1};

}  // namespace

// ---- script results ----

Result<bool> value_as_bool(const json& value, std::string_view label) {
  if (value.is_boolean()) return value.get<bool>();
  return fail(TarnwickError::javascript(settings::state_script_not_bool_message(label, cdp::compact_json(value))));
}

Result<std::string> value_as_string(const std::optional<json>& value, std::string_view label) {
  if (!value || value->is_null()) return fail(TarnwickError::element_not_found(settings::value_unavailable_message(label)));
  if (value->is_string()) return value->get<std::string>();
  return fail(TarnwickError::javascript(settings::value_string_required_message(label, cdp::compact_json(*value))));
}

Result<std::optional<std::string>> value_as_optional_string(const std::optional<json>& value, std::string_view label) {
  if (!value || value->is_null()) return std::optional<std::string>();
  if (value->is_string()) return std::optional<std::string>(value->get<std::string>());
  if (value->is_boolean()) return std::optional<std::string>(value->get<bool>() ? "true" : "false");
  // The JSON text: integers in decimal, other numbers in the shortest form
  // that reads back to the same double.
  if (value->is_number()) return std::optional<std::string>(cdp::compact_json(*value));
  return fail(TarnwickError::javascript(settings::value_string_compatible_required_message(label, cdp::compact_json(*value))));
}

// ---- errors ----

TarnwickError element_operation_error(std::string_view label, const TarnwickError& client_error) {
  // The client keeps the browser's or the transport's own text in the detail;
  // the heading of its variant would only repeat ours.
  return TarnwickError::page_operation(settings::element_operation_failed_message(label, client_error.detail()));
}

TarnwickError element_operation_error(std::string_view label, std::string_view cause) {
  return TarnwickError::page_operation(settings::element_operation_failed_message(label, cause));
}

TarnwickError element_lookup_error(std::string_view label, const TarnwickError& client_error) {
  return TarnwickError::element_not_found(settings::element_operation_failed_message(label, client_error.detail()));
}

namespace {

// The element's locator chain as messages show it.
std::string query_path_text(const Element& element) {
  std::string path;
  if (element.query_path) {
    for (const Locator& locator : *element.query_path) {
      if (!path.empty()) path += " > ";
      path += locator.raw;
    }
  }
  if (path.empty()) path = "(none)";
  return path;
}

}  // namespace

TarnwickError relocation_exhausted_error(const Element& element) {
  return TarnwickError::element_detached(settings::relocation_exhausted_message(kMaxRelocations, query_path_text(element)));
}

TarnwickError relocation_timed_out_error(const Element& element, std::uint64_t timeout_ms) {
  return TarnwickError::element_detached(settings::relocation_timed_out_message(timeout_ms, query_path_text(element)));
}

// ---- lookups ----

std::string relative_xpath(std::string_view xpath) {
  std::size_t begin = 0;
  std::size_t end = xpath.size();
  while (begin < end && is_space(xpath[begin])) ++begin;
  while (end > begin && is_space(xpath[end - 1])) --end;
  std::string_view trimmed = xpath.substr(begin, end - begin);
  std::string out;
  out.reserve(trimmed.size() + 1);
  if (trimmed.starts_with('/')) out += '.';
  out += trimmed;
  return out;
}

Result<Element> nth_element_from_start(std::vector<Element> elements, std::size_t index, std::string_view label) {
  if (index == 0) return fail(TarnwickError::element_not_found(settings::relative_index_must_start_message(label)));
  if (index > elements.size()) return fail(TarnwickError::element_not_found(std::string(label)));
  return std::move(elements[index - 1]);
}

// ---- markers ----

std::uint64_t next_marker_batch() { return marker_counter.fetch_add(1, std::memory_order_relaxed); }

std::string marker_batch_base(std::uint64_t batch) { return fmt::format("tarnwick-{}", batch); }

}  // namespace tarnwick
