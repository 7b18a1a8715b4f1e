// Time in the tests: the bounds on what a row of a large case costs, and the
// waits for what comes unless the program hangs.
//
// A bounded row guards against work that grows with the product of two sizes:
// its bound sits far above what the row costs (a quarter of it at most, on a
// loaded machine) and far below what the fault would cost. Rows that run on the
// calling thread alone are timed by that thread's processor time, which a
// loaded machine moves much less than the wall clock.
//
// KESTRUNE_TEST_TIMEOUT_SCALE multiplies the bounds: a build with the
// sanitizers stretches them (scripts/asan.sh sets 4), and a fraction narrows
// them to check the margin (at 0.25 a row that passes costs at most a quarter
// of its bound; scripts/bounded_tests.sh runs every bounded row so). Waits, and
// allowances past one of the program's own time limits, are stretched by a
// scale above 1 but never narrowed: what they wait for takes the time it takes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

namespace testenv {

// Seconds of processor time this thread has used. Calling it marks the test as
// one that bounds time (see cost_within).
double thread_cpu_seconds();

// KESTRUNE_TEST_TIMEOUT_SCALE: a positive decimal number ("4", "1.5", "0.25");
// 1 when unset or empty. Any other text ends the test program at once with a
// message naming it on standard error (status 2): bounds silently left at their
// size would pass a check of the margin that was not made.
double timeout_scale();

// A bound on what a row costs: `seconds`, times the scale.
double scaled_bound_seconds(double seconds);

// A wait for something that comes unless the program hangs, or an allowance past
// one of the program's own time limits: `seconds`, times the scale when that is
// above 1.
double stretched_wait_seconds(double seconds);

// The same for a wait's limit as a duration, in whole milliseconds rounded up:
// the limit the wait helpers (x11session::wait_exit, ProgramUnderX::wait_for_log
// and the like) hold to, whatever limit their caller wrote.
std::chrono::milliseconds stretched_wait(std::chrono::milliseconds limit);

// A second, times the scale: the bound of one editor frame of a large project.
// The faults it catches cost many seconds. (A row checks its cost with
// cost_within, which scales the bound itself and writes the figure.)
inline double frame_bound_seconds() { return scaled_bound_seconds(1.0); }

// Whether a row that cost `seconds` stays within `bound` seconds times the
// scale (`bound` as at scale 1). Writes the figure on standard output, a line
//   [ BOUNDED  ] Suite.Case: <what>: 0.213 s of 1 s (21 % of its bound of 1 s)
// whether it passes or not (scripts/bounded_tests.sh gathers these lines). A
// test program run by ctest fails the check when its entry does not carry the
// label "bounded" (the suite is missing from KESTRUNE_BOUNDED_SUITES in
// tests/CMakeLists.txt), so that a run of that label holds every bounded row.
::testing::AssertionResult cost_within(double seconds, double bound, std::string_view what);

// Whether a wait that one of the program's own time limits ends (a compile's
// wall time, a device wait's limit, an interrupt's grace) took at most
// `allowance` seconds past `limit`: the kill, the reaping and a loaded
// machine's delay. The allowance is stretched by a scale above 1 and never
// narrowed, as the limit is the program's. Writes the figure as cost_within
// does, on a line
//   [ LIMITED  ] Suite.Case: <what>: 2.310 s, 0.310 s past its limit of 2 s (allowed 4 s past it)
// and fails the same way in an entry without the label "bounded".
::testing::AssertionResult ends_within_limit(double seconds, double limit, double allowance, std::string_view what);

}  // namespace testenv
