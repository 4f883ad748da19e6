// HTML parse time per MB from 10 KB to 10 MB, on two page shapes of fixed
// density at every size: a catalogue (about one node per 100 bytes, text
// heavy) and a dense listing (about one node per 9 bytes, markup heavy);
// on three shapes that never close what they open (nested divs, nested
// table cells, distinct nested b elements), and on nested divs closed in
// waves (2,000 opened, 1,900 closed, over and over), where a time per MB
// that stays flat as the size grows shows that the depth caps keep parsing
// linear.
// Each round parses a fresh copy of the text, as a new response would be.
// Prints the median and best of the rounds.
//   bench_html_parse_bench [rounds] [shape]   shape: catalogue, dense, deep or all

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "session/html/tree.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string catalogue(std::size_t target) {
  static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
  std::string rows;
  std::size_t items = std::max<std::size_t>(10, target / 1000);
  std::size_t per_item = target / items;
  for (std::size_t i = 0; i < items; ++i) {
    std::string n = std::to_string(i);
    std::string row = "<div class=\"item\" id=\"item-" + n + "\" data-n=\"" + n + "\"><h2 class=\"title\">Item " + n +
                      "</h2><p class=\"desc\">";
    std::string tail = "</p><span class=\"price\">" + n + ".99</span><a href=\"/item/" + n +
                       "\">details &amp; more</a></div>\n";
    for (std::size_t k = 0; row.size() + tail.size() < per_item; ++k) (row += words[(i + k) % 8]) += ' ';
    rows += row + tail;
  }
  return "<!doctype html><html><head><title>Catalogue</title></head><body><main>\n" + rows + "</main></body></html>";
}

std::string dense(std::size_t target) {
  std::string rows;
  for (std::size_t i = 0; rows.size() < target; ++i) {
    std::string n = std::to_string(i);
    rows += "<li class=\"r\"><a href=\"/p/" + n + "\">Name " + n + "</a> <b>" + std::to_string(i % 97) +
            "</b><span class=\"p\">" + n + ".99</span><i>new</i></li>\n";
  }
  return "<!doctype html><html><head><title>List</title></head><body><ul>\n" + rows + "</ul></body></html>";
}

std::string nested(std::size_t target, std::string (*open)(std::size_t)) {
  std::string out;
  for (std::size_t i = 0; out.size() < target; ++i) out += open(i);
  return out + "x";
}
std::string nested_divs(std::size_t target) {
  return nested(target, [](std::size_t) { return std::string("<div>"); });
}
std::string nested_cells(std::size_t target) {
  return nested(target, [](std::size_t) { return std::string("<table><tr><td>"); });
}
std::string nested_b(std::size_t target) {
  return nested(target, [](std::size_t i) { return "<b id=" + std::to_string(i) + ">"; });
}
std::string waves(std::size_t target) {
  std::string wave;
  for (int i = 0; i < 2000; ++i) wave += "<div>";
  for (int i = 0; i < 1900; ++i) wave += "</div>x";
  std::string out;
  while (out.size() < target) out += wave;
  return out;
}

void run(const char* shape, std::string (*make)(std::size_t), int rounds) {
  std::printf("%s page: ms per MB, median (best) of the rounds; nodes per KB\n", shape);
  for (std::size_t size : {10'000u, 100'000u, 1'000'000u, 10'000'000u}) {
    const std::string text = make(size);
    const double mb = static_cast<double>(text.size()) / 1e6;
    // Small pages repeat within a round so that each round is long enough to time.
    const int reps = static_cast<int>(std::max<std::size_t>(1, 1'000'000 / size));
    std::vector<double> per_mb;
    std::size_t nodes = 0;
    for (int r = 0; r < rounds + 1; ++r) {
      std::vector<tarnwick::html::SharedHtml> copies;
      for (int k = 0; k < reps; ++k) copies.push_back(std::make_shared<const std::string>(text));
      std::vector<std::shared_ptr<const tarnwick::html::HtmlTree>> trees;
      trees.reserve(copies.size());
      auto start = Clock::now();
      for (const auto& c : copies) trees.push_back(tarnwick::html::HtmlTree::parse(c));
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      nodes = trees.back()->size();
      if (r > 0) per_mb.push_back(ms / reps / mb);  // the first round warms up
    }
    std::sort(per_mb.begin(), per_mb.end());
    std::printf("  %8.0f KB  %7.2f (%.2f)  %6.1f\n", static_cast<double>(text.size()) / 1e3, per_mb[per_mb.size() / 2],
                per_mb.front(), static_cast<double>(nodes) / (static_cast<double>(text.size()) / 1e3));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::string shape = argc > 2 ? argv[2] : "all";
  if (shape == "all" || shape == "catalogue") run("catalogue", catalogue, rounds);
  if (shape == "all" || shape == "dense") run("dense", dense, rounds);
  if (shape == "all" || shape == "deep") {
    run("nested divs", nested_divs, rounds);
    run("nested table cells", nested_cells, rounds);
    run("nested distinct b", nested_b, rounds);
    run("divs closed in waves", waves, rounds);
  }
}
