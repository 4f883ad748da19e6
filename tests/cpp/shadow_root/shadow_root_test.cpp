// Shadow roots against headless chromium: open, closed, nested, empty and
// user-agent roots; CSS, XPath and text= lookups with their reach; reads,
// the host and static snapshots.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "page/live.h"
#include "shadow_root/shadow_root.h"

namespace tarnwick::page_test {
namespace {

using json = nlohmann::json;

// Marker attributes anywhere: the document and every root the page keeps.
constexpr const char* kCountMarkers =
    "[document, openRoot, nestedRoot, closedRoot, closedInner]"
    ".reduce((n, r) => n + r.querySelectorAll('[data-tarnwick-marker]').length, 0)";

class ShadowRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_BROWSER();
    tab_.emplace();
    ASSERT_TRUE(page().goto_url(url("/shadow/roots.html")));
  }
  Page& page() { return tab_->page; }

  Element element(const std::string& locator) {
    Result<Element> e = page().find(locator);
    if (!e) throw std::runtime_error(locator + ": " + e.error().text());
    return std::move(*e);
  }
  ShadowRoot root_of(const Element& host) {
    Result<std::optional<ShadowRoot>> r = host.shadow_root();
    if (!r) throw std::runtime_error("shadow_root: " + r.error().text());
    if (!*r) throw std::runtime_error("no shadow root");
    return std::move(**r);
  }
  ShadowRoot root_of(const std::string& host_locator) { return root_of(element(host_locator)); }
  json page_value(const std::string& expression) {
    Result<json> v = page().evaluate(expression);
    if (!v) throw std::runtime_error(expression + ": " + v.error().text());
    return *v;
  }
  static std::vector<std::string> texts(const Result<std::vector<Element>>& found) {
    if (!found) return {"error: " + found.error().text()};
    std::vector<std::string> out;
    // A host that renders its root shows none of its own text: its tag then.
    for (const Element& e : *found) out.push_back(e.text().value().value_or("<" + e.tag().value() + ">"));
    return out;
  }

  std::optional<Tab> tab_;
};

TEST_F(ShadowRootTest, EveryRootTypeIsTakenAndHostsWithoutOneGiveNone) {
  for (const char* host : {"css:#open-host", "css:#closed-host", "css:#empty-host", "css:#field"}) {
    Result<std::optional<ShadowRoot>> r = element(host).shadow_root();
    ASSERT_TRUE(r) << host << ": " << r.error().text();
    EXPECT_TRUE(r->has_value()) << host;
  }
  Result<std::optional<ShadowRoot>> plain = element("css:#plain").shadow_root();
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_FALSE(plain->has_value());

  Result<Frame> frame = page().frame("css:#frame");
  ASSERT_TRUE(frame) << frame.error().text();
  Result<std::optional<ShadowRoot>> of_frame = frame->shadow_root();
  ASSERT_TRUE(of_frame) << of_frame.error().text();
  EXPECT_FALSE(of_frame->has_value());
  // A root inside the frame's document is reached through its own host.
  Result<Element> in_host = frame->find("css:#in-host");
  ASSERT_TRUE(in_host) << in_host.error().text();
  EXPECT_EQ(texts(root_of(*in_host).find_all("css:p")), std::vector<std::string>{"in frame"});
}

TEST_F(ShadowRootTest, LookupsKeepOrderAndReachOnlyTheRootsOwnTree) {
  const ShadowRoot root = root_of("css:#open-host");
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"css:p", {"one", "two", "three"}},
      {"css:div", {"nested", "top"}},
      {"css:#\\31 abc", {"one"}},
      {"css:[id='a b']", {"two"}},
      {"css:#dup", {"three", "<span>"}},
      {"css:b", {}},      // the host's light child
      {"css:#deep", {}},  // inside the nested root
      {"xpath:/div", {"top"}},
      {"xpath:  /div  ", {"top"}},
      {"xpath://div", {"nested", "top"}},
      {"xpath://p", {"one", "two", "three"}},
      {"xpath://*[@id='1abc']", {"one"}},
      {"xpath://*[@id='a b']", {"two"}},
      {"xpath://*[@id='dup']", {"three", "<span>"}},
      {"xpath://p/text()", {}},
      {"xpath://*[@id='deep']", {}},
      {"text=two", {"two"}},
      {"text=nested", {"nested"}},
  };
  for (const auto& [locator, want] : cases) {
    EXPECT_EQ(texts(root.find_all(locator)), want) << locator;
    Result<Element> first = root.find(locator);
    if (want.empty()) {
      ASSERT_FALSE(first) << locator;
      EXPECT_EQ(first.error().variant(), ErrorVariant::ElementNotFound) << locator;
    } else {
      ASSERT_TRUE(first) << locator << ": " << first.error().text();
      EXPECT_EQ(first->text().value(), want.front()) << locator;
    }
  }
  EXPECT_EQ(page_value(kCountMarkers), 0);
}

TEST_F(ShadowRootTest, FailedLookupsNameTheirCause) {
  const ShadowRoot root = root_of("css:#open-host");
  Result<Element> missing = root.find("css:.missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant(), ErrorVariant::ElementNotFound);
  EXPECT_EQ(missing.error().detail(), ".missing");

  Result<Element> no_hit = root.find("xpath://li");
  ASSERT_FALSE(no_hit);
  EXPECT_EQ(no_hit.error().detail(), "shadow root element not found");

  for (const char* bad : {"css:p[", "css:::nope"}) {
    Result<Element> one = root.find(bad);
    Result<std::vector<Element>> all = root.find_all(bad);
    ASSERT_FALSE(one) << bad;
    ASSERT_FALSE(all) << bad;
    EXPECT_EQ(one.error().variant(), ErrorVariant::ElementNotFound);
    EXPECT_NE(one.error().detail().find("selector lookup"), std::string::npos) << one.error().detail();
    EXPECT_EQ(all.error().variant(), ErrorVariant::ElementNotFound);
  }
  Result<Element> empty = root.find("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().variant(), ErrorVariant::UnsupportedLocator);
  EXPECT_EQ(page_value(kCountMarkers), 0);
}

TEST_F(ShadowRootTest, NestedAndClosedRootsAreEntered) {
  const ShadowRoot open = root_of("css:#open-host");
  Result<Element> span = open.find("xpath://span");
  ASSERT_TRUE(span) << span.error().text();
  EXPECT_EQ(texts(root_of(*span).find_all("css:p")), std::vector<std::string>{"deep"});

  const ShadowRoot closed = root_of("css:#closed-host");
  EXPECT_EQ(texts(closed.find_all("css:p")), std::vector<std::string>{"closed"});
  EXPECT_EQ(texts(closed.find_all("xpath:/p")), std::vector<std::string>{"closed"});
  Result<Element> inner_host = closed.find("css:#closed-inner");
  ASSERT_TRUE(inner_host) << inner_host.error().text();
  EXPECT_EQ(texts(root_of(*inner_host).find_all("xpath://i")), std::vector<std::string>{"inside closed"});
}

TEST_F(ShadowRootTest, HtmlIsTheRootsInnerHtmlWrapped) {
  const std::string inner = page_value("openRoot.innerHTML").get<std::string>();
  EXPECT_EQ(root_of("css:#open-host").html().value(), "<shadow_root>" + inner + "</shadow_root>");
  EXPECT_EQ(root_of("css:#empty-host").html().value(), "<shadow_root></shadow_root>");
  EXPECT_EQ(root_of("css:#closed-host").inner_html().value(), "<p id=\"c\">closed</p><div id=\"closed-inner\"></div>");
  EXPECT_EQ(root_of("css:#field").html().value(), "<shadow_root><div>x</div></shadow_root>");
}

TEST_F(ShadowRootTest, HostIsTheElementTheRootIsAttachedTo) {
  for (const char* id : {"open-host", "closed-host"}) {
    Result<Element> host = root_of(std::string("css:#") + id).host();
    ASSERT_TRUE(host) << host.error().text();
    EXPECT_EQ(host->attr("id").value(), id);
  }
  EXPECT_EQ(page_value(kCountMarkers), 0);
}

TEST_F(ShadowRootTest, SnapshotHoldsTheWholeRootAndStaysStatic) {
  const ShadowRoot root = root_of("css:#open-host");
  Result<Element> held = root.find("css:#\\31 abc");
  ASSERT_TRUE(held) << held.error().text();
  Result<DocumentElement> snap = root.snapshot_root();
  ASSERT_TRUE(snap) << snap.error().text();

  page_value("openRoot.getElementById('1abc').remove(), openRoot.querySelector('section').append(Object.assign("
             "document.createElement('p'), {textContent: 'four'})), 0");

  Result<std::vector<DocumentElement>> ps = snap->find_all("css:p");
  ASSERT_TRUE(ps) << ps.error().text();
  std::vector<std::string> snapped;
  for (const DocumentElement& p : *ps) snapped.push_back(p.text().value().value_or(""));
  EXPECT_EQ(snapped, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(snap->find("xpath:/div").value().text().value(), "top");
  EXPECT_EQ(texts(root.find_all("css:p")), (std::vector<std::string>{"two", "three", "four"}));

  // Found in a root, the element has no way back to its node.
  Result<Element> below = held->find("css:b");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().variant(), ErrorVariant::ElementDetached);

  Result<DocumentElement> empty = root_of("css:#empty-host").snapshot_root();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->inner_html().value(), "");
}

TEST_F(ShadowRootTest, AnXPathHitWhosePathNoLongerMatchesIsAnError) {
  // Built by script, the row sits right in the table; parsed again from the
  // HTML it lands in a tbody, a path the live root does not have.
  page_value("(() => { const r = document.getElementById('empty-host').shadowRoot;"
             " const t = document.createElement('table'); t.appendChild(document.createElement('tr'));"
             " r.appendChild(t); return 0; })()");
  const ShadowRoot root = root_of("css:#empty-host");
  Result<std::vector<Element>> rows = root.find_all("xpath://tr");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().variant(), ErrorVariant::ElementNotFound);
  EXPECT_NE(rows.error().detail().find("could not be resolved"), std::string::npos) << rows.error().detail();
  EXPECT_EQ(texts(root.find_all("xpath://table")), std::vector<std::string>{"<table>"});
}

TEST_F(ShadowRootTest, ScriptsRunOnTheRoot) {
  const ShadowRoot root = root_of("css:#closed-host");
  EXPECT_EQ(root.run_js("return this.host.id;").value(), "closed-host");
  EXPECT_EQ(root.run_js("return Promise.resolve(this.childElementCount);").value(), 2);

  Result<json> thrown = root.run_js("throw new Error('boom');");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().variant(), ErrorVariant::JavaScript);
  EXPECT_NE(thrown.error().detail().find("boom"), std::string::npos) << thrown.error().detail();

  // A zero timeout still gives the script one millisecond.
  Result<json> slow = root.run_js_with_timeout("return new Promise((r) => setTimeout(r, 300));", 0);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().variant(), ErrorVariant::Timeout);
}

TEST_F(ShadowRootTest, LookupsBelowAnElementOfARoot) {
  Result<Element> section = root_of("css:#open-host").find("css:section");
  ASSERT_TRUE(section) << section.error().text();
  EXPECT_EQ(texts(section->find_all("css:p")), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(texts(section->find_all("xpath:./div")), std::vector<std::string>{"nested"});
}

TEST_F(ShadowRootTest, ARootWhosePageWentAwayFailsAtOnce) {
  std::optional<ShadowRoot> root;
  {
    Tab other;
    ASSERT_TRUE(other.page.goto_url(url("/shadow/roots.html")));
    Result<Element> host = other.page.find("css:#open-host");
    ASSERT_TRUE(host) << host.error().text();
    root = root_of(*host);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(root->find("css:p"));
  EXPECT_FALSE(root->find("xpath://p"));
  EXPECT_FALSE(root->host());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tarnwick::page_test
