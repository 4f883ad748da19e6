// State checks of an element and the waits that poll them. They run on the
// node as it is: a check never relocates.
#include <algorithm>
#include <chrono>
#include <thread>

#include "cdp/domain_dom.h"
#include "element/element.h"
#include "error/interrupt.h"

namespace tarnwick {

using json = nlohmann::json;

namespace {

// The element's own style hides it; beyond that it needs a layout box in
// a rendered subtree, which also rules out a removed node and a child of a
// `display: none` ancestor. Two kinds of element have no box of their own
// and are still shown: a `display: contents` element (its children are laid
// out in its parent) and the option of a closed drop-down (drawn by its
// select). Zero opacity and a place outside the viewport stay displayed.
// The scripts take the element's members through read and invoke (see
// cdp/domain_dom.h): the element may be a form whose named controls hide
// its own, its root a document whose named images hide the document's.
constexpr std::string_view kDisplayedScript =
    "const shown = (el) => {"
    " const style = window.getComputedStyle(el);"
    " if (style.visibility === 'hidden' || style.display === 'none' || read(el, 'hidden')) { return false; }"
    " if (typeof read(el, 'checkVisibility') !== 'function' || invoke(el, 'checkVisibility')) { return true; }"
    " if (!read(el, 'isConnected')) { return false; }"
    " if (style.display === 'contents') {"
    "  const up = read(el, 'parentNode');"
    "  const parent = read(el, 'parentElement') || (up && read(up, 'host'));"
    "  return parent ? shown(parent) : true;"
    " }"
    " const name = read(el, 'localName');"
    " if (name === 'option' || name === 'optgroup') {"
    "  const select = invoke(el, 'closest', 'select');"
    "  return select ? shown(select) : false;"
    " }"
    " return false;"
    "};"
    " return shown(this);";

// `:disabled` also covers a control inside a disabled fieldset.
constexpr std::string_view kEnabledScript = "return !invoke(this, 'matches', ':disabled');";

// Through the node's interfaces: a form's control named isConnected would
// make a removed form look connected.
constexpr std::string_view kAliveScript = "return !!read(this, 'isConnected');";

constexpr std::string_view kInViewportScript =
    "const rect = invoke(this, 'getBoundingClientRect'); if (!rect.width || !rect.height) { return false; } "
    "const x = rect.left + rect.width / 2; const y = rect.top + rect.height / 2; "
    "return x >= 0 && y >= 0 && x <= window.innerWidth && y <= window.innerHeight;";

constexpr std::string_view kCoveredScript =
    "const rect = invoke(this, 'getBoundingClientRect'); if (!rect.width || !rect.height) { return false; } "
    "const x = Math.min(Math.max(rect.left + rect.width / 2, 0), window.innerWidth - 1); "
    "const y = Math.min(Math.max(rect.top + rect.height / 2, 0), window.innerHeight - 1); "
    "const root = invoke(this, 'getRootNode'); "
    "const top = typeof read(root, 'elementFromPoint') === 'function' ? invoke(root, 'elementFromPoint', x, y) "
    ": invoke(document, 'elementFromPoint', x, y); "
    "return !!top && top !== this && !invoke(this, 'contains', top);";

constexpr auto kPollInterval = std::chrono::milliseconds(50);

Result<bool> run_state_script(const Element& element, std::string_view script, std::string_view label) {
  Result<json> value = element.run_world_js(script);
  if (!value) return fail(std::move(value.error()));
  return value_as_bool(*value, label);
}

// A call on an element whose document, node or tab is gone: what
// left_its_document names, and the browser's text for a closed tab's session
// and the client's own for a call pending when the tab's session ended. A
// lost browser connection is none of them: the element may still be there.
constexpr std::string_view kSessionGoneTexts[] = {
    "Session with given id not found",
    "session detached:",
};

bool element_gone(const Element& element, const TarnwickError& error) {
  if (element.client_page.session_detached()) return true;
  if (error.root_variant() != ErrorVariant::JavaScript) return false;
  if (left_its_document(error)) return true;
  const std::string& detail = error.detail();
  return std::any_of(std::begin(kSessionGoneTexts), std::end(kSessionGoneTexts),
                     [&](std::string_view text) { return detail.find(text) != std::string::npos; });
}

enum class PollFailure { kept, means_done };

Result<bool> poll_state(const Element& element, std::string_view script, std::string_view label, bool awaited,
                        std::uint64_t timeout_ms, PollFailure gone_means) {
  const WaitClock::time_point deadline = deadline_after(timeout_ms);
  for (;;) {
    Result<bool> state = run_state_script(element, script, label);
    if (state && *state == awaited) return true;
    if (!state) {
      if (gone_means == PollFailure::means_done && element_gone(element, state.error())) return true;
      // An operation's step on a node no longer connected: the operation
      // starts again on the node found again, not after this wait.
      if (detached_from_document(state.error())) return fail(std::move(state.error()));
      // Other failures are "not yet", but not a tab that can answer no more.
      if (std::optional<TarnwickError> gone = tab_gone_error(element.client_page, &state.error())) {
        return fail(std::move(*gone));
      }
      if (deadline_passed(deadline)) return fail(std::move(state.error()));
    } else if (deadline_passed(deadline)) {
      break;
    }
    if (!interrupt::sleep_for(kPollInterval)) return fail(interrupt::interrupted_error());
  }
  if (settings::snapshot().raise_on_wait_timeout) return fail(settings::timeout_error("Element::wait_until()", timeout_ms));
  return false;
}

}  // namespace

Result<bool> Element::is_displayed() const { return run_state_script(*this, kDisplayedScript, "displayed"); }

Result<bool> Element::is_enabled() const { return run_state_script(*this, kEnabledScript, "enabled"); }

Result<bool> Element::is_alive() const {
  Result<json> value = run_world_js(kAliveScript);
  if (!value) return false;
  return value_as_bool(*value, "alive");
}

Result<bool> Element::is_in_viewport() const { return run_state_script(*this, kInViewportScript, "in_viewport"); }

Result<bool> Element::is_covered() const { return run_state_script(*this, kCoveredScript, "covered"); }

Result<bool> Element::wait_until_displayed(std::uint64_t timeout_ms) const {
  return poll_state(*this, kDisplayedScript, "displayed", true, timeout_ms, PollFailure::kept);
}

Result<bool> Element::wait_until_hidden(std::uint64_t timeout_ms) const {
  return poll_state(*this, kDisplayedScript, "displayed", false, timeout_ms, PollFailure::means_done);
}

Result<bool> Element::wait_until_not_covered(std::uint64_t timeout_ms) const {
  return poll_state(*this, kCoveredScript, "covered", false, timeout_ms, PollFailure::kept);
}

}  // namespace tarnwick
