/*
 * Fits a linearly transformed cosine lobe to the GGX BRDF for each pair of roughness and view
 * angle and packs the results into two float tables. For each texel, ltc_average_terms fixes the
 * magnitude, the Fresnel term and the lobe's main direction, then fit_one searches for the
 * remaining matrix terms by minimising prepared_error. Row 0 is fitted first and in sequence,
 * because its results seed the columns, which then run on separate threads. The sphere term in the
 * second table comes from a closed form and does not use the fits.
 */
#include "lookup_gen/ltc_fit.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace lookup_gen {

namespace {

constexpr double kPi = 3.14159265358979323846;

using Mat3 = double[3][3];

Vec3d operator+(const Vec3d& a, const Vec3d& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3d operator*(const Vec3d& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(const Vec3d& a, const Vec3d& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double length(const Vec3d& a) { return std::sqrt(dot(a, a)); }
// A zero vector comes back unchanged instead of turning into NaNs.
Vec3d normalize(const Vec3d& a) {
  const double l = length(a);
  return l > 0.0 ? a * (1.0 / l) : a;
}

Vec3d mul(const Mat3& m, const Vec3d& v) {
  return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
          m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
}

double determinant(const Mat3& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Adjugate divided by the determinant. A singular matrix gives all zeros, and `out` must not be
// `m`, since `m` is still read while `out` is written.
void inverse(const Mat3& m, Mat3& out) {
  const double det = determinant(m);
  const double inv = det != 0.0 ? 1.0 / det : 0.0;
  out[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) * inv;
  out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * inv;
  out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * inv;
  out[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) * inv;
  out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * inv;
  out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * inv;
  out[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) * inv;
  out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * inv;
  out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * inv;
}

// Smith's Lambda for GGX.
double ggx_lambda(double alpha, double cos_theta) {
  // Straight along the normal nothing is masked. The early return also catches cosines that
  // rounding pushed just above 1.
  if (cos_theta >= 1.0) {
    return 0.0;
  }
  const double c2 = cos_theta * cos_theta;
  const double tan2 = (1.0 - c2) / c2;
  return 0.5 * (-1.0 + std::sqrt(1.0 + alpha * alpha * tan2));
}

// A lobe with its inverse and determinant, ready for evaluation and sampling.
struct PreparedLobe {
  LtcLobe lobe;
  Mat3 inv{};
  double det = 1.0;
  // The inverse and determinant are computed once here because prepared_error evaluates the same
  // lobe 2048 times.
  explicit PreparedLobe(const LtcLobe& l) : lobe(l) {
    inverse(lobe.m, inv);
    det = std::abs(determinant(lobe.m));
  }
  // Takes the direction back through M^-1, reads the plain cosine lobe there and divides by the
  // change of solid angle that M causes. A uniform scale of M has no effect: for twice the
  // identity det is 8 and len is 2, so the jacobian is still 1.
  double eval(const Vec3d& l) const {
    const Vec3d original = normalize(mul(inv, l));
    const Vec3d transformed = mul(lobe.m, original);
    const double len = length(transformed);
    const double jacobian = det / (len * len * len);
    const double d = std::max(0.0, original.z) / kPi;
    return lobe.magnitude * d / jacobian;
  }
  // Draws a cosine-distributed direction and transforms it by M, so its density is eval() divided
  // by the magnitude. For example, u1 = 0.25 gives a cosine of 0.5, which is 60 degrees from the
  // axis before the transform.
  Vec3d sample(double u1, double u2) const {
    const double theta = std::acos(std::sqrt(u1));
    const double phi = 2.0 * kPi * u2;
    return normalize(mul(lobe.m, {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)}));
  }
};

// Averages the cubed difference over directions drawn from both the lobe and the BRDF. Dividing by
// the sum of the two densities combines the two equally large sample sets, so a region that only
// one of them reaches still counts.
double prepared_error(const PreparedLobe& lobe, const Vec3d& v, double alpha) {
  double error = 0.0;
  auto accumulate = [&](const Vec3d& l) {
    double pdf_brdf = 0.0;
    const double eval_brdf = brdf_ggx_eval(v, l, alpha, &pdf_brdf);
    const double eval_ltc = lobe.eval(l);
    // The magnitude only scales a normalised density, so dividing it out gives the pdf; it must
    // not be zero.
    const double pdf_ltc = eval_ltc / lobe.lobe.magnitude;
    const double denominator = pdf_ltc + pdf_brdf;
    if (denominator > 0.0) {
      const double diff = std::abs(eval_brdf - eval_ltc);
      error += diff * diff * diff / denominator;
    }
  };
  for (int j = 0; j < kLtcSamples; ++j) {
    for (int i = 0; i < kLtcSamples; ++i) {
      // Cell centres run from 1/64 to 63/64, so neither number reaches 0 or 1. The fixed grid also
      // gives equal parameters equal errors, which the comparisons in nelder_mead rely on.
      const double u1 = (i + 0.5) / kLtcSamples;
      const double u2 = (j + 0.5) / kLtcSamples;
      accumulate(lobe.sample(u1, u2));
      accumulate(brdf_ggx_sample(v, alpha, u1, u2));
    }
  }
  return error / (kLtcSamples * kLtcSamples);
}

// The lobe for fit parameters (m11, m22, m13) in the frame (x, y, z).
struct Frame {
  // The default is the tangent frame itself, used at normal incidence.
  Vec3d x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
};
LtcLobe lobe_from(const Frame& f, const double p[3], bool isotropic, double magnitude, double fresnel) {
  // The search is unconstrained and may step to zero or below. These floors keep the determinant,
  // m11 * m22 in an orthonormal frame, positive and M invertible.
  const double m11 = std::max(p[0], 1e-7);
  const double m22 = isotropic ? m11 : std::max(p[1], 1e-7);
  const double m13 = isotropic ? 0.0 : p[2];
  // M = [x y z] * [[m11, 0, m13], [0, m22, 0], [0, 0, 1]]
  const Mat3 basis = {{f.x.x, f.y.x, f.z.x}, {f.x.y, f.y.y, f.z.y}, {f.x.z, f.y.z, f.z.z}};
  const Mat3 params = {{m11, 0, m13}, {0, m22, 0}, {0, 0, 1}};
  LtcLobe lobe;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      lobe.m[r][c] = basis[r][0] * params[0][c] + basis[r][1] * params[1][c] + basis[r][2] * params[2][c];
    }
  }
  lobe.magnitude = magnitude;
  lobe.fresnel = fresnel;
  return lobe;
}

// Nelder-Mead minimisation in three dimensions.
template <class F>
void nelder_mead(double result[3], const double start[3], double delta, double tolerance, int max_iterations, F f) {
  double s[4][3];
  double value[4];
  // The starting simplex is the start point plus one vertex moved by delta along each axis: from
  // (1, 1, 0) with 0.05 these are (1.05, 1, 0), (1, 1.05, 0) and (1, 1, 0.05).
  for (int i = 0; i < 4; ++i) {
    for (int d = 0; d < 3; ++d) {
      s[i][d] = start[d];
    }
    if (i > 0) {
      s[i][i - 1] += delta;
    }
    value[i] = f(s[i]);
  }
  for (int iteration = 0; iteration < max_iterations; ++iteration) {
    int order[4] = {0, 1, 2, 3};
    // Only indices are sorted; the vertices stay in place. lo is the best, nh the second worst and
    // hi the worst.
    std::sort(order, order + 4, [&](int a, int b) { return value[a] < value[b]; });
    const int lo = order[0];
    const int nh = order[2];
    const int hi = order[3];
    // Stops when best and worst agree relative to their size. The tiny constant lets the test pass
    // when all values are zero.
    if (2.0 * std::abs(value[hi] - value[lo]) <= (std::abs(value[hi]) + std::abs(value[lo])) * tolerance + 1e-300) {
      break;
    }
    // Centroid of the three vertices other than the worst.
    double o[3] = {0, 0, 0};
    for (int i = 0; i < 4; ++i) {
      if (i != hi) {
        for (int d = 0; d < 3; ++d) {
          o[d] += s[i][d] / 3.0;
        }
      }
    }
    double r[3], e[3], c[3];
    for (int d = 0; d < 3; ++d) {
      r[d] = o[d] + (o[d] - s[hi][d]);
    }
    // First try: mirror the worst vertex through the centroid.
    const double fr = f(r);
    // A new best suggests a good direction, so a point twice as far out is tried and the better of
    // the two is kept.
    if (fr < value[lo]) {
      for (int d = 0; d < 3; ++d) {
        e[d] = o[d] + 2.0 * (o[d] - s[hi][d]);
      }
      const double fe = f(e);
      const bool take_e = fe < fr;
      for (int d = 0; d < 3; ++d) {
        s[hi][d] = take_e ? e[d] : r[d];
      }
      value[hi] = take_e ? fe : fr;
      continue;
    }
    // Better than the second worst is enough to accept the reflection, as the replaced vertex is
    // then no longer the worst.
    if (fr < value[nh]) {
      for (int d = 0; d < 3; ++d) {
        s[hi][d] = r[d];
      }
      value[hi] = fr;
      continue;
    }
    // The reflection did not help enough, so try halfway between the centroid and the worst
    // vertex.
    for (int d = 0; d < 3; ++d) {
      c[d] = o[d] + 0.5 * (s[hi][d] - o[d]);
    }
    const double fc = f(c);
    if (fc < value[hi]) {
      for (int d = 0; d < 3; ++d) {
        s[hi][d] = c[d];
      }
      value[hi] = fc;
      continue;
    }
    // No trial point helped: halve the distance of the other vertices to the best one and evaluate
    // them again.
    for (int i = 0; i < 4; ++i) {
      if (i == lo) {
        continue;
      }
      for (int d = 0; d < 3; ++d) {
        s[i][d] = s[lo][d] + 0.5 * (s[i][d] - s[lo][d]);
      }
      value[i] = f(s[i]);
    }
  }
  // The last step may have changed the values since they were sorted, so the best vertex is looked
  // up afresh.
  int best = 0;
  for (int i = 1; i < 4; ++i) {
    if (value[i] < value[best]) {
      best = i;
    }
  }
  for (int d = 0; d < 3; ++d) {
    result[d] = s[best][d];
  }
}

// The parameters are kept beside the lobe because they seed the neighbouring fit; lobe.m already
// has the frame multiplied in.
struct FitResult {
  LtcLobe lobe;
  double params[3] = {1, 1, 0};
};

FitResult fit_one(const Vec3d& v, double alpha, const Frame& frame, const double start[3], bool isotropic,
                  const LtcAverages& averages) {
  // The averages stay fixed during the search; only the shape of the lobe changes.
  auto objective = [&](const double p[3]) {
    const PreparedLobe lobe(lobe_from(frame, p, isotropic, averages.magnitude, averages.fresnel));
    return prepared_error(lobe, v, alpha);
  };
  FitResult result;
  nelder_mead(result.params, start, 0.05, 1e-5, 100, objective);
  // lobe_from ignores the second and third parameter of an isotropic lobe, so the search leaves
  // arbitrary values there. They are replaced by the ones the lobe really uses before they seed
  // another fit.
  if (isotropic) {
    result.params[1] = result.params[0];
    result.params[2] = 0.0;
  }
  result.lobe = lobe_from(frame, result.params, isotropic, averages.magnitude, averages.fresnel);
  // The same floor as in lobe_from, so the next fit starts from the values this lobe was built
  // with.
  result.params[0] = std::max(result.params[0], 1e-7);
  result.params[1] = std::max(result.params[1], 1e-7);
  // Terms that vanish for an isotropic BRDF.
  result.lobe.m[1][0] = 0.0;
  result.lobe.m[0][1] = 0.0;
  result.lobe.m[1][2] = 0.0;
  result.lobe.m[2][1] = 0.0;
  return result;
}

// Form-factor helpers of the horizon-clipped sphere (Snyder's closed form).
double clipped_g(double w, double s, double g) {
  return -2.0 * std::sin(w) * std::cos(s) * std::cos(g) + kPi / 2.0 - g + std::sin(g) * std::cos(g);
}
double clipped_h(double w, double s, double g) {
  const double sin_s2 = std::sin(s) * std::sin(s);
  const double cos_g = std::cos(g);
  // At w = 90 degrees cos(g) equals sin(s), so rounding could make the difference slightly
  // negative; the clamp below guards asin in the same case.
  const double root = std::sqrt(std::max(0.0, sin_s2 - cos_g * cos_g));
  const double ratio = std::clamp(cos_g / std::sin(s), -1.0, 1.0);
  return std::cos(w) * (cos_g * root + sin_s2 * std::asin(ratio));
}

}  // namespace

double brdf_ggx_eval(const Vec3d& v, const Vec3d& l, double alpha, double* pdf) {
  if (v.z <= 0.0) {
    *pdf = 0.0;
    return 0.0;
  }
  const double lambda_v = ggx_lambda(alpha, v.z);
  // A light below the surface gets a zero value but still a pdf, because brdf_ggx_sample can
  // return such directions.
  const double g2 = l.z <= 0.0 ? 0.0 : 1.0 / (1.0 + lambda_v + ggx_lambda(alpha, l.z));
  const Vec3d h = normalize(v + l);
  const double slope_x = h.x / h.z;
  const double slope_y = h.y / h.z;
  double d = 1.0 / (1.0 + (slope_x * slope_x + slope_y * slope_y) / alpha / alpha);
  d = d * d;
  d = d / (kPi * alpha * alpha * h.z * h.z * h.z * h.z);
  *pdf = std::abs(d * h.z / 4.0 / dot(v, h));
  // The usual denominator is 4 * v.z * l.z; l.z is absent because the result includes the light's
  // cosine.
  return d * g2 / 4.0 / v.z;
}

// Picks a half vector by its slope and mirrors v about it. u2 must be below 1; u2 = 0.5 gives a
// slope of exactly alpha. Here u1 is the angle around the normal, while PreparedLobe::sample uses
// u2 for that.
Vec3d brdf_ggx_sample(const Vec3d& v, double alpha, double u1, double u2) {
  const double phi = 2.0 * kPi * u1;
  const double r = alpha * std::sqrt(u2 / (1.0 - u2));
  const Vec3d n = normalize({r * std::cos(phi), r * std::sin(phi), 1.0});
  return v * -1.0 + n * (2.0 * dot(n, v));
}

// Expects v in the xz plane, as ltc_view_for_row returns it.
LtcAverages ltc_average_terms(const Vec3d& v, double alpha) {
  LtcAverages out;
  Vec3d direction;
  for (int j = 0; j < kLtcSamples; ++j) {
    for (int i = 0; i < kLtcSamples; ++i) {
      const double u1 = (i + 0.5) / kLtcSamples;
      const double u2 = (j + 0.5) / kLtcSamples;
      const Vec3d l = brdf_ggx_sample(v, alpha, u1, u2);
      double pdf = 0.0;
      const double eval = brdf_ggx_eval(v, l, alpha, &pdf);
      if (pdf > 0.0) {
        // Value over density makes the plain mean of the weights an estimate of the BRDF's
        // integral; samples without density count as zero in that mean.
        const double weight = eval / pdf;
        const Vec3d h = normalize(v + l);
        out.magnitude += weight;
        out.fresnel += weight * std::pow(1.0 - std::max(dot(v, h), 0.0), 5.0);
        direction = direction + l * weight;
      }
    }
  }
  out.magnitude /= kLtcSamples * kLtcSamples;
  out.fresnel /= kLtcSamples * kLtcSamples;
  // With v in the xz plane the lobe is symmetric in y, so anything left here is numerical noise.
  // The frame built in ltc_fit_tables needs y to be exactly 0.
  direction.y = 0.0;
  out.direction = normalize(direction);
  return out;
}

double ltc_eval(const LtcLobe& lobe, const Vec3d& l) { return PreparedLobe(lobe).eval(l); }

double ltc_fit_error(const LtcLobe& lobe, const Vec3d& v, double alpha) {
  return prepared_error(PreparedLobe(lobe), v, alpha);
}

double sphere_form_factor(double omega, double sigma) {
  const double sin_s2 = std::sin(sigma) * std::sin(sigma);
  // Wholly above the horizon, the sphere needs no clipping. With sigma = 30 degrees this holds up
  // to omega = 60, and from 120 on the sphere is fully hidden.
  if (omega <= kPi / 2.0 - sigma) {
    return kPi * std::cos(omega) * sin_s2;
  }
  if (omega >= kPi / 2.0 + sigma) {
    return 0.0;
  }
  const double g = std::asin(std::clamp(std::cos(sigma) / std::sin(omega), -1.0, 1.0));
  // With the centre above the horizon, the full value is corrected for the hidden part; otherwise
  // only the visible part is computed.
  if (omega < kPi / 2.0) {
    return kPi * std::cos(omega) * sin_s2 + clipped_g(omega, sigma, g) - clipped_h(omega, sigma, g);
  }
  return clipped_g(omega, sigma, g) + clipped_h(omega, sigma, g);
}

Vec3d ltc_view_for_row(int row) {
  const double x = row / static_cast<double>(kLtcTableSize - 1);
  const double ct = 1.0 - x * x;
  // The last row would be exactly 90 degrees; the limit keeps v.z above 0, because brdf_ggx_eval
  // divides by it and returns zero without it.
  const double theta = std::min(1.57, std::acos(ct));
  return {std::sin(theta), 0.0, std::cos(theta)};
}

double ltc_alpha_for_column(int column) {
  const double roughness = column / static_cast<double>(kLtcTableSize - 1);
  // Column 0 gets the minimum instead of 0, since the BRDF divides by alpha. Column 21 has
  // roughness 1/3 and alpha 1/9.
  return std::max(roughness * roughness, kLtcMinAlpha);
}

double ltc_fit_normal_incidence(int column, double start_m11) {
  const Vec3d v = ltc_view_for_row(0);
  const double alpha = ltc_alpha_for_column(column);
  const double start[3] = {start_m11, start_m11, 0.0};
  return fit_one(v, alpha, Frame{}, start, true, ltc_average_terms(v, alpha)).params[0];
}

LtcTables ltc_fit_tables(int threads) {
  const int n = kLtcTableSize;
  // Indexed as column + row * 64, so row 0 occupies the first 64 entries.
  std::vector<FitResult> fits(static_cast<size_t>(n) * n);

  // Normal incidence, from the roughest column down: isotropic lobes, each
  // started from the fit of the next rougher column.
  for (int a = n - 1; a >= 0; --a) {
    const Vec3d v = ltc_view_for_row(0);
    const double alpha = ltc_alpha_for_column(a);
    const LtcAverages averages = ltc_average_terms(v, alpha);
    double start[3] = {1.0, 1.0, 0.0};
    if (a < n - 1) {
      start[0] = fits[a + 1].params[0];
      start[1] = fits[a + 1].params[1];
    }
    fits[a] = fit_one(v, alpha, Frame{}, start, true, averages);
  }

  // Every column then walks up the view angles on its own, each fit started
  // from the previous one in the frame of the BRDF's average direction.
  auto column = [&](int a) {
    // Reads only this column's row 0 and writes only its own later rows, so columns can run at the
    // same time without locks and in any order.
    double params[3] = {fits[a].params[0], fits[a].params[1], fits[a].params[2]};
    for (int t = 1; t < n; ++t) {
      const Vec3d v = ltc_view_for_row(t);
      const double alpha = ltc_alpha_for_column(a);
      const LtcAverages averages = ltc_average_terms(v, alpha);
      Frame frame;
      const Vec3d l = averages.direction;
      // Perpendicular to l within the xz plane; it completes a right-handed orthonormal frame
      // because l.y is 0.
      frame.x = {l.z, 0.0, -l.x};
      frame.y = {0.0, 1.0, 0.0};
      frame.z = l;
      FitResult fit = fit_one(v, alpha, frame, params, false, averages);
      params[0] = fit.params[0];
      params[1] = fit.params[1];
      params[2] = fit.params[2];
      fits[static_cast<size_t>(a) + static_cast<size_t>(t) * n] = fit;
    }
  };
  threads = std::max(1, threads);
  std::vector<std::thread> pool;
  for (int w = 0; w < threads; ++w) {
    // w is captured by value because the loop changes it while workers run; what is captured by
    // reference outlives them thanks to the joins below.
    pool.emplace_back([&, w] {
      for (int a = w; a < n; a += threads) {
        column(a);
      }
    });
  }
  for (std::thread& t : pool) {
    t.join();
  }

  LtcTables tables;
  tables.first.resize(static_cast<size_t>(n) * n * 4);
  tables.second.resize(static_cast<size_t>(n) * n * 4);
  tables.lobes.resize(static_cast<size_t>(n) * n);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      const size_t texel = static_cast<size_t>(j) * n + i;
      const LtcLobe& lobe = fits[texel].lobe;
      tables.lobes[texel] = lobe;
      Mat3 inv;
      inverse(lobe.m, inv);
      // A uniform scale does not change the lobe, so dividing by the middle element makes it 1 and
      // leaves four terms to store; the others are zero.
      const double middle = inv[1][1];
      float* first = &tables.first[texel * 4];
      first[0] = static_cast<float>(inv[0][0] / middle);
      first[1] = static_cast<float>(inv[2][0] / middle);
      first[2] = static_cast<float>(inv[0][2] / middle);
      first[3] = static_cast<float>(inv[2][2] / middle);

      // Sphere term: u = z parameter along the row, v = average-direction length down the rows.
      const double z = 2.0 * (i / static_cast<double>(n - 1)) - 1.0;
      const double len = j / static_cast<double>(n - 1);
      double sphere = 0.0;
      if (len > 0.0) {
        // len is sin^2(sigma), so the division below turns the form factor into a share of the
        // head-on value. An unclipped sphere therefore gives just z.
        const double sigma = std::asin(std::sqrt(len));
        sphere = sphere_form_factor(std::acos(z), sigma) / (kPi * len);
      } else {
        // Limit for a vanishing sphere, which would otherwise be 0 / 0.
        sphere = std::max(z, 0.0);
      }
      float* second = &tables.second[texel * 4];
      second[0] = static_cast<float>(lobe.magnitude);
      second[1] = static_cast<float>(lobe.fresnel);
      second[2] = 0.0f;
      second[3] = static_cast<float>(sphere);
    }
  }
  return tables;
}

}  // namespace lookup_gen
