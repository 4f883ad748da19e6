// The keyboard's and the file input's pure parts: the key table, key events,
// sequences with modifier words, Enter cuts, and file paths.
#include <gtest/gtest.h>

#include <filesystem>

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
  for (const std::string& enter : {std::string("\n"), std::string("\r"), std::string("\r\n"), kReturn, kEnter}) {
    EXPECT_EQ(cdp::keyboard::key_for_character(enter), cdp::keyboard::find_key("Enter"));
  }
}

TEST(KeyEvents, TextDependsOnModifiersAndTypeOnText) {
  struct Case {
    std::string key;
    std::uint32_t modifiers;
    bool key_up;
    json expected;
  };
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
    const json built = cdp::input::key_event_params(build_key_event(*cdp::keyboard::find_key(c.key), c.modifiers, c.key_up));
    EXPECT_EQ(built, c.expected) << c.key << " " << c.modifiers;
  }
  // A plain press carries no modifiers and no unmodified text.
  const cdp::keyboard::KeyRow& enter = *cdp::keyboard::find_key("Enter");
  EXPECT_EQ(cdp::input::key_event_params(cdp::input::key_press_event(enter, false)),
            (json{{"type", "keyDown"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13},
                  {"nativeVirtualKeyCode", 13}, {"text", "\r"}}));
  const cdp::keyboard::KeyRow& tab = *cdp::keyboard::find_key("Tab");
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
  EXPECT_EQ(select_input_values("hi"), std::vector<std::string>{"hi"});
  EXPECT_EQ(select_input_values(std::vector<std::string>{"ctrl", "a"}), (std::vector<std::string>{"ctrl", "a"}));
  EXPECT_EQ(select_input_values(std::vector<std::string>{}), std::vector<std::string>{});

  for (const std::string& enter : {std::string("\n"), kReturn, kEnter}) {
    EXPECT_FALSE(should_clear_before_typing(enter));
    EXPECT_FALSE(should_clear_before_typing_sequence({enter}));
    EXPECT_TRUE(should_clear_before_typing_sequence({enter, enter}));
  }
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
  EXPECT_EQ(normalize_file_input_path("/no/such/file").value(), "/no/such/file");
  EXPECT_EQ(normalize_file_input_path("rel/x.txt").value(), (cwd / "rel/x.txt").string());
  EXPECT_EQ(normalize_file_input_path(fs::path(std::string("/tmp/\xff.txt"))).value(), "/tmp/\xEF\xBF\xBD.txt");

  Result<std::vector<std::string>> all =
      normalize_file_input_paths(std::vector<std::string>{"/a\n b ", "  ", "/c"});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"/a", (cwd / "b").string(), "/c"}));
}

}  // namespace
}  // namespace tarnwick
