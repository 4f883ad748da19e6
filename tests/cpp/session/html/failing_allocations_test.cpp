// A sweep tells a child's own outcome from an exit that something else in
// the child made: libxml2, say, which ends the process when its node-set
// sort finds no memory. Only that exit, known by its message, is allowed;
// any other the child did not report is a fault, whatever its status.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "failing_allocations.h"

namespace tarnwick {
namespace {

using namespace testing_alloc;

struct Leaving {
  const char* what;
  const char* message;  // written to standard error before the exit; null: no exit
  int status;
  const char* end;
  bool fault;
};

const Leaving kLeavings[] = {
    {"reported", nullptr, 0, "no memory", false},
    {"libxml2's sort", "Error allocating temporary storage for tim sort: need 480 bytes", 1, "libxml2 sort exit", false},
    {"silent, status 1", "", 1, "unexpected exit 1", true},
    {"another message, status 1", "out of memory\n", 1, "unexpected exit 1", true},
    {"libxml2's message, status 2", "Error allocating temporary storage for tim sort: need 8 bytes", 2,
     "unexpected exit 2", true},
};

TEST(FailingAllocations, SweepsCountOnlyTheChildsOwnOutcomesAndLibxml2sSortExit) {
  for (const Leaving& l : kLeavings) {
    SCOPED_TRACE(l.what);
    // One allocation: the first child after the counting one meets its
    // failure, the next answers.
    auto call = [&l]() -> Outcome {
      void* p = std::malloc(64);
      if (p == nullptr) {
        if (l.message != nullptr) {
          std::fputs(l.message, stderr);
          std::exit(l.status);
        }
        return kNoMemory;
      }
      std::free(p);
      stop_failing();
      return kAnswered;
    };
    Tally tally;
    if (l.fault) {
      EXPECT_NONFATAL_FAILURE(sweep(l.what, [] {}, call, tally), l.end);
    } else {
      sweep(l.what, [] {}, call, tally);
    }
    EXPECT_EQ(tally.children, 2);
    EXPECT_EQ(tally.ended, (std::map<std::string, long>{{"answered", 1}, {l.end, 1}}));
    EXPECT_EQ(tally.faults(), l.fault ? 1 : 0);
  }
}

}  // namespace
}  // namespace tarnwick
