// Element lookup on a page: find, find_all and the polling wait.
#include <algorithm>
#include <thread>

#include "element/element.h"
#include "error/interrupt.h"
#include "command/executor.h"
#include "page/page.h"
#include "session/html/selector.h"
#include "session/html/xpath.h"
#include "settings/text.h"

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

namespace {

// How the browser refuses a selector it cannot parse: DOM.querySelector's
// error, and the exception of a script's querySelector.
constexpr std::string_view kBrowserRefusals[] = {"DOM Error while querying", "is not a valid selector"};
// How document.evaluate refuses an XPath expression it can never answer:
// one it cannot compile, and one whose result is a number, a string or a
// boolean (count(//li), //li = 'a'), which no document ever turns into a
// node set.
constexpr std::string_view kBrowserXPathRefusals[] = {
    "is not a valid XPath expression", "contains unresolvable namespaces", "The result is not a node set"};

template <std::size_t N>
bool says_any(const std::string& text, const std::string_view (&phrases)[N]) {
  return std::any_of(std::begin(phrases), std::end(phrases),
                     [&](std::string_view r) { return text.find(r) != std::string::npos; });
}

// A selector or XPath expression the browser refused: it would refuse it on
// every later poll too. The error says why in our own engine's words (the
// browser's often only say that it failed); the browser's error stands where
// our engine takes the query. A query the browser takes is never refused
// here, even where our engine knows less than the browser.
std::optional<TarnwickError> unusable_selector(const Locator& locator, const TarnwickError& failure) {
  const std::string text = failure.text();
  if (locator.kind == LocatorKind::Css) {
    if (!says_any(text, kBrowserRefusals)) return std::nullopt;
    Result<html::Selector> compiled = html::Selector::compile(locator.query);
    if (compiled) return failure;
    return std::move(compiled.error());
  }
  if (!says_any(text, kBrowserXPathRefusals)) return std::nullopt;
  // Compiled as a document lookup would; safe on a caller's small stack.
  Result<void> compiled = html::check_xpath(text::trim(locator.query), locator.query);
  if (compiled) return failure;
  return std::move(compiled.error());
}

}  // namespace

Result<Element> Page::wait_for_raw(std::string_view locator, std::uint64_t timeout_ms) const {
  // Exactly one attempt for a timeout of 0.
  const WaitClock::time_point deadline = check_once_deadline(timeout_ms);
  const Result<Locator> parsed = Locator::parse(locator);
  for (;;) {
    Result<Element> found = find(locator);
    if (found) return found;
    // A tab that cannot answer and a selector or XPath expression that cannot
    // parse fail every later poll the same way; anything else may pass on the
    // next one (a node id that went stale between two commands of a lookup
    // included).
    if (std::optional<TarnwickError> gone = tab_gone_error(client_page_, &found.error())) return fail(std::move(*gone));
    if (!parsed) return found;
    if (std::optional<TarnwickError> unusable = unusable_selector(*parsed, found.error())) {
      return fail(std::move(*unusable));
    }
    if (deadline_passed(deadline)) {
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
