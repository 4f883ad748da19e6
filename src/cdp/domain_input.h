// Input domain: mouse and keyboard events dispatched to a tab as if they came
// from the user. Coordinates are CSS pixels of the tab's top-level viewport,
// whatever frame the target lies in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cdp/client.h"
#include "cdp/keyboard_layout.h"
#include "cdp/domain_dom.h"

namespace tarnwick::cdp::input {

// ---- mouse ----

// One Input.dispatchMouseEvent. Absent members are left out of the command.
struct MouseEvent {
  // mousePressed, mouseReleased, mouseMoved, mouseWheel
  std::string type;
  double x = 0;
  double y = 0;
  // none, left, middle, right, back, forward
  std::optional<std::string> button;
  // The bit mask of the buttons held once the event has happened.
  std::optional<int> buttons;
  std::optional<int> click_count;
};
nlohmann::json mouse_event_params(const MouseEvent& event);
// True when a dialog that the event opened cut the action short (the event
// went in; nothing more of the action should be sent).
Task<Result<bool>> dispatch_mouse_event(const Session& s, MouseEvent event);

// One mouseMoved to the point, no button held. The browser answers it about
// a frame later, once the move has reached the page.
Task<Status> move_mouse(Page page, double x, double y);

// Scrolls the node into view and moves the mouse onto the centre of its first
// content quad.
Task<Status> hover_node(Page page, dom::NodeRef node);

// ---- keyboard ----

// One Input.dispatchKeyEvent. Absent members are left out of the command.
struct KeyEvent {
  // keyDown (it types `text`), rawKeyDown (it types nothing), keyUp
  std::string type;
  // Bits: 1 Alt, 2 Control, 4 Meta, 8 Shift.
  std::optional<std::uint32_t> modifiers;
  std::string key;
  std::string code;
  int windows_virtual_key_code = 0;
  int native_virtual_key_code = 0;
  std::optional<std::string> text;
  std::optional<std::string> unmodified_text;
};
nlohmann::json key_event_params(const KeyEvent& event);
// True when a dialog that the key opened cut the action short.
Task<Result<bool>> dispatch_key_event(const Session& s, KeyEvent event);

// Input.insertText: the text arrives as if from an input method, with input
// events and no key events. True when a dialog that it opened cut the action
// short.
Task<Result<bool>> insert_text(const Session& s, std::string text);

// The key down or key up of a plain press of a row: no modifiers, and as
// `text` the row's text, else its name when that is one byte long; a key
// down without a text is a rawKeyDown.
KeyEvent key_press_event(const keyboard::KeyRow& row, bool key_up);

// Presses the key named `key`: key down, then key up. A name without a row
// fails with "unsupported key: {name}" before anything is sent.
Task<Status> press_key(Page page, std::string key);

// Presses one key per character of `text` (keyboard::key_for_character). A
// character that no key types fails the whole text before anything is sent.
Task<Status> type_text(Page page, std::string text);

}  // namespace tarnwick::cdp::input
