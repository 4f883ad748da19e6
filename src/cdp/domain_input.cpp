/*
 * Turns mouse and key event structs into Input domain command parameters, sends them on a tab's
 * session, and reads each answer as whether a dialog that the input opened cut the action short.
 * Hovering chains DOM calls: scroll the node into view, read its content quads, then move the
 * mouse to the first quad's centre. Key presses go through keyboard rows: a key name, or each
 * keystroke of a text, is resolved to a row first, and each row is then sent as a key down
 * followed by a key up, stopping at the first dialog cut.
 */
#include "cdp/domain_input.h"

#include <fmt/format.h>

#include "cdp/json_fields.h"
#include "settings/settings.h"

namespace tarnwick::cdp::input {

using json = nlohmann::json;
using namespace fields;

// ---- mouse ----

json mouse_event_params(const MouseEvent& event) {
  json p = json::object();
  p["type"] = event.type;
  p["x"] = event.x;
  p["y"] = event.y;
  // type, x and y are always sent; button, buttons and clickCount go through put, so an event that
  // lacks them leaves them out of the command.
  put(p, "button", event.button);
  put(p, "buttons", event.buttons);
  put(p, "clickCount", event.click_count);
  return p;
}

namespace {

// A dialog that the input opened holds the answer; the connection answers
// for it, and says so.
Task<Result<bool>> dialog_cut(Task<Result<json>> call) {
  // The call's answer record is handed to is_dialog_cut_answer, and its verdict becomes the
  // result.
  return map_answer<bool>(std::move(call), [](json&& r) -> Result<bool> { return is_dialog_cut_answer(r); });
}

}  // namespace

Task<Result<bool>> dispatch_mouse_event(const Session& s, MouseEvent event) {
  return dialog_cut(s.call("Input.dispatchMouseEvent", mouse_event_params(event)));
}

Task<Status> move_mouse(Page page, double x, double y) {
  const MouseEvent move{.type = "mouseMoved", .x = x, .y = y};
  // A cut by a dialog still counts as success here: only a failed call is passed on.
  Result<bool> moved = co_await dispatch_mouse_event(page.session(), move);
  if (!moved) co_return fail(std::move(moved.error()));
  co_return Status{};
}

Task<Status> hover_node(Page page, dom::NodeRef ref) {
  // Scrolling comes first so that the quads read next give the node's place in the viewport after
  // any scroll.
  Status scrolled = co_await dom::scroll_into_view_if_needed(page.session(), ref);
  if (!scrolled) co_return fail(std::move(scrolled.error()));
  Result<std::vector<dom::Quad>> quads = co_await dom::get_content_quads(page.session(), ref);
  if (!quads) co_return fail(std::move(quads.error()));
  if (quads->empty()) co_return fail(TarnwickError::browser_operation("the node has no content quad to hover"));
  const dom::Quad& q = quads->front();
  // The centre is the mean of the four corners: corners (10,20), (110,20), (110,60) and (10,60)
  // give x = 240/4 = 60 and y = 160/4 = 40.
  const double x = (q[0] + q[2] + q[4] + q[6]) / 4;
  const double y = (q[1] + q[3] + q[5] + q[7]) / 4;
  co_return co_await move_mouse(std::move(page), x, y);
}

// ---- keyboard ----

json key_event_params(const KeyEvent& event) {
  json p = json::object();
  p["type"] = event.type;
  put(p, "modifiers", event.modifiers);
  p["key"] = event.key;
  p["code"] = event.code;
  p["windowsVirtualKeyCode"] = event.windows_virtual_key_code;
  p["nativeVirtualKeyCode"] = event.native_virtual_key_code;
  put(p, "text", event.text);
  put(p, "unmodifiedText", event.unmodified_text);
  return p;
}

Task<Result<bool>> dispatch_key_event(const Session& s, KeyEvent event) {
  return dialog_cut(s.call("Input.dispatchKeyEvent", key_event_params(event)));
}

Task<Result<bool>> insert_text(const Session& s, std::string text) {
  json p = json::object();
  p["text"] = std::move(text);
  return dialog_cut(s.call("Input.insertText", std::move(p)));
}

KeyEvent key_press_event(const keyboard::KeyRow& row, bool key_up) {
  std::optional<std::string> text;
  // The row's text wins; with no text, a one-byte key name such as "a" is typed as itself, while a
  // longer name types nothing.
  if (!row.text.empty()) {
    text = std::string(row.text);
  } else if (row.key.size() == 1) {
    text = std::string(row.key);
  }
  KeyEvent event{.type = key_up ? "keyUp" : (text ? "keyDown" : "rawKeyDown"),
                 .key = std::string(row.key),
                 .code = std::string(row.code),
                 .windows_virtual_key_code = row.key_code,
                 .native_virtual_key_code = row.key_code,
                 .text = std::move(text)};
  return event;
}

namespace {

TarnwickError unsupported_key(std::string_view key) {
  return TarnwickError::browser_operation(settings::unsupported_key_message(key));
}

// True when a dialog that the key opened cut the press short: the key went
// in, and nothing more of the action is sent.
Task<Result<bool>> press_row(Page page, const keyboard::KeyRow* row) {
  const KeyEvent down = key_press_event(*row, false);
  Result<bool> cut = co_await dispatch_key_event(page.session(), down);
  // A failed key down, or one that a dialog cut short, is returned as is, so no key up follows it.
  if (!cut || *cut) co_return cut;
  const KeyEvent up = key_press_event(*row, true);
  co_return co_await dispatch_key_event(page.session(), up);
}

}  // namespace

Task<Status> press_key(Page page, std::string key) {
  const keyboard::KeyRow* row = keyboard::find_key(key);
  if (row == nullptr) co_return fail(unsupported_key(key));
  Result<bool> pressed = co_await press_row(std::move(page), row);
  if (!pressed) co_return fail(std::move(pressed.error()));
  co_return Status{};
}

Task<Status> type_text(Page page, std::string text) {
  std::vector<const keyboard::KeyRow*> rows;
  for (std::size_t at = 0; at < text.size();) {
    // Every keystroke is resolved to a row before any event is sent; keystroke_length gives the
    // byte span of the keystroke at `at`, so one character may take several bytes.
    const std::size_t length = keyboard::keystroke_length(text, at);
    const std::string_view character = std::string_view(text).substr(at, length);
    const keyboard::KeyRow* row = keyboard::key_for_character(character);
    if (row == nullptr) co_return fail(unsupported_key(character));
    rows.push_back(row);
    at += length;
  }
  for (const keyboard::KeyRow* row : rows) {
    Result<bool> pressed = co_await press_row(page, row);
    if (!pressed) co_return fail(std::move(pressed.error()));
    // After a cut the rest of the text is not typed, and the call still succeeds.
    if (*pressed) break;
  }
  co_return Status{};
}

}  // namespace tarnwick::cdp::input
