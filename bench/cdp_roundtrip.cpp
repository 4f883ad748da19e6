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

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "cdp/client.h"

namespace cdp = tarnwick::cdp;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  double median, mean, p90, p25, p75;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v[v.size() / 2], sum / v.size(), v[v.size() * 9 / 10], v[v.size() / 4], v[v.size() * 3 / 4]};
}

// The floor: one synchronous socket, the JSON text written and the answer read.
class RawClient {
 public:
  explicit RawClient(const std::string& ws_url) : ws_(ctx_) {
    auto u = cdp::parse_url(ws_url).value();
    boost::asio::ip::tcp::resolver r(ctx_);
    boost::asio::connect(ws_.next_layer(), r.resolve(u.host, u.port));
    ws_.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
    ws_.handshake(u.host + ":" + u.port, u.target);
    ws_.text(true);
  }
  void roundtrip() { command(R"("method":"Browser.getVersion","params":{})"); }

  // The body of one command (without its id); the answer's text.
  std::string command(std::string_view body) {
    std::string msg = fmt::format(R"({{"id":{},{}}})", ++id_, body);
    ws_.write(boost::asio::buffer(msg));
    std::string want = fmt::format(R"("id":{})", id_);
    for (;;) {
      buf_.clear();
      ws_.read(buf_);
      // Events could interleave; the answer is the one carrying our id.
      std::string_view text(static_cast<const char*>(buf_.cdata().data()), buf_.size());
      if (text.find(want) != std::string_view::npos) return std::string(text);
    }
  }

  // A flattened session of this socket's own (sessions belong to a socket).
  std::string attach(const std::string& target_id) {
    auto answer = nlohmann::json::parse(command(fmt::format(
        R"("method":"Target.attachToTarget","params":{{"targetId":"{}","flatten":true}})", target_id)));
    return answer["result"]["sessionId"].get<std::string>();
  }

 private:
  boost::asio::io_context ctx_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
  std::uint64_t id_ = 1000000;
};

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 3000;
  fs::path profile = fs::temp_directory_path() / fmt::format("tarnwick-bench-{}", ::getpid());
  fs::create_directories(profile);

  auto rt = *cdp::Runtime::create();
  cdp::BrowserConfig config;
  config.user_data_dir = profile;
  config.sandbox = false;
  config.extra_switches = {{"no-first-run", std::nullopt}, {"disable-gpu", std::nullopt}};

  // (a) launch to ready: spawned, announced, connected, and answering.
  auto t0 = Clock::now();
  auto launched = rt->block_on(cdp::launch(rt, config, 30s));
  if (!launched) {
    std::fprintf(stderr, "launch failed: %s\n", launched.error().detail().c_str());
    return 1;
  }
  cdp::Browser browser = std::move(launched->browser);
  cdp::TaskHandle handler = rt->spawn(launched->handler.run());
  if (!rt->block_on(browser.execute("Browser.getVersion"))) return 1;
  auto ready = Clock::now() - t0;

  RawClient raw(browser.ws_url());
  cdp::Session session = browser.session();

  // Warm both paths up, then alternate blocks so drift hits both alike.
  auto compare = [&](const char* what, auto ours_once, auto floor_once) {
    for (int i = 0; i < 200; ++i) {
      ours_once();
      floor_once();
    }
    std::vector<double> ours, floor;
    const int block = 100;
    for (int done = 0; done < iterations; done += block) {
      for (int i = 0; i < block; ++i) {
        auto s = Clock::now();
        ours_once();
        ours.push_back(micros(Clock::now() - s));
      }
      for (int i = 0; i < block; ++i) {
        auto s = Clock::now();
        floor_once();
        floor.push_back(micros(Clock::now() - s));
      }
    }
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
  std::string raw_session = raw.attach(page->target_id());
  nlohmann::json eval_params = {{"expression", "document.title"}, {"returnByValue", true}};
  std::string raw_eval = fmt::format(R"("method":"Runtime.evaluate","sessionId":"{}","params":{})", raw_session,
                                     eval_params.dump());
  compare(
      "Runtime.evaluate(document.title) on a page",
      [&] {
        if (!rt->block_on(page->session().call("Runtime.evaluate", eval_params))) std::abort();
      },
      [&] { raw.command(raw_eval); });

  browser = cdp::Browser();  // kills the browser
  handler.join();
  std::error_code ec;
  fs::remove_all(profile, ec);
  return 0;
}
