#include "system/frame_index.h"

namespace {

int32_t frames = 0;

}  // namespace

int32_t global_frame_index() { return frames; }
void global_frame_index_advance() { ++frames; }
void global_frame_index_test_reset() { frames = 0; }
