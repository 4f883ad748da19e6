// Every input action first brings its tab to the front of its window, on the
// tab's own session: a tab behind the front one is given a frame about once
// a second, and the browser answers input only with the tab's next frame.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "element_fixture.h"

namespace tarnwick::page_test {
namespace {

using json = nlohmann::json;

class FrontStep : public ElementTest {
 protected:
  // The input commands `act` sends, in order: Page.bringToFront and Input.*
  // (with the event type of dispatched events), each marked with where it
  // went when that is not the tab's own session.
  std::vector<std::string> input_commands(const std::function<Status()>& act) {
    const cdp::Session session = page().client_page().session();
    // Shared with the observer: a command sent on another thread may still
    // be reporting after the token is gone.
    struct Seen {
      std::mutex m;
      std::vector<std::string> lines;
    };
    auto seen = std::make_shared<Seen>();
    auto observe = [seen, id = session.id()](std::string_view text) {
      const json message = json::parse(text);
      const std::string method = message["method"];
      if (method != "Page.bringToFront" && !method.starts_with("Input.")) return;
      std::string line = method;
      if (const json type = message["params"].value("type", json()); type.is_string()) {
        line += ' ';
        line += type.get<std::string>();
      }
      if (message.value("sessionId", std::string()) != id) line += " elsewhere";
      std::lock_guard lock(seen->m);
      seen->lines.push_back(std::move(line));
    };
    std::shared_ptr<void> token = session.connection().observe_commands(observe);
    Status done = act();
    EXPECT_TRUE(done) << done.error().text();
    token.reset();
    std::lock_guard lock(seen->m);
    return seen->lines;
  }
};

TEST_F(FrontStep, ComesFirstOnTheTabsOwnSession) {
  set_body("<button id=b>b</button><input id=in>");
  // What is checked is the commands sent, not how fast: the actions get a
  // budget no busy machine runs out of. A click whose budget ran out before
  // its checks passed says its element is covered, covered or not.
  constexpr std::uint64_t kAmpleMs = 60000;
  const std::string front = "Page.bringToFront";
  const std::string mouse = "Input.dispatchMouseEvent ";
  const std::string key = "Input.dispatchKeyEvent ";
  struct Case {
    const char* action;
    std::function<Status()> act;
    std::vector<std::string> commands;
  };
  const std::vector<Case> cases = {
      {"click",
       [&] {
         Result<bool> clicked = find("#b").click_with_timeout(kAmpleMs);
         return clicked ? Status{} : Status(fail(std::move(clicked.error())));
       },
       {front, mouse + "mouseMoved", mouse + "mousePressed", mouse + "mouseReleased"}},
      {"hover", [&] { return find("#in").hover_with_timeout(kAmpleMs); }, {front, mouse + "mouseMoved"}},
      {"typed text", [&] { return find("#in").input_with_options_and_timeout("ab", false, false, kAmpleMs); },
       {front, "Input.insertText"}},
      {"key press", [&] { return find("#in").press_key("Tab"); }, {front, key + "rawKeyDown", key + "keyUp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(input_commands(c.act), c.commands);
  }
}

}  // namespace
}  // namespace tarnwick::page_test
