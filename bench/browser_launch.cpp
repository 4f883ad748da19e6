// The library's own browser path, beside the raw DevTools floor:
//   (a) Browser::launch to ready (profile, process, connection, trackers,
//       download behaviour, newest-tab seeding), over a few launches;
//   (b) one browser-level command through the browser lock and the DevTools
//       timeout (execute_command_blocking) versus a minimal raw WebSocket
//       client sending the same JSON to the same browser.
//
//   bench_browser_launch [iterations] [launches]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "browser/browser.h"

namespace cdp = tarnwick::cdp;
using tarnwick::Browser;
using tarnwick::LaunchOptions;
using tarnwick::Result;
using bench::Clock;
using bench::mean;
using bench::median;
using bench::micros;
using bench::RawClient;

namespace {

struct GetVersionCommand {
  using Output = cdp::browser::Version;
  cdp::Task<Result<Output>> send(const cdp::Browser& b) && { return cdp::browser::get_version(b.session()); }
};

LaunchOptions options() {
  LaunchOptions o = bench::headless_options();
  o.set_local_port(tarnwick::find_free_port(std::nullopt).value());
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 3000;
  int launches = argc > 2 ? std::atoi(argv[2]) : 5;

  std::vector<double> ready;
  for (int i = 0; i < launches; ++i) {
    auto t0 = Clock::now();
    Result<Browser> b = Browser::launch(options());
    if (!b) {
      std::fprintf(stderr, "launch failed: %s\n", b.error().text().c_str());
      return 1;
    }
    ready.push_back(micros(Clock::now() - t0) / 1000.0);
    (void)b->close();
  }

  LaunchOptions o = options();
  Result<Browser> b = Browser::launch(o);
  if (!b) return 1;
  auto ws = b->runtime()->block_on(
      [](cdp::Runtime& rt, const std::string& url) { return cdp::resolve_ws_url(rt.shared_from_this(), url); }(
          *b->runtime(), "http://" + o.address()));
  if (!ws) return 1;
  RawClient raw(*ws);
  auto ours_once = [&] {
    if (!b->execute_command_blocking(GetVersionCommand{}, "bench")) std::abort();
  };
  auto [ours, floor] = bench::alternate(iterations, ours_once, [&] { raw.roundtrip(); });
  std::printf("Browser::launch to ready over %d launches: median %.1f ms (min %.1f, max %.1f)\n", launches,
              median(ready), *std::min_element(ready.begin(), ready.end()), *std::max_element(ready.begin(), ready.end()));
  std::printf("Browser.getVersion round trip over %zu calls (us):\n", ours.size());
  std::printf("  %-34s median %8.1f  mean %8.1f\n", "browser lock + timeout + block_on", median(ours), mean(ours));
  std::printf("  %-34s median %8.1f  mean %8.1f\n", "raw WebSocket (floor)", median(floor), mean(floor));
  std::printf("  ratio (median) %.3fx, (mean) %.3fx\n", median(ours) / median(floor), mean(ours) / mean(floor));
  (void)b->close();
  return 0;
}
