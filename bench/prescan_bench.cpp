// The charset prescan's time on three shapes of hostile head, at N and 4N
// items: one <meta> with N distinct attributes, one <meta> whose content
// holds N words, and N <link> elements in the head. Each page ends in a
// declaration the prescan must still reach. Linear work shows as a ratio
// near 4 between the two sizes.
//   bench_prescan_bench [n] [rounds]     n: 16000 by default, rounds: 5

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "session/net/encoding.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string meta_attributes(int n) {
  std::string page = "<meta";
  for (int i = 0; i < n; ++i) page += " a" + std::to_string(i) + "=x";
  return page + " charset=gbk>";
}

std::string content_words(int n) {
  std::string page = "<meta http-equiv=content-type content=\"";
  for (int i = 0; i < n; ++i) page += "charset ";
  return page + "charset=gbk\">";
}

std::string head_links(int n) {
  std::string page = "<html><head>";
  for (int i = 0; i < n; ++i) page += "<link rel=stylesheet href=/s" + std::to_string(i) + ".css>";
  return page + "<meta charset=gbk>";
}

double median_ms(const std::string& page, int rounds) {
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto found = tarnwick::net::prescan_html_encoding(page);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (found != "gbk") std::printf("  (the prescan missed the declaration)\n");
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 16000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  struct {
    const char* name;
    std::string (*make)(int);
  } shapes[] = {{"<meta> attributes", meta_attributes}, {"content words", content_words}, {"head links", head_links}};
  std::printf("prescan, median of %d rounds\n", rounds);
  for (const auto& s : shapes) {
    const std::string small = s.make(n), large = s.make(4 * n);
    const double a = median_ms(small, rounds), b = median_ms(large, rounds);
    std::printf("%-18s N=%d (%zu KB): %.2f ms   4N (%zu KB): %.2f ms   ratio %.1f\n", s.name, n, small.size() / 1024, a,
                large.size() / 1024, b, b / a);
  }
}
