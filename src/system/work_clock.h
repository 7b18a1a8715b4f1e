// The clock the program measures its own work by: how much of a long task one
// call does beside the editor's frames (a timed backup, the measure of what the
// saves will write: each call gets a slice of the time since the call before),
// and how long such a task has been under way.
//
// It reads std::chrono::steady_clock, or the source a test installs with
// work_clock_set_source: the test then says how much time passes between two
// calls and while the work runs, so that what one call gets done within its
// slice is the same on any machine, however slow, and whenever the machine
// pauses the test. The program behaves the same either way; reading the clock
// costs one indirect call beside the steady clock's reading.
//
// The program's own time limits on waits for what runs outside it (a compiler
// process, the device, an interrupt's grace, a child process) are not measured
// by it: they read the steady clock whatever a test installs, as the real
// process or device they wait on takes the time it takes.
//
// The source is process state: the release at the end of a run, and each test
// fixture's tear-down, put the steady clock back. Read from any thread; a
// source is installed on the main thread while no other thread reads the clock.
#pragma once

#include <chrono>

using WorkClock = std::chrono::steady_clock;

// The time now: the steady clock's, or the installed source's.
WorkClock::time_point work_clock_now();

// Installs the source work_clock_now reads from now on; nullptr puts the
// steady clock back. A test's source must never go backwards.
void work_clock_set_source(WorkClock::time_point (*source)());
