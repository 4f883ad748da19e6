// Pointer actions: click, hover, scroll into view and form submit.
//
// A click is done the way a person does it: the element is brought into
// view, given time to get a box and to stand still, required to be enabled,
// displayed, inside the viewport and uncovered, and then pressed with real
// mouse events at a point near its top edge (or, asked for, at an offset
// from its top-left corner, with another button or several clicks). Options
// of a select and clicks asked for by script take a script road instead, and
// so does an element that never gets a box (a label's hidden control is
// clicked through it).
//
// A press or release that opens a JavaScript dialog ends the click there, as
// done: the browser would answer it only once the dialog is closed.
//
// Each operation resolves the element once, at its start, and acts on that
// node from then on. Its steps ask whether the node is still connected in
// the round trip they make anyway (Element::steps_check_connection; a scroll
// into view is told so by the browser): a node that the page replaced with
// a copy while the click waited for it to be ready (a re-render, a rewrite
// of the document) sends the click back to its start, on the copy, until
// the mouse press goes out.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <thread>
#include <variant>

#include "cdp/domain_dom.h"
#include "cdp/domain_input.h"
#include "cdp/domain_page.h"
#include "element/element.h"
#include "error/interrupt.h"

namespace tarnwick {

using json = nlohmann::json;

namespace {


constexpr std::uint64_t kDefaultTimeoutMs = 1500;
constexpr auto kBoxPoll = std::chrono::milliseconds(1);
constexpr auto kStillnessInterval = std::chrono::milliseconds(100);

constexpr std::string_view kScrollLabel = "scroll into view";
constexpr std::string_view kMoveLabel = "move mouse";
constexpr std::string_view kHoverLabel = "hover";
constexpr std::string_view kFrontLabel = "bring to front";
constexpr std::string_view kMouseButtonLabel = "Element::click_at_point()";

// The library's scripts run in the lookup world (element.h run_world_js)
// and take members that a form's named controls could stand in for through
// read and invoke (cdp/domain_dom.h).
constexpr std::string_view kOptionScript =
    "const select = invoke(this, 'closest', 'select'); if (!(select instanceof HTMLSelectElement)) return false; "
    "if (!read(this, 'selected')) { this.selected = true; } else if (read(select, 'multiple')) { this.selected = false; } "
    "invoke(select, 'dispatchEvent', new Event('input', { bubbles: true })); "
    "invoke(select, 'dispatchEvent', new Event('change', { bubbles: true })); return true;";

// A click asked for by script calls the element's own click() in the page's
// world, where a page that replaced or wrapped it hears the click as it
// would a user's script's; the script uses no built-in the page could have
// replaced. Where the element has no click() of its own that is a function
// (a form whose control is named "click"), the lookup world clicks it with
// the interface's method: the page's listeners hear that click all the same.
constexpr std::string_view kPageWorldClick =
    "function() { if (typeof this.click !== 'function') { return false; } this.click(); return true; }";
constexpr std::string_view kWorldClick = "invoke(this, 'click'); return true;";

// A box-less label passes the click on to the control it names, as a click
// on its text would; anything else is clicked as by a script (false here).
constexpr std::string_view kLabelProxyClickScript =
    "const named = read(this, 'htmlFor'); const proxy = named && invoke(document, 'getElementById', named); "
    "if (this instanceof HTMLLabelElement && proxy) { invoke(proxy, 'click'); return true; } return false;";

// Horizontally centred, three pixels below the inner edge of the top border:
// the top row is what a person aims at in a tall element (a card's heading,
// a textarea's first line), while its centre often lies on some child with
// clicks of its own.
constexpr std::string_view kClickPointScript =
    "const rect = invoke(this, 'getBoundingClientRect'); if (!rect.width || !rect.height) { return null; } "
    "const centerX = rect.left + rect.width / 2; const top = rect.top + read(this, 'clientTop') + 3; "
    "return JSON.stringify([centerX, top]);";

constexpr std::string_view kSubmitScript =
    "const form = read(this, 'tagName') === 'FORM' ? this : read(this, 'form'); "
    "if (!(form instanceof HTMLFormElement)) return false; invoke(form, 'requestSubmit'); return true;";

// A click by script (kPageWorldClick, kWorldClick): true once the click
// went in, false when the page's own click() threw.
Result<bool> script_click(const Element& element, bool user_gesture) {
  Result<cdp::runtime::EvaluateResult> clicked = element.runtime->block_on(element.call_js_fn_with_timeout(
      std::max<std::uint64_t>(element.javascript_timeout_ms, 1), std::string(kPageWorldClick), true, user_gesture));
  if (!clicked) return fail(std::move(clicked.error()));
  if (clicked->exception_details) return false;
  if (clicked->result.value != json(false)) return true;
  Result<json> by_interface = element.run_world_js(kWorldClick, user_gesture);
  if (!by_interface) return fail(std::move(by_interface.error()));
  return by_interface->is_boolean() && by_interface->get<bool>();
}

Result<bool> run_bool_script(const Element& element, std::string_view script, std::string_view label) {
  Result<json> value = element.run_world_js(script);
  if (!value) return fail(std::move(value.error()));
  return value_as_bool(*value, label);
}

cdp::dom::NodeRef node_ref(const cdp::dom::ClientElement& client) {
  cdp::dom::NodeRef ref;
  if (client.backend_node_id != 0) {
    ref.backend_node_id = client.backend_node_id;
  } else {
    ref.object_id = client.object_id;
  }
  return ref;
}

// The browser refuses to scroll to a node that is not laid out (display:
// none, or inside such a subtree). There is nothing to bring into view, and
// the box checks that follow decide what such an element gets: the click's
// script fallback, the hover's failure.
cdp::Task<Status> scroll_if_laid_out(cdp::Session session, cdp::dom::NodeRef ref) {
  Status scrolled = co_await cdp::dom::scroll_into_view_if_needed(session, ref);
  if (!scrolled && scrolled.error().detail().find("Node does not have a layout object") != std::string::npos) {
    co_return Status{};
  }
  co_return scrolled;
}

// The client's scroll into view, on the node as it is.
Status scroll_into_view(const Element& element) {
  Result<std::monostate> scrolled = element.runtime->block_on(run_element_future_with_cdp_timeout(
      std::string(kScrollLabel),
      valueless(scroll_if_laid_out(element.client_page.session(), node_ref(element.client_element)))));
  if (!scrolled) return fail(std::move(scrolled.error()));
  return {};
}

cdp::Task<Status> mouse_clicks(cdp::Page page, Point point, MouseButton button, std::uint32_t click_count) {
  const std::uint32_t clicks = std::max<std::uint32_t>(click_count, 1);
  for (std::uint32_t i = 1; i <= clicks; ++i) {
    // Before each move: another thread may have brought its own tab forward
    // since the last one.
    Status front = co_await bring_to_front_for_input(page);
    if (!front) co_return front;
    cdp::Task<Result<std::monostate>> moving = run_element_page_future_with_cdp_timeout(
        std::string(kMoveLabel), valueless(cdp::input::move_mouse(page, point.first, point.second)));
    Result<std::monostate> moved = co_await std::move(moving);
    if (!moved) co_return fail(std::move(moved.error()));

    const cdp::input::MouseEvent press{.type = "mousePressed",
                                       .x = point.first,
                                       .y = point.second,
                                       .button = std::string(mouse_button_name(button)),
                                       .buttons = mouse_button_bit(button),
                                       .click_count = static_cast<int>(std::min<std::uint32_t>(i, INT32_MAX))};
    cdp::Task<Result<bool>> pressing = run_page_future_with_cdp_timeout(
        cdp::input::dispatch_mouse_event(page.session(), press), std::string(kMouseButtonLabel));
    Result<bool> pressed = co_await std::move(pressing);
    if (!pressed) co_return fail(std::move(pressed.error()));
    // A dialog opened on the press: the click has happened as far as the
    // page lets it, and the dialog now waits for its answer.
    if (*pressed) co_return Status{};

    cdp::input::MouseEvent release = press;
    release.type = "mouseReleased";
    release.buttons = 0;
    cdp::Task<Result<bool>> releasing = run_page_future_with_cdp_timeout(
        cdp::input::dispatch_mouse_event(page.session(), release), std::string(kMouseButtonLabel));
    Result<bool> released = co_await std::move(releasing);
    if (!released) co_return fail(std::move(released.error()));
    if (*released) co_return Status{};
  }
  co_return Status{};
}

// One stillness sample: (width, height, left, top) in page coordinates, so
// that scrolling the page is no movement. None without a box.
using Sample = std::array<double, 4>;

Result<std::optional<Sample>> stillness_sample(const Element& element) {
  Result<std::optional<std::vector<Point>>> corners = element.rect_corners();
  if (!corners) return fail(std::move(corners.error()));
  if (!*corners || (*corners)->size() < 3) return std::optional<Sample>();
  const std::vector<Point>& c = **corners;
  return std::optional<Sample>(
      Sample{std::fabs(c[1].first - c[0].first), std::fabs(c[2].second - c[0].second), c[0].first, c[0].second});
}

Status page_operation(std::string detail) { return fail(TarnwickError::page_operation(std::move(detail))); }

// The offset of the element's frame in the top-level viewport, with the
// click's errors.
Result<Point> click_frame_offset(const Element& element) {
  Result<std::optional<Point>> offset = element.frame_viewport_offset();
  if (!offset) {
    return fail(TarnwickError::page_operation(settings::resolve_frame_viewport_offset_failed_message(offset.error().text())));
  }
  if (!*offset) return fail(TarnwickError::page_operation(settings::element_frame_viewport_offset_unavailable_message()));
  return **offset;
}

// A coordinate rounded to a whole pixel, halves away from zero, saturating
// at the ends of the signed 64-bit range.
std::int64_t whole_pixel(double value) {
  const double rounded = std::round(value);
  if (std::isnan(rounded)) return 0;
  if (rounded >= 9223372036854775807.0) return INT64_MAX;
  if (rounded <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(rounded);
}

// With an offset: the box's top-left corner moved by the offsets (a missing
// one counts as 0); without: the box's midpoint. Then moved by the frame
// offset and rounded.
Result<TargetPoint> offset_target_point_in(const Element& element, std::optional<double> offset_x,
                                           std::optional<double> offset_y, Point frame_offset) {
  std::optional<Point> base;
  if (offset_x || offset_y) {
    Result<std::optional<std::vector<Point>>> corners = element.rect_viewport_corners();
    if (!corners) return fail(std::move(corners.error()));
    if (*corners && !(*corners)->empty()) {
      base = Point{(*corners)->front().first + offset_x.value_or(0.0), (*corners)->front().second + offset_y.value_or(0.0)};
    }
  } else {
    Result<std::optional<Point>> middle = element.rect_viewport_midpoint();
    if (!middle) return fail(std::move(middle.error()));
    base = *middle;
  }
  if (!base) return fail(TarnwickError::page_operation(settings::element_no_visible_rect_message()));
  return TargetPoint{whole_pixel(frame_offset.first + base->first), whole_pixel(frame_offset.second + base->second)};
}

// The readiness sequence and the mouse click of a resolved element, after
// the script roads. Every wait is bounded by the one deadline.
Result<bool> click_when_ready(const Element& element, std::uint64_t timeout_ms, bool wait_stable) {
  const WaitClock::time_point deadline = deadline_after(timeout_ms);
  if (Status scrolled = scroll_into_view(element); !scrolled) return fail(std::move(scrolled.error()));

  for (;;) {
    Result<bool> boxed = element.has_rect();
    if (!boxed) return fail(poll_failure(element.client_page, std::move(boxed.error())));
    if (*boxed) break;
    if (WaitClock::now() >= deadline) {
      Result<bool> clicked = run_bool_script(element, kLabelProxyClickScript, "fallback click");
      if (clicked && !*clicked) clicked = script_click(element, false);
      if (clicked && *clicked) return true;
      return fail(TarnwickError::page_operation(settings::click_failed_no_rect_message()));
    }
    if (!interrupt::sleep_for(kBoxPoll)) return fail(interrupt::interrupted_error());
  }

  if (wait_stable) {
    const std::uint64_t left = remaining_timeout_ms(deadline);
    if (left == 0) return fail(TarnwickError::page_operation(settings::click_failed_not_stopped_message()));
    Result<bool> still = element.wait_until_stop_moving(left);
    if (!still) return fail(std::move(still.error()));
    if (!*still) return fail(TarnwickError::page_operation(settings::click_failed_not_stopped_message()));
  }

  for (;;) {
    Result<bool> enabled = element.is_enabled();
    if (!enabled) return fail(poll_failure(element.client_page, std::move(enabled.error())));
    if (*enabled) {
      Result<bool> displayed = element.is_displayed();
      if (!displayed) return fail(poll_failure(element.client_page, std::move(displayed.error())));
      if (*displayed) break;
    }
    if (WaitClock::now() >= deadline) {
      return fail(TarnwickError::page_operation(settings::click_failed_hidden_or_disabled_message()));
    }
    if (!interrupt::sleep_for(kBoxPoll)) return fail(interrupt::interrupted_error());
  }

  // Scrolling has already done what it can: an element still outside is
  // placed there (fixed, or in a box that does not scroll) and waiting would
  // not bring it in.
  Result<bool> in_view = element.is_in_viewport();
  if (!in_view) return fail(std::move(in_view.error()));
  if (!*in_view) return fail(TarnwickError::page_operation(settings::click_failed_outside_viewport_message()));

  const std::uint64_t left = remaining_timeout_ms(deadline);
  if (left == 0) return fail(TarnwickError::page_operation(settings::click_failed_covered_message()));
  Result<bool> uncovered = element.wait_until_not_covered(left);
  if (!uncovered) return fail(std::move(uncovered.error()));
  if (!*uncovered) return fail(TarnwickError::page_operation(settings::click_failed_covered_message()));

  if (Status clicked = element.click_at_runtime(std::nullopt, std::nullopt, MouseButton::Left, 1); !clicked) {
    return fail(std::move(clicked.error()));
  }
  return true;
}

Result<bool> click_resolved(const Element& element, bool by_js, std::uint64_t timeout_ms, bool wait_stable) {
  Result<std::string> tag = element.tag();
  if (!tag) return fail(std::move(tag.error()));
  if (*tag == "option") {
    Result<bool> selected = run_bool_script(element, kOptionScript, "option click via select");
    if (!selected) return fail(std::move(selected.error()));
    if (*selected) return true;
  }
  if (by_js) {
    // As a user's click: a script click without user activation opens no
    // file chooser and no popup. A page's own click() that throws has had
    // the click as far as the page lets it.
    Result<bool> clicked = script_click(element, true);
    if (!clicked) return fail(std::move(clicked.error()));
    return true;
  }
  return click_when_ready(element, timeout_ms, wait_stable);
}

Status hover_resolved(const Element& element, std::optional<double> offset_x, std::optional<double> offset_y,
                      std::uint64_t timeout_ms) {
  const WaitClock::time_point deadline = deadline_after(timeout_ms);
  auto not_ready = [] { return page_operation(settings::hover_failed_message()); };
  if (Status scrolled = scroll_into_view(element); !scrolled) return scrolled;

  Result<std::optional<std::vector<Point>>> corners = element.rect_viewport_corners();
  if (!corners) return fail(std::move(corners.error()));
  if (!*corners) return not_ready();

  const std::uint64_t left = remaining_timeout_ms(deadline);
  if (left == 0) return not_ready();
  Result<bool> still = element.wait_until_stop_moving(left);
  if (!still) return fail(std::move(still.error()));
  if (!*still) return not_ready();

  Result<bool> displayed = element.is_displayed();
  if (!displayed) return fail(std::move(displayed.error()));
  if (!*displayed) return not_ready();
  Result<bool> in_view = element.is_in_viewport();
  if (!in_view) return fail(std::move(in_view.error()));
  if (!*in_view) return not_ready();
  Result<bool> covered = element.is_covered();
  if (!covered) return fail(std::move(covered.error()));
  if (*covered) return not_ready();

  if (Status front = bring_to_front_for_input(element); !front) return front;
  if (!offset_x && !offset_y) {
    Result<std::monostate> hovered = element.runtime->block_on(run_element_future_with_cdp_timeout(
        std::string(kHoverLabel),
        valueless(cdp::input::hover_node(element.client_page, node_ref(element.client_element)))));
    if (!hovered) return fail(std::move(hovered.error()));
    return {};
  }
  // The target point lies in the viewport of the element's own document;
  // the mouse moves in the top-level one, so the frame's offset is added as
  // for a click.
  Result<Point> frame_offset = click_frame_offset(element);
  if (!frame_offset) return fail(std::move(frame_offset.error()));
  Result<TargetPoint> target = offset_target_point_in(element, offset_x, offset_y, *frame_offset);
  if (!target) return fail(std::move(target.error()));
  Result<std::monostate> moved = element.runtime->block_on(run_element_page_future_with_cdp_timeout(
      std::string(kMoveLabel), valueless(cdp::input::move_mouse(element.client_page, static_cast<double>(target->first),
                                                                static_cast<double>(target->second)))));
  if (!moved) return fail(std::move(moved.error()));
  return {};
}

// Scrolls the window so that the element's vertical centre sits at the
// viewport's.
constexpr std::string_view kCentreScript =
    "const rect = invoke(this, 'getBoundingClientRect'); "
    "const delta = rect.top + rect.height / 2 - window.innerHeight / 2; "
    "window.scrollBy(0, delta); return true;";

Status scroll_resolved(const Element& element, int mode) {
  if (Status scrolled = scroll_into_view(element); !scrolled) return scrolled;
  if (mode == 2) {
    // Only what is hidden under something is moved; a failed test leaves
    // the element where it is.
    Result<bool> covered = element.is_covered();
    if (!covered || !*covered) return {};
  } else if (mode != 1) {
    return {};
  }
  Result<json> centred = element.run_world_js(kCentreScript);
  if (!centred) return fail(std::move(centred.error()));
  return {};
}

}  // namespace

cdp::Task<Status> bring_to_front_for_input(cdp::Page page) {
  Result<std::monostate> shown = co_await run_element_page_future_with_cdp_timeout(
      std::string(kFrontLabel), valueless(cdp::page::bring_to_front(page.session())));
  if (!shown) co_return fail(std::move(shown.error()));
  co_return Status{};
}

Status bring_to_front_for_input(const Element& element) {
  return element.runtime->block_on(bring_to_front_for_input(element.client_page));
}

std::string_view mouse_button_name(MouseButton button) {
  switch (button) {
    case MouseButton::None: return "none";
    case MouseButton::Left: return "left";
    case MouseButton::Right: return "right";
    case MouseButton::Middle: return "middle";
    case MouseButton::Back: return "back";
    case MouseButton::Forward: return "forward";
  }
  return "none";
}

int mouse_button_bit(MouseButton button) {
  switch (button) {
    case MouseButton::None: return 0;
    case MouseButton::Left: return 1;
    case MouseButton::Right: return 2;
    case MouseButton::Middle: return 4;
    case MouseButton::Back: return 8;
    case MouseButton::Forward: return 16;
  }
  return 0;
}

Point rounded_click_point(Point frame_offset, Point in_frame) {
  return Point{std::round(frame_offset.first + in_frame.first), std::round(frame_offset.second + in_frame.second)};
}

Result<bool> Element::click() const { return click_with_options(false, kDefaultTimeoutMs, true); }

Result<bool> Element::click_with_timeout(std::uint64_t timeout_ms) const {
  return click_with_options(false, timeout_ms, true);
}

Result<bool> Element::click_with_options(bool by_js, std::optional<std::uint64_t> timeout_ms, bool wait_stable) const {
  return with_resolved_within<bool>(timeout_ms.value_or(kDefaultTimeoutMs), [&](const Element& target,
                                                                              std::uint64_t left) -> Result<bool> {
    // Whichever step of the click its tab's going cuts short (the waits, the
    // scroll, the frame offset, the press), the click says so plainly.
    Result<bool> clicked = click_resolved(target, by_js, left, wait_stable);
    if (!clicked) return fail(poll_failure(target.client_page, std::move(clicked.error())));
    return clicked;
  });
}

Status Element::hover() const { return hover_with_timeout(kDefaultTimeoutMs); }

Status Element::hover_with_timeout(std::uint64_t timeout_ms) const {
  return hover_with_offset_and_timeout(std::nullopt, std::nullopt, timeout_ms);
}

Status Element::hover_with_offset_and_timeout(std::optional<double> offset_x, std::optional<double> offset_y,
                                              std::uint64_t timeout_ms) const {
  return with_resolved_status_within(timeout_ms, [&](const Element& target, std::uint64_t left) {
    return hover_resolved(target, offset_x, offset_y, left);
  });
}

Status Element::scroll_to_see(int mode) const {
  return with_resolved_status([mode](const Element& target) { return scroll_resolved(target, mode); });
}

Status Element::submit() const {
  return with_resolved_status([](const Element& target) -> Status {
    Result<bool> submitted = run_bool_script(target, kSubmitScript, "submit");
    if (!submitted) return fail(std::move(submitted.error()));
    if (!*submitted) return page_operation(settings::submit_failed_no_form_message());
    return {};
  });
}

Result<TargetPoint> Element::offset_target_point(std::optional<double> offset_x, std::optional<double> offset_y) const {
  return offset_target_point_in(*this, offset_x, offset_y, Point{0.0, 0.0});
}

Status Element::click_at_runtime(std::optional<double> offset_x, std::optional<double> offset_y, MouseButton button,
                                 std::uint32_t click_count) const {
  // Once more: the waits may have let the page scroll the element away.
  if (Status scrolled = scroll_into_view(*this); !scrolled) return scrolled;

  Result<Point> offset = click_frame_offset(*this);
  if (!offset) return fail(std::move(offset.error()));

  if (offset_x || offset_y) {
    Result<std::optional<std::vector<Point>>> corners = rect_viewport_corners();
    if (!corners) return fail(std::move(corners.error()));
    if (!*corners || (*corners)->empty()) return page_operation(settings::element_no_visible_rect_message());
    const Point corner = (*corners)->front();
    const Point moved{corner.first + offset_x.value_or(0.0), corner.second + offset_y.value_or(0.0)};
    return dispatch_mouse_click(rounded_click_point(*offset, moved), button, click_count);
  }

  Result<json> value = run_world_js(kClickPointScript);
  if (!value) return fail(std::move(value.error()));
  if (value->is_null()) return page_operation(settings::element_no_visible_rect_message());
  Result<Point> in_frame = value_as_f64_pair(*value, "element viewport click point");
  if (!in_frame) return fail(std::move(in_frame.error()));

  return dispatch_mouse_click(rounded_click_point(*offset, *in_frame), button, click_count);
}

Status Element::dispatch_mouse_click(Point point, MouseButton button, std::uint32_t click_count) const {
  ActionInputs::sending();
  Status clicked = runtime->block_on(mouse_clicks(client_page, point, button, click_count));
  // The release of a click whose handler still runs waits on the tab: when
  // the tab goes meanwhile, that is what the click reports.
  if (!clicked) return fail(poll_failure(client_page, std::move(clicked.error())));
  return clicked;
}

Result<bool> Element::wait_until_stop_moving(std::uint64_t timeout_ms) const {
  const WaitClock::time_point deadline = deadline_after(timeout_ms);
  Result<std::optional<Sample>> previous = stillness_sample(*this);
  if (!previous) return fail(std::move(previous.error()));
  if (!*previous) return false;
  while (WaitClock::now() < deadline) {
    if (!interrupt::sleep_for(kStillnessInterval)) return fail(interrupt::interrupted_error());
    Result<std::optional<Sample>> next = stillness_sample(*this);
    if (!next) return fail(poll_failure(client_page, std::move(next.error())));
    if (!*next) return false;
    if (**next == **previous) return true;
    previous = std::move(next);
  }
  return false;
}

}  // namespace tarnwick
