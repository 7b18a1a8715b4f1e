#include "system/work_clock.h"

#include "system/process_state.h"

namespace {

// The source a test installed; none in the program.
struct WorkClockState {
  WorkClock::time_point (*source)() = nullptr;
};

}  // namespace

WorkClock::time_point work_clock_now() {
  // Found, never made: a reading during the release brings no state back.
  const WorkClockState* state = process_state_find<WorkClockState>();
  if (state && state->source) return state->source();
  return WorkClock::now();
}

void work_clock_set_source(WorkClock::time_point (*source)()) { process_state<WorkClockState>().source = source; }
