/*
 * Builds the gradient and permutation tables once from a fixed seed, then evaluates noise by
 * hashing the eight corners of the cell around a point and blending their contributions. The
 * constructor's draw order is part of the result: reordering the draws changes the tables and so
 * every value. After construction the tables are only read by noise().
 */
#include "fx/values/perlin_noise.h"

#include <cmath>
#include <utility>

// Every machine must give the same values: no fused multiply-adds (GCC contracts
// none under the ISO standard modes the build uses; clang would by default).
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace {

constexpr uint32_t kSeed = 2016;

// Eases t so that its slope is zero at 0 and 1, which hides the seams between cells; fade(0.5) =
// 0.125 x 4 = 0.5.
float fade(float t) { return t * t * t * (t * (6.0f * t - 15.0f) + 10.0f); }
float lerp(float t, float a, float b) { return (1.0f - t) * a + t * b; }

float corner(const std::array<float, 3>& g, float dx, float dy, float dz) {
  return g[0] * dx + g[1] * dy + g[2] * dz;
}

}  // namespace

double perlin_uniform(std::mt19937& engine) {
  // Two separate statements fix which output is the low word; inside one expression the call order
  // would be unspecified.
  const double r0 = static_cast<double>(engine());
  const double r1 = static_cast<double>(engine());
  return (r0 + r1 * 4294967296.0) / 18446744073709551616.0;
}

PerlinNoise::PerlinNoise() {
  std::mt19937 draws(kSeed);
  for (int32_t j = 0; j < 256; ++j) {
    for (;;) {
      const auto z = static_cast<float>(2.0 * perlin_uniform(draws) - 1.0);
      const auto y = static_cast<float>(2.0 * perlin_uniform(draws) - 1.0);
      const auto x = static_cast<float>(2.0 * perlin_uniform(draws) - 1.0);
      const float len2 = y * y + x * x + z * z;
      // Points outside the unit ball are drawn again, so directions are not biased toward the
      // corners of the cube.
      if (len2 > 1.0f) continue;
      const float len = sqrtf(len2);
      gradients[j] = {x / len, y / len, z / len};
      permutation[j] = j;
      break;
    }
  }
  // A fresh engine makes the shuffle independent of how many draws the rejection loop used.
  std::mt19937 shuffle(kSeed);
  for (int32_t k = 0; k < 256; ++k) {
    const uint32_t idx = (shuffle() >> 1) % 256u;
    std::swap(permutation[k], permutation[idx]);
  }
  // The second copy lets noise() index with a sum of two values up to 255 (at most 510) without
  // wrapping it.
  for (int32_t k = 0; k < 256; ++k) permutation[256 + k] = permutation[k];
}

float PerlinNoise::noise(float x, float y, float z) const {
  const auto xi = static_cast<int32_t>(floorf(x));
  const auto yi = static_cast<int32_t>(floorf(y));
  const auto zi = static_cast<int32_t>(floorf(z));
  // The mask also wraps negative cells: x = -0.5 gives xi = -1, X = 255 and fx = 0.5.
  const int32_t X = xi & 255, Y = yi & 255, Z = zi & 255;
  const int32_t X1 = (X + 1) & 255, Y1 = (Y + 1) & 255, Z1 = (Z + 1) & 255;
  const float fx = x - static_cast<float>(xi);
  const float fy = y - static_cast<float>(yi);
  const float fz = z - static_cast<float>(zi);
  const float u = fade(fx), v = fade(fy), w = fade(fz);
  const auto& p = permutation;
  auto g = [&](int32_t a, int32_t b, int32_t c) -> const std::array<float, 3>& {
    return gradients[p[p[p[a] + b] + c]];
  };
  // Blends along x first, then y, then z. Each corner takes the offset from itself to the point,
  // hence the "- 1" on the far side.
  const float x00 = lerp(u, corner(g(X, Y, Z), fx, fy, fz), corner(g(X1, Y, Z), fx - 1, fy, fz));
  const float x10 = lerp(u, corner(g(X, Y1, Z), fx, fy - 1, fz), corner(g(X1, Y1, Z), fx - 1, fy - 1, fz));
  const float x01 = lerp(u, corner(g(X, Y, Z1), fx, fy, fz - 1), corner(g(X1, Y, Z1), fx - 1, fy, fz - 1));
  const float x11 =
      lerp(u, corner(g(X, Y1, Z1), fx, fy - 1, fz - 1), corner(g(X1, Y1, Z1), fx - 1, fy - 1, fz - 1));
  return lerp(w, lerp(v, x00, x10), lerp(v, x01, x11));
}

const PerlinNoise& perlin_noise() {
  static const PerlinNoise noise;
  return noise;
}
