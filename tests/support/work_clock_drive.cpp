#include "support/work_clock_drive.h"

#include "system/work_clock.h"

namespace testenv {

namespace {

// The test's clock: where it stands and its step per reading. It starts far
// from the steady clock's epoch, as a real reading would, so that nothing
// takes its zero for "never".
struct DrivenClock {
  WorkClock::time_point now = WorkClock::time_point(std::chrono::hours(1000));
  std::chrono::nanoseconds per_reading{0};
};

DrivenClock driven;

WorkClock::time_point driven_reading() {
  const WorkClock::time_point reading = driven.now;
  driven.now += driven.per_reading;
  return reading;
}

}  // namespace

void drive_work_clock(std::chrono::nanoseconds per_reading) {
  driven = DrivenClock{};
  driven.per_reading = per_reading;
  work_clock_set_source(driven_reading);
}

void advance_work_clock(std::chrono::nanoseconds elapsed) { driven.now += elapsed; }

}  // namespace testenv
