/*
 * Computes each pixel from its distance to the image centre and its row, blending a light ring
 * over a vertical gradient.
 */
#include "lookup_gen/loader_image.h"

#include <algorithm>
#include <cmath>

namespace lookup_gen {

std::vector<uint8_t> loader_image_rgba(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  const double cx = (width - 1) / 2.0;
  const double cy = (height - 1) / 2.0;
  // At 640 x 360 the radius is 39.6 pixels and the band 3.168 wide; small images keep at least
  // 1.5.
  const double radius = std::min(width, height) * 0.11;
  const double thickness = std::max(1.5, radius * 0.08);
  for (uint32_t y = 0; y < height; ++y) {
    // The lower bound of 1 avoids dividing by zero for a one-row image.
    const double grade = static_cast<double>(y) / std::max(1u, height - 1);
    for (uint32_t x = 0; x < width; ++x) {
      const double dx = x - cx;
      const double dy = y - cy;
      const double distance = std::sqrt(dx * dx + dy * dy);
      // Anti-aliased ring: full coverage inside the band, a one-pixel fade outside.
      const double edge = std::abs(distance - radius) - thickness / 2.0;
      // Coverage is 1 half a pixel inside the band's border, 0.5 on it and 0 half a pixel outside.
      const double ring = std::clamp(0.5 - edge, 0.0, 1.0);
      const double base[3] = {14.0 + 6.0 * grade, 16.0 + 6.0 * grade, 22.0 + 8.0 * grade};
      const double light[3] = {200.0, 204.0, 214.0};
      uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      for (int c = 0; c < 3; ++c) {
        p[c] = static_cast<uint8_t>(std::lround(base[c] + (light[c] - base[c]) * ring));
      }
      p[3] = 255;
    }
  }
  return rgba;
}

}  // namespace lookup_gen
