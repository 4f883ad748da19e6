// What the small-stack guard costs an XPath lookup on a Document: the same
// finds on a thread with a normal (8 MB) stack, which answers in place, and on
// a thread with a 64 KB stack, which hops to a helper thread; and the bare hop
// (an empty piece of work) on each. Prints the median and best of the rounds,
// in microseconds per query.
//   bench_xpath_stack_bench [rounds]

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "session/html/document.h"
#include "support/stack.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string listing(int items) {
  std::string rows;
  for (int i = 0; i < items; ++i) {
    const std::string n = std::to_string(i);
    rows += "<li class=\"r\" id=\"i" + n + "\"><a href=\"/p/" + n + "\">Name " + n + "</a> <b>" + std::to_string(i % 97) +
            "</b></li>\n";
  }
  return "<!doctype html><html><head><title>List</title></head><body><ul>\n" + rows + "</ul></body></html>";
}

void on_thread(std::size_t stack, const std::function<void()>& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  pthread_t th;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  if (pthread_create(&th, &attr, run, const_cast<std::function<void()>*>(&work)) != 0) std::abort();
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

struct Stats {
  double median, best;
};

// Microseconds per call of `query`, `reps` calls a round.
Stats time_query(const std::function<void()>& query, int reps, int rounds) {
  std::vector<double> us;
  for (int r = 0; r < rounds + 1; ++r) {
    const auto start = Clock::now();
    for (int k = 0; k < reps; ++k) query();
    const double per = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / reps;
    if (r > 0) us.push_back(per);  // the first round warms up
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us.front()};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  struct Case {
    const char* name;
    int items;
    const char* locator;
    bool all;
  };
  const Case cases[] = {
      {"20 items, find //li[@id='i7']", 20, "xpath://li[@id='i7']", false},
      {"20 items, find_all //li/a", 20, "xpath://li/a", true},
      {"2000 items, find id('i1500')", 2000, "xpath:id('i1500')", false},
      {"2000 items, find_all //li[b='5']", 2000, "xpath://li[b='5']", true},
  };
  std::printf("us per query, median (best) of %d rounds\n", rounds);
  std::printf("%-36s %22s %22s\n", "", "8 MB stack (in place)", "64 KB stack (hop)");
  for (const Case& c : cases) {
    const tarnwick::Document doc{listing(c.items)};
    auto query = [&] {
      if (c.all) {
        if (!doc.find_all(c.locator)) std::abort();
      } else if (!doc.find(c.locator)) {
        std::abort();
      }
    };
    const int reps = c.items > 100 ? 200 : 5000;
    Stats big{}, small{};
    on_thread(std::size_t{8} << 20, [&] { big = time_query(query, reps, rounds); });
    on_thread(std::size_t{64} << 10, [&] { small = time_query(query, reps, rounds); });
    std::printf("%-36s %12.2f (%6.2f) %14.2f (%6.2f)\n", c.name, big.median, big.best, small.median, small.best);
  }
  auto empty = [] { tarnwick::run_with_stack(std::size_t{2} << 20, [] {}); };
  Stats big{}, small{};
  on_thread(std::size_t{8} << 20, [&] { big = time_query(empty, 20000, rounds); });
  on_thread(std::size_t{64} << 10, [&] { small = time_query(empty, 20000, rounds); });
  std::printf("%-36s %12.2f (%6.2f) %14.2f (%6.2f)\n", "empty work", big.median, big.best, small.median, small.best);
}
