// Axis-aligned boxes of the scene model.
#pragma once

#include <cstddef>

#include "system/mathlib.h"

// Six floats in this order: minimum x, y, z, then maximum x, y, z.
struct Bounds {
  vec3 min;
  vec3 max;
};

// The bounds of the unit shapes that nodes draw: a cube of side 1 and the clip cube.
inline constexpr Bounds bounds_unit_cube{{-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}};
inline constexpr Bounds bounds_clip_cube{{-1.0f, -1.0f, -1.0f}, {1.0f, 1.0f, 1.0f}};

// The box around `count` packed position triples. With no points the output is
// left as it was; false then, true otherwise.
bool bounds_from_points(const float* xyz, size_t count, Bounds* out);
