// A clock of the test's own for the program's work clock (system/work_clock.h),
// so that a row that checks what one call or one frame gets done within its
// slice of time says how much time passes, and gets the same verdict on any
// machine, however slow, and whenever the machine pauses the test.
//
// The test's clock stands still but for what the row states:
// - the time between two calls or frames, advanced by hand
//   (advance_work_clock; uitest::HeadlessUi's frame advances it by 1/60 s);
// - a fixed step at each reading: what the work between two readings of the
//   clock costs. The program reads the work clock before each part of a file
//   it makes or measures (a component, a resource entry, every few thousand
//   values inside a large one) and before each step of a backup, so a slice of
//   2 ms at a step of 10 us makes about 200 parts.
//
// Main thread only, like the work clock's users.
#pragma once

#include <chrono>

namespace testenv {

// Installs the test's clock as the program's work clock, at a fixed start,
// moving by `per_reading` at each reading (a step of 0 stands still between
// the advances). It lasts until the process state's release (each fixture's
// tear-down puts the steady clock back) or the next call.
void drive_work_clock(std::chrono::nanoseconds per_reading);

// Moves the test's clock on by `elapsed`: the time between two calls or frames.
// Nothing reads it while the test's clock is not installed.
void advance_work_clock(std::chrono::nanoseconds elapsed);

}  // namespace testenv
