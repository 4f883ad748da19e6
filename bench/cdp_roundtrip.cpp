// Launch-to-ready time, and the round trip of one cheap browser-level
// command (Browser.getVersion) through our client versus a minimal raw
// WebSocket client sending the same JSON to the same browser (the floor).
//
//   bench_cdp_roundtrip [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "cdp/client.h"

namespace cdp = tarnwick::cdp;
namespace fs = std::filesystem;
using bench::Clock;
using bench::micros;
using bench::RawClient;
using namespace std::chrono_literals;

namespace {

// Five order statistics of one set of timings, in the microseconds that alternate records.
struct Stats {
  double median, mean, p90, p25, p75;
};

// Takes the samples by value and sorts the copy, then reads each statistic by index into the
// sorted order. For 3000 samples the median is v[1500], p25 is v[750], p75 is v[2250] and p90 is
// v[2700]. The mean is summed in sorted order.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v[v.size() / 2], sum / v.size(), v[v.size() * 9 / 10], v[v.size() / 4], v[v.size() * 3 / 4]};
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 3000;
  // A fresh profile directory for each process, named by the process id so that runs side by side
  // never share one. It is removed at the end.
  fs::path profile = fs::temp_directory_path() / fmt::format("tarnwick-bench-{}", ::getpid());
  fs::create_directories(profile);

  auto rt = *cdp::Runtime::create();
  cdp::BrowserConfig config;
  config.user_data_dir = profile;
  config.sandbox = false;
  // Switches given with no value (nullopt) are passed as bare flags.
  config.extra_switches = {{"no-first-run", std::nullopt}, {"disable-gpu", std::nullopt}};

  // (a) launch to ready: spawned, announced, connected, and answering.
  auto t0 = Clock::now();
  auto launched = rt->block_on(cdp::launch(rt, config, 30s));
  if (!launched) {
    std::fprintf(stderr, "launch failed: %s\n", launched.error().detail().c_str());
    return 1;
  }
  cdp::Browser browser = std::move(launched->browser);
  // The launch's handler task runs on the runtime for the rest of the benchmark. It is joined only
  // after the browser has been dropped further down.
  cdp::TaskHandle handler = rt->spawn(launched->handler.run());
  // Ready means the first command has been answered, so the launch time includes one full round
  // trip.
  if (!rt->block_on(browser.execute("Browser.getVersion"))) return 1;
  auto ready = Clock::now() - t0;

  // The floor connects to the same browser endpoint as the library, on a socket of its own.
  RawClient raw(browser.ws_url());
  cdp::Session session = browser.session();

  // Runs one alternating comparison and prints both sets of statistics. ours_once and floor_once
  // each make one complete round trip.
  auto compare = [&](const char* what, auto ours_once, auto floor_once) {
    auto [ours, floor] = bench::alternate(iterations, ours_once, floor_once);
    Stats o = stats(ours), f = stats(floor);
    std::printf("%s round trip over %zu calls (us), %zu runtime worker threads:\n", what, ours.size(),
                rt->thread_count());
    std::printf("  %-28s median %8.1f  mean %8.1f  p25 %8.1f  p75 %8.1f  p90 %8.1f\n", "tarnwick client (block_on)",
                o.median, o.mean, o.p25, o.p75, o.p90);
    std::printf("  %-28s median %8.1f  mean %8.1f  p25 %8.1f  p75 %8.1f  p90 %8.1f\n", "raw WebSocket (floor)", f.median,
                f.mean, f.p25, f.p75, f.p90);
    std::printf("  ratio (median) %.3fx, (mean) %.3fx\n", o.median / f.median, o.mean / f.mean);
  };

  std::printf("launch to ready: %.1f ms\n", micros(ready) / 1000.0);
  compare(
      "Browser.getVersion",
      [&] {
        // Aborting on a failed call keeps an error answer from being counted as a round trip.
        if (!rt->block_on(session.call("Browser.getVersion"))) std::abort();
      },
      [&] { raw.roundtrip(); });

  // What Page.title() costs from Python, less the binding: one evaluation on
  // a page's flattened session.
  auto page = rt->block_on(browser.new_page({}));
  if (!page) {
    std::fprintf(stderr, "new page failed: %s\n", page.error().detail().c_str());
    return 1;
  }
  // The raw client attaches its own flattened session to the page's target, because a session
  // belongs to the socket that created it. The library keeps using the page's session.
  std::string raw_session = raw.attach(page->target_id());
  nlohmann::json eval_params = {{"expression", "document.title"}, {"returnByValue", true}};
  // The command text is built once, so each floor call only adds its id and writes.
  std::string raw_eval = fmt::format(R"("method":"Runtime.evaluate","sessionId":"{}","params":{})", raw_session,
                                     eval_params.dump());
  compare(
      "Runtime.evaluate(document.title) on a page",
      [&] {
        if (!rt->block_on(page->session().call("Runtime.evaluate", eval_params))) std::abort();
      },
      [&] { raw.command(raw_eval); });

  // Replacing the browser with a default one drops the launched browser. The handler is joined
  // after that, and the profile is deleted only once both are done.
  browser = cdp::Browser();  // kills the browser
  handler.join();
  std::error_code ec;
  // The error_code overload keeps a failed delete from throwing at exit.
  fs::remove_all(profile, ec);
  return 0;
}
