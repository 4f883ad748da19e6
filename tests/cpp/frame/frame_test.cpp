// Frames against headless chromium: entering iframes (two deep, owners with
// borders and padding), the frame caches, lookups and scripts inside a frame,
// and frames of another renderer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "frame/frame.h"
#include "page/live.h"

namespace tarnwick::page_test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Page markers in every same-process document of the tab.
constexpr const char* kCountMarkers =
    "(() => { const count = (d) => d.querySelectorAll('[data-tarnwick-page-marker]').length + "
    "Array.from(d.querySelectorAll('iframe'))"
    ".reduce((n, f) => n + (f.contentDocument ? count(f.contentDocument) : 0), 0); "
    "return count(document); })()";

// Each test gets a fresh Tab on /frames/top.html and waits until four execution contexts exist, so
// that every frame is ready before it is looked up.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_BROWSER();
    // The Tab sits in an optional so that it is built only after the browser check, and only in
    // SetUp.
    tab_.emplace();
    ASSERT_TRUE(page().goto_url(url("/frames/top.html")));
    // Top, outer, inner and side.
    ASSERT_TRUE(eventually([&] { return page().client_page().context_count() >= 4; }));
  }
  Page& page() { return tab_->page; }

  // Throws with the locator and the error text, so a failed entry aborts the test with a readable
  // message instead of yielding an empty Frame.
  Frame enter(const std::string& locator) {
    Result<Frame> f = page().frame(locator);
    if (!f) throw std::runtime_error(locator + ": " + f.error().text());
    return std::move(*f);
  }
  std::string title_of(const Frame& f) { return f.title().value().value_or("<none>"); }
  json page_value(const std::string& expression) {
    Result<json> v = page().evaluate(expression);
    if (!v) throw std::runtime_error(expression + ": " + v.error().text());
    return *v;
  }
  // Counts data-tarnwick-page-marker attributes across the top document and every iframe whose
  // contentDocument is reachable. Zero shows that a lookup left no marker behind.
  int markers_left() { return page_value(kCountMarkers).get<int>(); }
  std::vector<std::string> ids(const std::vector<Element>& elements) {
    std::vector<std::string> out;
    // Elements without an id show as "?".
    for (const Element& e : elements) out.push_back(e.attr("id").value().value_or("?"));
    return out;
  }
  std::set<std::string> cached_frame_ids() {
    std::set<std::string> out;
    // The guard returned by lock() lives until the function returns, so the map cannot change
    // while its keys are copied.
    auto cache = page().frame_cache()->lock();
    for (const auto& [id, frame] : **cache) out.insert(id);
    return out;
  }
  std::set<std::string> cached_config_ids() {
    std::set<std::string> out;
    auto cache = page().frame_config_cache()->lock();
    for (const auto& [id, config] : **cache) out.insert(id);
    return out;
  }

  std::optional<Tab> tab_;
};

// Every accepted locator form for the outer iframe must resolve to the same frame id as
// css:#outer.
TEST_F(FrameTest, EntersByEveryLocatorKindAndTheInnerFrameByXPath) {
  const Frame outer = enter("css:#outer");
  EXPECT_EQ(title_of(outer), "frames mid");
  EXPECT_EQ(outer.element->attr("id").value(), std::optional<std::string>("outer"));
  for (const char* locator :
       {"#outer", "xpath://iframe[@id='outer']", "@id=outer", "@name=outer-frame", "tag:iframe"}) {
    SCOPED_TRACE(locator);
    Result<Frame> f = page().frame(locator);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->id, outer.id);
  }
  EXPECT_EQ(title_of(enter("css:#side")), "");  // no title element: empty, not none

  // The page's XPath lookup reaches the outer frame's document.
  const Frame inner = enter("xpath://iframe[@id='inner']");
  EXPECT_NE(inner.id, outer.id);
  EXPECT_EQ(title_of(inner), "frames in");
  // frame_parent_id is asynchronous, and block_on waits for it on the page's runtime. The inner
  // frame's parent is outer, and the main frame has no parent.
  EXPECT_EQ(page().runtime()->block_on(page().frame_parent_id(inner.id)).value(), std::optional<std::string>(outer.id));
  EXPECT_EQ(page().runtime()->block_on(page().frame_parent_id(page().main_frame_id().value())).value(), std::nullopt);
  std::optional<std::string> inner_url = inner.url().value();
  ASSERT_TRUE(inner_url);
  EXPECT_TRUE(inner_url->ends_with("/frames/in.html")) << *inner_url;
  // An unknown frame id yields an empty optional, not an error.
  EXPECT_EQ(page().runtime()->block_on(page().frame_url_by_id("no-such-frame")).value(), std::nullopt);
}

TEST_F(FrameTest, InnerOwnerIsResolvedWithoutWritingIntoThePage) {
  const Frame inner = enter("xpath://iframe[@id='inner']");
  // Watch every attribute write in the documents that hold the owners.
  ASSERT_TRUE(page().run_js_with_options(
      "window.writes = 0; const watch = (d) => new MutationObserver((r) => { window.writes += r.length; })"
      ".observe(d, {attributes: true, subtree: true}); watch(document); "
      "watch(document.getElementById('outer').contentDocument); return true;",
      {}, false, std::nullopt));
  // Resolving the owner from the frame id must not set any attribute in either document, so
  // window.writes stays 0.
  Result<Element> owner = page().frame_owner_element_by_id(inner.id);
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(owner->attr("id").value(), std::optional<std::string>("inner"));
  EXPECT_EQ(owner->tag().value(), "iframe");
  EXPECT_EQ(page_value("window.writes"), json(0));

  // The owner's backend node id resolves back to the same iframe, again without any attribute
  // write.
  Result<Element> by_backend = page().resolve_dom_backend_node_id(owner->client_element.backend_node_id);
  ASSERT_TRUE(by_backend) << by_backend.error().text();
  EXPECT_EQ(by_backend->attr("id").value(), std::optional<std::string>("inner"));
  EXPECT_EQ(page_value("window.writes"), json(0));
}

// A second lookup of the same iframe is a cache hit. It has the same id, the same element_config
// (distinct from the page's own) and the same owner handle as the first lookup.
TEST_F(FrameTest, CachedEntriesShareConfigKeepTheFirstOwnerAndHoldNoCaches) {
  const Frame first = enter("css:#outer");
  const Frame second = enter("#outer");
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.element_config, first.element_config);
  EXPECT_NE(first.element_config, page().element_config());
  // A new lookup of the owner is another remote object; the cache keeps the
  // first one.
  EXPECT_FALSE(page().find("css:#outer").value().same_handle_as(*first.element));
  EXPECT_TRUE(second.element->same_handle_as(*first.element));

  // A hit is completed from the asking page.
  EXPECT_EQ(second.page.frame_cache(), page().frame_cache());
  // The hit receives the page's browser and caches, although the stored entry carries neither.
  EXPECT_TRUE(second.page.browser());
  EXPECT_EQ(second.element->frame_cache, page().frame_cache());
  EXPECT_TRUE(second.element->browser);
  EXPECT_EQ(second.element->attr("id").value(), std::optional<std::string>("outer"));

  // The stored form leads nowhere back to the caches.
  auto cache = page().frame_cache()->lock();
  // at() requires the first lookup's id to be present. The cache guard is held while the stored
  // entry is inspected.
  const std::shared_ptr<Frame>& stored = (*cache)->at(first.id);
  EXPECT_FALSE(stored->page.frame_cache());
  EXPECT_FALSE(stored->page.frame_config_cache());
  EXPECT_FALSE(stored->page.browser());
  EXPECT_FALSE(stored->element->frame_cache);
  EXPECT_FALSE(stored->element->frame_config_cache);
  EXPECT_FALSE(stored->element->browser);
  EXPECT_EQ(stored->element_config, first.element_config);
}

// With cache_page_objects turned off, each entry builds its own config and owner handle, and
// neither cache gains any keys.
TEST_F(FrameTest, WithoutCachingEveryEntryGetsItsOwnConfig) {
  SettingsOverride no_cache([](SettingsSnapshot& s) { s.cache_page_objects = false; });
  const Frame first = enter("css:#outer");
  const Frame second = enter("css:#outer");
  EXPECT_EQ(second.id, first.id);
  EXPECT_NE(second.element_config, first.element_config);
  EXPECT_FALSE(second.element->same_handle_as(*first.element));
  EXPECT_TRUE(cached_frame_ids().empty());
  EXPECT_TRUE(cached_config_ids().empty());
}

TEST_F(FrameTest, CachesAreReleasedWithTheirTab) {
  // Weak pointers observe the caches without owning them, so they expire only once every owner has
  // been released.
  std::weak_ptr<LockedCell<FrameCacheMap>> frames;
  std::weak_ptr<LockedCell<FrameConfigCacheMap>> configs;
  {
    Tab tab;
    ASSERT_TRUE(tab.page.goto_url(url("/frames/top.html")));
    Result<Frame> f = tab.page.frame("css:#outer");
    ASSERT_TRUE(f) << f.error().text();
    // A find inside the frame uses both caches before the tab goes away.
    ASSERT_TRUE(f->find("css:#mid"));
    frames = tab.page.frame_cache();
    configs = tab.page.frame_config_cache();
    // Entering one frame leaves exactly one cache entry.
    ASSERT_EQ((*frames.lock()->lock())->size(), 1u);
  }
  // The Tab is destroyed at the closing brace. Expiry shows that nothing outside the tab kept
  // either cache alive.
  EXPECT_TRUE(frames.expired());
  EXPECT_TRUE(configs.expired());
}

// Removing #side drops the context count to three. The next frame entry, even a cache hit for
// outer, removes side's entries from both caches.
TEST_F(FrameTest, EntriesOfRemovedFramesArePrunedByTheNextEntry) {
  const Frame side = enter("css:#side");
  const Frame outer = enter("css:#outer");
  EXPECT_EQ(cached_frame_ids(), (std::set<std::string>{side.id, outer.id}));
  ASSERT_TRUE(page().run_js("document.getElementById('side').remove(), true"));
  // Waits until the renderer has dropped side's context before entering again.
  ASSERT_TRUE(eventually([&] { return page().client_page().context_count() == 3; }));
  enter("css:#outer");  // another frame: a hit, and still a prune
  EXPECT_EQ(cached_frame_ids(), std::set<std::string>{outer.id});
  EXPECT_EQ(cached_config_ids(), std::set<std::string>{outer.id});
}

TEST_F(FrameTest, WaitsForAnIframeAddedLater) {
  // The iframe is appended 300 ms after this script returns, so frame_with_timeout must poll until
  // it appears; the elapsed time is checked against 250 ms.
  ASSERT_TRUE(page().run_js("setTimeout(() => { const f = document.createElement('iframe'); f.id = 'late'; "
                            "f.src = '/frames/in.html'; document.body.appendChild(f); }, 300), true"));
  const auto start = Clock::now();
  Result<Frame> late = page().frame_with_timeout("css:#late", 3000);
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
  // Waits until the page knows the new frame's execution context before searching inside it.
  ASSERT_TRUE(eventually([&] { return page().client_page().execution_context(late->id).has_value(); }));
  ASSERT_TRUE(late->find("css:#i2"));

  // Failures: a locator that cannot parse fails before any waiting.
  const auto bad_start = Clock::now();
  // The locator "testid=" fails as UnsupportedLocator well inside 500 ms, despite the 3000 ms
  // timeout.
  Result<Frame> bad = page().frame_with_timeout("testid=", 3000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().root_variant(), ErrorVariant::UnsupportedLocator);
  EXPECT_LT(Clock::now() - bad_start, std::chrono::milliseconds(500));
  // A valid locator that never matches fails with Timeout from the element wait. Without a
  // timeout, frame() reports ElementNotFound instead.
  Result<Frame> never = page().frame_with_timeout("css:#never", 200);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().root_variant(), ErrorVariant::Timeout);
  EXPECT_NE(never.error().detail().find("wait for element timed out"), std::string::npos) << never.error().text();
  Result<Frame> missing = page().frame("css:#never");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().root_variant(), ErrorVariant::ElementNotFound);
}

TEST_F(FrameTest, ElementWithoutAFrameFailsAndLeavesNoMarker) {
  // #plain is not a frame owner. Entering it fails with PageOperation and leaves neither markers
  // nor cache entries.
  Result<Frame> f = page().frame("css:#plain");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().root_variant(), ErrorVariant::PageOperation);
  EXPECT_EQ(f.error().detail(), "frame element has no frame id");
  EXPECT_EQ(markers_left(), 0);
  EXPECT_TRUE(cached_frame_ids().empty());
}

TEST_F(FrameTest, FindsByCssAndXPathInsideTheFrameAndLeavesNoMarker) {
  const Frame inner = enter("xpath://iframe[@id='inner']");
  struct Case {
    const char* locator;
    std::vector<std::string> all;
  };
  const std::vector<Case> cases = {
      {"css:p.item", {"i1", "i2", "i3"}},
      {"css:p[id=\"i2\"], #s", {"i2", "s"}},
      // Text nodes among the matches take no place in the numbering.
      {"xpath://body/node()", {"i1", "i2", "s", "i3"}},
      {"xpath://body/text()", {}},
      {"css:#none", {}},
  };
  // Each case checks find_all's ids in document order. find must return the first of them or, when
  // there is none, ElementNotFound naming the locator.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locator);
    Result<std::vector<Element>> all = inner.find_all(c.locator);
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(ids(*all), c.all);
    Result<Element> first = inner.find(c.locator);
    if (c.all.empty()) {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().root_variant(), ErrorVariant::ElementNotFound);
      EXPECT_EQ(first.error().detail(), std::string("frame element not found: ") + c.locator);
    } else {
      ASSERT_TRUE(first) << first.error().text();
      EXPECT_EQ(first->attr("id").value(), std::optional<std::string>(c.all.front()));
    }
  }
  // Only the first node counts, even when a later one is an element.
  Result<Element> after_text = inner.find("xpath://p[@id='i1']/following-sibling::node()");
  ASSERT_FALSE(after_text);
  EXPECT_EQ(after_text.error().root_variant(), ErrorVariant::ElementNotFound);
  EXPECT_EQ(markers_left(), 0);

  // Found elements carry the frame's configuration and the page's caches.
  Element two = inner.find("css:#i2").value();
  EXPECT_EQ(two.text().value(), std::optional<std::string>("two"));
  EXPECT_EQ(two.element_config, inner.element_config);
  EXPECT_EQ(two.frame_cache, page().frame_cache());

  // Invalid CSS inside a frame surfaces as a JavaScript error, whereas the static Document
  // selector reports it as ElementNotFound. An unparsable locator is still UnsupportedLocator.
  Result<Element> bad = inner.find("css:p[[");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().root_variant(), ErrorVariant::JavaScript);
  Result<Element> unsupported = inner.find("testid=");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().root_variant(), ErrorVariant::UnsupportedLocator);
}

TEST_F(FrameTest, ScriptsRunInTheFrameContext) {
  const Frame inner = enter("xpath://iframe[@id='inner']");
  EXPECT_EQ(inner.run_js("document.querySelectorAll('p').length").value(), json(3));
  // args[0] is the first json argument, so the result is "in: " followed by the frame's title.
  EXPECT_EQ(inner.run_js_with_options("args[0] + document.title", {json("in: ")}, true, std::nullopt).value(),
            json("in: frames in"));
  const fs::path file = write_temp("frame-script.js", "return document.getElementById('s').textContent;");
  // Given a path, run_js runs the file's body, which uses return like a function body.
  EXPECT_EQ(inner.run_js(file.string()).value(), json("s"));

  // A timeout of 0 is 1 ms.
  Result<json> slow = inner.run_js_with_options("new Promise((r) => setTimeout(r, 300))", {}, true, 0);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().root_variant(), ErrorVariant::Timeout);
}

TEST_F(FrameTest, LookupSurvivesTheFrameReloadingUnderIt) {
  const Frame inner = enter("xpath://iframe[@id='inner']");
  // data-old marks the pre-reload document, so finding it again would mean the lookup hit the old
  // context.
  ASSERT_TRUE(inner.run_js("document.getElementById('i1').setAttribute('data-old', '1'), true"));
  // The reload's commit reaches the renderer while its main thread is busy;
  // the lookup's script, sent meanwhile with the old context id, runs after
  // the commit has replaced that context.
  ASSERT_TRUE(page().run_js(
      "document.getElementById('outer').contentDocument.getElementById('inner').contentWindow.location.reload(); "
      "setTimeout(() => { const end = Date.now() + 400; while (Date.now() < end) {} }, 0); true"));
  // Gives the reload time to start while the busy loop holds the renderer for 400 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  Result<Element> fresh = inner.find("css:#i1");
  ASSERT_TRUE(fresh) << fresh.error().text();
  // The fresh lookup lands in the reloaded document, whose i1 has no data-old, and it leaves no
  // marker behind.
  EXPECT_EQ(fresh->attr("data-old").value(), std::nullopt);
  EXPECT_EQ(markers_left(), 0);
}

TEST_F(FrameTest, FrameOfAnotherRendererFailsAtOnce) {
  // Another site (localhost, not 127.0.0.1) runs in its own renderer.
  std::string src = url("/frames/in.html");
  src.replace(src.find("127.0.0.1"), 9, "localhost");
  // The promise resolves on the iframe's load event, so the frame exists before frame() is called.
  ASSERT_TRUE(page().run_js_with_options(
      "return new Promise((done) => { const f = document.createElement('iframe'); f.id = 'oop'; f.onload = done; "
      "f.src = args[0]; document.body.appendChild(f); }).then(() => true);",
      {json(src)}, false, std::nullopt));
  // Entering succeeds. find, find_all and title then fail together within one second, each with
  // PageOperation naming the frame id, while url succeeds and is empty.
  Result<Frame> oop = page().frame("css:#oop");
  ASSERT_TRUE(oop) << oop.error().text();
  const std::string expected = "frame execution context is unavailable: " + oop->id;
  const auto start = Clock::now();
  Result<Element> one = oop->find("css:#i1");
  Result<std::vector<Element>> all = oop->find_all("css:p");
  Result<std::optional<std::string>> title = oop->title();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  // A null pointer means the call succeeded when it should have failed, and ASSERT_NE stops the
  // test there.
  for (const TarnwickError* e : {one ? nullptr : &one.error(), all ? nullptr : &all.error(),
                                 title ? nullptr : &title.error()}) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->root_variant(), ErrorVariant::PageOperation);
    EXPECT_EQ(e->detail(), expected);
  }
  Result<std::optional<std::string>> oop_url = oop->url();
  ASSERT_TRUE(oop_url) << oop_url.error().text();
  EXPECT_EQ(*oop_url, std::nullopt);
}

TEST(FrameValues, StringListsAndMarkers) {
  // Only arrays of strings are accepted. Any other value fails as JavaScript, naming the label "r"
  // and the dumped offending value.
  EXPECT_EQ(value_as_string_vec(json::array({"a", "b"}), "r").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(value_as_string_vec(json::array(), "r").value().empty());
  const std::vector<std::pair<json, std::string>> bad = {
      {json::array({"a", 1}), "r returned a non-string entry: 1"},
      {json::object(), "r did not return an array: {}"},
      {json(nullptr), "r did not return an array: null"},
  };
  for (const auto& [value, message] : bad) {
    Result<std::vector<std::string>> r = value_as_string_vec(value, "r");
    ASSERT_FALSE(r) << value.dump();
    EXPECT_EQ(r.error().root_variant(), ErrorVariant::JavaScript);
    EXPECT_EQ(r.error().detail(), message);
  }
  const std::string a = next_page_marker();
  const std::string b = next_page_marker();
  ASSERT_TRUE(a.starts_with("tarnwick-page-"));
  // substr(14) skips the 14-character "tarnwick-page-" prefix and leaves a counter, so consecutive
  // markers differ by one.
  EXPECT_EQ(std::stoull(b.substr(14)), std::stoull(a.substr(14)) + 1);
  // The marker becomes an xpath locator on the data-tarnwick-page-marker attribute, with the value
  // in double quotes.
  EXPECT_EQ(marker_xpath(a), "xpath://*[@data-tarnwick-page-marker=\"" + a + "\"]");
}

}  // namespace
}  // namespace tarnwick::page_test
