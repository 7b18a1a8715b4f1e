#include "engine/scene/curve_texture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/api/image/cpu_image.h"
#include "engine/scene/curve_eval.h"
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

// The first key at or past d, looking from `from` on (the count when there is
// none; a key whose x is not a number is past nothing). For any order of the
// keys, the first key at or past a larger d is never an earlier one, and the
// keys before it are not at or past that d either: samples taken in increasing
// order can go on from where the last one stopped.
size_t key_at_or_past(const std::vector<CvarCurve::Key>& keys, float d, size_t from) {
  size_t k = from;
  while (k < keys.size() && !(d <= keys[k].x)) {
    ++k;
  }
  return k;
}

}  // namespace

float curve_sample(const CvarCurve& curve, float d) {
  const std::vector<CvarCurve::Key>& keys = curve.keys;
  if (!curve_mode_keyed(curve.interpolation) || keys.empty()) {
    return curve_evaluate(curve.interpolation, keys.data(), keys.size(), nullptr, d);
  }
  return curve_keyed_value(curve.interpolation, keys.data(), keys.size(), d, key_at_or_past(keys, d, 0));
}

void curve_bake_values(const CvarCurve& curve, float values[kCurveTextureWidth]) {
  const float largest = largest_key_x(curve);
  const std::vector<CvarCurve::Key>& keys = curve.keys;
  const bool walk = curve_mode_keyed(curve.interpolation) && !keys.empty();
  // The samples and the keys are walked together: a row costs its samples plus
  // its keys (a search from the first key for each sample cost their product).
  size_t k = 0;
  float previous = 0.0f;
  for (int32_t i = 0; i < kCurveTextureWidth; ++i) {
    const float d = (static_cast<float>(i) / 127.0f) * largest;
    if (!walk) {
      values[i] = curve_sample(curve, d);
      continue;
    }
    if (std::isnan(d)) {  // 0 x an infinite largest key: at or past no key
      values[i] = curve_keyed_value(curve.interpolation, keys.data(), keys.size(), d, keys.size());
      continue;
    }
    if (d < previous) {
      k = 0;
    }
    k = key_at_or_past(keys, d, k);
    previous = d;
    values[i] = curve_keyed_value(curve.interpolation, keys.data(), keys.size(), d, k);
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


