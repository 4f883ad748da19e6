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

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "browser/browser.h"

namespace cdp = tarnwick::cdp;
using tarnwick::Browser;
using tarnwick::LaunchOptions;
using tarnwick::Result;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / v.size();
}

struct GetVersionCommand {
  using Output = cdp::browser::Version;
  cdp::Task<Result<Output>> send(const cdp::Browser& b) && { return cdp::browser::get_version(b.session()); }
};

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
  void roundtrip() {
    std::string msg = fmt::format(R"({{"id":{},"method":"Browser.getVersion","params":{{}}}})", ++id_);
    ws_.write(boost::asio::buffer(msg));
    for (;;) {
      buf_.clear();
      ws_.read(buf_);
      std::string_view text(static_cast<const char*>(buf_.cdata().data()), buf_.size());
      if (text.find(fmt::format(R"("id":{})", id_)) != std::string_view::npos) return;
    }
  }

 private:
  boost::asio::io_context ctx_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
  std::uint64_t id_ = 1000000;
};

LaunchOptions options() {
  LaunchOptions o;
  o.headless = true;
  o.no_sandbox = true;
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
  for (int i = 0; i < 200; ++i) {
    ours_once();
    raw.roundtrip();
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
      raw.roundtrip();
      floor.push_back(micros(Clock::now() - s));
    }
  }
  std::printf("Browser::launch to ready over %d launches: median %.1f ms (min %.1f, max %.1f)\n", launches,
              median(ready), *std::min_element(ready.begin(), ready.end()), *std::max_element(ready.begin(), ready.end()));
  std::printf("Browser.getVersion round trip over %zu calls (us):\n", ours.size());
  std::printf("  %-34s median %8.1f  mean %8.1f\n", "browser lock + timeout + block_on", median(ours), mean(ours));
  std::printf("  %-34s median %8.1f  mean %8.1f\n", "raw WebSocket (floor)", median(floor), mean(floor));
  std::printf("  ratio (median) %.3fx, (mean) %.3fx\n", median(ours) / median(floor), mean(ours) / mean(floor));
  (void)b->close();
  return 0;
}
