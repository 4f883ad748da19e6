// Element boxes and frame offsets: the pure readings of script answers, then
// against headless chromium, where the offset is checked by dispatching a
// real mouse press at the predicted point.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "element/element.h"
#include "element/element_fixture.h"
#include "page/live.h"

namespace tarnwick::page_test {
namespace {

using json = nlohmann::json;
using Corners = std::vector<Point>;

// ---- pure readings ----

TEST(CoordinatePair, ReadsArraysAndTheirTextAndNamesWhatIsWrong) {
  // On success `pair` holds the expected point. Otherwise the error's root kind and a substring of
  // its text are checked, with JavaScript as the default kind.
  struct Case {
    json value;
    std::optional<Point> pair;
    ErrorVariant variant = ErrorVariant::JavaScript;
    std::string text;
  };
  // Arrays and JSON text of arrays are both read. Text that does not parse, or parses to something
  // other than an array, fails as Serialization. Non-arrays, wrong lengths and non-numeric entries
  // fail as JavaScript and name the offending value. The largest 64-bit unsigned integer is read
  // as a double.
  const Case cases[] = {
      {json::array({3, 4}), Point{3, 4}},
      {json::array({-1.5, 18446744073709551615ull}), Point{-1.5, 18446744073709551615.0}},
      {json("[10.25, 7]"), Point{10.25, 7}},
      {json("[1, "), std::nullopt, ErrorVariant::Serialization, "failed to parse click point coordinate pair: "},
      {json("{\"x\": 1}"), std::nullopt, ErrorVariant::Serialization, "failed to parse click point coordinate pair: "},
      {json::object({{"x", 1}, {"y", 2}}), std::nullopt, ErrorVariant::JavaScript,
       "click point did not return a coordinate pair"},
      {json(nullptr), std::nullopt, ErrorVariant::JavaScript, "click point did not return a coordinate pair"},
      {json::array({1}), std::nullopt, ErrorVariant::JavaScript, "click point did not return exactly two coordinates"},
      {json("[1, 2, 3]"), std::nullopt, ErrorVariant::JavaScript, "click point did not return exactly two coordinates"},
      {json::array({"1", nullptr}), std::nullopt, ErrorVariant::JavaScript, "click point x coordinate was not numeric: \"1\""},
      {json::array({1, true}), std::nullopt, ErrorVariant::JavaScript, "click point y coordinate was not numeric: true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // The label passed here begins each error message.
    Result<Point> r = value_as_f64_pair(c.value, "click point");
    if (c.pair) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.pair);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().root_variant(), c.variant);
      // Matched by substring, because parse errors append the parser's own message.
      EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
    }
  }
}

// A null answer is success with no box; four coordinate pairs give the corners in their given
// order.
TEST(CornerAnswer, NullIsNoBoxAndEveryOtherShapeFailsByItsKind) {
  Result<std::optional<Corners>> none = rect_corners_from_value(json(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  Result<std::optional<Corners>> four = rect_corners_from_value(json("[[1,2],[3.5,2],[3.5,4],[1,4]]"));
  ASSERT_TRUE(four && *four);
  EXPECT_EQ(**four, (Corners{{1, 2}, {3.5, 2}, {3.5, 4}, {1, 4}}));

  struct Case {
    json value;
    ErrorVariant variant;
    std::string text;
  };
  // A corner of the wrong length fails as JavaScript. Text that does not parse into a list of
  // number pairs fails as Serialization. A bare number, or a list with too few corners, fails as
  // JavaScript and shows the dumped value.
  const Case cases[] = {
      {json("[[1,2],[3]]"), ErrorVariant::JavaScript, "element rect corner did not contain exactly two coordinates"},
      {json("[[1,2],[3,4,5]]"), ErrorVariant::JavaScript, "element rect corner did not contain exactly two coordinates"},
      {json("[[1,2"), ErrorVariant::Serialization, "failed to parse element rect corners: "},
      {json("{\"a\": 1}"), ErrorVariant::Serialization, "failed to parse element rect corners: "},
      {json("[[1,\"2\"]]"), ErrorVariant::Serialization, "failed to parse element rect corners: "},
      {json("[[1,2],null]"), ErrorVariant::Serialization, "failed to parse element rect corners: "},
      {json(5), ErrorVariant::JavaScript, "element rect corners returned unexpected value: 5"},
      {json::array({json::array({1, 2})}), ErrorVariant::JavaScript,
       "element rect corners returned unexpected value: [[1,2]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    Result<std::optional<Corners>> r = rect_corners_from_value(c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root_variant(), c.variant);
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
  }
}

// ---- boxes in a live page ----

class Geometry : public ElementTest {
 protected:
  // Counts commands sent on the tab's connection; differences taken around a call give that call's
  // command count.
  std::uint64_t sent() const { return tab_->page.client_page().session().connection().commands_sent(); }
  // The number of marker attributes left in the element's document.
  int markers_in(const Element& e) {
    Result<json> n = e.run_js("return document.querySelectorAll('[data-tarnwick-marker]').length;");
    EXPECT_TRUE(n) << n.error().text();
    return n ? n->get<int>() : -1;
  }
};

TEST_F(Geometry, BoxCornersAndSizeInViewportAndPageCoordinates) {
  // The second div makes the page scrollable far enough for the 300-pixel scroll below to take
  // full effect.
  set_body("<div id=box style='position:absolute;left:10.5px;top:20px;width:100px;height:50px'></div>"
           "<div style='width:3000px;height:3000px'></div>");
  Element box = find("#box");
  // Corners run top-left, top-right, bottom-right, bottom-left; unscrolled, viewport and page
  // coordinates coincide.
  const Corners at_origin{{10.5, 20}, {110.5, 20}, {110.5, 70}, {10.5, 70}};
  EXPECT_EQ(box.rect_viewport_corners().value(), at_origin);
  EXPECT_EQ(box.rect_corners().value(), at_origin);
  EXPECT_EQ(box.rect_size().value(), (Point{100, 50}));
  EXPECT_TRUE(box.has_rect().value());

  page_script("window.scrollTo(300, 300); return window.scrollY;");
  // Scrolling by 300 shifts only the viewport corners: 10.5 − 300 = −289.5 and 20 − 300 = −280.
  EXPECT_EQ(box.rect_viewport_corners().value(), (Corners{{-289.5, -280}, {-189.5, -280}, {-189.5, -230}, {-289.5, -230}}));
  EXPECT_EQ(box.rect_corners().value(), at_origin);
  EXPECT_EQ(box.rect_size().value(), (Point{100, 50}));
  // Out of view is still a box.
  EXPECT_TRUE(box.has_rect().value());
}

TEST_F(Geometry, BoxWithoutWidthOrHeightHasNoCorners) {
  // Zero width, zero height and display:none each give no corners, no size and has_rect false.
  for (const char* style : {"width:0;height:50px", "width:100px;height:0", "display:none"}) {
    SCOPED_TRACE(style);
    set_body(std::string("<div id=box style='position:absolute;") + style + "'></div>");
    Element box = find("#box");
    EXPECT_EQ(box.rect_viewport_corners().value(), std::nullopt);
    EXPECT_EQ(box.rect_corners().value(), std::nullopt);
    EXPECT_EQ(box.rect_size().value(), std::nullopt);
    EXPECT_FALSE(box.has_rect().value());
  }
}

TEST_F(Geometry, TopDocumentOffsetIsOriginForOneCommand) {
  set_body("<iframe id=f srcdoc='<p>x</p>'></iframe><p id=p>p</p>");
  // Both a plain element and an iframe element itself live in the top document.
  for (const char* css : {"#p", "#f"}) {
    SCOPED_TRACE(css);
    Element e = find(css);
    const std::uint64_t before = sent();
    Result<std::optional<Point>> offset = e.frame_viewport_offset();
    ASSERT_TRUE(offset) << offset.error().text();
    EXPECT_EQ(*offset, (Point{0, 0}));
    // In the top document the offset costs exactly one command.
    EXPECT_EQ(sent() - before, 1u);
  }
}

class NestedFrames : public Geometry {
 protected:
  void SetUp() override {
    Geometry::SetUp();
    // Stops if the base setup failed, for example when no browser is available.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(page().goto_url(url("/geo/top.html")));
    // find_anywhere waits until the nested documents have loaded and the div exists.
    target_.emplace(find_anywhere("//div[@id='b']"));
  }
  std::optional<Element> target_;
};

TEST_F(NestedFrames, OffsetIsInnerContentCornerAndAPressThereHitsTheElement) {
  // Every document scrolled by its own amount: the owner's box follows all
  // of them.
  page_script(
      "window.scrollTo(0, 5);"
      "const outer = document.getElementById('outer').contentWindow; outer.scrollTo(0, 12);"
      "outer.document.getElementById('inner').contentWindow.scrollTo(0, 100); return true;");
  const Element& b = *target_;
  // Top: owner at (30, 40) + border 7 + padding 5, scrolled 5; outer: owner
  // at (20, 25) + border 4 + padding 3, scrolled 12.
  const Point inner_content{30 + 7 + 5 + 20 + 4 + 3, 40 + 7 + 5 - 5 + 25 + 4 + 3 - 12};
  Result<std::optional<Point>> offset = b.frame_viewport_offset();
  ASSERT_TRUE(offset) << offset.error().text();
  ASSERT_TRUE(*offset);
  EXPECT_EQ(**offset, inner_content);

  const Corners corners = b.rect_viewport_corners().value().value();
  // (15, 50) is the element's top-left corner in its own frame's viewport.
  EXPECT_EQ(corners.front(), (Point{15, 50}));
  const double cx = (corners[0].first + corners[1].first) / 2;
  const double cy = (corners[0].second + corners[2].second) / 2;
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    // The press point is the frame offset plus the box centre, which puts it in top-level viewport
    // coordinates.
    json press{{"type", type}, {"x", (*offset)->first + cx}, {"y", (*offset)->second + cy}, {"button", "left"},
               {"clickCount", 1}};
    Result<json> sent_press =
        execute_page_command_blocking(b.runtime, b.client_page, "Input.dispatchMouseEvent", press, "test press");
    ASSERT_TRUE(sent_press) << sent_press.error().text();
  }
  Result<json> hits = b.run_js("return JSON.stringify(window.hits);");
  ASSERT_TRUE(hits) << hits.error().text();
  EXPECT_EQ(json::parse(hits->get<std::string>()), json::parse(R"([{"id":"b","x":45,"y":65}])"));
  // Computing the offset leaves no marker attributes behind.
  EXPECT_EQ(markers_in(b), 0);
}

TEST_F(NestedFrames, IframeElementTakesItsParentFrameOffset) {
  page_script("window.scrollTo(0, 5); return true;");
  Element outer = find("#outer");
  Element inner = find_anywhere("//iframe[@id='inner']");
  EXPECT_EQ(outer.frame_viewport_offset().value(), (Point{0, 0}));
  // #outer sits in the top document, so its offset is the origin. #inner lives in outer's
  // document, so it takes outer's content corner, (42, 47).
  EXPECT_EQ(inner.frame_viewport_offset().value(), (Point{30 + 7 + 5, 40 + 7 + 5 - 5}));
}

// The owner is asked for where no page script reaches: a frame that
// replaces its window's frameElement changes nothing.
TEST_F(NestedFrames, AFramesOwnFrameElementGetterDoesNotReachTheOffset) {
  // Recorded before the frame's window is altered, as the reference value.
  Result<std::optional<Point>> clean = target_->frame_viewport_offset();
  ASSERT_TRUE(clean) << clean.error().text();
  // The replaced getter throws, so any path that reads frameElement from the frame's window would
  // fail.
  ASSERT_TRUE(target_->run_js("Object.defineProperty(window, 'frameElement', "
                              "{get() { throw new Error('owner withheld'); }}); return true;"));
  Result<std::optional<Point>> offset = target_->frame_viewport_offset();
  ASSERT_TRUE(offset) << offset.error().text();
  EXPECT_EQ(*offset, *clean);
}

// The owner reached through the element's window (same origin) and through
// the marker scan (another origin of the same site: in process, but the
// element's window cannot see its owner), rendered or not.
TEST_F(Geometry, OwnerOfEitherOriginGivesItsContentCornerOrNothingWhenNotRendered) {
  // A second server gives the iframe a different origin; its page has zero margin and a div with
  // id t.
  testing_support::TestServer other([](const testing_support::SeenRequest&) {
    return testing_support::Reply{.status = 200,
                                  .headers = {{"Content-Type", "text/html"}},
                                  .body = "<!DOCTYPE html><body style='margin:0'><div id=t>t</div></body>"};
  });
  struct Case {
    std::string name;
    std::string src;
    bool shown;
  };
  const Case cases[] = {
      {"same origin", url("/geo/inner.html"), true},
      {"same origin, display:none", url("/geo/inner.html"), false},
      {"other origin", other.url("/t.html"), true},
      {"other origin, display:none", other.url("/t.html"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With border 7 and padding 5 at (30, 40), the content corner is (42, 52) while the iframe is
    // shown.
    set_body("<iframe id=f style='position:absolute;left:30px;top:40px;border:7px solid;padding:5px;" +
             std::string(c.shown ? "" : "display:none") + "' src='" + c.src + "'></iframe>");
    // Matches t on the other-origin page or b on the same-origin page.
    Element t = find_anywhere("//*[@id='t' or @id='b']");
    // The other origin hides the owner from the element's window: the scan
    // has to find it.
    const bool other_origin = c.src.starts_with(other.url("/"));
    // frameElement is null exactly when the iframe's origin differs from the top page's.
    EXPECT_EQ(t.run_js("return window.frameElement === null;").value(), json(other_origin));
    Result<std::optional<Point>> offset = t.frame_viewport_offset();
    ASSERT_TRUE(offset) << offset.error().text();
    if (c.shown) {
      EXPECT_EQ(*offset, (Point{30 + 7 + 5, 40 + 7 + 5}));
    } else {
      // An iframe that is not rendered has no content corner.
      EXPECT_EQ(*offset, std::nullopt);
    }
    // The marker scan removes its attributes in both origins.
    EXPECT_EQ(markers_in(t), 0);
  }
}

}  // namespace
}  // namespace tarnwick::page_test
