/*
 * Keeps the frame count in process state: it starts at 0 and each advance adds one.
 */
#include "system/frame_index.h"

#include "system/process_state.h"

namespace {

struct FrameCount {
  int32_t frames = 0;
};

}  // namespace

int32_t global_frame_index() { return process_state<FrameCount>().frames; }
void global_frame_index_advance() { ++process_state<FrameCount>().frames; }
