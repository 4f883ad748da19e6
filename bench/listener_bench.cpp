// The network listener under load: a local page makes N small requests at
// once; each round loads them with the listener off and then on, and reports
// the page-side time, the packets captured per second, and the slowdown of
// the page against the listener off. Every round must capture N of N.
//
//   bench_listener_bench [requests=500] [rounds=5]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/cpp/trackers/page_server.h"
#include "cdp/client.h"
#include "cdp/domain_page.h"
#include "cdp/domain_runtime.h"
#include "cdp/launcher.h"
#include "listener/listener.h"

namespace cdp = tarnwick::cdp;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPage = R"(<!doctype html><html><body><script>
async function burst(n, round) {
  const t0 = performance.now();
  const all = [];
  for (let i = 0; i < n; i++) all.push(fetch('/r?round=' + round + '&i=' + i).then(r => r.text()));
  await Promise.all(all);
  return performance.now() - t0;
}
</script></body></html>)";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  testing_pages::PageServer server({{"/bench.html", {"text/html", kPage}}, {"/r", {"text/plain", "ok"}}});
  const fs::path profile = fs::temp_directory_path() / fmt::format("tarnwick-listener-bench-{}", ::getpid());
  fs::create_directories(profile);
  auto rt = *cdp::Runtime::create();
  cdp::BrowserConfig config;
  config.user_data_dir = profile;
  config.sandbox = false;
  config.default_switches = true;
  auto connected = rt->block_on(cdp::launch(rt, config, 30s));
  if (!connected) {
    std::fprintf(stderr, "launch failed: %s\n", connected.error().text().c_str());
    return 1;
  }
  cdp::Browser browser = std::move(connected->browser);
  cdp::TaskHandle handler = rt->spawn(connected->handler.run());
  cdp::Page page = *rt->block_on(browser.new_page({}));
  if (!rt->block_on(cdp::page::navigate(page.session(), server.url("/bench.html")))) return 1;

  auto burst = [&](int round) -> double {
    auto r = rt->block_on(cdp::runtime::evaluate(page.session(), fmt::format("burst({}, {})", requests, round)));
    if (!r || !r->result.value || !r->result.value->is_number()) {
      std::fprintf(stderr, "burst failed\n");
      std::exit(1);
    }
    return r->result.value->get<double>();
  };

  std::vector<double> off_ms, on_ms, capture_ms, per_second;
  int lost = 0;
  burst(-1);  // warm-up: connections, caches
  for (int round = 0; round < rounds; ++round) {
    off_ms.push_back(burst(round * 2));

    tarnwick::Listener listener = tarnwick::Listener::new_with_scope(rt, page);
    if (!listener.start(std::vector<std::string>{"/r?"})) return 1;
    const auto t0 = Clock::now();
    on_ms.push_back(burst(round * 2 + 1));
    int captured = 0;
    while (captured < requests) {
      auto p = listener.wait_one(10'000);
      if (!p) break;
      ++captured;
    }
    const double took = ms(Clock::now() - t0);
    (void)listener.stop();
    lost += requests - captured;
    capture_ms.push_back(took);
    per_second.push_back(captured / (took / 1000.0));
    std::printf("round %d: off %.1f ms, on %.1f ms, %d/%d packets in %.1f ms\n", round + 1, off_ms.back(),
                on_ms.back(), captured, requests, took);
  }

  std::printf("\n%d requests, median of %d rounds\n", requests, rounds);
  std::printf("  page load, listener off : %8.1f ms\n", median(off_ms));
  std::printf("  page load, listener on  : %8.1f ms  (slowdown x%.2f)\n", median(on_ms),
              median(on_ms) / median(off_ms));
  std::printf("  all packets captured in : %8.1f ms  (%.0f packets/s)\n", median(capture_ms), median(per_second));
  std::printf("  packets lost            : %d\n", lost);

  browser = cdp::Browser();
  (void)handler.join();
  std::error_code ec;
  fs::remove_all(profile, ec);
  return lost == 0 ? 0 : 2;
}
