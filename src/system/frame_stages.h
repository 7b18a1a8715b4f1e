// CPU time per stage of a frame, for the benchmarks: the frame driver, the
// renderer and the main loop open a FrameStageScope around each stage, and the
// time goes into a fixed table of running totals that a benchmark resets before
// its timed frames and reads after them.
//
// The times are exclusive: a scope opened inside another stops the outer one's
// clock until it closes, so no time is counted twice and the totals of a run
// never add up to more than its wall time, however the stages nest. Whatever runs
// outside every scope (the driver's bookkeeping between projects, the window's
// blit and present) is in no stage.
//
// Two clock reads per scope, no allocation, nothing logged. Main thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

enum class FrameStage : uint8_t {
  kUpdate,      // the graph's update pass and the scene hierarchy it gives
  kSequence,    // the keyed parameters' values for the frame
  kCollection,  // the render-pass requests gathered into instances, and their log
  kOrdering,    // the instances put in dependency order
  kRecording,   // the commands of the target clears and of the ordered passes recorded
  kSubmission,  // the frame's command buffers handed to the queue
  kRecorder,    // the frame recorder's read-back and PNG queue
  kAdvance,     // the frame-slot advance: waiting for the slot's fence, the profiler's read-back
  kCount,
};

inline constexpr std::size_t kFrameStageCount = static_cast<std::size_t>(FrameStage::kCount);

// Short lower-case name ("update", "sequence", ...); "?" for kCount and beyond.
const char* frame_stage_name(FrameStage stage);

// Nanoseconds per stage since the last reset.
using FrameStageTotals = std::array<uint64_t, kFrameStageCount>;
const FrameStageTotals& frame_stages_totals();
// Zeroes the totals. Scopes open at the time keep running and count from now.
void frame_stages_reset();

class FrameStageScope {
 public:
  explicit FrameStageScope(FrameStage stage);
  ~FrameStageScope();
  FrameStageScope(const FrameStageScope&) = delete;
  FrameStageScope& operator=(const FrameStageScope&) = delete;

 private:
  int8_t outer_;  // the stage this one interrupted, -1 for none
};
