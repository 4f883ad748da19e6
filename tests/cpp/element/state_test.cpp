// State checks and waits of an element, against headless chromium.
#include "element_fixture.h"

namespace tarnwick::page_test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Adds `later`, which schedules page changes that the waits below must notice while they poll.
class ElementState : public ElementTest {
 protected:
  // Runs `script` in the page after `delay_ms`, while the test goes on.
  void later(int delay_ms, const std::string& script) {
    // The timer is only scheduled here: the script returns true at once, and the change happens
    // delay_ms later in the page.
    page_script("setTimeout(() => { " + script + " }, " + std::to_string(delay_ms) + "); return true;");
  }
};

TEST_F(ElementState, Displayed) {
  set_body(
      "<p id=plain>p</p><p id=vis style='visibility:hidden'>v</p><p id=none style='display:none'>n</p>"
      "<p id=hid hidden>h</p><div style='display:none'><p id=under_none>u</p></div>"
      "<div style='visibility:hidden'><p id=under_hidden>u</p></div>"
      "<p id=transparent style='opacity:0'>o</p><p id=far style='position:absolute; top:5000px'>f</p>"
      "<div id=contents style='display:contents'><span>c</span></div>"
      "<div style='display:none'><div id=contents_hidden style='display:contents'><span>c</span></div></div>"
      "<select id=sel><option id=opt>1</option><optgroup id=grp label=g><option id=grp_opt>2</option></optgroup>"
      "<option id=opt_hidden hidden>3</option></select>"
      "<select style='display:none'><option id=opt_in_hidden>4</option></select>"
      "<datalist><option id=listed>5</option></datalist>"
      "<p id=removed>r</p><svg><circle id=circle r=5 cx=5 cy=5></circle></svg>");
  // displayed is the expected is_displayed answer for the element matched by css.
  struct Case {
    std::string css;
    bool displayed;
  };
  // opacity:0 and a position far off screen still count as displayed. display:contents counts as
  // displayed unless an ancestor has display:none. Options follow their select: hidden with their
  // own hidden attribute, inside a hidden select, or in a datalist.
  const std::vector<Case> cases = {
      {"#plain", true},         {"#vis", false},         {"#none", false},
      {"#hid", false},          {"#under_none", false},  {"#under_hidden", false},
      {"#transparent", true},   {"#far", true},          {"#contents", true},
      {"#contents_hidden", false}, {"#sel", true},        {"#opt", true},
      {"#grp", true},           {"#grp_opt", true},      {"#opt_hidden", false},
      {"#opt_in_hidden", false}, {"#listed", false},     {"#removed", false},
      {"#circle", true},
  };
  // All handles are taken first, then #removed is removed. Its handle then points at a detached
  // node, which must read as not displayed rather than fail.
  std::vector<std::pair<std::string, Element>> elements;
  for (const Case& c : cases) elements.emplace_back(c.css, find(c.css));
  page_script("document.getElementById('removed').remove();");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Result<bool> r = elements[i].second.is_displayed();
    ASSERT_TRUE(r) << cases[i].css << ": " << r.error().text();
    EXPECT_EQ(*r, cases[i].displayed) << cases[i].css;
  }
}

TEST_F(ElementState, EnabledAliveAndInViewport) {
  set_body("<button id=b>b</button><button id=off disabled>d</button>"
           "<fieldset disabled><legend><input id=in_legend></legend><input id=in_set><select id=sel_in_set></select>"
           "</fieldset><div id=div disabled>d</div>"
           "<p id=far style='position:absolute; top:5000px'>f</p><p id=none style='display:none'>n</p>"
           "<p id=left style='position:absolute; left:-500px; width:100px'>l</p><p id=gone>g</p>");
  struct Case {
    std::string css;
    bool enabled;
    bool in_viewport;
  };
  // A disabled fieldset disables its controls except those inside its legend. Being off screen
  // below, to the left, or not rendered makes an element not in the viewport.
  const std::vector<Case> cases = {
      {"#b", true, true},           {"#off", false, true},   {"#in_legend", true, true},
      {"#in_set", false, true},     {"#sel_in_set", false, true},
      // `disabled` means nothing on a div.
      {"#div", true, true},         {"#far", true, false},   {"#none", true, false},
      {"#left", true, false},
  };
  for (const Case& c : cases) {
    Element e = find(c.css);
    EXPECT_EQ(e.is_enabled().value(), c.enabled) << c.css;
    EXPECT_EQ(e.is_in_viewport().value(), c.in_viewport) << c.css;
    EXPECT_EQ(e.is_alive().value(), true) << c.css;
  }

  Element gone = find("#gone");
  page_script("document.getElementById('gone').remove();");
  // A removed node reads as not alive, with no error.
  EXPECT_EQ(gone.is_alive().value(), false);
  Element stale = find("#b");
  ASSERT_TRUE(page().goto_url(url("/b.html")));
  // A check that cannot run reads as not alive; the others fail.
  EXPECT_EQ(stale.is_alive().value(), false);
  EXPECT_FALSE(stale.is_enabled());
  EXPECT_FALSE(stale.is_displayed());
}

TEST_F(ElementState, Covered) {
  set_body("<button id=target style='width:200px; height:60px'><span id=own>own child</span></button>"
           "<button id=under style='position:absolute; top:200px; left:0; width:100px; height:40px'>u</button>"
           "<div id=overlay style='position:absolute; top:190px; left:0; width:300px; height:100px; "
           "background:rgba(0,0,0,.2)'></div>"
           "<p id=none style='display:none'>n</p>");
  struct Case {
    std::string css;
    bool covered;
  };
  // The overlay spans top 190 to 290, so it covers #under (200 to 240). The target is not covered
  // by its own child, and an element that is not rendered reads as not covered.
  for (const Case& c : std::vector<Case>{{"#target", false}, {"#own", false}, {"#under", true}, {"#none", false}}) {
    Result<bool> r = find(c.css).is_covered();
    ASSERT_TRUE(r) << c.css << ": " << r.error().text();
    EXPECT_EQ(*r, c.covered) << c.css;
  }
}

TEST_F(ElementState, WaitUntilNotCovered) {
  set_body("<button id=b style='width:100px; height:40px'>b</button>"
           "<div id=overlay style='position:fixed; inset:0; background:rgba(0,0,0,.2)'></div>");
  Element b = find("#b");
  // Without raise_on_wait_timeout, a wait that runs out answers false rather than an error.
  EXPECT_EQ(b.wait_until_not_covered(150).value(), false);
  later(200, "document.getElementById('overlay').remove();");
  const Clock::time_point start = Clock::now();
  // The overlay goes after 200 ms, so the wait must end soon after that change, well before its
  // 3000 ms deadline.
  EXPECT_EQ(b.wait_until_not_covered(3000).value(), true);
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_LT(Clock::now() - start, 2000ms);
}

TEST_F(ElementState, WaitUntilDisplayed) {
  set_body("<p id=h style='display:none'>h</p>");
  Element h = find("#h");
  Clock::time_point start = Clock::now();
  // A zero timeout still checks once and answers false at once.
  EXPECT_EQ(h.wait_until_displayed(0).value(), false);
  EXPECT_LT(Clock::now() - start, 500ms);
  {
    // The braces confine raise_on_wait_timeout to these waits; with it set, running out is a
    // Timeout error naming the timeout, including 0 ms.
    SettingsOverride raise([](SettingsSnapshot& s) { s.raise_on_wait_timeout = true; });
    for (std::uint64_t timeout : {0u, 120u}) {
      Result<bool> r = h.wait_until_displayed(timeout);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().root_variant(), ErrorVariant::Timeout);
      EXPECT_EQ(r.error().detail(), "Element::wait_until() timed out after " + std::to_string(timeout) + " ms");
    }
  }
  later(200, "document.getElementById('h').style.display = '';");
  start = Clock::now();
  EXPECT_EQ(h.wait_until_displayed(3000).value(), true);
  EXPECT_GE(Clock::now() - start, 150ms);

  // Failing polls are retried while time remains; the last failure is the
  // answer at the deadline.
  ASSERT_TRUE(page().goto_url(url("/b.html")));
  start = Clock::now();
  // After navigation every poll fails, and the wait keeps polling for the full 300 ms before it
  // returns the last failure's text.
  Result<bool> gone = h.wait_until_displayed(300);
  ASSERT_FALSE(gone);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(gone.error().detail(), "Cannot find context with specified id");
}

TEST_F(ElementState, WaitUntilHidden) {
  set_body("<p id=stays>s</p><p id=removed>r</p><p id=hidden>h</p><p id=nav>n</p>");
  Element stays = find("#stays");
  Clock::time_point start = Clock::now();
  // A node that stays visible waits out the full 150 ms and answers false.
  EXPECT_EQ(stays.wait_until_hidden(150).value(), false);
  EXPECT_GE(Clock::now() - start, 150ms);
  {
    SettingsOverride raise([](SettingsSnapshot& s) { s.raise_on_wait_timeout = true; });
    Result<bool> r = stays.wait_until_hidden(100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "Element::wait_until() timed out after 100 ms");
  }

  struct Case {
    std::string css;
    std::string script;
  };
  // Both removing the node and setting its hidden attribute must end the wait as hidden.
  for (const Case& c : std::vector<Case>{{"#removed", "document.getElementById('removed').remove();"},
                                         {"#hidden", "document.getElementById('hidden').hidden = true;"}}) {
    Element e = find(c.css);
    later(200, c.script);
    start = Clock::now();
    EXPECT_EQ(e.wait_until_hidden(3000).value(), true) << c.css;
    EXPECT_GE(Clock::now() - start, 150ms) << c.css;
    EXPECT_LT(Clock::now() - start, 2000ms) << c.css;
  }

  // A node whose document went away is hidden at once.
  Element nav = find("#nav");
  ASSERT_TRUE(page().goto_url(url("/b.html")));
  start = Clock::now();
  // Unlike wait_until_displayed, a lost context counts as hidden and ends the wait at once.
  EXPECT_EQ(nav.wait_until_hidden(3000).value(), true);
  EXPECT_LT(Clock::now() - start, 1000ms);
}

TEST_F(ElementState, WaitUntilHiddenWhenTheTabCloses) {
  set_body("<p id=x>x</p>");
  Element e = find("#x");
  ASSERT_TRUE(Page(page()).close());
  // Waiting until the session reads as detached makes the checks below run against a closed tab.
  ASSERT_TRUE(eventually([&] { return e.client_page.session_detached(); }));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(e.wait_until_hidden(3000).value(), true);
  EXPECT_LT(Clock::now() - start, 1000ms);
  EXPECT_EQ(e.is_alive().value(), false);
}

}  // namespace
}  // namespace tarnwick::page_test
