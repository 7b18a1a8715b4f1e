/*
 * Folds packed x, y, z triples into one axis-aligned box, seeded from the first point, so a single
 * point gives a box of zero size.
 */
#include "engine/scene/import/bounds.h"

#include <algorithm>

bool bounds_from_points(const float* xyz, size_t count, Bounds* out) {
  if (!out || !xyz || count == 0) {
    return false;
  }
  Bounds b{{xyz[0], xyz[1], xyz[2]}, {xyz[0], xyz[1], xyz[2]}};
  for (size_t i = 1; i < count; ++i) {
    const float* p = xyz + 3 * i;
    b.min = {std::min(b.min.x, p[0]), std::min(b.min.y, p[1]), std::min(b.min.z, p[2])};
    b.max = {std::max(b.max.x, p[0]), std::max(b.max.y, p[1]), std::max(b.max.z, p[2])};
  }
  *out = b;
  return true;
}
