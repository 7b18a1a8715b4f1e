// Linearly transformed cosines (LTC) fitted to the GGX BRDF, for area lights.
//
// For each roughness r (table column, r = i / 63, alpha = max(r^2, kLtcMinAlpha))
// and view angle (table row, parameterised by sqrt(1 - cos(theta)) = j / 63), a
// clamped cosine lobe transformed by a 3 x 3 matrix M is fitted to the cosine-
// weighted BRDF: the magnitude and Fresnel terms are the BRDF's directional
// integrals, and M's free terms (m11, m22, m13 in the frame of the BRDF's average
// direction) minimise the cubed difference of the two lobes, sampled from both
// (multiple importance sampling), with a Nelder-Mead search started from the
// neighbouring fit.
//
// The tables, 64 x 64 texels of four floats:
//   first:  the terms of M^-1 normalised by its middle element: (m00, m20, m02, m22)
//           in row-major (row, column) indices
//   second: (magnitude, Fresnel, 0, horizon-clipped sphere term); the sphere term
//           is a separate table over (z = 2u - 1, length = v) stored in the same
//           texel grid.
#pragma once

#include <cstdint>
#include <vector>

namespace lookup_gen {

inline constexpr int kLtcTableSize = 64;
inline constexpr double kLtcMinAlpha = 0.00001;
inline constexpr int kLtcSamples = 32;

struct Vec3d {
  double x = 0.0, y = 0.0, z = 0.0;
};

// The GGX BRDF times the cosine of the light direction (Smith height-correlated
// masking-shadowing), and the pdf of brdf_ggx_sample, for a view and light
// direction in the tangent frame (normal = +z).
double brdf_ggx_eval(const Vec3d& v, const Vec3d& l, double alpha, double* pdf);
Vec3d brdf_ggx_sample(const Vec3d& v, double alpha, double u1, double u2);

// Average terms of the cosine-weighted BRDF for a view direction.
struct LtcAverages {
  double magnitude = 0.0;
  double fresnel = 0.0;
  Vec3d direction;
};
LtcAverages ltc_average_terms(const Vec3d& v, double alpha);

// A fitted lobe: its matrix M (row-major) and the averages.
struct LtcLobe {
  double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double magnitude = 1.0;
  double fresnel = 0.0;
};
// The lobe's value for a light direction (magnitude times the transformed cosine).
double ltc_eval(const LtcLobe& lobe, const Vec3d& l);
// The fitting error of a lobe against the BRDF for a view direction.
double ltc_fit_error(const LtcLobe& lobe, const Vec3d& v, double alpha);

// The form factor of a sphere of angular radius sigma whose centre is omega away
// from the normal, clipped by the horizon (closed form).
double sphere_form_factor(double omega, double sigma);

struct LtcTables {
  std::vector<float> first;   // 64 x 64 x 4
  std::vector<float> second;  // 64 x 64 x 4
  std::vector<LtcLobe> lobes; // the fitted lobes, texel order
};

// Fits the isotropic lobe of texel (column, row 0) from a start value of m11,
// as the table fit does, and returns the fitted m11 (the fourth term of the
// first table's texel).
double ltc_fit_normal_incidence(int column, double start_m11);

// Fits the whole table on `threads` threads (the result does not depend on it).
LtcTables ltc_fit_tables(int threads);

// The view direction and alpha of texel (column, row).
Vec3d ltc_view_for_row(int row);
double ltc_alpha_for_column(int column);

}  // namespace lookup_gen
