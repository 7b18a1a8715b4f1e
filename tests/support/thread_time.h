// Bounds on the editor's work in tests of large projects: the processor time the
// calling thread has used, which a loaded machine moves much less than the wall
// clock, and the most a frame (or a command's frames) may take.
#pragma once

#include <time.h>

#include <cstdlib>

namespace testenv {

// Seconds of processor time this thread has used.
inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// `seconds`, stretched by KESTRUNE_TEST_TIMEOUT_SCALE for a build with the
// sanitizers (scripts/asan.sh sets it).
inline double scaled_bound_seconds(double seconds) {
  const char* text = std::getenv("KESTRUNE_TEST_TIMEOUT_SCALE");
  const int scale = text ? std::atoi(text) : 1;
  return seconds * (scale > 1 ? scale : 1);
}

// A second, stretched as above. The faults such a bound catches cost many
// seconds.
inline double frame_bound_seconds() { return scaled_bound_seconds(1.0); }

}  // namespace testenv
