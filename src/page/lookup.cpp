// Element lookup on a page: find, find_all and the polling wait.
#include <thread>

#include "element/element.h"
#include "error/interrupt.h"
#include "page/executor.h"
#include "page/page.h"

namespace tarnwick {

Result<Element> Page::find(std::string_view locator_text) const {
  Result<Locator> locator = Locator::parse(locator_text);
  if (!locator) return fail(std::move(locator.error()));
  Result<std::uint64_t> script_timeout = javascript_timeout_ms();
  if (!script_timeout) return fail(std::move(script_timeout.error()));
  Result<cdp::dom::ClientElement> found =
      locator->kind == LocatorKind::Css
          ? runtime_->block_on(run_page_lookup_future_with_cdp_timeout(
                "find element", cdp::dom::find_element(client_page_, locator->query)))
          : runtime_->block_on(run_page_lookup_future_with_cdp_timeout(
                "find element by xpath", cdp::dom::find_element_by_xpath(client_page_, locator->query)));
  if (!found) return fail(std::move(found.error()));
  return Element::from_page(*this, std::move(*found), *script_timeout).with_query_path({std::move(*locator)});
}

Result<std::vector<Element>> Page::find_all(std::string_view locator_text) const {
  Result<Locator> locator = Locator::parse(locator_text);
  if (!locator) return fail(std::move(locator.error()));
  Result<std::uint64_t> script_timeout = javascript_timeout_ms();
  if (!script_timeout) return fail(std::move(script_timeout.error()));
  Result<std::vector<cdp::dom::ClientElement>> found =
      locator->kind == LocatorKind::Css
          ? runtime_->block_on(run_page_lookup_future_with_cdp_timeout(
                "find elements", cdp::dom::find_elements(client_page_, locator->query)))
          : runtime_->block_on(run_page_lookup_future_with_cdp_timeout(
                "find elements by xpath", cdp::dom::find_elements_by_xpath(client_page_, locator->query)));
  if (!found) return fail(std::move(found.error()));
  std::vector<Element> out;
  out.reserve(found->size());
  for (cdp::dom::ClientElement& c : *found) out.push_back(Element::from_page(*this, std::move(c), *script_timeout));
  return out;
}

Result<Element> Page::wait_for_raw(std::string_view locator, std::uint64_t timeout_ms) const {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    Result<Element> found = find(locator);
    if (found) return found;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= std::chrono::milliseconds(timeout_ms)) {
      return fail(TarnwickError::timeout(settings::wait_for_locator_timed_out_message(locator, found.error().text())));
    }
    if (!interrupt::sleep_for(std::chrono::milliseconds(100))) return fail(interrupt::interrupted_error());
  }
}

Result<Element> Page::wait_for(std::string_view locator_text, std::uint64_t timeout_ms) const {
  Result<Locator> locator = Locator::parse(locator_text);
  if (!locator) return fail(std::move(locator.error()));
  return wait_for_raw(locator->raw, timeout_ms);
}

}  // namespace tarnwick
