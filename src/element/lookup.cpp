// Lookups below an element.
#include "element/element.h"

#include "cdp/lookup_world.h"
#include "tab/script.h"

namespace tarnwick {

namespace {

// The element hits of an XPath evaluated with the element as its context
// node, in document order, in the element's own document (a frame's, or the
// one around a shadow tree): the first only, or all. It runs in the lookup
// world and comes back as objects: nothing is marked in the page and no page
// script takes part. The first hit comes back alone, so a single lookup
// neither collects the rest nor lists them.
cdp::Task<Result<std::vector<cdp::dom::ClientElement>>> relative_xpath_hits(cdp::dom::ClientElement element,
                                                                            std::string xpath, bool first_only) {
  std::string declaration = cdp::dom::xpath_below_declaration(first_only);
  Result<cdp::dom::WorldHits> hits = co_await cdp::dom::call_in_lookup_world(
      element.page, std::move(element.world_object_id), std::move(declaration), std::move(xpath));
  if (!hits) co_return fail(std::move(hits.error()));
  if (hits->exception) {
    co_return fail(TarnwickError::browser_operation(cdp::dom::exception_first_line(*hits->exception)));
  }
  co_return std::move(hits->elements);
}

std::vector<Element> wrap_children(const Element& parent, std::vector<cdp::dom::ClientElement> clients) {
  std::vector<Element> out;
  out.reserve(clients.size());
  for (cdp::dom::ClientElement& c : clients) {
    Element e = parent.from_resolved_inner(std::move(c));
    e.query_path.reset();
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<Element>> xpath_below(const Element& parent, std::string_view xpath, bool first_only) {
  std::string query = relative_xpath(xpath);
  // Text that cannot travel as JSON fails here, before any command.
  Result<std::string> literal = json_string(query);
  if (!literal) return fail(std::move(literal.error()));
  Result<std::vector<cdp::dom::ClientElement>> found =
      parent.runtime->block_on(run_element_lookup_future_with_cdp_timeout(
          first_only ? "find element by xpath" : "find elements by xpath",
          relative_xpath_hits(parent.client_element, std::move(query), first_only)));
  if (!found) return fail(std::move(found.error()));
  return wrap_children(parent, std::move(*found));
}

}  // namespace

Result<std::vector<Element>> Element::find_all_by_xpath(std::string_view xpath) const {
  return xpath_below(*this, xpath, false);
}

Result<Element> Element::find(std::string_view locator_text) const {
  Result<Locator> locator = Locator::parse(locator_text);
  if (!locator) return fail(std::move(locator.error()));
  return with_resolved<Element>([&](const Element& e) -> Result<Element> {
    std::optional<std::vector<Locator>> path = e.query_path_with(*locator);
    Result<Element> child = [&]() -> Result<Element> {
      if (locator->kind == LocatorKind::XPath) {
        Result<std::vector<Element>> first = xpath_below(e, locator->query, true);
        if (!first) return fail(std::move(first.error()));
        return nth_element_from_start(std::move(*first), 1, "child element not found");
      }
      Result<cdp::dom::ClientElement> found = e.runtime->block_on(run_element_lookup_future_with_cdp_timeout(
          "find element", cdp::dom::find_child_element(e.client_element, locator->query)));
      if (!found) return fail(std::move(found.error()));
      return e.from_resolved_inner(std::move(*found));
    }();
    if (!child) return fail(std::move(child.error()));
    child->query_path = std::move(path);
    return child;
  });
}

Result<std::vector<Element>> Element::find_all(std::string_view locator_text) const {
  Result<Locator> locator = Locator::parse(locator_text);
  if (!locator) return fail(std::move(locator.error()));
  return with_resolved<std::vector<Element>>([&](const Element& e) -> Result<std::vector<Element>> {
    if (locator->kind == LocatorKind::XPath) return e.find_all_by_xpath(locator->query);
    Result<std::vector<cdp::dom::ClientElement>> found = e.runtime->block_on(run_element_lookup_future_with_cdp_timeout(
        "find elements", cdp::dom::find_child_elements(e.client_element, locator->query)));
    if (!found) return fail(std::move(found.error()));
    return wrap_children(e, std::move(*found));
  });
}

}  // namespace tarnwick
