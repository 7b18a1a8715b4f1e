/*
 * Splits time among nested scopes with a single clock: opening or closing a scope charges the time
 * since the last switch to the stage that was running, then switches stage. Each scope remembers
 * the stage it interrupted, so scopes must close in the reverse order of opening.
 */
#include "system/frame_stages.h"

#include <chrono>

#include "system/process_state.h"

namespace {

using Clock = std::chrono::steady_clock;

struct FrameStageState {
  FrameStageTotals totals{};
  int8_t open = -1;  // the stage whose clock runs, -1 for none
  Clock::time_point since{};
};

FrameStageState& state() { return process_state<FrameStageState>(); }

// Charges the time since the last switch to the running stage and restarts the clock.
void charge(FrameStageState& s, Clock::time_point now) {
  // With no stage open the elapsed time is dropped, but the clock still restarts.
  if (s.open >= 0) {
    s.totals[static_cast<std::size_t>(s.open)] += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.since).count());
  }
  s.since = now;
}

}  // namespace

const char* frame_stage_name(FrameStage stage) {
  static constexpr const char* kNames[kFrameStageCount] = {"update",    "sequence",   "collection", "ordering",
                                                           "recording", "submission", "recorder",   "advance"};
  const auto index = static_cast<std::size_t>(stage);
  return index < kFrameStageCount ? kNames[index] : "?";
}

const FrameStageTotals& frame_stages_totals() { return state().totals; }

void frame_stages_reset() {
  FrameStageState& s = state();
  s.totals = {};
  // Without this restart a stage still open would be charged for time before the reset.
  s.since = Clock::now();
}

FrameStageScope::FrameStageScope(FrameStage stage) {
  FrameStageState& s = state();
  charge(s, Clock::now());
  outer_ = s.open;
  s.open = static_cast<int8_t>(stage);
}

FrameStageScope::~FrameStageScope() {
  FrameStageState& s = state();
  // If B opens 5 ns into A and closes 3 ns later, A has 5 and B has 3 before A resumes.
  charge(s, Clock::now());
  s.open = outer_;
}
