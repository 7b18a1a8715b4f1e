// The longest of several timed runs of a piece of code, for the tests that bound
// one frame of a large case in seconds (the first run may differ from the next:
// each is timed, the longest counts).
#pragma once

#include <algorithm>
#include <chrono>

namespace testenv {

// Runs `run` `count` times; the longest run, in seconds.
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

}  // namespace testenv
