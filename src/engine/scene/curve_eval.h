// How a scalar curve's value at d follows from its keys (x, y) and its
// interpolation mode: the one evaluation of a curve, used by the bake into
// "CurveTexture" (engine/scene/curve_texture.h) and by the editor's curve
// widget, so the widget draws what the shaders are given, keys out of order
// included. Any type with float members x and y serves as a key
// (CvarCurve::Key, the widget's points).
//
// Modes: 0 discrete, 1 linear, 2 cubic, 3 d, 4 d^2, 5 smoothstep (3 - 2d) d^2;
// any other mode gives 0, and modes 0 to 2 without keys give 0. For modes 0 to
// 2 the segment ends at key k, the first key at or past d in the keys' stored
// order (a key whose x is not a number is past nothing, and a d that is not a
// number is at or past no key), taken as at least 1. With f = (d - x[k-1]) /
// (x[k] - x[k-1]) (0 where the two share an x): mode 0 gives y[k-1]; mode 1
// (1 - f) y[k-1] + f y[k]; mode 2, with y0 = y[max(k-2, 0)], y1 = y[k-1],
// y2 = y[k], y3 = y[min(k+1, count-1)] and a0 = y3 - y2 - y0 + y1, gives
// a0 f^3 + (y0 - y1 - a0) f^2 + (y2 - y0) f + y1. When k reaches the key count
// the last key's y holds; left of the first key modes 1 and 2 extrapolate its
// segment (f < 0).
//
// Header only (templates over the key type); no state, any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

inline bool curve_mode_keyed(int32_t mode) { return mode >= 0 && mode <= 2; }

// What the search for a key at or past d halves over when the keys are not in
// order of x (or an x is not a number): for each key, the largest x of the keys
// up to it, non-numbers left out (a non-number before the first number). A key
// is the first at or past d exactly where this reaches d first, so the search
// finds the key a look from the first key finds, in about log2(count) steps.
// Empty when the keys are in order (each x a number at or past the one before),
// where the keys' own x serve. One pass over the keys.
template <class Key>
std::vector<float> curve_keys_reach(const Key* keys, size_t count) {
  bool in_order = true;
  for (size_t i = 0; i < count && in_order; ++i) {
    in_order = !std::isnan(keys[i].x) && (i == 0 || keys[i].x >= keys[i - 1].x);
  }
  if (in_order) return {};
  std::vector<float> reach(count);
  float largest = std::numeric_limits<float>::quiet_NaN();
  for (size_t i = 0; i < count; ++i) {
    const float x = keys[i].x;
    if (!std::isnan(x) && (std::isnan(largest) || x > largest)) largest = x;
    reach[i] = largest;
  }
  return reach;
}

// k, the first key at or past d in the keys' stored order (the count when there
// is none), by halving over the keys' x, or over `reach` (curve_keys_reach's
// list, null for keys in order).
template <class Key>
size_t curve_key_at_or_past(const Key* keys, size_t count, const float* reach, float d) {
  size_t lo = 0, hi = count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (!(d <= (reach ? reach[mid] : keys[mid].x))) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The value at d of a keyed mode (0 to 2) of at least one key, k being the
// first key at or past d (curve_key_at_or_past's, or a walk's that finds the
// same key).
template <class Key>
float curve_keyed_value(int32_t mode, const Key* keys, size_t count, float d, size_t k) {
  k = std::max<size_t>(k, 1);
  if (k >= count) return keys[count - 1].y;
  const float span = keys[k].x - keys[k - 1].x;
  // Two keys at one x (or keys out of order) would divide by zero.
  const float f = span != 0.0f ? (d - keys[k - 1].x) / span : 0.0f;
  switch (mode) {
    case 0:
      return keys[k - 1].y;
    case 1:
      return (1.0f - f) * keys[k - 1].y + f * keys[k].y;
    default: {
      const float y0 = keys[k >= 2 ? k - 2 : 0].y;
      const float y1 = keys[k - 1].y;
      const float y2 = keys[k].y;
      const float y3 = keys[std::min(k + 1, count - 1)].y;
      const float a0 = y3 - y2 - y0 + y1;
      return a0 * f * f * f + (y0 - y1 - a0) * f * f + (y2 - y0) * f + y1;
    }
  }
}

// The curve's value at d in `mode`; `reach` as curve_key_at_or_past takes it.
template <class Key>
float curve_evaluate(int32_t mode, const Key* keys, size_t count, const float* reach, float d) {
  switch (mode) {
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
  if (count == 0) return 0.0f;
  return curve_keyed_value(mode, keys, count, d, curve_key_at_or_past(keys, count, reach, d));
}
