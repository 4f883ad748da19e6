// Reads of an element and its attribute writes. Reads act on the node as it
// is; only the writes make sure it is still in its document first.
#include <variant>

#include "cdp/domain_dom.h"
#include "element/element.h"
#include "settings/text.h"
#include "tab/script.h"
#include "cdp/json_text.h"

namespace tarnwick {

using json = nlohmann::json;

namespace {

// The empty text reads as nothing: an element without text has no text.
std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

Result<std::optional<std::string>> Element::text() const {
  Result<std::string> r = runtime->block_on(run_element_future_with_cdp_timeout<std::string>(
      "read inner text", cdp::dom::read_string_property(client_element, "innerText")));
  if (!r) return fail(std::move(r.error()));
  return non_empty(std::move(*r));
}

Result<std::optional<std::string>> Element::html() const {
  Result<std::string> r = runtime->block_on(run_element_future_with_cdp_timeout<std::string>(
      "read outer html", cdp::dom::read_string_property(client_element, "outerHTML")));
  if (!r) return fail(std::move(r.error()));
  return non_empty(std::move(*r));
}

Result<std::optional<std::string>> Element::inner_html() const {
  Result<std::string> r = runtime->block_on(run_element_future_with_cdp_timeout<std::string>(
      "read inner html", cdp::dom::read_string_property(client_element, "innerHTML")));
  if (!r) return fail(std::move(r.error()));
  return non_empty(std::move(*r));
}

Result<std::optional<json>> Element::property(std::string name) const {
  return runtime->block_on(run_element_future_with_cdp_timeout<std::optional<json>>(
      "read property", cdp::dom::read_property(client_element, std::move(name))));
}

Result<std::optional<std::string>> Element::attr(std::string_view name) const {
  auto read_attribute = [this](std::string attribute, std::string label) {
    return runtime->block_on(run_element_future_with_cdp_timeout<std::optional<std::string>>(
        std::move(label), cdp::dom::read_attribute(client_element, std::move(attribute))));
  };
  // The URL as the browser resolved it against the document's base.
  auto resolved = [this](std::string property_name) -> Result<std::optional<std::string>> {
    Result<std::optional<json>> value = property(property_name);
    if (!value) return fail(std::move(value.error()));
    Result<std::optional<std::string>> text = value_as_optional_string(*value, property_name);
    if (!text) return fail(std::move(text.error()));
    if (*text && (*text)->empty()) return std::optional<std::string>();
    return text;
  };

  if (name == "text") return text();
  if (name == "html" || name == "outerHTML") return html();
  if (name == "innerHTML") return inner_html();
  if (name == "innerText") {
    // textContent, not innerText: the text of hidden descendants too, and
    // an empty text stays a text.
    Result<std::optional<json>> value = property("textContent");
    if (!value) return fail(std::move(value.error()));
    return value_as_optional_string(*value, "textContent");
  }
  if (name == "href") {
    Result<std::optional<std::string>> raw = read_attribute("href", "read href attribute");
    if (!raw || !*raw) return raw;
    // The resolved form rewrites a script or an address (scheme case,
    // escapes); the caller wants it as written.
    const std::string lowered = text::ascii_lower(**raw);
    if (lowered.starts_with("javascript:") || lowered.starts_with("mailto:")) return raw;
    return resolved("href");
  }
  if (name == "src") {
    Result<std::optional<std::string>> raw = read_attribute("src", "read src attribute");
    if (!raw || !*raw) return raw;
    return resolved("src");
  }
  return read_attribute(std::string(name), "read attribute");
}

Result<std::string> Element::tag() const {
  Result<std::optional<json>> value = property("tagName");
  if (!value) return fail(std::move(value.error()));
  if (!*value) return fail(TarnwickError::element_not_found(settings::element_tag_name_unavailable_message()));
  if (!(*value)->is_string()) {
    return fail(TarnwickError::javascript(settings::value_string_required_message(
        "tagName", cdp::compact_json(**value))));
  }
  return text::ascii_lower((*value)->get_ref<const std::string&>());
}

namespace {

// Runs a one-line attribute script on the element, after the connection check
// and relocation; the names are encoded only for the element that runs them.
Status run_attribute_script(const Element& element, std::string_view name, std::optional<std::string_view> value) {
  return element.with_resolved_status([&](const Element& target) -> Status {
    Result<std::string> name_text = json_string(name);
    if (!name_text) return fail(std::move(name_text.error()));
    std::string script;
    if (value) {
      Result<std::string> value_text = json_string(*value);
      if (!value_text) return fail(std::move(value_text.error()));
      script = "invoke(this, 'setAttribute', " + *name_text + ", " + *value_text + "); return true;";
    } else {
      script = "invoke(this, 'removeAttribute', " + *name_text + "); return true;";
    }
    // Through the element's interfaces: a form's control named setAttribute
    // would stand in for the method.
    Result<json> r = target.run_world_js(script);
    if (!r) return fail(std::move(r.error()));
    return {};
  });
}

}  // namespace

Status Element::set_attr(std::string_view name, std::string_view value) const {
  return run_attribute_script(*this, name, value);
}

Status Element::remove_attr(std::string_view name) const { return run_attribute_script(*this, name, std::nullopt); }

}  // namespace tarnwick
