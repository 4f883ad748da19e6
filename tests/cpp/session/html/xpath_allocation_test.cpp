// XPath when allocations fail one after another, as when memory has run out:
// from the k-th allocation of a call on, every malloc, calloc and realloc of
// the process fails, for every k from the call's first allocation to its
// last. libxml2 meets the failures inside its compiler and evaluator, the
// helper thread before it starts, our code while it gathers the answer. Each
// call answers or fails with "io" or bad_alloc (MemoryError in Python), in a
// forked child that must neither crash nor hang, nor exit other than as
// libxml2 does when its node-set sort finds no memory.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failing_allocations.h"
#include "session/html/document.h"

namespace tarnwick {
namespace {

using namespace testing_alloc;

// The outcome of `locator` on `doc`, which must find `want` elements. The
// failures stop before the answer is checked, unless other threads are
// still at work (the check may then meet them too: bad_alloc).
Outcome find_outcome(const Document& doc, const std::string& locator, std::size_t want, bool stop = true) {
  try {
    auto found = doc.find_all(locator);
    if (stop) stop_failing();
    if (found && found->size() == want) return kAnswered;
    if (!found && found.error().variant() == ErrorVariant::Io) {
      const std::string text = found.error().text();
      if (text.find("to evaluate xpath") != std::string::npos) return kNoMemory;
      if (text.find("to start the thread") != std::string::npos) return kNoThread;
    }
    std::fprintf(stderr, "%s: %s\n", locator.c_str(), found ? "a wrong answer" : found.error().text().c_str());
    return kOther;
  } catch (const std::bad_alloc&) {
    if (stop) stop_failing();
    return kBadAlloc;
  }
}

// A list of 20 items and a paragraph of 2 KB.
std::string list_html() {
  std::string h = "<ul>";
  for (int i = 0; i < 20; ++i) h += "<li class=c" + std::to_string(i % 10) + ">x</li>";
  return h + "</ul><p id=t>" + std::string(2048, 'y') + "</p>";
}

// A list of 40 items, each with a class and a bold word: the union of all
// three (120 nodes) is one that libxml2 sorts with memory of its own, as it
// sorts sets of 64 nodes or more.
std::string long_list_html() {
  std::string h = "<ul>";
  for (int i = 0; i < 40; ++i) h += "<li class=c" + std::to_string(i % 10) + ">x <b>y</b></li>";
  return h + "</ul>";
}

struct Case {
  const char* locator;
  std::size_t want;
  std::string (*html)() = list_html;
};

const Case kCases[] = {
    {"//li[count(preceding-sibling::li) >= 0]", 20},
    {"//li | //li/@class", 20},
    {"//p[string-length(concat(., ., .)) > 1000]", 1},
    {"//li | //li/@class | //b", 80, long_list_html},
};

// Each locator in a document parsed and mirrored first, or only parsed, from
// here or from a 64 KB stack (a helper answers).
void scan(const Case& c, bool small_stack, bool mirrored, Tally& tally, long burst = 0) {
  const std::string locator = std::string("xpath:") + c.locator;
  std::optional<Document> doc;
  std::optional<ParkedThread> thread;
  Outcome outcome = kOther;
  // Before the failures: the parse, the mirror when asked for, and the
  // helper thread with its state.
  auto prepare = [&] {
    doc.emplace(c.html());
    (void)doc->find_all(mirrored ? "xpath:/*" : "css:li");
    if (!small_stack) return;
    bool warm = true;
    thread.emplace(std::size_t{64} << 10, [&] {
      if (std::exchange(warm, false)) {
        (void)doc->find_all("xpath:/*");
      } else {
        outcome = find_outcome(*doc, locator, c.want);
      }
    });
    thread->run();
  };
  auto call = [&] {
    if (small_stack) {
      thread->run();
    } else {
      outcome = find_outcome(*doc, locator, c.want);
    }
    return outcome;
  };
  sweep(locator + (small_stack ? " on a small stack" : "") + (mirrored ? "" : " unmirrored") +
            (burst > 0 ? ", " + std::to_string(burst) + " failing" : ""),
        prepare, call, tally, burst);
}

TEST(XPathAllocations, FailingFromAnyOneOnAnswersOrFailsTheCall) {
  if (!in_fresh_process()) return;
  Tally tally;
  for (const Case& c : kCases) {
    scan(c, false, true, tally);
    scan(c, true, true, tally);
  }
  // The first XPath call builds the mirror, under the same failures.
  scan(kCases[0], false, false, tally);
  // Failing one allocation at a time, the call goes on and must say why.
  if (long_sweeps()) {
    for (const Case& c : kCases) {
      scan(c, false, true, tally, 1);
      scan(c, true, true, tally, 1);
    }
    scan(kCases[0], false, false, tally, 1);
  }
  std::printf("xpath sweep: %s\n", tally.text().c_str());
  EXPECT_EQ(tally.faults(), 0) << tally.text();
}

// Threads that have never asked for XPath ask at once with allocations
// failing from the k-th on: the helpers start and take their storage and
// libxml2's per-thread state under the failures (on a 64 KB stack), as does
// a thread whose own stack suffices (the work runs in place).
void first_jobs(int small_threads, int large_threads, Tally& tally, long stride = 1) {
  const int n = small_threads + large_threads;
  std::optional<Document> doc;
  std::vector<pthread_t> threads(n);
  std::atomic<int> ready{0};
  std::atomic<int> go{0};
  std::atomic<int> finished{0};
  std::vector<Outcome> outcomes(n, kOther);
  const std::string locator = "xpath://li[@class='c3']";
  auto body = [&](int i) {
    ++ready;
    ready.notify_one();
    wait_until(go, 1);
    outcomes[i] = find_outcome(*doc, locator, 2, false);
    ++finished;
    finished.notify_one();
  };
  using Body = decltype(body);
  struct Start {
    Body* body;
    int i;
  };
  std::vector<Start> starts(n);
  auto prepare = [&] {
    doc.emplace(list_html());
    (void)doc->find_all("xpath:/*");  // parsed and mirrored here, on the main thread
    for (int i = 0; i < n; ++i) {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, i < small_threads ? std::size_t{64} << 10 : std::size_t{8} << 20);
      starts[i] = {&body, i};
      auto run = [](void* s) -> void* {
        auto* start = static_cast<Start*>(s);
        (*start->body)(start->i);
        return nullptr;
      };
      if (pthread_create(&threads[i], &attr, run, &starts[i]) != 0) std::abort();
      pthread_attr_destroy(&attr);
    }
    wait_until(ready, n);
  };
  auto call = [&] {
    go = 1;
    go.notify_all();
    wait_until(finished, n);
    stop_failing();
    Outcome worst = kAnswered;
    for (Outcome o : outcomes) worst = std::max(worst, o);
    return worst;
  };
  sweep("first XPath calls on " + std::to_string(small_threads) + " small and " + std::to_string(large_threads) +
            " large stacks",
        prepare, call, tally, 0, stride);
}

// Every k for one thread; with several, whose allocations interleave
// differently from one child to the next, every third k (every k, many
// times over, in the long sweeps).
TEST(XPathAllocations, FirstCallsOnManyThreadsAnswerOrFail) {
  if (!in_fresh_process()) return;
  Tally tally;
  first_jobs(1, 0, tally);
  first_jobs(1, 1, tally);
  const long stride = long_sweeps() ? 1 : 3;
  for (int round = 0; round < (long_sweeps() ? 8 : 1); ++round) {
    first_jobs(4, 0, tally, stride);
    first_jobs(3, 1, tally, stride);
  }
  std::printf("first-call sweep: %s\n", tally.text().c_str());
  EXPECT_EQ(tally.faults(), 0) << tally.text();
}

}  // namespace
}  // namespace tarnwick
