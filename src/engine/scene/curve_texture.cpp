#include "engine/scene/curve_texture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/api/image/cpu_image.h"
#include "system/half_float.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

struct CurveTextureState {
  CpuImagePtr image;
  int32_t next_row = 0;
  bool overflow_reported = false;
  CurveTextureUploadHook upload = nullptr;
};

CurveTextureState& state() { return process_state<CurveTextureState>(); }

float largest_key_x(const CvarCurve& curve) {
  float largest = 0.0f;
  for (const CvarCurve::Key& key : curve.keys) {
    largest = std::max(largest, key.x);
  }
  return largest;
}

bool keyed_mode(const CvarCurve& curve) { return curve.interpolation >= 0 && curve.interpolation <= 2; }

// The first key at or past d, looking from `from` on (the count when there is
// none; a key whose x is not a number is past nothing). For any order of the
// keys, the first key at or past a larger d is never an earlier one, and the
// keys before it are not at or past that d either: samples taken in increasing
// order can go on from where the last one stopped.
int32_t key_at_or_past(const std::vector<CvarCurve::Key>& keys, float d, int32_t from) {
  const int32_t count = static_cast<int32_t>(keys.size());
  int32_t k = from;
  while (k < count && !(d <= keys[k].x)) {
    ++k;
  }
  return k;
}

// The value at d of a keyed mode (0 to 2) with keys, k being the first key at or
// past d.
float keyed_value(const CvarCurve& curve, float d, int32_t k) {
  const auto& keys = curve.keys;
  const int32_t count = static_cast<int32_t>(keys.size());
  k = std::max(k, 1);
  if (k >= count) {
    return keys[count - 1].y;
  }
  const float span = keys[k].x - keys[k - 1].x;
  // Two keys at one x (or keys out of order) would divide by zero.
  const float f = span != 0.0f ? (d - keys[k - 1].x) / span : 0.0f;
  switch (curve.interpolation) {
    case 0:
      return keys[k - 1].y;
    case 1:
      return (1.0f - f) * keys[k - 1].y + f * keys[k].y;
    default: {
      const float y0 = keys[std::max(k - 2, 0)].y;
      const float y1 = keys[k - 1].y;
      const float y2 = keys[k].y;
      const float y3 = keys[std::min(k + 1, count - 1)].y;
      const float a0 = y3 - y2 - y0 + y1;
      return a0 * f * f * f + (y0 - y1 - a0) * f * f + (y2 - y0) * f + y1;
    }
  }
}

}  // namespace

float curve_sample(const CvarCurve& curve, float d) {
  switch (curve.interpolation) {
    case 3:
      return d;
    case 4:
      return d * d;
    case 5:
      return (3.0f - 2.0f * d) * d * d;
    case 0:
    case 1:
    case 2:
      break;
    default:
      return 0.0f;
  }
  if (curve.keys.empty()) {
    return 0.0f;
  }
  return keyed_value(curve, d, key_at_or_past(curve.keys, d, 0));
}

void curve_bake_values(const CvarCurve& curve, float values[kCurveTextureWidth]) {
  const float largest = largest_key_x(curve);
  const bool walk = keyed_mode(curve) && !curve.keys.empty();
  // The samples and the keys are walked together: a row costs its samples plus
  // its keys (a search from the first key for each sample cost their product).
  int32_t k = 0;
  float previous = 0.0f;
  for (int32_t i = 0; i < kCurveTextureWidth; ++i) {
    const float d = (static_cast<float>(i) / 127.0f) * largest;
    if (!walk) {
      values[i] = curve_sample(curve, d);
      continue;
    }
    if (std::isnan(d)) {  // 0 x an infinite largest key: at or past no key
      values[i] = keyed_value(curve, d, static_cast<int32_t>(curve.keys.size()));
      continue;
    }
    if (d < previous) {
      k = 0;
    }
    k = key_at_or_past(curve.keys, d, k);
    previous = d;
    values[i] = keyed_value(curve, d, k);
  }
}

CpuImage* curve_texture_cpu_image() {
  CurveTextureState& s = state();
  if (!s.image) {
    s.image = imgCreate(kCurveTextureWidth, kCurveTextureRows, 11);
    if (!s.image) {
      LOG_ERROR("Could not create the CPU image of CurveTexture");
    }
  }
  return s.image.get();
}

int32_t curve_texture_add_curve(CvarCurve* curve) {
  if (!curve) {
    LOG_ERROR("No curve to bake into CurveTexture");
    return -1;
  }
  CurveTextureState& s = state();
  if (s.next_row >= kCurveTextureRows) {
    if (!s.overflow_reported) {
      LOG_ERROR("CurveTexture holds %d rows per frame: further curves are refused this frame", kCurveTextureRows);
      s.overflow_reported = true;
    }
    curve->curve_row = -1;
    return -1;
  }
  CpuImage* image = curve_texture_cpu_image();
  if (!image) {
    curve->curve_row = -1;
    return -1;
  }
  const int32_t row = s.next_row;
  float values[kCurveTextureWidth];
  curve_bake_values(*curve, values);
  uint16_t halves[kCurveTextureWidth];
  for (int32_t i = 0; i < kCurveTextureWidth; ++i) {
    halves[i] = float_to_half(values[i]);
  }
  std::memcpy(image->row(static_cast<uint32_t>(row)), halves, sizeof(halves));
  if (s.upload) {
    s.upload(image, row);
  }
  curve->curve_row = row;
  s.next_row = row + 1;
  return row;
}

void curve_texture_reset_rows() {
  state().next_row = 0;
  state().overflow_reported = false;
}

int32_t curve_texture_next_row() { return state().next_row; }

void curve_texture_set_upload_hook(CurveTextureUploadHook hook) { state().upload = hook; }
CurveTextureUploadHook curve_texture_upload_hook() { return state().upload; }


