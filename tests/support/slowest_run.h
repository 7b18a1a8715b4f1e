// The longest of several timed runs of a piece of code, for the tests that bound
// one frame of a large case in seconds (the first run may differ from the next:
// each is timed, the longest counts). Code that runs on the calling thread alone
// is timed by that thread's processor time, which a loaded machine moves much
// less than the wall clock; code that waits on the GPU or other threads by the
// wall clock.
#pragma once

#include <algorithm>
#include <chrono>

#include "support/thread_time.h"

namespace testenv {

// Runs `run` `count` times; the longest run, in seconds of the wall clock.
template <class Run>
double slowest_run_seconds(int count, Run&& run) {
  double slowest = 0.0;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return slowest;
}

// Runs `run` `count` times; the most processor time this thread used in one run,
// in seconds.
template <class Run>
double slowest_thread_cpu_seconds(int count, Run&& run) {
  double slowest = 0.0;
  for (int i = 0; i < count; ++i) {
    const double start = thread_cpu_seconds();
    run();
    slowest = std::max(slowest, thread_cpu_seconds() - start);
  }
  return slowest;
}

}  // namespace testenv
