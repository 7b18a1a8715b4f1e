#include "system/work_clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/work_clock_drive.h"
#include "system/process_state.h"

namespace {

using std::chrono::microseconds;

// While a test drives it, the work clock moves by the step at each reading and
// by what the test advances, and by nothing else; the release of the process
// state (every fixture's tear-down) puts the steady clock back, so that a test's
// clock never reaches the next test.
TEST(WorkClock, ReadsTheTestsClockUntilTheRelease) {
  process_state_release();
  testenv::drive_work_clock(microseconds(10));
  const WorkClock::time_point first = work_clock_now();
  EXPECT_EQ(work_clock_now() - first, microseconds(10)) << "a step per reading";
  testenv::advance_work_clock(microseconds(16000));
  EXPECT_EQ(work_clock_now() - first, microseconds(16020)) << "and what the test advanced";

  process_state_release();
  const WorkClock::time_point before = WorkClock::now();
  const WorkClock::time_point read = work_clock_now();
  EXPECT_GE(read, before) << "the steady clock's reading";
  EXPECT_LE(read, WorkClock::now()) << "the steady clock's reading";
}

}  // namespace
