// The page layer against the floor: Page::title() and Page::run_js() (one
// evaluation of "document.title" each) versus the same Runtime.evaluate sent
// by a minimal raw WebSocket client to the same tab, and goto of a small
// local page per second.
//
//   bench_page_bench [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "browser/browser.h"
#include "page/page.h"
#include "page/tabs.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::mean;
using bench::median;
using bench::micros;
using bench::RawClient;
using bench::ws_url_of;
using namespace tarnwick;

namespace {

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
  fs::path tmp = fs::temp_directory_path() / fmt::format("tarnwick-page-bench-{}", ::getpid());
  fs::create_directories(tmp);
  std::ofstream(tmp / "small.html") << "<!DOCTYPE html><title>small</title><p>a small local page</p>";

  LaunchOptions o = bench::headless_options();
  o.tmp_path = tmp;
  o.set_auto_port(true);
  Result<Browser> b = Browser::launch(o);
  if (!b) {
    std::fprintf(stderr, "launch failed: %s\n", b.error().text().c_str());
    return 1;
  }
  Result<Page> page = new_page(*b, (tmp / "small.html").string());
  if (!page || !page->goto_url((tmp / "small.html").string())) {
    std::fprintf(stderr, "page failed\n");
    return 1;
  }
  RawClient raw(ws_url_of(*b));
  const std::string session = raw.attach(page->target_id());
  const std::string raw_eval = fmt::format(
      R"("method":"Runtime.evaluate","sessionId":"{}","params":{{"expression":"document.title","returnByValue":true}})",
      session);

  auto compare = [&](const char* what, auto ours_once) {
    auto [ours, floor] = bench::alternate(iterations, ours_once, [&] { raw.command(raw_eval); });
    std::printf("%s over %zu calls:\n", what, ours.size());
    std::printf("  %-24s median %8.1f us  mean %8.1f us  (%.0f calls/s)\n", "tarnwick", median(ours), mean(ours),
                1e6 / mean(ours));
    std::printf("  %-24s median %8.1f us  mean %8.1f us  (%.0f calls/s)\n", "raw WebSocket (floor)", median(floor),
                mean(floor), 1e6 / mean(floor));
    std::printf("  ratio (mean) %.3fx\n", mean(ours) / mean(floor));
  };
  compare("Page::title()", [&] {
    if (!page->title()) std::abort();
  });
  compare("Page::run_js(\"document.title\")", [&] {
    if (!page->run_js("document.title")) std::abort();
  });

  const int gotos = std::max(50, iterations / 20);
  auto s = Clock::now();
  for (int i = 0; i < gotos; ++i) {
    if (!page->goto_url((tmp / "small.html").string())) std::abort();
  }
  double per = micros(Clock::now() - s) / gotos;
  std::printf("goto of a small local page: %.1f ms each (%.1f per second) over %d\n", per / 1000.0, 1e6 / per, gotos);

  (void)b->close();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
