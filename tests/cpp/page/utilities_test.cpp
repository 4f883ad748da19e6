// The cookie parameter and a cookie's recreation; refused numbers as invalid
// input in both languages; the tab shortcuts of a page without its browser;
// screenshot clips.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diff/diff.h"
#include "live.h"
#include "page/cookies.h"
#include "protocol/protocol.h"

namespace tarnwick::page_test {
namespace {

using json = nlohmann::json;
using Opt = std::optional<std::string_view>;

TEST(CookieParam, TrimsAndLeavesBlankPartsOut) {
  // Names, values and parts are trimmed of spaces, tabs and the no-break space U+00A0. An optional
  // part that trims to blank, like the third here, is left out; " example.com " becomes the
  // domain.
  cdp::network::CookieParam p = page::cookie_param(" \t a\u00a0", "  1 ", Opt("  "), Opt(" example.com "), std::nullopt);
  EXPECT_EQ(json(cdp::network::to_json(p)), json({{"name", "a"}, {"value", "1"}, {"domain", "example.com"}}));
  // Empty name and value stay: the browser is the one to refuse them.
  p = page::cookie_param(" ", "", std::nullopt, Opt(""), Opt(" /p "));
  EXPECT_EQ(json(cdp::network::to_json(p)), json({{"name", ""}, {"value", ""}, {"path", "/p"}}));
}

TEST(CookieRecreation, KeepsHostOnlyAndSessionCookiesAsTheyWere) {
  cdp::network::Cookie host{.name = "k", .value = "v", .domain = "127.0.0.1", .path = "/sub"};
  host.raw = {{"name", "k"}, {"value", "v"}, {"domain", "127.0.0.1"}, {"path", "/sub"}, {"expires", -1},
              {"httpOnly", true}, {"secure", false}, {"session", true}, {"priority", "High"},
              {"sourceScheme", "NonSecure"}, {"sourcePort", 8080}};
  // A host-only cookie, whose domain has no leading dot, is recreated through a url built from its
  // domain and path rather than a domain. As a session cookie it gets no expires, and session
  // itself is never copied.
  EXPECT_EQ(cdp::network::to_json(cdp::network::param_recreating(host)),
            json({{"name", "k"}, {"value", "v"}, {"url", "http://127.0.0.1/sub"}, {"path", "/sub"},
                  {"secure", false}, {"httpOnly", true}, {"priority", "High"}, {"sourceScheme", "NonSecure"},
                  {"sourcePort", 8080}}));

  cdp::network::Cookie domain{.name = "d", .value = "w", .domain = ".example.com", .path = "/"};
  domain.raw = {{"domain", ".example.com"}, {"path", "/"}, {"expires", 1.5e9}, {"secure", true},
                {"session", false}, {"sameSite", "Lax"}, {"partitionKey", {{"topLevelSite", "https://a.com"}}}};
  // A dot domain is kept as domain. With session false, expires is carried over, as are sameSite
  // and partitionKey. Name and value come from the struct fields, since raw lacks them.
  EXPECT_EQ(cdp::network::to_json(cdp::network::param_recreating(domain)),
            json({{"name", "d"}, {"value", "w"}, {"domain", ".example.com"}, {"path", "/"}, {"secure", true},
                  {"sameSite", "Lax"}, {"expires", 1.5e9}, {"partitionKey", {{"topLevelSite", "https://a.com"}}}}));
}

TEST(RefusedNumbers, AreInvalidInputInBothLanguages) {
  REQUIRE_BROWSER();
  Tab t;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const char* language : {"en", "zh"}) {
    // Each language is set for one pass only, so the error kind is shown not to depend on the
    // message language.
    SettingsOverride lang([&](SettingsSnapshot& s) { s.language = language; });
    // A zoom of 0, a NaN zoom, a NaN scroll and an infinite coordinate are each refused as invalid
    // input.
    for (const Status& s : {t.page.set_zoom_factor(0), t.page.set_zoom_factor(nan), t.page.scroll_down(nan),
                            t.page.scroll_to_location(0, -INFINITY)}) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().root_variant(), ErrorVariant::BrowserOperation);
      EXPECT_EQ(protocol::tarnwick_error_kind(s.error()), "invalid_input") << language << ": " << s.error().text();
    }
  }
}

TEST(TabShortcuts, NeedTheBrowserButActivationAndTheWindowDoNot) {
  REQUIRE_BROWSER();
  Tab t;
  Page bare = Page(t.page).without_browser();
  // Turns any Result into a Status so that calls with different value types fit one table.
  auto drop = [](auto r) -> Status {
    if (r) return {};
    return fail(std::move(r.error()));
  };
  const std::vector<std::pair<std::string, Status>> calls = {
      {"tabs_count", drop(bare.tabs_count())},
      {"tab_ids", drop(bare.tab_ids())},
      {"new_tab", drop(bare.new_tab(std::nullopt, false, false, false))},
  };
  for (const auto& [name, status] : calls) {
    ASSERT_FALSE(status) << name;
    EXPECT_EQ(status.error().root_variant(), ErrorVariant::UnsupportedOperation);
    // The detail names the refused call, e.g. "tab_ids() is only available on browser-backed
    // pages".
    EXPECT_EQ(status.error().detail(), name + "() is only available on browser-backed pages");
  }
  // Activation and the window id work through the page's own session, with no browser needed.
  EXPECT_TRUE(bare.activate());
  Result<std::int64_t> window = bare.window_id();
  ASSERT_TRUE(window) << window.error().text();
  EXPECT_EQ(*window, t.page.window_id().value());
  EXPECT_EQ(t.page.tabs_count().value(), t.page.tab_ids().value().size());
}

TEST(Screenshot, ClipTakesTheAreaBetweenItsCornersAndNeedsBothInOrder) {
  REQUIRE_BROWSER();
  Tab t;
  ASSERT_TRUE(t.page.goto_url(url("/a.html")));
  // A red 40 x 30 block in the top-left corner of a white page.
  ASSERT_TRUE(t.page.run_js_with_options(
      "document.body.style.cssText = 'margin:0;background:#fff'; document.body.innerHTML = "
      "\"<div style='position:absolute;left:0;top:0;width:40px;height:30px;background:#f00'></div>\"; return true;",
      {}, false, std::nullopt));
  // The clip runs from (20, 10) to (60, 50), so the image is 40 by 40.
  Result<std::string> png = t.page.screenshot_bytes(false, std::pair{20.0, 10.0}, std::pair{60.0, 50.0});
  ASSERT_TRUE(png) << png.error().text();
  auto image = diff::decode_image(std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->width, 40u);
  ASSERT_EQ(image->height, 40u);
  auto red = [&](std::uint32_t x, std::uint32_t y) {
    // Pixels are four bytes each, row by row: pixel (x, y) starts at byte (y * width + x) * 4,
    // read as red, green, blue.
    const std::uint8_t* p = &image->pixels[(std::size_t{y} * image->width + x) * 4];
    return p[0] > 200 && p[1] < 50 && p[2] < 50;
  };
  // The clip's (0, 0) is the page's (20, 10): red up to (39, 29), white after.
  EXPECT_TRUE(red(0, 0));
  // (18, 18) is page (38, 28), inside the 40 by 30 block. (21, 5) is page (41, 15), past its right
  // edge, and (5, 21) is page (25, 31), below it.
  EXPECT_TRUE(red(18, 18));
  EXPECT_FALSE(red(21, 5));
  EXPECT_FALSE(red(5, 21));
  EXPECT_FALSE(red(39, 39));

  // The connection's command count is saved before the refused calls so the test can show they
  // reach no browser.
  const std::uint64_t before = t.page.client_page().session().connection().commands_sent();
  struct Case {
    std::optional<std::pair<double, double>> left_top, right_bottom;
    const char* detail;
  };
  const char* both = "screenshot clip requires both left_top and right_bottom";
  const char* order = "screenshot clip requires right_bottom to be greater than left_top";
  // A missing corner fails the both check. A right_bottom not strictly greater on each axis fails
  // the order check, and a NaN coordinate fails that comparison too.
  const Case cases[] = {
      {std::pair{0.0, 0.0}, std::nullopt, both},
      {std::nullopt, std::pair{10.0, 10.0}, both},
      {std::pair{10.0, 10.0}, std::pair{10.0, 20.0}, order},
      {std::pair{10.0, 10.0}, std::pair{20.0, 5.0}, order},
      {std::pair{10.0, 10.0}, std::pair{std::nan(""), 20.0}, order},
  };
  for (const Case& c : cases) {
    Result<std::string> refused = t.page.screenshot_bytes(false, c.left_top, c.right_bottom);
    ASSERT_FALSE(refused) << c.detail;
    EXPECT_EQ(refused.error().root_variant(), ErrorVariant::PageOperation);
    EXPECT_EQ(refused.error().detail(), c.detail);
  }
  // Refused before anything was asked of the browser.
  EXPECT_EQ(t.page.client_page().session().connection().commands_sent(), before);
}

}  // namespace
}  // namespace tarnwick::page_test
