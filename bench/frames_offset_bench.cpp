// The frame offset of an element of the top document: Element::
// frame_viewport_offset() answers from the element's own window with one
// Runtime.callFunctionOn and nothing else (no frame tree, no node
// description). Timed against that one command sent by the raw WebSocket
// client on its own session of the same tab (the floor); the commands the
// library sends are counted on its connection.
//
//   bench_frames_offset_bench [iterations]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "browser/browser.h"
#include "element/element.h"
#include "page/page.h"
#include "page/tabs.h"

namespace fs = std::filesystem;
using bench::mean;
using bench::median;
using bench::RawClient;
using bench::ws_url_of;
using namespace tarnwick;

namespace {

nlohmann::json result_of(RawClient& raw, const std::string& body) {
  return nlohmann::json::parse(raw.command(body))["result"];
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
  fs::path tmp = fs::temp_directory_path() / fmt::format("tarnwick-frames-offset-bench-{}", ::getpid());
  fs::create_directories(tmp);
  // A frame on the page, so that "top document" is a real distinction.
  std::ofstream(tmp / "top.html") << "<!DOCTYPE html><title>top</title><p id=a>top</p>"
                                     "<iframe id=outer style='border: 7px solid; padding: 5px' src='outer.html'></iframe>";
  std::ofstream(tmp / "outer.html") << "<!DOCTYPE html><title>outer</title><p id=o>outer</p>";

  LaunchOptions o = bench::headless_options();
  o.tmp_path = tmp;
  o.set_auto_port(true);
  Result<Browser> b = Browser::launch(o);
  if (!b) {
    std::fprintf(stderr, "launch failed: %s\n", b.error().text().c_str());
    return 1;
  }
  const std::string url = "file://" + (tmp / "top.html").string();
  Result<Page> page = new_page(*b, url);
  if (!page || !page->goto_url(url)) {
    std::fprintf(stderr, "page failed\n");
    return 1;
  }
  Result<Element> a = page->find("css:#a");
  if (!a) {
    std::fprintf(stderr, "find failed: %s\n", a.error().text().c_str());
    return 1;
  }
  Result<std::optional<Point>> offset = a->frame_viewport_offset();
  if (!offset || !*offset || **offset != Point{0, 0}) {
    std::fprintf(stderr, "unexpected offset\n");
    return 1;
  }

  cdp::Connection connection = page->client_page().session().connection();
  const std::uint64_t before = connection.commands_sent();
  (void)a->frame_viewport_offset();
  const std::uint64_t sent = connection.commands_sent() - before;

  // The floor's own handle on the same node.
  RawClient raw(ws_url_of(*b));
  const std::string session = raw.attach(page->target_id());
  const auto root = result_of(raw, fmt::format(R"("method":"DOM.getDocument","sessionId":"{}","params":{{}})",
                                               session))["root"]["nodeId"].get<std::int64_t>();
  const auto node = result_of(raw, fmt::format(
      R"("method":"DOM.querySelector","sessionId":"{}","params":{{"nodeId":{},"selector":"#a"}})", session,
      root))["nodeId"].get<std::int64_t>();
  const auto object_id = result_of(raw, fmt::format(
      R"("method":"DOM.resolveNode","sessionId":"{}","params":{{"nodeId":{}}})", session,
      node))["object"]["objectId"].get<std::string>();
  // The library's invocation of its top-frame check, byte for byte.
  const std::string check = fmt::format(
      R"("method":"Runtime.callFunctionOn","sessionId":"{}","params":{{"awaitPromise":true,)"
      R"("functionDeclaration":"function() {{ const __args = []; return (function(...args) {{ )"
      R"(return window.top === window; }}).apply(this, __args); }}","generatePreview":true,"objectId":"{}"}})",
      session, object_id);
  if (raw.command(check).find(R"("value":true)") == std::string::npos) {
    std::fprintf(stderr, "the floor's check failed\n");
    return 1;
  }

  auto [ours, floor] = bench::alternate(
      iterations, [&] { if (!a->frame_viewport_offset()) std::abort(); }, [&] { raw.command(check); });
  std::printf("Element::frame_viewport_offset() of a top-document element over %zu calls:\n", ours.size());
  std::printf("  commands sent per call: %llu (goal: 1)\n", static_cast<unsigned long long>(sent));
  std::printf("  %-36s median %8.1f us  mean %8.1f us\n", "tarnwick", median(ours), mean(ours));
  std::printf("  %-36s median %8.1f us  mean %8.1f us\n", "raw Runtime.callFunctionOn (floor)", median(floor),
              mean(floor));
  std::printf("  ratio (median) %.3fx (goal <= 1.3x)\n", median(ours) / median(floor));

  (void)b->close();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
