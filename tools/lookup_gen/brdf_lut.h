// Split-sum GGX BRDF integration table for image-based lighting.
//
// Texel (column i, row j) of the 256 x 256 table holds the scale A and bias B of
// the specular response F0 * A + B, integrated over the GGX lobe with
// n.v = (i + 0.5) / 256 and perceptual roughness r = (j + 0.5) / 256 (alpha = r^2,
// Smith-Schlick visibility with k = alpha / 2, Schlick Fresnel). Row 0 (the
// smoothest) comes first; each texel is two half floats, A then B.
#pragma once

#include <cstdint>
#include <vector>

namespace lookup_gen {

inline constexpr int kBrdfTableSize = 256;
inline constexpr int kBrdfSamples = 1024;

struct BrdfTerms {
  double scale = 0.0;  // A
  double bias = 0.0;   // B
};

// A and B for one view angle and roughness, by importance sampling the GGX
// normal distribution with a Hammersley sequence of `samples` points.
BrdfTerms brdf_integrate(double n_dot_v, double roughness, int samples = kBrdfSamples);

// The whole table as half floats (256 x 256 x 2, row-major, row 0 first),
// computed on `threads` threads (the result does not depend on it).
std::vector<uint16_t> brdf_table_halves(int threads);

}  // namespace lookup_gen
