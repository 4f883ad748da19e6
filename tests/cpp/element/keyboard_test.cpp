// Typing, key presses, clearing, focus and file inputs, against headless
// chromium. The page records every key event it sees.
#include <chrono>
#include <filesystem>

#include "element_fixture.h"

namespace tarnwick::page_test {
namespace {

using json = nlohmann::json;

// These two must match the helpers test's private-use Return and Enter strings.
const std::string kReturn = "\xEE\x80\x86";  // U+E006
const std::string kEnter = "\xEE\x80\x87";   // U+E007
// Timeout given to each input call below; other calls pass their own shorter or longer values.
constexpr std::uint64_t kTimeout = 1500;
// Exact detail expected whenever a target cannot take text, whether from input or clear.
const std::string kNotReady = "input failed because element is not visible, enabled, or editable";

class Keyboard : public ElementTest {
 protected:
  // The body, with key events recorded from here on and form submits counted
  // (and kept from navigating).
  void load(const std::string& html) {
    // The listeners are added once per window, guarded by window.recording, while both arrays are
    // reset on every load. So reloading a body within one test neither double-records nor keeps
    // old events.
    set_body(html);
    // Capturing listeners see every key event before page handlers can stop it. Submit is
    // prevented so the page stays, and the form's q value is saved.
    page_script(
        "window.keys = []; window.submits = [];"
        "if (window.recording) { return; } window.recording = true;"
        "for (const type of ['keydown', 'keyup']) {"
        " document.addEventListener(type, (e) => window.keys.push({type: e.type, key: e.key, code: e.code,"
        "  ctrl: e.ctrlKey, shift: e.shiftKey, alt: e.altKey, meta: e.metaKey, location: e.location}), true); }"
        "document.addEventListener('submit', (e) => { e.preventDefault();"
        " window.submits.push(new FormData(e.target).get('q')); }, true);");
  }
  json read(const std::string& expression) {
    // The expression is stringified in the page and parsed here, so arrays and objects come back
    // as plain JSON. On failure the error is reported and a null json is returned.
    Result<json> r = page().run_js_with_options("return JSON.stringify(" + expression + ");", {}, false, std::nullopt);
    EXPECT_TRUE(r) << r.error().text();
    return r ? json::parse(r->get<std::string>()) : json();
  }
  json keys() { return read("window.keys"); }
  // Only the key downs' names, in order.
  std::vector<std::string> keys_down() {
    std::vector<std::string> out;
    for (const json& k : keys()) {
      // Key ups are skipped, so each pressed key appears once.
      if (k["type"] == "keydown") out.push_back(k["key"]);
    }
    return out;
  }
  std::string value(const std::string& css) {
    return read("document.querySelector('" + css + "').value").get<std::string>();
  }
  // Counts commands sent over this tab's connection; tests subtract before and after values to
  // measure one call.
  std::uint64_t sent() const { return tab_->page.client_page().session().connection().commands_sent(); }
};

TEST_F(Keyboard, TextGoesIntoInputTextareaAndEditableContent) {
  // The editable div gets a minimum height so it has a box to interact with even while empty.
  load("<input id=in><textarea id=area></textarea><div id=edit contenteditable style='min-height:20px'></div>");
  ASSERT_TRUE(find("#in").input_with_options_and_timeout("abc", false, false, kTimeout));
  ASSERT_TRUE(find("#area").input_with_options_and_timeout("one\ntwo", false, false, kTimeout));
  ASSERT_TRUE(find("#edit").input_with_options_and_timeout("xyz", false, false, kTimeout));
  EXPECT_EQ(value("#in"), "abc");
  EXPECT_EQ(value("#area"), "one\ntwo");
  EXPECT_EQ(read("document.getElementById('edit').textContent"), "xyz");
  // Text arrives as inserted text: no key events, no submit.
  EXPECT_EQ(keys(), json::array());
  EXPECT_EQ(read("window.submits"), json::array());
}

// Typing into a field that did not have the focus appends to what it holds;
// in a focused field the text goes where the caret is.
TEST_F(Keyboard, TypedTextIsAppendedUnlessTheFieldHeldTheFocus) {
  // Each field starts with content and none holds the focus, so each typed text lands at the end.
  // The email field is included as well.
  load("<input id=in value=ab><textarea id=area>xy</textarea><div id=edit contenteditable>pq</div>"
       "<input id=email type=email value=a@b>");
  ASSERT_TRUE(find("#in").input_with_options_and_timeout("cd", false, false, kTimeout));
  ASSERT_TRUE(find("#area").input_with_options_and_timeout("z", false, false, kTimeout));
  ASSERT_TRUE(find("#edit").input_with_options_and_timeout("r", false, false, kTimeout));
  ASSERT_TRUE(find("#email").input_with_options_and_timeout(".c", false, false, kTimeout));
  EXPECT_EQ(value("#in"), "abcd");
  EXPECT_EQ(value("#area"), "xyz");
  EXPECT_EQ(read("document.getElementById('edit').textContent"), "pqr");
  EXPECT_EQ(value("#email"), "a@b.c");
  // Focus plus a caret at 0 makes the focused-field path insert at the caret, giving "_" in front.
  page_script("const f = document.getElementById('in'); f.focus(); f.setSelectionRange(0, 0);");
  ASSERT_TRUE(find("#in").input_with_options_and_timeout("_", false, false, kTimeout));
  EXPECT_EQ(value("#in"), "_abcd");
}

// One of them brings the tab to the front of its window.
TEST_F(Keyboard, HelloIntoAnEmptyInputTakesAtMostSixteenCommands) {
  load("<input id=in>");
  Element in = find("#in");
  // Only commands sent during the one input call are counted; the earlier find is excluded.
  const std::uint64_t before = sent();
  ASSERT_TRUE(in.input_with_options_and_timeout("hello", false, false, kTimeout));
  const std::uint64_t used = sent() - before;
  // Printed so the actual count shows up in the test log even when it stays within the bound.
  std::cout << "input(\"hello\") sent " << used << " commands\n";
  // The bound includes the command that brings the tab to the front.
  EXPECT_LE(used, 16u);
  EXPECT_EQ(value("#in"), "hello");
  EXPECT_EQ(keys(), json::array());
}

TEST_F(Keyboard, EnterInTextIsPressedWhereItMeansEnter) {
  struct Case {
    std::string html;
    std::string text;
    std::string read;
    json value;
    json submits;
  };
  const std::string input = "<form><input id=t name=q></form>";
  const std::string area = "<form><textarea id=t name=q></textarea></form>";
  const std::string edit = "<form><div id=t contenteditable></div></form>";
  const std::string value = "document.getElementById('t').value";
  const std::string text = "document.getElementById('t').innerText";
  // In a single-line input each line break presses Enter and submits: "a\r\nb\n" submits "a", then
  // "ab". A textarea and editable content get real line breaks and never submit.
  const std::vector<Case> cases = {
      {input, "a\n", value, "a", {"a"}},
      {input, "a" + kEnter, value, "a", {"a"}},
      {input, "a" + kReturn + "b", value, "ab", {"a"}},
      {input, "a\r\nb\n", value, "ab", {"a", "ab"}},
      {input, "hello", value, "hello", json::array()},
      {area, "a\nb", value, "a\nb", json::array()},
      {area, "a" + kEnter + "b\r\nc", value, "a\nb\nc", json::array()},
      {edit, "a" + kEnter + "b", text, "a\nb", json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html + " " + ::testing::PrintToString(c.text));
    // Each case reloads the body; the recorder resets its arrays without adding listeners again.
    load(c.html);
    ASSERT_TRUE(find("#t").input_with_options_and_timeout(c.text, false, false, kTimeout));
    EXPECT_EQ(read(c.read), c.value);
    EXPECT_EQ(read("window.submits"), c.submits);
    // The private-use code points never reach the page as characters.
    const std::string got = read(c.read).get<std::string>();
    // Both private-use constants start with these two bytes, so a match would mean one leaked
    // through.
    EXPECT_EQ(got.find("\xEE\x80"), std::string::npos);
  }
}

TEST_F(Keyboard, NamedKeysSendTheirOwnCodes) {
  load("<form><input id=a name=q value='ab'><input id=b><button>go</button></form>");
  Element a = find("#a");
  ASSERT_TRUE(a.focus());
  // Caret at the end of "ab", so the left arrow lands between a and b.
  page_script("document.getElementById('a').setSelectionRange(2, 2);");
  // Left once from the end, then type in front of "b".
  ASSERT_TRUE(a.press_key("ArrowLeft"));
  ASSERT_TRUE(a.press_key("X"));
  EXPECT_EQ(value("#a"), "aXb");
  ASSERT_TRUE(a.press_key("Backspace"));
  EXPECT_EQ(value("#a"), "ab");
  // ArrowUp in a single-line input leaves the value as is; its events still appear in the list
  // below.
  ASSERT_TRUE(a.press_key("ArrowUp"));
  ASSERT_TRUE(a.press_key("Enter"));
  EXPECT_EQ(read("window.submits"), json::array({"ab"}));
  ASSERT_TRUE(a.press_key("Tab"));
  // Tab moves the focus to the next input, not the button.
  EXPECT_EQ(read("document.activeElement.id"), "b");

  struct Seen {
    std::string type, key, code;
  };
  const std::vector<Seen> expected = {
      {"keydown", "ArrowLeft", "ArrowLeft"}, {"keyup", "ArrowLeft", "ArrowLeft"}, {"keydown", "X", "KeyX"},
      {"keyup", "X", "KeyX"},                {"keydown", "Backspace", "Backspace"}, {"keyup", "Backspace", "Backspace"},
      {"keydown", "ArrowUp", "ArrowUp"},     {"keyup", "ArrowUp", "ArrowUp"},   {"keydown", "Enter", "Enter"},
      {"keyup", "Enter", "Enter"},           {"keydown", "Tab", "Tab"},         {"keyup", "Tab", "Tab"},
  };
  const json seen = keys();
  ASSERT_EQ(seen.size(), expected.size()) << seen.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen[i]["type"], expected[i].type) << i;
    EXPECT_EQ(seen[i]["key"], expected[i].key) << i;
    EXPECT_EQ(seen[i]["code"], expected[i].code) << i;
    // Location 0 is the main block: no press resolved to a keypad or side-specific row.
    EXPECT_EQ(seen[i]["location"], 0) << i;
    EXPECT_EQ(seen[i]["ctrl"], false) << i;
  }
}

TEST_F(Keyboard, KeySequencesWithAndWithoutModifiers) {
  load("<form><input id=in name=q value='old text'></form>");
  Element in = find("#in");
  // Control+A selects everything; what is typed next replaces it.
  ASSERT_TRUE(in.input_keys_with_options_and_timeout({"ctrl", "a"}, false, false, kTimeout));
  const json select_all = keys();
  ASSERT_EQ(select_all.size(), 2u) << select_all.dump();
  for (const json& k : select_all) {
    EXPECT_EQ(k["key"], "a");
    EXPECT_EQ(k["code"], "KeyA");
    EXPECT_EQ(k["ctrl"], true);
    EXPECT_EQ(k["shift"], false);
  }
  // "old text" has 8 characters, so the whole value is selected and left unchanged.
  EXPECT_EQ(read("[document.getElementById('in').selectionStart, document.getElementById('in').selectionEnd]"),
            json::array({0, 8}));
  EXPECT_EQ(value("#in"), "old text");

  // Without modifiers the items go as given: a word is typed, a key name pressed.
  page_script("window.keys = [];");
  // Without modifiers, a word in a sequence is sent as key events (n, e, w), unlike plain text
  // input. The Enter item presses Enter, which submits.
  ASSERT_TRUE(in.input_keys_with_options_and_timeout({"new", "Enter"}, false, false, kTimeout));
  EXPECT_EQ(value("#in"), "new");
  EXPECT_EQ(read("window.submits"), json::array({"new"}));
  EXPECT_EQ(keys_down(), (std::vector<std::string>{"n", "e", "w", "Enter"}));

  page_script("window.keys = [];");
  ASSERT_TRUE(in.input_keys_with_options_and_timeout({"shift", "xy"}, false, false, kTimeout));
  // Shift is set on every event, yet the letters arrive lowercase in the value.
  EXPECT_EQ(value("#in"), "newxy");
  for (const json& k : keys()) EXPECT_EQ(k["shift"], true) << k.dump();

  // A line break typed in a sequence is the Enter key.
  page_script("window.keys = [];");
  // Inside a sequence item, "\r\n" is one Enter; "\n" alone is the second.
  ASSERT_TRUE(in.input_keys_with_options_and_timeout({"z\r\n", "\n"}, false, false, kTimeout));
  EXPECT_EQ(keys_down(), (std::vector<std::string>{"z", "Enter", "Enter"}));
  // Each Enter submits the current value, so "newxyz" is recorded twice.
  EXPECT_EQ(read("window.submits"), json::array({"new", "newxyz", "newxyz"}));
}

TEST_F(Keyboard, ClearEmptiesFieldsByKeyboardOrScript) {
  load("<input id=in value='abc'><textarea id=area>line one\nline two</textarea>"
       "<div id=edit contenteditable>some <b>rich</b> text</div><input id=scripted value='xyz'>");
  ASSERT_TRUE(find("#in").clear());
  ASSERT_TRUE(find("#area").clear());
  ASSERT_TRUE(find("#edit").clear());
  EXPECT_EQ(value("#in"), "");
  EXPECT_EQ(value("#area"), "");
  EXPECT_EQ(read("document.getElementById('edit').textContent"), "");
  // Keyboard clearing shows up as an a press followed by Delete for each field; the modifier on a
  // is not checked here.
  EXPECT_EQ(keys_down(), (std::vector<std::string>{"a", "Delete", "a", "Delete", "a", "Delete"}));

  page_script("window.events = []; const s = document.getElementById('scripted');"
              "for (const t of ['input', 'change']) s.addEventListener(t, () => window.events.push(t));");
  // Script clearing fires input and then change, so page listeners still learn of the change.
  ASSERT_TRUE(find("#scripted").clear_with_mode(ClearMode::Script));
  EXPECT_EQ(value("#scripted"), "");
  EXPECT_EQ(read("window.events"), json::array({"input", "change"}));

  // Clearing first, then typing.
  ASSERT_TRUE(find("#in").input_with_options_and_timeout("abc", false, false, kTimeout));
  // Clearing first replaces "abc" rather than appending to it.
  ASSERT_TRUE(find("#in").input_with_options_and_timeout("new", true, false, kTimeout));
  EXPECT_EQ(value("#in"), "new");
  ASSERT_TRUE(find("#in").input_with_options_and_timeout("js", true, true, kTimeout));
  EXPECT_EQ(value("#in"), "js");
}

TEST_F(Keyboard, ClearOfAPlainDivFailsAtOnce) {
  load("<div id=plain>text</div>");
  Element plain = find("#plain");
  const auto start = std::chrono::steady_clock::now();
  // A generous timeout makes the timing check meaningful: a refusal must come at once, not after
  // waiting.
  Status cleared = plain.clear_with_timeout(5000);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().root_variant(), ErrorVariant::PageOperation);
  EXPECT_EQ(cleared.error().detail(), kNotReady);
  // Returning well under the 5000 timeout shows this refusal is not retried until timeout.
  EXPECT_LT(took, std::chrono::milliseconds(500));
  EXPECT_EQ(keys(), json::array());
  EXPECT_EQ(read("document.getElementById('plain').textContent"), "text");
}

TEST_F(Keyboard, FocusMovesTheActiveElement) {
  load("<input id=a><textarea id=b></textarea>");
  ASSERT_TRUE(find("#b").focus());
  EXPECT_EQ(read("document.activeElement.id"), "b");
  ASSERT_TRUE(find("#a").focus());
  EXPECT_EQ(read("document.activeElement.id"), "a");
}

TEST_F(Keyboard, InputIntoWhatCannotTakeTextFailsAndTypesNothing) {
  load("<input id=prev value='keep'><div id=plain style='width:100px;height:20px'>d</div>"
       "<input id=ro readonly value='r'><input id=box type=checkbox><input id=date type=date>"
       "<button id=button>b</button><span id=host></span>");
  // A host that hands its focus to a field in its shadow tree takes text.
  page_script("const root = document.getElementById('host').attachShadow({mode: 'open', delegatesFocus: true});"
              "root.innerHTML = '<input id=inner>';");
  for (const std::string css : {"#plain", "#ro", "#box", "#date", "#button"}) {
    SCOPED_TRACE(css);
    ASSERT_TRUE(find("#prev").focus());
    // #prev is focused before each attempt, so a refused input must not send its text or Enter to
    // whatever held the focus.
    Status typed = find(css).input_with_options_and_timeout("x\n", false, false, 300);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().root_variant(), ErrorVariant::PageOperation);
    EXPECT_EQ(typed.error().detail(), kNotReady);
    EXPECT_EQ(value("#prev"), "keep");
  }
  EXPECT_EQ(keys(), json::array());
  EXPECT_EQ(read("window.submits"), json::array());

  // The span itself holds no field, but with delegatesFocus its shadow input takes the text.
  ASSERT_TRUE(find("#host").input_with_options_and_timeout("deep", false, false, kTimeout));
  EXPECT_EQ(read("document.getElementById('host').shadowRoot.getElementById('inner').value"), "deep");
  EXPECT_EQ(value("#prev"), "keep");
}

TEST_F(Keyboard, UnknownKeysFailByNameAndSendNothing) {
  load("<input id=in value='v'>");
  Element in = find("#in");
  ASSERT_TRUE(in.focus());
  const std::uint64_t before = sent();
  Status pressed = in.press_key("NoSuchKey");
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error().root_variant(), ErrorVariant::PageOperation);
  EXPECT_EQ(pressed.error().detail(), "element operation press key failed: unsupported key: NoSuchKey");
  // The name is checked before any command goes out; the counter stays where it was.
  EXPECT_EQ(sent(), before);

  // Each item fails as the road that would have sent it: a key pressed with
  // modifiers, a single key pressed, a text typed.
  struct Case {
    std::vector<std::string> values;
    std::string detail;
  };
  // With modifiers the detail is the bare key error. Without them, a multi-character item reports
  // as type text and a single character as press key.
  const std::vector<Case> cases = {
      {{"ctrl", "a", "\xC3\xA9"}, "unsupported key: \xC3\xA9"},
      {{"ab", "caf\xC3\xA9"}, "element operation type text failed: unsupported key: \xC3\xA9"},
      {{"a", "\xC3\xA9"}, "element operation press key failed: unsupported key: \xC3\xA9"},
  };
  for (const Case& c : cases) {
    Status typed = in.input_keys_with_options_and_timeout(c.values, false, false, kTimeout);
    ASSERT_FALSE(typed) << ::testing::PrintToString(c.values);
    EXPECT_EQ(typed.error().detail(), c.detail);
  }
  // The items before the failing one were not sent either, so the whole sequence is checked before
  // any key goes out.
  EXPECT_EQ(keys(), json::array());
  EXPECT_EQ(value("#in"), "v");
}

TEST_F(Keyboard, FileInputTakesTheTextsLinesAsPaths) {
  load("<input id=files type=file multiple><input id=one type=file>");
  const fs::path a = write_temp("first.txt", "1");
  const fs::path b = write_temp("second.txt", "22");
  const fs::path b_relative = fs::relative(b, fs::current_path());
  ASSERT_TRUE(b_relative.is_relative());
  // Surrounding spaces, CRLF, a blank line and a relative path are all handled; the relative path
  // resolves against the current directory.
  ASSERT_TRUE(find("#files").input_with_options_and_timeout("  " + a.string() + " \r\n\n" + b_relative.string() + "\n",
                                                            false, false, kTimeout));
  EXPECT_EQ(read("[...document.getElementById('files').files].map(f => f.name + ':' + f.size)"),
            json::array({"first.txt:1", "second.txt:2"}));

  // set_file_input_files takes the path list directly, with no line splitting.
  ASSERT_TRUE(find("#one").set_file_input_files(std::vector<std::string>{b.string()}));
  EXPECT_EQ(read("document.getElementById('one').files.length"), 1);

  // Text with only blank lines yields no paths and fails.
  Status blank = find("#files").input_with_options_and_timeout(" \n \n", false, false, kTimeout);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().detail(), "set_file_input_files() requires at least one file");
  // The failed call leaves the two files set earlier in place.
  EXPECT_EQ(read("document.getElementById('files').files.length"), 2);
}

}  // namespace
}  // namespace tarnwick::page_test
