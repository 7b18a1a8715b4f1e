// The sub-pixel jitter of temporal anti-aliasing: each frame the projection is
// offset by a point of the Halton (2, 3) sequence, so the history the temporal
// resolve blends holds samples spread over the pixel.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>

// The sequence repeats after this many frames.
inline constexpr int32_t kTaaJitterWrap = 71;

// The radical inverse of the index in the base; 0 for index 0, a negative index or
// a base below 2.
float halton(int32_t index, uint32_t base);

struct TaaJitterInputs {
  int32_t frame_number = 0;  // the frame's own position in the sequence (any value; wrapped)
  // A pinned sequence index (from a file: may be anything). Only a finite,
  // non-negative one pins the sample; NaN, infinities and negatives do not.
  float pinned_index = -1.0f;
  float range = 1.0f;        // the offset in pixels at full scale
  bool screenshots = false;  // screenshot set-up: range 4, the pinned index ignored
  int32_t width = 1;         // the render size; a size below 1 counts as 1
  int32_t height = 1;
};

// The offset added to the projection's m02 (x) and m12 (y), in clip units: x is
// divided by the width, y by the height.
struct TaaJitter {
  float x = 0.0f;
  float y = 0.0f;
};

// The sequence index (0 .. kTaaJitterWrap - 1) of the frame.
int32_t taa_jitter_index(const TaaJitterInputs& inputs);
// The jitter of the frame: (2 h(i + 1, b) - 1) / size * range with i its index,
// b 2 for x and 3 for y.
TaaJitter taa_jitter(const TaaJitterInputs& inputs);
