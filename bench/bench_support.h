// Helpers shared by the C++ benchmarks: sample statistics, the alternating
// timing loop, launch options, and the raw WebSocket client each of them
// measures against (the floor). Kept in one place so that every benchmark's
// floor is the same client and the numbers stay comparable.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "browser/browser.h"
#include "browser/launch_options.h"
#include "cdp/client.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / v.size();
}

struct Samples {
  std::vector<double> ours, floor;
};

// Warm both paths up, then alternate blocks of 100 so drift hits both alike.
// Times are in microseconds, one sample per call.
template <class Ours, class Floor>
Samples alternate(int iterations, Ours&& ours_once, Floor&& floor_once) {
  for (int i = 0; i < 200; ++i) {
    ours_once();
    floor_once();
  }
  Samples out;
  const int block = 100;
  for (int done = 0; done < iterations; done += block) {
    for (int i = 0; i < block; ++i) {
      auto s = Clock::now();
      ours_once();
      out.ours.push_back(micros(Clock::now() - s));
    }
    for (int i = 0; i < block; ++i) {
      auto s = Clock::now();
      floor_once();
      out.floor.push_back(micros(Clock::now() - s));
    }
  }
  return out;
}

// The browser every benchmark launches; each one picks its own port and paths.
inline tarnwick::LaunchOptions headless_options() {
  tarnwick::LaunchOptions o;
  o.headless = true;
  o.no_sandbox = true;
  return o;
}

// The floor: one synchronous socket, the JSON text written and the answer read.
class RawClient {
 public:
  explicit RawClient(const std::string& ws_url) : ws_(ctx_) {
    auto u = tarnwick::cdp::parse_url(ws_url).value();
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

// The browser's own DevTools endpoint, for a raw client beside the library.
inline std::string ws_url_of(const tarnwick::Browser& b) {
  return b.runtime()
      ->block_on([](tarnwick::Browser b) -> tarnwick::cdp::Task<tarnwick::Result<std::string>> {
        tarnwick::BrowserGuard g = co_await b.state()->browser.lock();
        co_return g->ws_url();
      }(b))
      .value();
}

}  // namespace bench
