// The US keyboard layout the client types with: one row per key a user can
// press, named by its DOM `key` value and sent with its DOM `code` (always a
// standard code value): every printable ASCII character, the function keys
// F1-F24, the numeric keypad with and without NumLock, both keys of each
// modifier, navigation, editing, media, browser and launch keys, and the
// input-method keys.
//
// A name can have several rows (both Shift keys, a digit and its numpad
// twin); a lookup takes the first. Where a key exists both on the main block
// and on the numeric keypad, the main-block row comes first: a page that
// reads `event.code` expects "ArrowUp" from an arrow key, and no keyboard
// sends a numpad code at the standard location.
#pragma once

#include <span>
#include <string_view>

namespace tarnwick::cdp::keyboard {

struct KeyRow {
  // The DOM `key` value, e.g. "Enter", "a", "A", " ", "ArrowUp".
  std::string_view key;
  // The DOM `code` value, e.g. "KeyA", "ArrowUp", "Numpad8".
  std::string_view code;
  // The Windows virtual key code, also sent as the native one.
  int key_code = 0;
  // The text the key produces beyond its own one-byte name; empty for none.
  std::string_view text;
};

// Every row, in lookup order.
std::span<const KeyRow> us_layout();

// The first row named exactly `key` (case-sensitive), or null.
const KeyRow* find_key(std::string_view key);

// The row that types one character (one UTF-8 code point): a line break
// ("\n", "\r", "\r\n") and the private-use Return and Enter code points
// U+E006 and U+E007 type as the Enter key; any other character as the row
// that carries its name. Null when no key types it.
const KeyRow* key_for_character(std::string_view character);

// The UTF-8 encodings of U+E006 (Return) and U+E007 (Enter).
inline constexpr std::string_view kReturnCodePoint = "\xEE\x80\x86";
inline constexpr std::string_view kEnterCodePoint = "\xEE\x80\x87";

// The length of the UTF-8 sequence that starts at `text[at]` (a maximal
// invalid subpart counts as one, so that malformed text still advances).
std::size_t code_point_length(std::string_view text, std::size_t at);
// The same, except that a "\r\n" is one keystroke (one Enter).
std::size_t keystroke_length(std::string_view text, std::size_t at);

}  // namespace tarnwick::cdp::keyboard
