// URL parses per second: absolute URLs of the shapes session requests and
// redirects carry, and references resolved against a page's URL as links
// are. Prints the median of several timed rounds.

#include "url/url.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kAbsolute = {
    "http://127.0.0.1:8080/",
    "https://example.com/path/to/page.html?x=1&y=two#section",
    "https://user:secret@api.example.org:8443/v1/items/42?fields=name,price",
    "HTTP://WWW.Example.COM/a/./b/../c/%7Euser/index.html",
    "https://m\xC3\xBCnchen.example/stra\xC3\x9F" "e?q=caf\xC3\xA9",
    "http://[2001:db8::1]:8080/status",
    "https://cdn.example.net/assets/app.3f2a9c.js",
    "file:///tmp/report.html",
};
const std::vector<std::string> kRelative = {
    "../img/logo.png", "/search?q=a+b", "?page=2", "#top", "//static.example.com/s.css",
    "a%2F..%2Fb", "item/42/edit", "https://other.example/",
};

template <class F>
double parses_per_second(std::size_t per_round, F&& round) {
  for (int i = 0; i < 200; ++i) round();
  std::vector<double> rates;
  for (int r = 0; r < 15; ++r) {
    const int reps = 2000;
    auto start = Clock::now();
    for (int i = 0; i < reps; ++i) round();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    rates.push_back(double(per_round) * reps / secs);
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

}  // namespace

int main() {
  using tarnwick::url::Url;
  std::size_t sink = 0;
  double absolute = parses_per_second(kAbsolute.size(), [&] {
    for (const auto& s : kAbsolute) sink += Url::parse(s)->href().size();
  });
  const Url base = Url::parse("https://www.example.com/catalogue/shoes/index.html?sort=price").value();
  double relative = parses_per_second(kRelative.size(), [&] {
    for (const auto& s : kRelative) sink += Url::parse(s, base)->href().size();
  });
  std::printf("url parse, absolute:          %12.0f parses/s\n", absolute);
  std::printf("url parse, against a base:    %12.0f parses/s\n", relative);
  return sink == 0;
}
