// The trackers against a real headless browser and pages served on
// 127.0.0.1 by a server in this process. Skipped when no browser is found.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "alert/alert_tracker.h"
#include "cdp/client.h"
#include "cdp/domain_page.h"
#include "cdp/domain_runtime.h"
#include "cdp/launcher.h"
#include "intercept/interceptor.h"
#include "listener/listener.h"
#include "cdp/fake_tab.h"
#include "trackers/page_server.h"
#include "upload/upload_tracker.h"

namespace tarnwick::trackers_test {
namespace {

using testing_pages::PageServer;

using json = nlohmann::json;
using namespace std::chrono_literals;

// The page fetches /data.json for the listener and /intercepted for the interceptor, and writes
// each result into a div that the test reads back; the multiple file input is for the upload part.
constexpr const char* kPage = R"(<!doctype html><html><body>
<div id="json"></div><div id="out"></div><input id="files" type="file" multiple>
<script>
fetch('/data.json').then(r => r.json()).then(j => { document.getElementById('json').textContent = j.n; });
fetch('/intercepted').then(r => r.text()).then(t => { document.getElementById('out').textContent = t; });
</script></body></html>)";

// Launches a headless browser on its own profile, runs the connection handler as a task, and opens
// one page. On any failure the constructor returns early with page left default, which the test
// catches with page.valid().
struct Live {
  Live() {
    auto found = cdp::find_executable(std::nullopt);
    if (!found) return;
    // The process id in the name keeps the profiles of concurrent runs apart.
    profile = std::filesystem::temp_directory_path() / ("tarnwick-trackers-live-" + std::to_string(::getpid()));
    std::filesystem::create_directories(profile);
    rt = *cdp::Runtime::create(4);
    cdp::BrowserConfig config;
    config.user_data_dir = profile;
    config.sandbox = false;
    config.default_switches = true;
    auto connected = rt->block_on(cdp::launch(rt, config, 30s));
    if (!connected) {
      ADD_FAILURE() << connected.error().text();
      return;
    }
    browser = std::move(connected->browser);
    // The handler's run loop is spawned on the runtime so it runs beside the block_on calls; the
    // destructor joins it.
    handler = rt->spawn(connected->handler.run());
    auto opened = rt->block_on(browser.new_page({}));
    if (!opened) {
      ADD_FAILURE() << opened.error().text();
      return;
    }
    page = *opened;
  }
  ~Live() {
    // The browser is replaced by an empty one before the handler task is joined, and the profile
    // is removed only after both.
    browser = cdp::Browser();
    if (handler.valid()) (void)handler.join();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!profile.empty()) std::filesystem::remove_all(profile, ec);
  }
  // Promises are awaited and values come back by value. A failure becomes the string "eval failed:
  // ...", which never equals an expected value, so the comparison fails and shows why. A missing
  // value gives null.
  json eval(const std::string& expression, bool gesture = false) {
    auto r = rt->block_on(cdp::runtime::evaluate(
        page.session(),
        cdp::runtime::EvaluateParams{
            .expression = expression, .return_by_value = true, .await_promise = true, .user_gesture = gesture}));
    if (!r) return "eval failed: " + r.error().text();
    return r->result.value.value_or(json());
  }
  // Polls a script until it gives `want`.
  bool until(const std::string& expression, const json& want) {
    // 200 tries 25 ms apart give about 5 s, plus the time each eval takes.
    for (int i = 0; i < 200; ++i) {
      if (eval(expression) == want) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  std::filesystem::path profile;
  cdp::RuntimePtr rt;
  cdp::Browser browser;
  cdp::TaskHandle handler;
  cdp::Page page;
};

TEST(TrackersLive, ListenInterceptAnswerDialogsAndUpload) {
  if (!cdp::find_executable(std::nullopt)) GTEST_SKIP() << "no browser installed";
  PageServer server({{"/page.html", {"text/html", kPage}},
                     {"/data.json", {"application/json", R"({"n":41})"}},
                     {"/intercepted", {"text/plain", "from the server"}}});
  Live live;
  ASSERT_TRUE(live.page.valid());

  // Both trackers start before navigation, so the page's first two fetches are caught: the
  // listener only on /data.json, the interceptor only on /intercepted.
  Listener listener = Listener::new_with_scope(live.rt, live.page);
  ASSERT_TRUE(listener.start(std::vector<std::string>{"/data.json"}));
  Interceptor interceptor(live.rt, live.page);
  ASSERT_TRUE(interceptor.start(std::vector<std::string>{"/intercepted"}));

  auto nav = live.rt->block_on(cdp::page::navigate(live.page.session(), server.url("/page.html")));
  ASSERT_TRUE(nav) << nav.error().text();

  // The page shows the body we fulfil its request with.
  auto paused = interceptor.wait(10000);
  // paused holds an optional request: the message tells a timeout with no request apart from an
  // error.
  ASSERT_TRUE(paused && *paused) << (paused ? "no request" : paused.error().text());
  EXPECT_EQ((*paused)->method(), "GET");
  ASSERT_TRUE((*paused)->fulfill(200, std::string("from the interceptor"), HeaderMap{{"Content-Type", "text/plain"}}));
  EXPECT_TRUE(live.until("document.getElementById('out').textContent", "from the interceptor"));

  // The listener captured the JSON exchange with its body.
  auto packet = listener.wait_one(10000);
  ASSERT_TRUE(packet) << packet.error().text();
  EXPECT_EQ(packet->url, server.url("/data.json"));
  ASSERT_TRUE(packet->response);
  EXPECT_EQ(packet->response->status, 200);
  EXPECT_EQ(packet->response->mime_type, "application/json");
  EXPECT_EQ(packet->response->body, R"({"n":41})");

  // A failed request.
  live.eval("window.second = fetch('/intercepted?again').then(() => 'loaded', e => 'failed'); 0");
  auto again = interceptor.wait(10000);
  ASSERT_TRUE(again && *again);
  ASSERT_TRUE((*again)->fail(NetworkErrorReason::ConnectionRefused));
  // window.second is a promise, and awaiting it gives 'failed' once the request has been failed.
  EXPECT_EQ(live.eval("window.second"), "failed");
  ASSERT_TRUE(interceptor.stop());
  // Once the interceptor is stopped, the request reaches the server again.
  EXPECT_EQ(live.eval("fetch('/intercepted').then(r => r.text())"), "from the server");

  // Dialogs: accepted and dismissed, a prompt answered with text.
  AlertTracker alerts(live.rt, live.page);
  struct Dialog {
    std::string open;
    bool accept;
    std::optional<std::string> text;
    std::string message;
    json result;
  };
  for (const Dialog& d : {Dialog{"alert('Hello')", true, std::nullopt, "Hello", nullptr},
                          Dialog{"confirm('Sure?')", true, std::nullopt, "Sure?", true},
                          Dialog{"confirm('Really?')", false, std::nullopt, "Really?", false},
                          Dialog{"prompt('Name?', 'x')", true, "Ada", "Name?", "Ada"},
                          Dialog{"prompt('Again?', 'x')", false, "ignored", "Again?", nullptr}}) {
    SCOPED_TRACE(d.open);
    // setTimeout opens the dialog after the eval has returned, so the eval is not held by it.
    live.eval("window.answer = undefined; setTimeout(() => { window.answer = " + d.open + " ?? null; }, 0); 0");
    auto message = alerts.handle_alert(d.accept, d.text, 5000);
    ASSERT_TRUE(message) << message.error().text();
    EXPECT_EQ(*message, d.message);
    // 'pending' stands in for undefined, which has no JSON value.
    EXPECT_TRUE(live.until("window.answer === undefined ? 'pending' : window.answer", d.result));
    EXPECT_TRUE(eventually([&] { return !*alerts.has_alert(); }, 5000ms));
  }

  // A file chooser of a multiple input gets both files.
  const auto a = live.profile / "a.txt";
  const auto b = live.profile / "b.txt";
  // The files sit in the profile directory, so the destructor removes them with it.
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  UploadTracker upload(live.rt, live.page);
  ASSERT_TRUE(upload.set_files(std::vector<std::string>{a.string(), b.string()}));
  // Passed as a user gesture, since the browser opens a file chooser only on user activation.
  live.eval("document.getElementById('files').click(); 0", true);
  auto inputted = upload.wait_until_inputted(10000);
  ASSERT_TRUE(inputted) << inputted.error().text();
  EXPECT_TRUE(*inputted);
  EXPECT_EQ(live.eval("[...document.getElementById('files').files].map(f => f.name).join(',')"), "a.txt,b.txt");
}

}  // namespace
}  // namespace tarnwick::trackers_test
