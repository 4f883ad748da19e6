/*
 * Sets up, once for the whole test binary, a random temporary directory, the test settings, a
 * local HTTP server and one headless browser, all kept in the Live singleton that the helpers
 * read. The gtest environment fills Live in SetUp and empties it in reverse order in TearDown. A
 * failed launch does not stop the binary: the error text is stored and every test that starts with
 * REQUIRE_BROWSER fails with it. route answers the server's requests from a fixed table of pages.
 * Tab, SettingsOverride, eventually and write_temp give each test a tab, scoped settings, polling
 * and scratch files.
 */
#include "live.h"

#include <fstream>
#include <random>

namespace tarnwick::page_test {

using testing_support::Reply;
using testing_support::SeenRequest;

namespace {

// Every page in the table is served as a 200 text/html reply.
Reply html(std::string body) { return Reply{.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = std::move(body)}; }

Reply route(const SeenRequest& r) {
  // The query is dropped before matching, so /slow.html?0 and /slow.html reach the same page. When
  // there is no '?', find gives npos and the whole target is kept.
  const std::string t = r.target.substr(0, r.target.find('?'));
  if (t == "/a.html") return html("<!DOCTYPE html><html><head><title>Page A</title></head><body><p id=a>a</p></body></html>");
  if (t == "/b.html") return html("<html><head><title>Page B</title></head><body>b</body></html>");
  if (t == "/untitled.html") return html("<html><body>no title</body></html>");
  if (t == "/slow.html") {
    Reply slow = html("<title>Slow</title><p>slow</p>");
    // The server waits 400 ms before it answers, which widens the window between the navigate
    // command and the commit.
    slow.delay = 400ms;
    return slow;
  }
  // A 204 has no document, so a navigation to it never commits; the navigation test expects
  // net::ERR_ABORTED.
  if (t == "/empty204") return Reply{.status = 204};
  // Three levels: top holds fa and fb, and fa holds fc.
  if (t == "/frames.html") {
    return html("<title>top</title><iframe src='/fa.html'></iframe><iframe src='/fb.html'></iframe>");
  }
  if (t == "/fa.html") return html("<title>fa</title><iframe src='/fc.html'></iframe>");
  if (t == "/fb.html") return html("<title>fb</title>b");
  if (t == "/fc.html") return html("<title>fc</title>c");

  // ---- geometry: nested frames whose owners have borders and padding; every
  // document is scrollable, and the innermost records where mouse presses land.
  if (t == "/geo/top.html") {
    // The outer iframe's content starts at 30 + 7 + 5 = 42, 40 + 7 + 5 = 52 in the top document.
    // The inner one adds 20 + 4 + 3 = 27 and 25 + 4 + 3 = 32. #b adds 15 and 150, so with nothing
    // scrolled, #b's corner lies at 84, 234 in the top viewport.
    return html("<!DOCTYPE html><html><head><title>geo</title><style>body{margin:0;height:2000px}"
                "#outer{position:absolute;left:30px;top:40px;width:400px;height:300px;border:7px solid #333;padding:5px}"
                "</style></head><body><iframe id=outer src='/geo/outer.html'></iframe></body></html>");
  }
  if (t == "/geo/outer.html") {
    return html("<!DOCTYPE html><html><head><style>body{margin:0;height:1500px}"
                "#inner{position:absolute;left:20px;top:25px;width:300px;height:200px;border:4px solid #666;padding:3px}"
                "</style></head><body><iframe id=inner src='/geo/inner.html'></iframe></body></html>");
  }
  if (t == "/geo/inner.html") {
    return html("<!DOCTYPE html><html><head><style>body{margin:0;height:1200px}"
                "#b{position:absolute;left:15px;top:150px;width:60px;height:30px;background:#9c9}</style></head>"
                "<body><div id=b>b</div><script>window.hits = [];"
                "document.addEventListener('mousedown', (e) => hits.push({id: e.target.id, x: e.clientX, y: e.clientY}));"
                "</script></body></html>");
  }
  // ---- end of geometry

  // ---- frames: two iframes deep, owners with borders and padding, and an
  // untitled side frame.
  if (t == "/frames/top.html") {
    // The outer frame's border and padding are inline styles here. The side frame's page has no
    // title.
    return html("<!DOCTYPE html><html><head><title>frames top</title></head><body><p id=plain>plain</p>"
                "<iframe id=outer name=outer-frame style='border:7px solid; padding:5px' src='/frames/mid.html'></iframe>"
                "<iframe id=side name=side-frame src='/frames/side.html'></iframe></body></html>");
  }
  if (t == "/frames/mid.html") {
    return html("<!DOCTYPE html><html><head><title>frames mid</title></head><body><p id=mid>mid</p>"
                "<iframe id=inner style='border:4px solid; padding:3px' src='/frames/in.html'></iframe></body></html>");
  }
  if (t == "/frames/in.html") {
    return html("<!DOCTYPE html><html><head><title>frames in</title></head><body>"
                "<p class=item id=i1>one</p>loose text<p class=item id=i2>two</p><span id=s>s</span>"
                "<p class=item id=i3>three</p></body></html>");
  }
  if (t == "/frames/side.html") return html("<!DOCTYPE html><html><body><p id=side-p>side</p></body></html>");
  // ---- end of frames

  // ---- shadow roots: an open root (a light child on the host, <style>
  // first, escaped and duplicate ids, a nested root), a closed root holding a
  // root, an empty root, a plain div, an input and an iframe whose document
  // has a root of its own. Page scripts keep the roots on window so that the
  // tests can change and inspect them.
  if (t == "/shadow/roots.html") {
    // The script comes after the hosts in the body, so getElementById finds them. A closed root
    // cannot be reached through its host, so keeping it on window is the only way the tests can
    // reach it.
    return html(
        "<!DOCTYPE html><html><head><title>shadow</title></head><body>"
        "<div id=open-host><b id=light>light</b></div><div id=closed-host></div><div id=empty-host></div>"
        "<div id=plain>plain</div><input id=field value=x><iframe id=frame src='/shadow/inner.html'></iframe>"
        "<script>"
        "window.openRoot = document.getElementById('open-host').attachShadow({mode: 'open'});"
        "openRoot.innerHTML = '<style>p { color: red }</style><section><p id=\"1abc\">one</p><p id=\"a b\">two</p>"
        "<p id=dup>three</p><div>nested</div></section><span id=dup>span</span><div id=top>top</div>';"
        "window.nestedRoot = openRoot.querySelector('span').attachShadow({mode: 'open'});"
        "nestedRoot.innerHTML = '<p id=deep>deep</p>';"
        "window.closedRoot = document.getElementById('closed-host').attachShadow({mode: 'closed'});"
        "closedRoot.innerHTML = '<p id=c>closed</p><div id=closed-inner></div>';"
        "window.closedInner = closedRoot.getElementById('closed-inner').attachShadow({mode: 'open'});"
        "closedInner.innerHTML = '<i id=ci>inside closed</i>';"
        "document.getElementById('empty-host').attachShadow({mode: 'open'});"
        "</script></body></html>");
  }
  if (t == "/shadow/inner.html") {
    return html("<!DOCTYPE html><html><body><div id=in-host></div><script>"
                "document.getElementById('in-host').attachShadow({mode: 'open'}).innerHTML = '<p id=in-p>in frame</p>';"
                "</script></body></html>");
  }
  // ---- end of shadow roots
  return Reply{.status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = "missing"};
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    Live& l = live();
    std::random_device rd;
    // A random suffix keeps test binaries running at the same moment out of each other's
    // directories.
    l.tmp = fs::temp_directory_path() / ("tw-page-test-" + std::to_string(rd()));
    fs::create_directories(l.tmp);
    // The test settings are in place before the server and browser start.
    settings::testing::override_snapshot(test_settings());
    l.server = std::make_unique<testing_support::TestServer>(route);
    ::unsetenv("TARNWICK_BROWSER_PATH");
    LaunchOptions o;
    o.headless = true;
    o.no_sandbox = true;
    o.tmp_path = l.tmp;
    // No port of our choosing: the browser picks a free one and announces
    // it, so test binaries launching at the same moment never race for one.
    o.download_path = l.tmp / "downloads";
    // Failures report at once. Tests that need retries set them on the browser state and put them
    // back to 0.
    o.retry_times = 0;
    o.retry_interval_millis = 0;
    // These values are what javascript_timeout_ms (5000) and implicit_wait_timeout_ms (2000)
    // report in the evaluate test, and 5000 is the goto diagnostic's timeout.
    o.timeouts.page_load = 5000;
    o.timeouts.script = 5000;
    o.timeouts.base = 2000;
    Result<Browser> b = Browser::launch(o);
    // Returns without throwing: the binary still runs, and REQUIRE_BROWSER reports launch_error in
    // each test.
    if (!b) {
      l.launch_error = b.error().text();
      return;
    }
    l.browser.emplace(std::move(*b));
  }
  // The browser closes before the server goes, and the close result is ignored. remove_all takes
  // an error_code so a leftover file cannot throw during teardown.
  void TearDown() override {
    Live& l = live();
    if (l.browser) (void)l.browser->close();
    l.browser.reset();
    l.server.reset();
    std::error_code ec;
    fs::remove_all(l.tmp, ec);
    settings::testing::override_snapshot(std::nullopt);
  }
};

// Registered during static initialisation, before main runs the tests; gtest takes ownership of
// the environment.
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

// A function-local static, built on first use and shared by all tests in the binary.
Live& live() {
  static Live l;
  return l;
}

// browser() dereferences without a check, so callers must have passed REQUIRE_BROWSER.
const Browser& browser() { return *live().browser; }
std::string url(const std::string& path) { return live().server->url(path); }

// Only the DevTools and connect timeouts change; every other setting keeps its default.
SettingsSnapshot test_settings() {
  SettingsSnapshot s;
  s.cdp_timeout_secs = 5.0;
  s.browser_connect_timeout_secs = 20.0;
  return s;
}

// Starts from test_settings(), not from the current snapshot, so guards do not stack. The
// destructor restores the test settings, not whatever held before.
SettingsOverride::SettingsOverride(const std::function<void(SettingsSnapshot&)>& tweak) {
  SettingsSnapshot s = test_settings();
  tweak(s);
  settings::testing::override_snapshot(s);
}
SettingsOverride::~SettingsOverride() { settings::testing::override_snapshot(test_settings()); }

namespace {
// Throws because a constructor cannot return a Result; gtest reports the exception as a failure of
// the test.
Page open_tab() {
  Result<Page> p = new_page(browser());
  if (!p) throw std::runtime_error("new_page failed: " + p.error().text());
  return std::move(*p);
}
}  // namespace

Tab::Tab() : page(open_tab()) {}
// The close result is discarded because a destructor cannot pass it on.
Tab::~Tab() { (void)Page(page).close(); }

// ok is checked before the deadline, so it runs at least once even with a zero limit, and a true
// condition returns at once. With the 3000 ms default and 20 ms sleeps, that is about 150 polls.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Binary mode writes the bytes unchanged, including invalid UTF-8, and replaces any file of the
// same name. The temporary stream closes at the end of the statement, so the file is complete on
// return.
fs::path write_temp(const std::string& name, const std::string& content) {
  fs::path p = live().tmp / name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace tarnwick::page_test
