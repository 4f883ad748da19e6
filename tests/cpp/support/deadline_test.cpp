#include "support/deadline.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnwick {
namespace {

// Every timeout a caller can give lies ahead of now: the biggest ones at
// the far cap, never wrapped into the past.
TEST(Deadline, TimeoutsOfAnySizeLieAhead) {
  constexpr std::uint64_t kOneHour = 3'600'000;
  const std::uint64_t cases[] = {kOneHour,           std::uint64_t{1} << 31, std::uint64_t{1} << 53,
                                 std::uint64_t{1} << 62, std::uint64_t{1} << 63,
                                 std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t ms : cases) {
    SCOPED_TRACE(ms);
    const std::uint64_t left = remaining_timeout_ms(deadline_after(ms));
    const std::uint64_t wanted = std::min(ms, kFarSpanMs);
    EXPECT_LE(left, wanted);
    EXPECT_GT(left, wanted - 60'000);
  }
}

TEST(Deadline, AZeroTimeoutStillGivesOneMillisecondAndAPassedDeadlineLeavesNothing) {
  const auto before = WaitClock::now();
  EXPECT_GE(deadline_after(0) - before, std::chrono::milliseconds(1));
  EXPECT_EQ(remaining_timeout_ms(before - std::chrono::seconds(1)), 0u);
  EXPECT_TRUE(deadline_passed(before));
}

}  // namespace
}  // namespace tarnwick
