// The process-wide count of rendered frames: the frame driver advances it once per
// frame (prewarm frames included); the shaders' global variables read it.
#pragma once

#include <cstdint>

int32_t global_frame_index();
void global_frame_index_advance();
