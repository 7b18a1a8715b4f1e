#include "engine/renderer/taa_jitter.h"

#include <algorithm>
#include <cmath>

float halton(int32_t index, uint32_t base) {
  float f = 1.0f;
  float h = 0.0f;
  // A negative index counts as 0: dividing it down never reaches 0.
  uint32_t i = index > 0 ? static_cast<uint32_t>(index) : 0u;
  const float b = static_cast<float>(base);
  while (i != 0 && base > 1) {
    f = f / b;
    h = h + f * static_cast<float>(i % base);
    i /= base;
  }
  return h;
}

int32_t taa_jitter_index(const TaaJitterInputs& in) {
  int32_t n = in.frame_number;
  // The clamp keeps the conversion of a huge pinned index defined; the wrap then
  // brings every index into the sequence.
  const float pinned = in.pinned_index;
  if (std::isfinite(pinned) && pinned >= 0.0f && !in.screenshots) {
    n = static_cast<int32_t>(std::min(pinned, 1.0e9f));
  }
  n = n % kTaaJitterWrap;
  if (n < 0) n += kTaaJitterWrap;
  return n;
}

TaaJitter taa_jitter(const TaaJitterInputs& in) {
  const int32_t n = taa_jitter_index(in);
  const float range = in.screenshots ? 4.0f : in.range;
  const float width = in.width > 0 ? static_cast<float>(in.width) : 1.0f;
  const float height = in.height > 0 ? static_cast<float>(in.height) : 1.0f;
  TaaJitter j;
  j.x = (2.0f * halton(n + 1, 2) - 1.0f) / width * range;
  // A pixel is 1 / height high: y is divided by the height.
  j.y = (2.0f * halton(n + 1, 3) - 1.0f) / height * range;
  return j;
}
