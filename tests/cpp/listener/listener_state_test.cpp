/*
 * Tests for the listener's state: compiling and updating its target, method and resource-type
 * filters, and waiting for captured packets. Filter tests build a ListenerShared directly and
 * check both the compiled filters and the kept raw config. Wait tests fill the ready queue through
 * push, which locks the shared mutex and then notifies changed, so a blocked wait_for_packets
 * wakes. Interrupt tests run a second thread that acts only once a WaitProbe reports the waiter is
 * blocked. This makes the ordering between waiting and interrupting deterministic.
 */
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events.h"
#include "settings/settings.h"
#include "support/wait_probe.h"

namespace tarnwick::listener_test {
namespace {

using Texts = std::optional<std::vector<std::string>>;
using Set = std::optional<std::set<std::string>>;

// A fresh state is not running and matches any target. Its methods filter is GET and POST, it has
// no resource-type filter, and the raw config mirrors the methods.
TEST(ListenerFilters, NewStateHoldsTheCompiledDefaults) {
  ListenerShared shared("TAB-1", std::nullopt);
  const ListenerState& state = shared.state;
  EXPECT_EQ(state.page_target_id, "TAB-1");
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.filters.targets.kind(), TargetMatcher::Kind::Any);
  EXPECT_EQ(state.filters.methods, (Set{{"GET", "POST"}}));
  EXPECT_FALSE(state.filters.resource_types.has_value());
  EXPECT_EQ(state.filter_config.methods, (Texts{{"GET", "POST"}}));
}

// Null and an empty list both mean no filter. Entries are uppercased and merged, so "get" and
// "GET" become one. They are not trimmed (" post" becomes " POST"). The empty string is kept, and
// "ß" comes through unchanged.
TEST(ListenerFilters, NormalizeSet) {
  EXPECT_EQ(normalize_set(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_set(std::vector<std::string>{}), std::nullopt);
  EXPECT_EQ(normalize_set(std::vector<std::string>{"get", "GET", " post", "", "ß"}),
            (Set{{"GET", " POST", "", "ß"}}));
}

TEST(TargetMatcher, Variants) {
  const settings::Word kind{"test", "测试"};
  struct Case {
    Texts targets;
    bool is_regex;
    std::string url;
    // An outer empty optional means no match. An inner empty one means a match that names no
    // target, as the Any matcher gives.
    std::optional<std::optional<std::string>> expected;  // none: no match
  };
  // Mixed case in the host and query tests case sensitivity.
  const std::string url = "https://Example.test/api/v1?q=Search";
  // Substrings are case-sensitive: "example" misses "Example". List order picks the winner, so
  // "q=S" beats "api" even though "api" comes earlier in the URL. Regexes search anywhere unless
  // anchored, and accept the inline "(?i)" flag.
  const std::vector<Case> cases = {
      {std::nullopt, false, url, std::optional<std::string>()},
      {std::vector<std::string>{}, true, url, std::optional<std::string>()},
      {std::vector<std::string>{"api"}, false, url, "api"},
      {std::vector<std::string>{"example"}, false, url, std::nullopt},
      {std::vector<std::string>{" api"}, false, url, std::nullopt},  // no trimming
      {std::vector<std::string>{"zzz", "q=S", "api"}, false, url, "q=S"},
      {std::vector<std::string>{"v[0-9]"}, true, url, "v[0-9]"},
      {std::vector<std::string>{"v[0-9]"}, false, url, std::nullopt},  // plain text, not a pattern
      {std::vector<std::string>{"^api"}, true, url, std::nullopt},
      {std::vector<std::string>{"^https://"}, true, url, "^https://"},
      {std::vector<std::string>{"(?i)EXAMPLE"}, true, url, "(?i)EXAMPLE"},
      {std::vector<std::string>{"nomatch", "search$", "Search$"}, true, url, "Search$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targets ? ::testing::PrintToString(*c.targets) : "none");
    auto matcher = TargetMatcher::compile(c.targets, c.is_regex, kind);
    ASSERT_TRUE(matcher.has_value());
    auto m = matcher->match(c.url);
    // Presence is compared first, so *c.expected is read only when both sides matched.
    ASSERT_EQ(m.has_value(), c.expected.has_value());
    if (m) {
      EXPECT_EQ(m->target, *c.expected);
    }
  }
}

// The first bad pattern, "(", is the one named, so "[" is never reported. Its text appears in
// backticks after the kind word, followed by the regex engine's own message.
TEST(TargetMatcher, InvalidPatternNamesTheKindAndPattern) {
  auto matcher = TargetMatcher::compile(std::vector<std::string>{"ok", "(", "["}, true, kListenerRuleWord);
  ASSERT_FALSE(matcher.has_value());
  EXPECT_EQ(matcher.error().variant(), ErrorVariant::BrowserOperation);
  EXPECT_TRUE(matcher.error().detail().starts_with("invalid listener regex `(`: ")) << matcher.error().detail();
  // The compiler's own text follows.
  EXPECT_GT(matcher.error().detail().size(), std::string_view("invalid listener regex `(`: ").size());
}

// Each step is one start's filter arguments; the compiled filters after it.
TEST(ListenerFilters, UpdatesAcrossStarts) {
  // One start: its arguments, whether the update succeeds, and the compiled filters expected
  // afterwards.
  struct Step {
    Texts targets;
    bool is_regex;
    Texts methods;
    Texts resource_types;
    bool ok;
    TargetMatcher::Kind kind;
    std::vector<std::string> target_texts;
    Set methods_after;
    Set types_after;
  };
  using K = TargetMatcher::Kind;
  const Set get_post{{"GET", "POST"}};
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // In the last case, step 3 fails only because the bad "(" is still in the config. Its "GET" is
  // kept even so. Step 4 replaces the targets with "a+", which compiles, and the pending GET then
  // takes effect.
  const std::vector<Case> cases = {
      {"empty methods take every method; absent keeps the last",
       {{{}, false, std::vector<std::string>{}, {}, true, K::Any, {}, std::nullopt, std::nullopt},
        {{}, false, {}, {}, true, K::Any, {}, std::nullopt, std::nullopt},
        {{}, false, std::vector<std::string>{"put"}, {}, true, K::Any, {}, Set{{"PUT"}}, std::nullopt},
        {{}, false, {}, {}, true, K::Any, {}, Set{{"PUT"}}, std::nullopt}}},
      {"a target stays until an empty list removes it",
       {{std::vector<std::string>{"api"}, false, {}, {}, true, K::Substrings, {"api"}, get_post, std::nullopt},
        {{}, false, {}, {}, true, K::Substrings, {"api"}, get_post, std::nullopt},
        {std::vector<std::string>{}, false, {}, {}, true, K::Any, {}, get_post, std::nullopt}}},
      {"is_regex without targets leaves substrings as they were",
       {{std::vector<std::string>{"a.b"}, false, {}, {}, true, K::Substrings, {"a.b"}, get_post, std::nullopt},
        {{}, true, {}, std::vector<std::string>{"xhr"}, true, K::Substrings, {"a.b"}, get_post, Set{{"XHR"}}}}},
      {"a bad pattern stays in the config until replaced",
       {{std::vector<std::string>{"a"}, false, {}, {}, true, K::Substrings, {"a"}, get_post, std::nullopt},
        {std::vector<std::string>{"a", "("}, true, {}, {}, false, K::Substrings, {"a"}, get_post, std::nullopt},
        {{}, false, std::vector<std::string>{"GET"}, {}, false, K::Substrings, {"a"}, get_post, std::nullopt},
        {std::vector<std::string>{"a+"}, true, {}, {}, true, K::Regexes, {"a+"}, Set{{"GET"}}, std::nullopt}}},
  };
  for (const Case& c : cases) {
    // A fresh state per case. Its steps build on each other's results.
    ListenerShared shared("TAB-1", std::nullopt);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(c.name + ", step " + std::to_string(i));
      const Step& s = c.steps[i];
      auto result = update_listener_filters(shared.state, s.targets, s.is_regex, s.methods, s.resource_types);
      EXPECT_EQ(result.has_value(), s.ok);
      const ListenerFilters& f = shared.state.filters;
      EXPECT_EQ(f.targets.kind(), s.kind);
      EXPECT_EQ(f.targets.targets(), s.target_texts);
      EXPECT_EQ(f.methods, s.methods_after);
      EXPECT_EQ(f.resource_types, s.types_after);
    }
  }
}

// ---- Waits ----

ListenerPacket packet(std::string url) {
  // Only the URL is set; the wait tests identify packets by it alone.
  ListenerPacket p;
  p.url = std::move(url);
  return p;
}

// The notify comes after the lock is released, so the woken waiter can take the mutex at once.
void push(ListenerShared& s, std::string url) {
  {
    std::lock_guard lock(s.mutex);
    s.state.ready.push_back(packet(std::move(url)));
  }
  s.changed.notify_all();
}

// Folds success into "<ok>" so every outcome compares as a single string.
std::string detail_of(const Result<std::vector<ListenerPacket>>& r) { return r ? "<ok>" : r.error().detail(); }

TEST(ListenerWait, NotRunningErrors) {
  auto s = std::make_shared<ListenerShared>("TAB-1", std::nullopt);
  auto never_started = wait_for_packets(*s, 1, 0, true);
  ASSERT_FALSE(never_started);
  EXPECT_EQ(never_started.error().variant(), ErrorVariant::BrowserOperation);
  EXPECT_EQ(never_started.error().detail(), "listener is not running");

  // Only this thread touches s, so the error is written without the lock. The wait appends it
  // after a colon.
  s->state.last_error = "boom";
  EXPECT_EQ(detail_of(wait_for_packets(*s, 1, std::nullopt, true)), "listener is not running: boom");
}

// A zero timeout checks the queue once and never blocks.
TEST(ListenerWait, ZeroTimeoutTakesWhatIsQueued) {
  auto s = running_listener();
  auto empty = wait_for_packets(*s, 1, 0, true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().variant(), ErrorVariant::Timeout);
  EXPECT_EQ(empty.error().detail(), "listener did not capture enough packets in time");

  push(*s, "a");
  push(*s, "b");
  // "a" is taken oldest-first, leaving "b" queued.
  auto one = wait_for_packets(*s, 0, 0, true);  // a count of 0 means 1
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].url, "a");
  EXPECT_EQ(ready_count(*s), 1u);

  // Fewer than wanted: only a wait that need not fit the count takes them.
  EXPECT_EQ(detail_of(wait_for_packets(*s, 3, 0, true)), "listener did not capture enough packets in time");
  auto rest = wait_for_packets(*s, 3, 0, false);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 1u);
}

TEST(ListenerWait, WakesForAPacketFromAnotherThread) {
  auto s = running_listener();
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    push(*s, "late");
  });
  // A timeout of nullopt blocks with no deadline until the producer's notify about 20 ms later.
  auto got = wait_for_packets(*s, 1, std::nullopt, true);
  producer.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)[0].url, "late");
}

TEST(ListenerWait, DeadlinePasses) {
  auto s = running_listener();
  const auto start = std::chrono::steady_clock::now();
  auto got = wait_for_packets(*s, 1, 30, true);
  // Nothing is ever pushed, so the wait must run its full 30 ms before reporting a timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(detail_of(got), "listener did not capture enough packets in time");
}

// What ends a wait early, once it has begun: a stop (timeout, not "not
// running"), the task ending with success (timeout) or with an error (not
// running with its text), and a clear, after which the waiter goes on to the
// next packet.
TEST(ListenerWait, InterruptedWaits) {
  using testing_support::WaitProbe;
  struct Case {
    std::string name;
    std::function<void(ListenerShared&, WaitProbe&)> interrupt;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"stop",
       [](ListenerShared& s, WaitProbe&) {
         {
           std::lock_guard lock(s.mutex);
           clear_captured(s.state);
           s.state.running = false;
           // Bumping the generation makes a later set_listener_stopped from the stopped task
           // stale, as StaleTaskCannotEndTheCurrentOne shows.
           ++s.state.task_generation;
         }
         s.changed.notify_all();
       },
       "listener did not capture enough packets in time"},
      {"stream ended", [](ListenerShared& s, WaitProbe&) { set_listener_stopped(s, 0, std::nullopt); },
       "listener did not capture enough packets in time"},
      {"task failed", [](ListenerShared& s, WaitProbe&) { set_listener_stopped(s, 0, "timeout waiting for locator: x"); },
       "listener is not running: timeout waiting for locator: x"},
      {"clear, then a packet",
       [](ListenerShared& s, WaitProbe& probe) {
         {
           std::lock_guard lock(s.mutex);
           clear_captured(s.state);
         }
         s.changed.notify_all();
         // Two more checks: the wait has read the cleared state and waits on.
         ASSERT_TRUE(probe.await_checks(probe.checks() + 2));
         push(s, "after clear");
       },
       "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = running_listener();
    WaitProbe probe;
    // The interrupt runs only once the probe sees the waiter blocked. If that never happens, the
    // 5000 ms timeout ends the wait instead.
    std::thread other([&] {
      if (probe.await_waiting()) c.interrupt(*s, probe);
    });
    auto got = wait_for_packets(*s, 1, 5000, true);
    // Signalled before join, so the helper is not left awaiting a wait that has already returned.
    probe.wait_returned();
    other.join();
    EXPECT_EQ(detail_of(got), c.expected);
  }
}

// A stop carrying generation 1 while the current one is 2 is ignored: running stays set and no
// error is recorded. Only the matching generation ends the task and stores its text.
TEST(ListenerWait, StaleTaskCannotEndTheCurrentOne) {
  auto s = running_listener();
  s->state.task_generation = 2;
  set_listener_stopped(*s, 1, "old task failed");
  EXPECT_TRUE(s->state.running);
  EXPECT_FALSE(s->state.last_error.has_value());
  set_listener_stopped(*s, 2, "current task failed");
  EXPECT_FALSE(s->state.running);
  EXPECT_EQ(s->state.last_error, "current task failed");
}

}  // namespace
}  // namespace tarnwick::listener_test
