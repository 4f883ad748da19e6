/*
 * Holds a US keyboard table and looks keys up in it. Each row gives a key name, a code and a
 * Windows key code; the Enter rows also give the text "\r". find_key and key_for_character return
 * the first row whose key name matches, so the table's order decides which physical key a shared
 * name maps to. keystroke_length splits typed text into the pieces that key_for_character accepts.
 */
#include "cdp/keyboard_layout.h"

#include "support/utf8.h"

namespace tarnwick::cdp::keyboard {

namespace {

// Order matters because lookups take the first match. "Enter" finds the main Enter before
// NumpadEnter, "0" finds Digit0 before Numpad0, "Shift" finds ShiftLeft, "\\" finds Backslash
// before IntlBackslash, "Cancel" finds the Abort row before the Pause one, and "Clear" finds
// Numpad5. find_key never returns a later row of a shared name, such as NumpadClear, though
// us_layout still lists it. A shifted symbol such as ")" or "A" carries the same code and key code
// as its unshifted key (Digit0 48, KeyA 65).
constexpr KeyRow kUsLayout[] = {
    {"Cancel", "Abort", 3}, {"Help", "Help", 6}, {"Backspace", "Backspace", 8}, {"Tab", "Tab", 9},
    {"Enter", "Enter", 13, "\r"}, {"Shift", "ShiftLeft", 16},
    {"Shift", "ShiftRight", 16}, {"Control", "ControlLeft", 17}, {"Control", "ControlRight", 17},
    {"Alt", "AltLeft", 18}, {"Alt", "AltRight", 18}, {"Pause", "Pause", 19}, {"CapsLock", "CapsLock", 20},
    {"Escape", "Escape", 27}, {"Convert", "Convert", 28}, {"NonConvert", "NonConvert", 29}, {" ", "Space", 32},
    {"PageUp", "PageUp", 33}, {"PageDown", "PageDown", 34}, {"End", "End", 35}, {"Home", "Home", 36},
    {"ArrowLeft", "ArrowLeft", 37}, {"ArrowUp", "ArrowUp", 38}, {"ArrowRight", "ArrowRight", 39},
    {"ArrowDown", "ArrowDown", 40}, {"Select", "Select", 41}, {"Open", "Open", 43},
    {"PrintScreen", "PrintScreen", 44}, {"Insert", "Insert", 45}, {"Delete", "Delete", 46}, {"0", "Digit0", 48},
    {"1", "Digit1", 49}, {"2", "Digit2", 50}, {"3", "Digit3", 51}, {"4", "Digit4", 52}, {"5", "Digit5", 53},
    {"6", "Digit6", 54}, {"7", "Digit7", 55}, {"8", "Digit8", 56}, {"9", "Digit9", 57}, {")", "Digit0", 48},
    {"!", "Digit1", 49}, {"@", "Digit2", 50}, {"#", "Digit3", 51}, {"$", "Digit4", 52}, {"%", "Digit5", 53},
    {"^", "Digit6", 54}, {"&", "Digit7", 55}, {"*", "Digit8", 56}, {"(", "Digit9", 57}, {"a", "KeyA", 65},
    {"b", "KeyB", 66}, {"c", "KeyC", 67}, {"d", "KeyD", 68}, {"e", "KeyE", 69}, {"f", "KeyF", 70},
    {"g", "KeyG", 71}, {"h", "KeyH", 72}, {"i", "KeyI", 73}, {"j", "KeyJ", 74}, {"k", "KeyK", 75},
    {"l", "KeyL", 76}, {"m", "KeyM", 77}, {"n", "KeyN", 78}, {"o", "KeyO", 79}, {"p", "KeyP", 80},
    {"q", "KeyQ", 81}, {"r", "KeyR", 82}, {"s", "KeyS", 83}, {"t", "KeyT", 84}, {"u", "KeyU", 85},
    {"v", "KeyV", 86}, {"w", "KeyW", 87}, {"x", "KeyX", 88}, {"y", "KeyY", 89}, {"z", "KeyZ", 90},
    {"A", "KeyA", 65}, {"B", "KeyB", 66}, {"C", "KeyC", 67}, {"D", "KeyD", 68}, {"E", "KeyE", 69},
    {"F", "KeyF", 70}, {"G", "KeyG", 71}, {"H", "KeyH", 72}, {"I", "KeyI", 73}, {"J", "KeyJ", 74},
    {"K", "KeyK", 75}, {"L", "KeyL", 76}, {"M", "KeyM", 77}, {"N", "KeyN", 78}, {"O", "KeyO", 79},
    {"P", "KeyP", 80}, {"Q", "KeyQ", 81}, {"R", "KeyR", 82}, {"S", "KeyS", 83}, {"T", "KeyT", 84},
    {"U", "KeyU", 85}, {"V", "KeyV", 86}, {"W", "KeyW", 87}, {"X", "KeyX", 88}, {"Y", "KeyY", 89},
    {"Z", "KeyZ", 90}, {"Meta", "MetaLeft", 91}, {"Meta", "MetaRight", 92}, {"ContextMenu", "ContextMenu", 93},
    {"F1", "F1", 112}, {"F2", "F2", 113}, {"F3", "F3", 114}, {"F4", "F4", 115}, {"F5", "F5", 116},
    {"F6", "F6", 117}, {"F7", "F7", 118}, {"F8", "F8", 119}, {"F9", "F9", 120}, {"F10", "F10", 121},
    {"F11", "F11", 122}, {"F12", "F12", 123}, {"F13", "F13", 124}, {"F14", "F14", 125}, {"F15", "F15", 126},
    {"F16", "F16", 127}, {"F17", "F17", 128}, {"F18", "F18", 129}, {"F19", "F19", 130}, {"F20", "F20", 131},
    {"F21", "F21", 132}, {"F22", "F22", 133}, {"F23", "F23", 134}, {"F24", "F24", 135},
    {"NumLock", "NumLock", 144}, {"ScrollLock", "ScrollLock", 145}, {"AudioVolumeMute", "AudioVolumeMute", 173},
    {"AudioVolumeDown", "AudioVolumeDown", 174}, {"AudioVolumeUp", "AudioVolumeUp", 175},
    {"MediaTrackNext", "MediaTrackNext", 176}, {"MediaTrackPrevious", "MediaTrackPrevious", 177},
    {"MediaStop", "MediaStop", 178}, {"MediaPlayPause", "MediaPlayPause", 179}, {";", "Semicolon", 186},
    {":", "Semicolon", 186}, {"=", "Equal", 187}, {"+", "Equal", 187}, {",", "Comma", 188}, {"<", "Comma", 188},
    {"-", "Minus", 189}, {"_", "Minus", 189}, {".", "Period", 190}, {">", "Period", 190}, {"/", "Slash", 191},
    {"?", "Slash", 191}, {"`", "Backquote", 192}, {"~", "Backquote", 192}, {"[", "BracketLeft", 219},
    {"{", "BracketLeft", 219}, {"\\", "Backslash", 220}, {"|", "Backslash", 220}, {"]", "BracketRight", 221},
    {"}", "BracketRight", 221}, {"'", "Quote", 222}, {"\"", "Quote", 222},
    // AltGr is the right Alt key of layouts that have it.
    {"AltGraph", "AltRight", 225},
    // The ISO key beside the left Shift (the backslash key's twin).
    {"\\", "IntlBackslash", 226}, {"|", "IntlBackslash", 226},
    // Ctrl+Pause.
    {"Cancel", "Pause", 3},
    // Browser, launch and system keys.
    {"BrowserBack", "BrowserBack", 166}, {"BrowserForward", "BrowserForward", 167},
    {"BrowserRefresh", "BrowserRefresh", 168}, {"BrowserStop", "BrowserStop", 169},
    {"BrowserSearch", "BrowserSearch", 170}, {"BrowserFavorites", "BrowserFavorites", 171},
    {"BrowserHome", "BrowserHome", 172}, {"LaunchMail", "LaunchMail", 180},
    {"LaunchMediaPlayer", "MediaSelect", 181}, {"LaunchApplication1", "LaunchApp1", 182},
    {"LaunchApplication2", "LaunchApp2", 183}, {"LaunchMyComputer", "LaunchApp1", 182},
    {"LaunchCalculator", "LaunchApp2", 183}, {"Power", "Power", 0}, {"PowerOff", "Power", 0},
    {"Eject", "Eject", 0}, {"Standby", "Sleep", 95}, {"WakeUp", "WakeUp", 0},
    // Editing keys of keyboards that have them (no Windows key code).
    {"Undo", "Undo", 0}, {"Redo", "Again", 0}, {"Again", "Again", 0}, {"Copy", "Copy", 0}, {"Cut", "Cut", 0},
    {"Paste", "Paste", 0}, {"Find", "Find", 0}, {"Props", "Props", 0},
    // Further modifiers and locks.
    {"Fn", "Fn", 0}, {"FnLock", "FnLock", 0}, {"Hyper", "Hyper", 0}, {"Super", "Super", 0},
    // Input-method keys.
    {"KanaMode", "KanaMode", 21}, {"HangulMode", "Lang1", 21}, {"HanjaMode", "Lang2", 25},
    {"Eisu", "Lang2", 240}, {"Katakana", "Lang3", 241}, {"Hiragana", "Lang4", 242},
    {"ZenkakuHankaku", "Lang5", 243},
    // The numeric keypad, after every main-block row of the same name.
    {"Clear", "Numpad5", 12},
    {"Enter", "NumpadEnter", 13, "\r"}, {"Insert", "Numpad0", 45}, {"End", "Numpad1", 35},
    {"ArrowDown", "Numpad2", 40}, {"PageDown", "Numpad3", 34}, {"ArrowLeft", "Numpad4", 37},
    {"ArrowRight", "Numpad6", 39}, {"Home", "Numpad7", 36}, {"ArrowUp", "Numpad8", 38},
    {"PageUp", "Numpad9", 33}, {"Delete", "NumpadDecimal", 46}, {"0", "Numpad0", 96}, {"1", "Numpad1", 97},
    {"2", "Numpad2", 98}, {"3", "Numpad3", 99}, {"4", "Numpad4", 100}, {"5", "Numpad5", 101},
    {"6", "Numpad6", 102}, {"7", "Numpad7", 103}, {"8", "Numpad8", 104}, {"9", "Numpad9", 105},
    {"*", "NumpadMultiply", 106}, {"+", "NumpadAdd", 107}, {"-", "NumpadSubtract", 109},
    {".", "NumpadDecimal", 110}, {"/", "NumpadDivide", 111}, {"=", "NumpadEqual", 187},
    {",", "NumpadComma", 194}, {"(", "NumpadParenLeft", 57}, {")", "NumpadParenRight", 48},
    {"#", "NumpadHash", 51}, {"*", "NumpadStar", 106}, {"Backspace", "NumpadBackspace", 8},
    {"Clear", "NumpadClear", 12}, {"Clear", "NumpadClearEntry", 12},
    // The keypad's keys by their older names, and the Clear key that stands
    // where NumLock is on some keyboards.
    {"Decimal", "NumpadDecimal", 110}, {"Multiply", "NumpadMultiply", 106}, {"Add", "NumpadAdd", 107},
    {"Subtract", "NumpadSubtract", 109}, {"Divide", "NumpadDivide", 111}, {"Separator", "NumpadComma", 108},
    {"Clear", "NumLock", 12},
};

// Every spelling of a line break counts as Enter: LF, CR, the two-byte CRLF pair, and the two
// code-point constants.
bool is_line_break_or_enter(std::string_view c) {
  return c == "\n" || c == "\r" || c == "\r\n" || c == kReturnCodePoint || c == kEnterCodePoint;
}

}  // namespace

// The whole table in declaration order, including the rows that find_key never returns because an
// earlier row shares their name.
std::span<const KeyRow> us_layout() { return kUsLayout; }

// A linear scan over the static table. The returned pointer stays valid for the program's
// lifetime. nullptr means that no row carries that name, as for a character outside the US layout
// such as "é".
const KeyRow* find_key(std::string_view key) {
  for (const KeyRow& row : kUsLayout) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

const KeyRow* key_for_character(std::string_view character) {
  // Checked before find_key, because no row is named "\n" or "\r"; the result is the main Enter
  // row, whose text is "\r".
  if (is_line_break_or_enter(character)) return find_key("Enter");
  return find_key(character);
}

// Byte length of the UTF-8 sequence that starts at `at`, as decode_utf8_at reports it.
std::size_t code_point_length(std::string_view text, std::size_t at) { return decode_utf8_at(text, at).length; }

// A CRLF pair is one keystroke of two bytes, so it reaches key_for_character whole and yields a
// single Enter rather than two. In "a\r\nb" at 1 the result is 2, and the next keystroke starts at
// 3 with "b".
std::size_t keystroke_length(std::string_view text, std::size_t at) {
  if (text.compare(at, 2, "\r\n") == 0) return 2;
  return code_point_length(text, at);
}

}  // namespace tarnwick::cdp::keyboard
