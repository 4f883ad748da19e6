// Clicks, hovers, scrolling into view and submits against headless chromium.
// The pages record the mouse events they receive, so each test checks what
// the page saw: where, on what, with which button fields.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "element/element.h"
#include "element/element_fixture.h"
#include "page/live.h"

namespace tarnwick::page_test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Records mouse and form events of the document it runs in, capture phase;
// running it again empties the record.
constexpr const char* kRecorder =
    "window.events = [];"
    "if (window.recording) return true;"
    "window.recording = true;"
    "for (const type of ['mousedown', 'mouseup', 'click', 'dblclick', 'contextmenu', 'mouseover', 'input', 'change',"
    " 'submit']) {"
    " document.addEventListener(type, (e) => {"
    "  const r = {type: e.type, target: e.target.id};"
    "  if (e instanceof MouseEvent) Object.assign(r, {x: e.clientX, y: e.clientY, button: e.button,"
    "   buttons: e.buttons, detail: e.detail});"
    "  if (type === 'submit') e.preventDefault();"
    "  window.events.push(r);"
    " }, true);"
    "}"
    "return true;";

// Whole milliseconds elapsed since start; duration_cast truncates, so a result of 99.9 ms counts
// as 99.
std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(ClickPoint, OffsetPlusInnerPointRoundedHalvesAwayFromZero) {
  struct Case {
    Point offset, inner, expected;
  };
  const Case cases[] = {
      {{0, 0}, {100.5, 20.5}, {101, 21}},
      {{0, 0}, {60.49, 24.51}, {60, 25}},
      {{42, 60}, {45, 53}, {87, 113}},
      {{12.25, 0.25}, {0.25, 0.25}, {13, 1}},
      {{0, 0}, {-0.5, -2.5}, {-1, -3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rounded_click_point(c.offset, c.inner), c.expected)
        << c.offset.first << "," << c.offset.second << " + " << c.inner.first << "," << c.inner.second;
  }
}

// The fixture adds a command counter and helpers that install kRecorder, read back what it
// recorded, scroll the nested frames page and schedule delayed page changes.
class Pointer : public ElementTest {
 protected:
  // A running total of commands on the tab's connection. Tests compare two reads taken around a
  // call.
  std::uint64_t sent() const { return tab_->page.client_page().session().connection().commands_sent(); }
  // The body, with the recorder listening in the top document.
  void page_with(const std::string& html) {
    set_body(html);
    page_script(kRecorder);
  }
  // What the recorder of `in`'s document saw, optionally of one type only.
  json events(const Element& in, const std::string& type = "") {
    // The record is read back as a JSON string and parsed here. A failed or non-string read flags
    // a test failure and yields an empty array, so later comparisons fail instead of crashing.
    Result<json> text = in.run_js("return JSON.stringify(window.events);");
    EXPECT_TRUE(text && text->is_string()) << (text ? text->dump() : text.error().text());
    if (!text || !text->is_string()) return json::array();
    json all = json::parse(text->get<std::string>());
    if (type.empty()) return all;
    json some = json::array();
    for (const json& e : all) {
      if (e["type"] == type) some.push_back(e);
    }
    return some;
  }
  // Keeps only entries that carry coordinates, which the recorder adds for MouseEvents, and drops
  // mouseover. That leaves presses, releases, clicks, double clicks and context menus.
  json mouse_events(const Element& in) {
    json some = json::array();
    for (const json& e : events(in)) {
      if (e.contains("x") && e["type"] != "mouseover") some.push_back(e);
    }
    return some;
  }
  // /geo/top.html: every document scrolled by its own amount.
  void scroll_every_document_of_the_frames_page() {
    // Scrolls the top document by 5, the outer frame by 12 and the inner frame by 100, so each
    // frame's viewport coordinates differ from its page coordinates.
    page_script(
        "window.scrollTo(0, 5);"
        "const outer = document.getElementById('outer').contentWindow; outer.scrollTo(0, 12);"
        "outer.document.getElementById('inner').contentWindow.scrollTo(0, 100); return true;");
  }
  // Schedules the script in the top document and returns at once. Tests call it just before a
  // click, so the page changes while the click is waiting.
  void later(int delay_ms, const std::string& script) {
    page_script("setTimeout(() => { " + script + " }, " + std::to_string(delay_ms) + "); return true;");
  }
};

TEST_F(Pointer, ClickPressesAndReleasesTheLeftButtonThreePixelsBelowTheTopBorder) {
  // The box's midpoint x is 10.5 + 100 / 2 = 60.5, which rounds to 61. Its 2 px top border ends at
  // y 22, so a press three pixels below it lands at y 25.
  page_with("<div id=box style='position:absolute;left:10.5px;top:20px;width:100px;height:40px;"
            "border-top:2px solid;box-sizing:border-box'><span id=inner>x</span></div>");
  const Clock::time_point start = Clock::now();
  Result<bool> clicked = find("#box").click();
  ASSERT_TRUE(clicked) << clicked.error().text();
  EXPECT_TRUE(*clicked);
  // Two stillness samples lie 100 ms apart.
  EXPECT_GE(ms_since(start), 100);
  // buttons is 1 while the left button is held and 0 after release; detail 1 is the click count of
  // a single click.
  const json expected = json::parse(R"([
    {"type":"mousedown","target":"box","x":61,"y":25,"button":0,"buttons":1,"detail":1},
    {"type":"mouseup","target":"box","x":61,"y":25,"button":0,"buttons":0,"detail":1},
    {"type":"click","target":"box","x":61,"y":25,"button":0,"buttons":0,"detail":1}])");
  EXPECT_EQ(mouse_events(find("#box")), expected);
}

TEST_F(Pointer, ReadyClickRoundTripsInTheTopDocumentAndInAFrame) {
  set_body("<button id=b style='position:absolute;left:20px;top:20px;width:80px;height:30px'>b</button>"
           "<iframe id=f style='position:absolute;left:150px;top:10px' src='" + url("/geo/inner.html") + "'></iframe>");
  Element top = find("#b");
  // The frame's #b is a div, found by XPath across every document.
  Element framed = find_anywhere("//div[@id='b']");
  struct Case {
    const char* where;
    const Element& element;
    std::uint64_t most;
  };
  // One command of each brings the tab to the front of its window.
  const Case cases[] = {{"top document", top, 17}, {"same-origin frame", framed, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // Each element's own document gets the recorder, so the click is seen where it landed.
    ASSERT_TRUE(c.element.run_js(kRecorder));
    const std::uint64_t before = sent();
    Result<bool> clicked = c.element.click();
    ASSERT_TRUE(clicked) << clicked.error().text();
    const std::uint64_t used = sent() - before;
    EXPECT_LE(used, c.most);
    // The count is printed for information only; just the upper bound is asserted.
    std::printf("[ click ] %s: %llu commands\n", c.where, static_cast<unsigned long long>(used));
    EXPECT_EQ(events(c.element, "click").size(), 1u);
  }
}

TEST_F(Pointer, OptionsAreToggledThroughTheirSelectWithoutTheMouse) {
  page_with("<select id=single><option id=s1 selected>1</option><option id=s2>2</option></select>"
            "<select id=multi multiple><option id=m1 selected>1</option><option id=m2>2</option></select>"
            "<div><option id=loose>loose</option></div>");
  struct Case {
    const char* option;
    const char* select;
    const char* selected_after;  // the ids selected in the select afterwards
  };
  // The page is not reset between cases, so order matters. The second #s2 click starts with s2
  // already selected, and #m1 is unselected only after #m2 has joined it.
  const Case cases[] = {
      {"#s2", "single", "s2"},
      {"#s2", "single", "s2"},  // a selected option of a single select stays selected
      {"#m2", "multi", "m1,m2"},
      {"#m1", "multi", "m2"},  // a selected option of a multiple select is unselected
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " in " + c.select);
    Element option = find(c.option);
    // Running the recorder again empties the record, so each case sees only its own click.
    page_script(kRecorder);
    Result<bool> clicked = option.click();
    ASSERT_TRUE(clicked) << clicked.error().text();
    EXPECT_TRUE(*clicked);
    Result<json> selected = option.run_js(
        std::string("return [...document.getElementById('") + c.select +
        "').selectedOptions].map((o) => o.id).join(',');");
    ASSERT_TRUE(selected) << selected.error().text();
    EXPECT_EQ(*selected, c.selected_after);
    // Only input and change reach the page, both targeting the select: no press, release or click
    // was dispatched.
    EXPECT_EQ(events(option), json::parse(std::string(R"([{"type":"input","target":")") + c.select +
                                          R"("},{"type":"change","target":")" + c.select + R"("}])"));
  }
  // Outside a select an option is an element like any other.
  page_script(kRecorder);
  Element loose = find("#loose");
  ASSERT_TRUE(loose.click());
  const json pressed = events(loose, "mousedown");
  ASSERT_EQ(pressed.size(), 1u);
  EXPECT_EQ(pressed[0]["target"], "loose");
}

TEST_F(Pointer, ScriptClickSkipsEveryCheck) {
  page_with("<button id=b style='display:none' onclick='window.clicks = (window.clicks || 0) + 1'>b</button>");
  Element b = find("#b");
  const std::uint64_t before = sent();
  // With these arguments a display:none button is clicked without any wait for a box, visibility
  // or stillness.
  Result<bool> clicked = b.click_with_options(true, std::nullopt, true);
  ASSERT_TRUE(clicked) << clicked.error().text();
  EXPECT_TRUE(*clicked);
  // Connection check, tag, the click.
  EXPECT_EQ(sent() - before, 3u);
  // The inline onclick handler ran exactly once.
  EXPECT_EQ(find("#b").run_js("return window.clicks;").value(), 1);
  const json seen = events(find("#b"));
  // The recorder saw a lone click, with no press or release before it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["type"], "click");
}

// An element that never gets a box is clicked by script once the timeout
// has run out; a label without a box clicks the control it names.
TEST_F(Pointer, BoxlessElementIsClickedByScriptAfterTheTimeout) {
  page_with("<label id=contents_label for=c1 style='display:contents'></label><input id=c1 type=checkbox>"
            "<label id=wrapping>two <input id=c2 type=checkbox style='display:none'></label>"
            "<input id=c3 type=checkbox style='position:absolute;width:0;height:0;margin:0;border:0;padding:0'>"
            "<span id=broken style='display:none'></span>");
  // #broken's click method is replaced with one that throws, so the script fallback cannot succeed
  // on it.
  page_script("document.getElementById('broken').click = () => { throw new Error('no click'); }; return true;");
  struct Case {
    const char* clicked;
    const char* checkbox;  // empty: the click fails
  };
  const Case cases[] = {
      {"#contents_label", "#c1"},
      {"#c2", "#c2"},
      {"#c3", "#c3"},
      {"#broken", ""},
  };
  // #contents_label has no box under display:contents and checks #c1 through its for attribute.
  // #c2 is display:none inside its label, and #c3 has zero size. Each is clicked by script only
  // after the full 300 ms wait.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clicked);
    const Clock::time_point start = Clock::now();
    Result<bool> clicked = find(c.clicked).click_with_timeout(300);
    EXPECT_GE(ms_since(start), 300);
    if (*c.checkbox) {
      ASSERT_TRUE(clicked) << clicked.error().text();
      EXPECT_EQ(find(c.checkbox).run_js("return this.checked;").value(), true);
    } else {
      ASSERT_FALSE(clicked);
      EXPECT_EQ(clicked.error().root_variant(), ErrorVariant::PageOperation);
      // The failure keeps the no-rect detail even though it was the script click that threw.
      EXPECT_EQ(clicked.error().detail(), "click failed because element has no rect");
    }
  }
  // Script clicks only: no button went down.
  EXPECT_EQ(events(find("#c1"), "click").size(), 3u);
  EXPECT_EQ(events(find("#c1"), "mousedown"), json::array());
}

TEST_F(Pointer, ClickWaitsForTheElementToBecomeReady) {
  struct Case {
    const char* what;
    std::string html;
    std::string change;
  };
  // The same absolutely placed 80 x 30 box is used in every case; only the style that keeps it
  // from being ready differs.
  const std::string box = "position:absolute;left:20px;top:20px;width:80px;height:30px;";
  const Case cases[] = {
      {"gets a box", "<button id=b style='" + box + "display:none'>b</button>",
       "document.getElementById('b').style.display = 'block';"},
      {"becomes visible", "<button id=b style='" + box + "visibility:hidden'>b</button>",
       "document.getElementById('b').style.visibility = 'visible';"},
      {"becomes enabled", "<button id=b style='" + box + "' disabled>b</button>",
       "document.getElementById('b').disabled = false;"},
      {"loses its cover",
       "<button id=b style='" + box + "'>b</button><div id=cover style='position:fixed;inset:0;z-index:9'></div>",
       "document.getElementById('cover').remove();"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    page_with(c.html);
    Element b = find("#b");
    const Clock::time_point start = Clock::now();
    // The change lands 300 ms after start; the 280 ms floor below sits just under that delay.
    later(300, c.change);
    Result<bool> clicked = b.click_with_timeout(1500);
    ASSERT_TRUE(clicked) << clicked.error().text();
    EXPECT_GE(ms_since(start), 280);
    const json seen = events(b, "click");
    ASSERT_EQ(seen.size(), 1u);
    // Exactly one click reached #b, so the wait did not click early and then again.
    EXPECT_EQ(seen[0]["target"], "b");
  }
}

TEST_F(Pointer, ClickThatCannotHappenFailsByItsReasonAndClicksNothing) {
  const std::string box = "position:absolute;left:20px;top:20px;width:80px;height:30px;";
  struct Case {
    const char* what;
    std::string html;
    std::uint64_t timeout;
    std::string message;
    std::int64_t at_least_ms;
    std::int64_t below_ms;
  };
  // Each top is far below the wait the click would make without its reason
  // (the 1500 ms default for a timeout of 0), with room for a loaded machine.
  const Case cases[] = {
      {"timeout 0", "<button id=b style='" + box + "'>b</button>", 0,
       "click failed because element did not stop moving", 0, 1000},
      {"moving", "<style>@keyframes slide { from { left: 0 } to { left: 600px } }</style>"
                 "<button id=b style='" + box + "animation: slide 3s linear infinite'>b</button>",
       400, "click failed because element did not stop moving", 390, 1000},
      {"disabled", "<button id=b style='" + box + "' disabled>b</button>", 400,
       "click failed because element is hidden or disabled", 390, 1000},
      // Placed outside: scrolling cannot help, so it fails without waiting.
      {"fixed outside the viewport", "<button id=b style='position:fixed;left:20px;top:-100px;width:80px;height:30px'>"
                                     "b</button>",
       3000, "click failed because element is outside the viewport", 100, 1000},
      {"covered", "<button id=b style='" + box + "'>b</button><div id=cover style='position:fixed;inset:0;z-index:9'>"
                  "</div>",
       400, "click failed because element is covered", 390, 1000},
  };
  // The moving, disabled and covered cases run out their 400 ms and report their reason. The
  // button fixed above the viewport fails well before its 3000 ms timeout, though still after at
  // least 100 ms.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    page_with(c.html);
    const Clock::time_point start = Clock::now();
    Result<bool> clicked = find("#b").click_with_timeout(c.timeout);
    const std::int64_t took = ms_since(start);
    ASSERT_FALSE(clicked);
    EXPECT_EQ(clicked.error().root_variant(), ErrorVariant::PageOperation);
    EXPECT_EQ(clicked.error().detail(), c.message);
    EXPECT_GE(took, c.at_least_ms);
    EXPECT_LT(took, c.below_ms);
    // A failed click leaves no event of any kind in the page.
    EXPECT_EQ(events(find("#b")), json::array());
  }
}

TEST_F(Pointer, CoveredClickFailsWithTheWaitTimeoutWhenWaitsRaise) {
  // The override is scoped to this test. With raise_on_wait_timeout set, the covered click fails
  // as a Timeout raised by Element::wait_until, instead of the PageOperation reason seen in the
  // cases above.
  SettingsOverride raising([](SettingsSnapshot& s) { s.raise_on_wait_timeout = true; });
  page_with("<button id=b>b</button><div id=cover style='position:fixed;inset:0;z-index:9'></div>");
  Result<bool> clicked = find("#b").click_with_timeout(300);
  ASSERT_FALSE(clicked);
  EXPECT_EQ(clicked.error().root_variant(), ErrorVariant::Timeout);
  EXPECT_NE(clicked.error().text().find("Element::wait_until() timed out after"), std::string::npos)
      << clicked.error().text();
  EXPECT_EQ(events(find("#b")), json::array());
}

// Every document scrolled by its own amount: the press must still land on
// the element at the point predicted in its own viewport.
TEST_F(Pointer, ClickInTheInnerOfTwoNestedFramesLandsOnTheTarget) {
  ASSERT_TRUE(page().goto_url(url("/geo/top.html")));
  Element b = find_anywhere("//div[@id='b']");
  scroll_every_document_of_the_frames_page();
  ASSERT_TRUE(b.run_js(kRecorder));
  Result<bool> clicked = b.click();
  ASSERT_TRUE(clicked) << clicked.error().text();
  // #b: left 15, top 150 in a document scrolled by 100, 60 wide, no border.
  const json expected = json::parse(R"([
    {"type":"mousedown","target":"b","x":45,"y":53,"button":0,"buttons":1,"detail":1},
    {"type":"mouseup","target":"b","x":45,"y":53,"button":0,"buttons":0,"detail":1},
    {"type":"click","target":"b","x":45,"y":53,"button":0,"buttons":0,"detail":1}])");
  // x is 15 + 60 / 2 = 45, and y is 150 - 100 + 3 = 53, three pixels below the top edge. Both are
  // clientX/clientY in the inner document's own viewport, after its 100 px scroll.
  EXPECT_EQ(mouse_events(b), expected);
}

TEST_F(Pointer, ElementOutOfViewInAScrolledFrameIsScrolledToAndClicked) {
  set_body("<div style='height:1500px'></div><iframe id=f style='width:300px;height:150px' src='" +
           url("/geo/inner.html") + "'></iframe><div style='height:1500px'></div>");
  Element b = find_anywhere("//div[@id='b']");
  // Moves #b 1000 px down inside the frame, which itself sits below a 1500 px spacer, so both the
  // top document and the frame must scroll before the click.
  ASSERT_TRUE(b.run_js("this.style.top = '1000px'; return true;"));
  ASSERT_TRUE(b.run_js(kRecorder));
  ASSERT_EQ(b.is_in_viewport().value(), false);
  Result<bool> clicked = b.click();
  ASSERT_TRUE(clicked) << clicked.error().text();
  const json seen = events(b, "click");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["target"], "b");
  // The click left the element in view.
  EXPECT_EQ(b.is_in_viewport().value(), true);
}

TEST_F(Pointer, HoverMovesTheMouseOntoTheElementInAnyFrame) {
  ASSERT_TRUE(page().goto_url(url("/geo/top.html")));
  // Adds #t with a :hover rule, so its computed colour shows whether the browser considers it
  // hovered.
  page_script(
      "const style = document.createElement('style'); style.textContent = '#t:hover { color: rgb(1, 2, 3); }';"
      "document.head.append(style);"
      "const t = document.createElement('div'); t.id = 't';"
      "t.style.cssText = 'position:absolute;left:500px;top:30px;width:50px;height:20px'; document.body.append(t);"
      "return true;");
  page_script(kRecorder);
  Element t = find("#t");
  Element b = find_anywhere("//div[@id='b']");
  ASSERT_TRUE(b.run_js(kRecorder));
  Status hovered = t.hover();
  ASSERT_TRUE(hovered) << hovered.error().text();
  EXPECT_EQ(t.run_js("return getComputedStyle(this).color;").value(), "rgb(1, 2, 3)");
  // Hover lands on the midpoint: 500 + 50 / 2 = 525 and 30 + 20 / 2 = 40. A click lands three
  // pixels below the top instead. buttons and detail are 0 because nothing is pressed.
  EXPECT_EQ(events(t, "mouseover"), json::parse(R"([{"type":"mouseover","target":"t","x":525,"y":40,"button":0,
                                                  "buttons":0,"detail":0}])"));

  hovered = b.hover_with_timeout(1000);
  ASSERT_TRUE(hovered) << hovered.error().text();
  const json over = events(b, "mouseover");
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0]["target"], "b");
  // The centre of the 60 x 30 box at (15, 150) of the inner document.
  EXPECT_EQ(over[0]["x"], 45);
  EXPECT_EQ(over[0]["y"], 165);
  // Hovering pressed nothing in the frame: no press, release or click was recorded.
  EXPECT_EQ(mouse_events(b), json::array());
}

TEST_F(Pointer, HoverOnAnElementNotReadyFailsWithoutWaitingForIt) {
  const std::string box = "position:absolute;left:20px;top:20px;width:80px;height:30px;";
  struct Case {
    const char* what;
    std::string html;
  };
  const Case cases[] = {
      {"covered", "<div id=h style='" + box + "'>h</div><div id=cover style='position:fixed;inset:0;z-index:9'></div>"},
      {"without a box", "<div id=h style='display:none'>h</div>"},
      {"invisible", "<div id=h style='" + box + "visibility:hidden'>h</div>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    page_with(c.html);
    const Clock::time_point start = Clock::now();
    Status hovered = find("#h").hover_with_timeout(3000);
    ASSERT_FALSE(hovered);
    // Each case fails well inside its 3000 ms timeout, so a hover does not wait for readiness.
    EXPECT_LT(ms_since(start), 1000);
    EXPECT_EQ(hovered.error().root_variant(), ErrorVariant::PageOperation);
    // A covered element, one without a box and an invisible one all give the same detail.
    EXPECT_EQ(hovered.error().detail(),
              "hover failed because element is not visible, stable, or able to receive pointer events");
    EXPECT_EQ(events(find("#h"), "mouseover"), json::array());
  }
}

TEST_F(Pointer, SubmitRequestsItsFormsSubmission) {
  page_with("<form id=form><input id=field name=q><button id=go>go</button></form><div id=outside>o</div>");
  struct Case {
    const char* element;
    bool submits;
  };
  // The form itself and an input inside it both submit; a div outside the form fails.
  const Case cases[] = {{"#form", true}, {"#field", true}, {"#outside", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    page_script(kRecorder);
    Status submitted = find(c.element).submit();
    if (c.submits) {
      ASSERT_TRUE(submitted) << submitted.error().text();
      // The recorder's submit listener calls preventDefault, so the page stays loaded and the same
      // form can be submitted again in the next case.
      EXPECT_EQ(events(find("#form"), "submit"), json::parse(R"([{"type":"submit","target":"form"}])"));
    } else {
      ASSERT_FALSE(submitted);
      EXPECT_EQ(submitted.error().root_variant(), ErrorVariant::PageOperation);
      EXPECT_EQ(submitted.error().detail(), "submit failed because element is not associated with a form");
      EXPECT_EQ(events(find("#form")), json::array());
    }
  }
}

TEST_F(Pointer, StopMovingWaitTellsAStillBoxFromAMovingOne) {
  page_with("<style>@keyframes slide { from { left: 0 } to { left: 600px } }</style>"
            "<div id=still style='position:absolute;top:10px;width:50px;height:20px'></div>"
            "<div id=sliding style='position:absolute;top:50px;width:50px;height:20px;animation:slide 3s linear infinite'>"
            "</div><div id=stepping style='position:absolute;top:90px;width:50px;height:20px'></div>"
            "<div id=none style='display:none'></div><div style='height:5000px'></div>");
  // The page scrolls all along, which is no movement: samples are taken in
  // page coordinates.
  page_script("let n = 0; setInterval(() => {"
              " document.getElementById('stepping').style.left = (++n) + 'px'; window.scrollBy(0, 1); }, 10);"
              "return true;");
  struct Case {
    const char* element;
    bool still;
    std::int64_t at_least_ms;
  };
  // A still box answers true after at least 100 ms. Both moving boxes answer false after running
  // out the 400 ms wait, and a box that does not exist answers false at once.
  const Case cases[] = {{"#still", true, 100}, {"#sliding", false, 390}, {"#stepping", false, 390}, {"#none", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    const Clock::time_point start = Clock::now();
    Result<bool> still = find(c.element).wait_until_stop_moving(400);
    // Not stopping is a plain false, not an error: every case must succeed.
    ASSERT_TRUE(still) << still.error().text();
    EXPECT_EQ(*still, c.still);
    EXPECT_GE(ms_since(start), c.at_least_ms);
    // A still box answers before the wait's own timeout (how long before
    // depends on the machine); a moving one within a pause of it.
    EXPECT_LT(ms_since(start), c.still ? 400 : 800);
  }
}

TEST_F(Pointer, ScrollToSeeBringsTheElementIntoView) {
  page_with("<div style='height:3000px'></div><button id=far>far</button><div style='height:3000px'></div>"
            "<p id=gone style='display:none'>g</p>");
  Element far = find("#far");
  ASSERT_EQ(far.is_in_viewport().value(), false);
  Status scrolled = far.scroll_to_see();
  ASSERT_TRUE(scrolled) << scrolled.error().text();
  EXPECT_EQ(far.is_in_viewport().value(), true);
  // Nothing to bring into view is no failure.
  scrolled = find("#gone").scroll_to_see();
  // A display:none element has nothing to bring into view, and scroll_to_see still succeeds.
  EXPECT_TRUE(scrolled) << scrolled.error().text();
}

// What a document's last mousemove saw, recorded from now on.
constexpr const char* kMoveRecorder =
    "window.lastMove = null; document.addEventListener('mousemove', (e) => {"
    " window.lastMove = {target: e.target.id, x: e.clientX, y: e.clientY}; }, true); return true;";

TEST_F(Pointer, ButtonsAndClickCountsReachThePageAsEvents) {
  page_with("<div id=box style='position:absolute;left:10px;top:20px;width:100px;height:40px'>b</div>");
  Element box = find("#box");
  // Two clicks: the second press carries clickCount 2, and the page sees a
  // double click.
  Status clicked = box.click_at_runtime(std::nullopt, std::nullopt, MouseButton::Left, 2);
  ASSERT_TRUE(clicked) << clicked.error().text();
  json seen = json::array();
  // Keeps only each event's type and click count, so the expected list shows the count rising from
  // 1 to 2.
  for (const json& e : mouse_events(box)) seen.push_back({e["type"], e["detail"]});
  EXPECT_EQ(seen, json::parse(R"([["mousedown",1],["mouseup",1],["click",1],["mousedown",2],["mouseup",2],
                                  ["click",2],["dblclick",2]])"));

  // The right button opens the context menu and clicks nothing.
  page_script(kRecorder);
  clicked = box.click_at_runtime(std::nullopt, std::nullopt, MouseButton::Right, 1);
  ASSERT_TRUE(clicked) << clicked.error().text();
  // (Whether the menu opens on the press or on the release is the platform's
  // choice.)
  EXPECT_EQ(events(box, "mousedown"),
            json::parse(R"([{"type":"mousedown","target":"box","x":60,"y":23,"button":2,"buttons":2,"detail":1}])"));
  EXPECT_EQ(events(box, "mouseup"),
            json::parse(R"([{"type":"mouseup","target":"box","x":60,"y":23,"button":2,"buttons":0,"detail":1}])"));
  const json menu = events(box, "contextmenu");
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0]["button"], 2);
  // The right button produced no click and no dblclick.
  EXPECT_EQ(events(box, "click"), json::array());
  EXPECT_EQ(events(box, "dblclick"), json::array());
}

// The offset is taken from the element's top-left corner in its own
// document, which here is two frames deep, each owner with a border and
// padding and each document scrolled by its own amount.
TEST_F(Pointer, OffsetClickAndHoverLandAtTheCornerPlusTheOffsetInANestedScrolledFrame) {
  ASSERT_TRUE(page().goto_url(url("/geo/top.html")));
  Element b = find_anywhere("//div[@id='b']");
  scroll_every_document_of_the_frames_page();
  ASSERT_TRUE(b.run_js(kRecorder));
  ASSERT_TRUE(b.run_js(kMoveRecorder));
  // The corner is read after all three scrolls, so it is the element's top-left in its own
  // document's viewport, where the recorders report.
  const Point corner = b.rect_viewport_corners().value().value().front();
  // Allows 1 px on each axis, because the offset point is rounded before it is sent.
  auto near = [](const json& seen, double x, double y) {
    return std::abs(seen["x"].get<double>() - x) <= 1 && std::abs(seen["y"].get<double>() - y) <= 1;
  };

  Status clicked = b.click_at_runtime(5.0, 7.0, MouseButton::Left, 1);
  ASSERT_TRUE(clicked) << clicked.error().text();
  const json down = events(b, "mousedown");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0]["target"], "b");
  EXPECT_TRUE(near(down[0], corner.first + 5, corner.second + 7)) << down[0] << " corner " << corner.first << ","
                                                                 << corner.second;

  struct Case {
    std::optional<double> x, y;
  };
  // Only an x offset: the corner moved right, not the midpoint.
  for (const Case& c : {Case{5.0, 7.0}, Case{20.0, std::nullopt}, Case{std::nullopt, 9.0}}) {
    // A missing axis is treated here as an offset of 0 from the corner, matching value_or(0) in
    // the check below.
    Status hovered = b.hover_with_offset_and_timeout(c.x, c.y, 1000);
    ASSERT_TRUE(hovered) << hovered.error().text();
    // kMoveRecorder keeps only the last mousemove, so each hover is checked on its own.
    const json move = b.run_js("return JSON.stringify(window.lastMove);").value();
    const json seen = json::parse(move.get<std::string>());
    EXPECT_EQ(seen["target"], "b");
    EXPECT_TRUE(near(seen, corner.first + c.x.value_or(0), corner.second + c.y.value_or(0))) << seen;
  }
  // A hover presses nothing.
  EXPECT_EQ(events(b, "mousedown").size(), 1u);
}

TEST_F(Pointer, TargetPointIsTheMidpointOrTheCornerPlusOffsetsRounded) {
  page_with("<div id=box style='position:absolute;left:10.5px;top:20px;width:100px;height:50px'></div>"
            "<div id=edge style='position:absolute;left:0;top:100px;width:20px;height:20px'></div>"
            "<div id=none style='display:none'></div>");
  // The midpoint comes back unrounded: 10.5 + 100 / 2 = 60.5 and 20 + 50 / 2 = 45.
  EXPECT_EQ(find("#box").rect_viewport_midpoint().value(), std::optional<Point>(Point{60.5, 45}));
  struct Case {
    const char* element;
    std::optional<double> x, y;
    TargetPoint expected;
  };
  const Case cases[] = {
      {"#box", std::nullopt, std::nullopt, {61, 45}},  // 60.5 rounds away from zero
      {"#box", 5.0, std::nullopt, {16, 20}},
      {"#box", std::nullopt, 0.0, {11, 20}},
      {"#box", -3.0, 7.5, {8, 28}},
      {"#edge", -0.5, std::nullopt, {-1, 100}},
  };
  // With no offsets the point is the rounded midpoint, (61, 45). With any offset it is the corner
  // plus the offsets, rounded: x 5 gives 10.5 + 5 = 15.5, so 16, and y stays at 20. A y offset of
  // 0 alone gives x 10.5, so 11. Offsets of -3 and 7.5 give 7.5 and 27.5, so (8, 28). #edge with
  // -0.5 gives (-1, 100).
  for (const Case& c : cases) {
    Result<TargetPoint> point = find(c.element).offset_target_point(c.x, c.y);
    ASSERT_TRUE(point) << point.error().text();
    EXPECT_EQ(*point, c.expected) << c.element << " " << c.x.value_or(-99) << "," << c.y.value_or(-99);
  }
  Element none = find("#none");
  EXPECT_EQ(none.rect_viewport_midpoint().value(), std::nullopt);
  // Without a box, the midpoint is empty, and both the midpoint form and the offset form fail.
  for (const std::optional<double> x : {std::optional<double>(), std::optional<double>(5.0)}) {
    Result<TargetPoint> point = none.offset_target_point(x, std::nullopt);
    ASSERT_FALSE(point);
    EXPECT_EQ(point.error().root_variant(), ErrorVariant::PageOperation);
    EXPECT_EQ(point.error().detail(), "element does not have a visible rect");
  }
}

TEST_F(Pointer, ScrollModesCentreAlwaysOrOnlyWhatIsCovered) {
  page_with("<div style='height:3000px'></div><div id=far style='height:40px'>far</div>"
            "<div style='height:3000px'></div>"
            "<div id=header style='position:fixed;left:0;top:0;width:100%;height:80px;z-index:9'></div>");
  Element far = find("#far");
  // The distance of the element's centre from the viewport's centre; 0 means centred.
  auto centre_offset = [&] {
    return far.run_js("const r = this.getBoundingClientRect(); return r.top + r.height / 2 - innerHeight / 2;")
        .value()
        .get<double>();
  };
  auto scroll_y = [&] { return page().run_js_with_options("return scrollY;", {}, false, std::nullopt).value().get<double>(); };

  ASSERT_TRUE(far.scroll_to_see(1));
  // Mode 1 centres the element to within a pixel.
  EXPECT_LE(std::abs(centre_offset()), 1.0);

  // Uncovered: mode 2 leaves it where it is.
  page_script("window.scrollBy(0, 150); return true;");
  const double before = scroll_y();
  ASSERT_EQ(far.is_covered().value(), false);
  ASSERT_TRUE(far.scroll_to_see(2));
  EXPECT_EQ(scroll_y(), before);

  // Under the fixed header: mode 0 leaves it there, mode 2 centres it.
  ASSERT_TRUE(far.run_js("this.scrollIntoView(true); return true;"));
  ASSERT_EQ(far.is_covered().value(), true);
  ASSERT_TRUE(far.scroll_to_see(0));
  EXPECT_EQ(far.is_covered().value(), true);
  ASSERT_TRUE(far.scroll_to_see(2));
  EXPECT_EQ(far.is_covered().value(), false);
  // Mode 2 centred the covered element, which also takes it out from under the header.
  EXPECT_LE(std::abs(centre_offset()), 1.0);
}

}  // namespace
}  // namespace tarnwick::page_test
