// The keyboard's and the file input's pure parts: the key table, key events,
// sequences with modifier words, Enter cuts, and file paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <span>
#include <string>

#include "element/element.h"

namespace tarnwick {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kReturn = "\xEE\x80\x86";  // U+E006
const std::string kEnter = "\xEE\x80\x87";   // U+E007

TEST(KeyTable, FirstRowOfANameAndMainKeysBeforeTheKeypad) {
  struct Case {
    std::string key;
    std::string code;
    int key_code;
    std::string text;
  };
  // "a" and "A" share a row's code and key code, and so do "!" and "1"; only Enter carries row
  // text ("\r"). "+" maps to Equal and "*" to Digit8, the US keys that give those characters when
  // shifted.
  const std::vector<Case> cases = {
      {"Enter", "Enter", 13, "\r"},  {"a", "KeyA", 65, ""},       {"A", "KeyA", 65, ""},
      {"!", "Digit1", 49, ""},       {" ", "Space", 32, ""},      {"Shift", "ShiftLeft", 16, ""},
      {"ArrowUp", "ArrowUp", 38, ""}, {"ArrowLeft", "ArrowLeft", 37, ""}, {"Home", "Home", 36, ""},
      {"End", "End", 35, ""},        {"PageUp", "PageUp", 33, ""}, {"PageDown", "PageDown", 34, ""},
      {"Insert", "Insert", 45, ""},  {"Delete", "Delete", 46, ""}, {"0", "Digit0", 48, ""},
      {"-", "Minus", 189, ""},       {"+", "Equal", 187, ""},     {"*", "Digit8", 56, ""},
      {".", "Period", 190, ""},      {"/", "Slash", 191, ""},     {"\"", "Quote", 222, ""},
  };
  for (const Case& c : cases) {
    const cdp::keyboard::KeyRow* row = cdp::keyboard::find_key(c.key);
    ASSERT_NE(row, nullptr) << c.key;
    EXPECT_EQ(row->code, c.code) << c.key;
    EXPECT_EQ(row->key_code, c.key_code) << c.key;
    EXPECT_EQ(row->text, c.text) << c.key;
  }
  // Names are case-sensitive; characters without a key have no row.
  for (const std::string missing : {"enter", "arrowup", "\xC3\xA9", "\n", "", "NoSuchKey"}) {
    EXPECT_EQ(cdp::keyboard::find_key(missing), nullptr) << missing;
  }
  // All five Enter forms resolve to the same row pointer that find_key("Enter") returns: newline,
  // carriage return, CRLF and both private-use code points.
  for (const std::string& enter : {std::string("\n"), std::string("\r"), std::string("\r\n"), kReturn, kEnter}) {
    EXPECT_EQ(cdp::keyboard::key_for_character(enter), cdp::keyboard::find_key("Enter"));
  }
}

// The `code` values of the UI Events KeyboardEvent code list: the standard
// sections, F13 to F24, and the legacy keys.
std::set<std::string> ui_events_codes() {
  // The named codes listed here are completed below with the generated families.
  std::set<std::string> codes = {
      "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "IntlBackslash", "IntlRo",
      "IntlYen", "Minus", "Period", "Quote", "Semicolon", "Slash", "AltLeft", "AltRight", "Backspace", "CapsLock",
      "ContextMenu", "ControlLeft", "ControlRight", "Enter", "MetaLeft", "MetaRight", "ShiftLeft", "ShiftRight",
      "Space", "Tab", "Convert", "KanaMode", "Lang1", "Lang2", "Lang3", "Lang4", "Lang5", "NonConvert", "Delete",
      "End", "Help", "Home", "Insert", "PageDown", "PageUp", "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp",
      "NumLock", "NumpadAdd", "NumpadBackspace", "NumpadClear", "NumpadClearEntry", "NumpadComma", "NumpadDecimal",
      "NumpadDivide", "NumpadEnter", "NumpadEqual", "NumpadHash", "NumpadMemoryAdd", "NumpadMemoryClear",
      "NumpadMemoryRecall", "NumpadMemoryStore", "NumpadMemorySubtract", "NumpadMultiply", "NumpadParenLeft",
      "NumpadParenRight", "NumpadStar", "NumpadSubtract", "Escape", "Fn", "FnLock", "PrintScreen", "ScrollLock",
      "Pause", "BrowserBack", "BrowserFavorites", "BrowserForward", "BrowserHome", "BrowserRefresh",
      "BrowserSearch", "BrowserStop", "Eject", "LaunchApp1", "LaunchApp2", "LaunchMail", "MediaPlayPause",
      "MediaSelect", "MediaStop", "MediaTrackNext", "MediaTrackPrevious", "Power", "Sleep", "AudioVolumeDown",
      "AudioVolumeMute", "AudioVolumeUp", "WakeUp", "Hyper", "Super", "Turbo", "Abort", "Resume", "Suspend",
      "Again", "Copy", "Cut", "Find", "Open", "Paste", "Props", "Select", "Undo", "Hiragana", "Katakana"};
  // KeyA to KeyZ.
  for (char c = 'A'; c <= 'Z'; ++c) codes.insert(std::string("Key") + c);
  // Digit0 to Digit9 and Numpad0 to Numpad9.
  for (int i = 0; i <= 9; ++i) {
    codes.insert("Digit" + std::to_string(i));
    codes.insert("Numpad" + std::to_string(i));
  }
  // F1 to F24, which takes in the extended F13 to F24 range.
  for (int i = 1; i <= 24; ++i) codes.insert("F" + std::to_string(i));
  return codes;
}

TEST(KeyTable, EveryRowIsAStandardKeyFoundByItsFirstRow) {
  const std::span<const cdp::keyboard::KeyRow> rows = cdp::keyboard::us_layout();
  // The row count is pinned, so adding or removing a row must be matched here.
  EXPECT_EQ(rows.size(), 244u);
  const std::set<std::string> codes = ui_events_codes();
  std::set<std::string> names;
  std::set<std::string> used_codes;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const cdp::keyboard::KeyRow& row = rows[i];
    const std::string code(row.code);
    // Each row's code must be in the standard set; the message names the row's index and key to
    // locate a bad one.
    EXPECT_TRUE(codes.contains(code)) << "row " << i << " (" << row.key << "): " << code;
    used_codes.insert(code);
    EXPECT_GE(row.key_code, 0) << row.key;
    EXPECT_FALSE(row.key.empty()) << "row " << i;
    // A name's first row is the one a lookup finds.
    if (names.insert(std::string(row.key)).second) {
      // Pointer equality is used, so find_key must return the address of the earliest row in the
      // table, not merely an equal row.
      EXPECT_EQ(cdp::keyboard::find_key(row.key), &row) << row.key;
    }
  }
  // Every printable ASCII character, and the keys a keyboard has beyond them.
  for (char c = ' '; c <= '~'; ++c) EXPECT_TRUE(names.contains(std::string(1, c))) << c;
  for (int i = 1; i <= 24; ++i) EXPECT_TRUE(names.contains("F" + std::to_string(i))) << i;
  // These codes must appear on some row, even if a lookup by name never reaches that row.
  for (const std::string code :
       {"ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight",
        "Numpad0", "Numpad5", "Numpad9", "NumpadEnter", "NumpadDecimal", "NumpadEqual", "NumLock", "BrowserBack",
        "BrowserRefresh", "MediaPlayPause", "AudioVolumeUp", "Copy", "Paste", "Undo"}) {
    EXPECT_TRUE(used_codes.contains(code)) << code;
  }
  // Without NumLock the keypad sends the main block's keys, and the main
  // block's row comes first.
  EXPECT_EQ(cdp::keyboard::find_key("ArrowUp")->code, "ArrowUp");
  EXPECT_EQ(cdp::keyboard::find_key("8")->code, "Digit8");
  // Clear exists only as a keypad key, so its first row is Numpad5.
  EXPECT_EQ(cdp::keyboard::find_key("Clear")->code, "Numpad5");
}

TEST(KeyEvents, TextDependsOnModifiersAndTypeOnText) {
  struct Case {
    std::string key;
    std::uint32_t modifiers;
    bool key_up;
    json expected;
  };
  // Modifier bits follow the CDP mask: Alt 1, Control 2, Meta 4, Shift 8. So 9 below is Alt plus
  // Shift.
  const std::vector<Case> cases = {
      // Control+a runs the shortcut: an empty text, present.
      {"a", 2, false,
       {{"type", "rawKeyDown"}, {"modifiers", 2}, {"key", "a"}, {"code", "KeyA"}, {"windowsVirtualKeyCode", 65},
        {"nativeVirtualKeyCode", 65}, {"text", ""}, {"unmodifiedText", "a"}}},
      {"a", 2, true,
       {{"type", "keyUp"}, {"modifiers", 2}, {"key", "a"}, {"code", "KeyA"}, {"windowsVirtualKeyCode", 65},
        {"nativeVirtualKeyCode", 65}, {"text", ""}, {"unmodifiedText", "a"}}},
      // Shift alone still types.
      {"b", 8, false,
       {{"type", "keyDown"}, {"modifiers", 8}, {"key", "b"}, {"code", "KeyB"}, {"windowsVirtualKeyCode", 66},
        {"nativeVirtualKeyCode", 66}, {"text", "b"}, {"unmodifiedText", "b"}}},
      {"Enter", 0, false,
       {{"type", "keyDown"}, {"modifiers", 0}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13},
        {"nativeVirtualKeyCode", 13}, {"text", "\r"}, {"unmodifiedText", "\r"}}},
      // A named key without text: neither text member.
      {"Delete", 9, false,
       {{"type", "rawKeyDown"}, {"modifiers", 9}, {"key", "Delete"}, {"code", "Delete"},
        {"windowsVirtualKeyCode", 46}, {"nativeVirtualKeyCode", 46}}},
  };
  for (const Case& c : cases) {
    // Every case key is in the table, so dereferencing the find_key result is safe here.
    const json built = cdp::input::key_event_params(build_key_event(*cdp::keyboard::find_key(c.key), c.modifiers, c.key_up));
    EXPECT_EQ(built, c.expected) << c.key << " " << c.modifiers;
  }
  // A plain press carries no modifiers and no unmodified text.
  const cdp::keyboard::KeyRow& enter = *cdp::keyboard::find_key("Enter");
  // key_press_event leaves out the modifiers and unmodifiedText members altogether, rather than
  // sending them as zero or empty.
  EXPECT_EQ(cdp::input::key_event_params(cdp::input::key_press_event(enter, false)),
            (json{{"type", "keyDown"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13},
                  {"nativeVirtualKeyCode", 13}, {"text", "\r"}}));
  const cdp::keyboard::KeyRow& tab = *cdp::keyboard::find_key("Tab");
  // A key up carries no text, and Tab has no row text in any case.
  EXPECT_EQ(cdp::input::key_event_params(cdp::input::key_press_event(tab, true)),
            (json{{"type", "keyUp"}, {"key", "Tab"}, {"code", "Tab"}, {"windowsVirtualKeyCode", 9},
                  {"nativeVirtualKeyCode", 9}}));
}

TEST(KeySequences, ModifierWordsBecomeBitsAndTheRestKeys) {
  using Keys = std::vector<std::string>;
  struct Case {
    Keys values;
    std::uint32_t modifiers;
    Keys keys;
  };
  // Modifier words match in any case, and cmd, Command and meta all give bit 4. Bits are ORed, so
  // repeating a word changes nothing; CONTROL plus alt gives 2|1 = 3.
  const std::vector<Case> cases = {
      {{"ctrl", "a"}, 2, {"a"}},
      {{"Shift", "ab"}, 8, {"a", "b"}},
      {{"CONTROL", "alt", "Enter"}, 3, {"Enter"}},
      {{"cmd", "Command", "meta", "x"}, 4, {"x"}},
      // Not a key name: one key per character, multi-byte ones whole.
      {{"h\xC3\xA9"}, 0, {"h", "\xC3\xA9"}},
      {{"enter"}, 0, {"e", "n", "t", "e", "r"}},
      {{"", "Tab"}, 0, {"Tab"}},
  };
  for (const Case& c : cases) {
    auto [modifiers, keys] = split_text_or_keys_with_modifiers(c.values);
    EXPECT_EQ(modifiers, c.modifiers) << ::testing::PrintToString(c.values);
    EXPECT_EQ(keys, c.keys) << ::testing::PrintToString(c.values);
  }
}

TEST(KeySequences, InputValuesAndWhetherToClear) {
  // A single string becomes a one-element list; a list passes through unchanged, including an
  // empty list.
  EXPECT_EQ(select_input_values("hi"), std::vector<std::string>{"hi"});
  EXPECT_EQ(select_input_values(std::vector<std::string>{"ctrl", "a"}), (std::vector<std::string>{"ctrl", "a"}));
  EXPECT_EQ(select_input_values(std::vector<std::string>{}), std::vector<std::string>{});

  // A lone Enter, as newline or either private-use code point, means only pressing Enter into the
  // current content, so no clear happens first.
  for (const std::string& enter : {std::string("\n"), kReturn, kEnter}) {
    EXPECT_FALSE(should_clear_before_typing(enter));
    EXPECT_FALSE(should_clear_before_typing_sequence({enter}));
    // Two Enter items already count as a sequence to type, so clearing applies.
    EXPECT_TRUE(should_clear_before_typing_sequence({enter, enter}));
  }
  // Empty text, two newlines, CRLF and text ending in a newline all clear first; only a single
  // Enter is exempt.
  for (const std::string text : {"", "a", "\n\n", "\r\n", "a\n"}) EXPECT_TRUE(should_clear_before_typing(text));
  EXPECT_TRUE(should_clear_before_typing_sequence({}));
}

TEST(EnterCuts, PrivateUseEntersAlwaysLineBreaksOnlyInASingleLineInput) {
  using Pieces = std::vector<std::string>;
  struct Case {
    std::string text;
    bool single_line;
    Pieces pieces;
  };
  // In single-line mode "\n" and "\r\n" cut but a lone "\r" does not. The private-use points cut
  // in both modes. Pieces are cuts plus one, so "a\n" gives "a" and a trailing "".
  const std::vector<Case> cases = {
      {"hello", true, {"hello"}},
      {"", true, {""}},
      {"a\n", true, {"a", ""}},
      {"\n", true, {"", ""}},
      {"a\nb", true, {"a", "b"}},
      {"a\r\nb", true, {"a", "b"}},
      {"a\n\nb", true, {"a", "", "b"}},
      {"a\rb", true, {"a\rb"}},
      {"a" + kEnter, true, {"a", ""}},
      {"a\nb", false, {"a\nb"}},
      {"a\r\nb", false, {"a\r\nb"}},
      {"x" + kEnter + "y" + kReturn, false, {"x", "y", ""}},
      // Characters that share bytes with the cut code points stay whole.
      {"\xEE\x80\x85\xE2\x82\xAC", false, {"\xEE\x80\x85\xE2\x82\xAC"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_text_at_enter(c.text, c.single_line), c.pieces)
        << ::testing::PrintToString(c.text) << " single line " << c.single_line;
  }
}

TEST(FileInputPaths, LinesAreSplitTrimmedAndMadeAbsolute) {
  using Paths = std::vector<fs::path>;
  struct Case {
    std::string given;
    Paths lines;
  };
  // Input that is only blank lines yields no paths at all. A single line is kept byte for byte,
  // spaces included.
  const std::vector<Case> cases = {
      {"", {}},
      {" \n\t\r\n ", {}},
      // One line: kept exactly, spaces included.
      {" /tmp/a b.txt ", {" /tmp/a b.txt "}},
      {"/tmp/a\r\n\n  /tmp/b  \nrel/c", {"/tmp/a", "/tmp/b", "rel/c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_file_input_path_lines(c.given), c.lines) << ::testing::PrintToString(c.given);
  }

  const fs::path cwd = fs::current_path();
  // Absolute paths need not exist; normalizing is purely lexical.
  EXPECT_EQ(normalize_file_input_path("/no/such/file").value(), "/no/such/file");
  EXPECT_EQ(normalize_file_input_path("rel/x.txt").value(), (cwd / "rel/x.txt").string());
  // Relative paths are joined to the current directory and "." and ".." segments are folded.
  EXPECT_EQ(normalize_file_input_path("./rel/../x.txt").value(), (cwd / "x.txt").string());
  EXPECT_EQ(normalize_file_input_path("/a/./b/../c").value(), "/a/c");
  // The invalid byte in the name is not kept as is; the returned string holds the replacement
  // bytes shown.
  EXPECT_EQ(normalize_file_input_path(fs::path(std::string("/tmp/\xff.txt"))).value(), "/tmp/\xEF\xBF\xBD.txt");

  Result<std::vector<std::string>> all =
      normalize_file_input_paths(std::vector<std::string>{"/a\n b ", "  ", "/c"});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"/a", (cwd / "b").string(), "/c"}));
}

}  // namespace
}  // namespace tarnwick
