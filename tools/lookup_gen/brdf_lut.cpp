/*
 * Integrates the two parts of the split-sum specular response by sampling GGX half vectors and
 * stores them as half floats. brdf_table_halves calls brdf_integrate at each texel centre and
 * spreads the rows over threads. The sample points are fixed, so a texel depends only on its own
 * column and row.
 */
#include "lookup_gen/brdf_lut.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "system/half_float.h"

namespace lookup_gen {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Reverses the 32 bits by swapping ever smaller shares of them, then scales by 2^-32, so the
// result stays below 1: 1 gives 0.5 and 3 gives 0.75.
double radical_inverse(uint32_t bits) {
  bits = (bits << 16u) | (bits >> 16u);
  bits = ((bits & 0x55555555u) << 1u) | ((bits & 0xAAAAAAAAu) >> 1u);
  bits = ((bits & 0x33333333u) << 2u) | ((bits & 0xCCCCCCCCu) >> 2u);
  bits = ((bits & 0x0F0F0F0Fu) << 4u) | ((bits & 0xF0F0F0F0u) >> 4u);
  bits = ((bits & 0x00FF00FFu) << 8u) | ((bits & 0xFF00FF00u) >> 8u);
  return static_cast<double>(bits) * 2.3283064365386963e-10;
}

double smith_schlick(double n_dot_x, double k) { return n_dot_x / (n_dot_x * (1.0 - k) + k); }

}  // namespace

BrdfTerms brdf_integrate(double n_dot_v, double roughness, int samples) {
  const double alpha = roughness * roughness;
  const double k = alpha / 2.0;
  const double vx = std::sqrt(std::max(0.0, 1.0 - n_dot_v * n_dot_v));
  const double vz = n_dot_v;
  double a = 0.0;
  double b = 0.0;
  for (int i = 0; i < samples; ++i) {
    const double u1 = static_cast<double>(i) / samples;
    const double u2 = radical_inverse(static_cast<uint32_t>(i));
    // GGX half vector around the normal (0, 0, 1).
    const double phi = 2.0 * kPi * u1;
    const double cos_theta = std::sqrt((1.0 - u2) / (1.0 + (alpha * alpha - 1.0) * u2));
    const double sin_theta = std::sqrt(std::max(0.0, 1.0 - cos_theta * cos_theta));
    const double hx = sin_theta * std::cos(phi);
    const double hz = cos_theta;
    const double v_dot_h = vx * hx + vz * hz;
    const double lz = 2.0 * v_dot_h * hz - vz;
    // Directions below the surface add nothing but still count in the final division by `samples`.
    if (lz <= 0.0 || v_dot_h <= 0.0) {
      continue;
    }
    const double g = smith_schlick(n_dot_v, k) * smith_schlick(lz, k);
    // Dividing by the sampling density cancels the GGX distribution and n.l, which leaves this
    // weight; n_dot_v must be above 0.
    const double g_vis = g * v_dot_h / (hz * n_dot_v);
    const double fc = std::pow(1.0 - v_dot_h, 5.0);
    // Schlick's F0 + (1 - F0) * fc regrouped as F0 * (1 - fc) + fc.
    a += (1.0 - fc) * g_vis;
    b += fc * g_vis;
  }
  return {a / samples, b / samples};
}

std::vector<uint16_t> brdf_table_halves(int threads) {
  std::vector<uint16_t> table(static_cast<size_t>(kBrdfTableSize) * kBrdfTableSize * 2);
  auto rows = [&](int first, int step) {
    for (int j = first; j < kBrdfTableSize; j += step) {
      const double roughness = (j + 0.5) / kBrdfTableSize;
      for (int i = 0; i < kBrdfTableSize; ++i) {
        const double n_dot_v = (i + 0.5) / kBrdfTableSize;
        const BrdfTerms t = brdf_integrate(n_dot_v, roughness);
        uint16_t* texel = &table[(static_cast<size_t>(j) * kBrdfTableSize + i) * 2];
        texel[0] = float_to_half(static_cast<float>(t.scale));
        texel[1] = float_to_half(static_cast<float>(t.bias));
      }
    }
  };
  threads = std::max(1, threads);
  std::vector<std::thread> pool;
  // The calling thread is worker 0. With 4 threads, worker 1 fills rows 1, 5, 9 and so on, so no
  // texel has two writers.
  for (int t = 1; t < threads; ++t) {
    pool.emplace_back(rows, t, threads);
  }
  rows(0, threads);
  for (std::thread& t : pool) {
    t.join();
  }
  return table;
}

}  // namespace lookup_gen
