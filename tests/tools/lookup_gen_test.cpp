/*
 * Checks the generators of the renderer's lookup data: noise ranks and textures, BRDF terms,
 * fitted light lobes, the loader picture and the PNG writer. Generated values are held against
 * something computed another way, such as a quadrature, a closed-form limit or a spectrum, or
 * against the tables compiled into the engine. For those tables, helpers turn a stored texel back
 * into fit parameters and the parameters back into a lobe, so that the fit's own error function
 * can judge them. Only the PNG test touches the disk and the process state, through its fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "blue_noise_spectrum.h"
#include "engine/api/image/image_files.h"
#include "engine/scene/ltc_tables.h"
#include "lookup_gen/blue_noise.h"
#include "lookup_gen/brdf_lut.h"
#include "lookup_gen/loader_image.h"
#include "lookup_gen/ltc_fit.h"
#include "lookup_gen/png_rgba.h"
#include "support/test_env.h"
#include "system/data.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

using namespace lookup_gen;
constexpr double kPi = 3.14159265358979323846;

TEST(BlueNoise, RanksArePermutationsWithLittleLowFrequencyEnergy) {
  for (uint64_t seed : {uint64_t{1}, uint64_t{99}, blue_noise_seed(3, 2)}) {
    const std::vector<uint32_t> ranks = void_and_cluster_ranks(64, seed);
    ASSERT_EQ(ranks.size(), 64u * 64u);
    std::vector<uint32_t> sorted = ranks;
    std::sort(sorted.begin(), sorted.end());
    // Sorted ranks equal to their index prove that each of 0 to 4095 occurs exactly once, with no
    // gap or duplicate.
    for (uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i) << "seed " << seed;
    const std::vector<uint8_t> bytes = ranks_to_bytes(ranks);
    EXPECT_LT(spectrum::low_frequency_ratio(bytes.data(), 64, 1), 0.01) << "seed " << seed;
    // Every threshold level is blue too: the lightest tenth is spread evenly,
    // so no two of its pixels touch more than rarely.
    int touching = 0, count = 0;
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) {
        // Ranks form a permutation, so "below 410" picks exactly 410 of the 4096 pixels, a tenth
        // rounded up from 409.6.
        if (ranks[y * 64 + x] >= 410) continue;
        ++count;
        // Only the right and lower neighbours are looked at, so a touching pair counts once. The
        // modulo wraps column 63 to column 0, because the pattern is tiled and its edges must
        // match too.
        touching += ranks[y * 64 + (x + 1) % 64] < 410;
        touching += ranks[((y + 1) % 64) * 64 + x] < 410;
      }
    }
    EXPECT_EQ(count, 410);
    EXPECT_LT(touching, 10) << "seed " << seed;
  }
}

TEST(BlueNoise, DeterministicAndSeeded) {
  EXPECT_EQ(void_and_cluster_ranks(32, 7), void_and_cluster_ranks(32, 7));
  EXPECT_NE(void_and_cluster_ranks(32, 7), void_and_cluster_ranks(32, 8));
  EXPECT_NE(blue_noise_seed(0, 0), blue_noise_seed(0, 1));
  EXPECT_NE(blue_noise_seed(0, 1), blue_noise_seed(1, 0));
  const std::vector<uint8_t> rgba = blue_noise_rgba(32, 5);
  ASSERT_EQ(rgba.size(), 32u * 32u * 4u);
  for (int a = 0; a < 4; ++a) {
    for (int b = a + 1; b < 4; ++b) {
      // An offset of a or b with a stride of 4 reads one channel of the RGBA pixels; the six
      // channel pairs must be nearly uncorrelated.
      EXPECT_LT(std::abs(spectrum::correlation(rgba.data() + a, rgba.data() + b, 32 * 32, 4)), 0.15);
    }
  }
}

// The control for the spectral bound: a measure that gave small ratios for any input would let the
// blue-noise test pass without meaning.
TEST(BlueNoise, TheSpectralCheckRejectsWhiteNoise) {
  std::vector<uint8_t> white(64 * 64);
  uint64_t s = 42;
  for (uint8_t& v : white) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The top byte is taken because the low bits of a generator modulo 2^64 repeat after short
    // periods.
    v = static_cast<uint8_t>(s >> 56);
  }
  EXPECT_GT(spectrum::low_frequency_ratio(white.data(), 64, 1), 0.5);
}

TEST(BrdfTable, SmoothLimitAndEnergy) {
  for (double n_dot_v : {0.05, 0.3, 0.7, 0.99}) {
    const BrdfTerms t = brdf_integrate(n_dot_v, 0.0005);
    // At almost no roughness the half vector is the normal, so the Fresnel weight is (1 -
    // n_dot_v)^5. For n_dot_v 0.3 it is 0.168, which leaves a scale of 0.832 and a bias of 0.168.
    const double fc = std::pow(1 - n_dot_v, 5);
    EXPECT_NEAR(t.scale, 1 - fc, 1e-3) << n_dot_v;
    EXPECT_NEAR(t.bias, fc, 1e-3) << n_dot_v;
  }
  for (double roughness : {0.1, 0.5, 0.9}) {
    for (double n_dot_v : {0.1, 0.5, 0.9}) {
      const BrdfTerms t = brdf_integrate(n_dot_v, roughness);
      EXPECT_GT(t.scale, 0.0);
      EXPECT_GE(t.bias, 0.0);
      EXPECT_LE(t.scale + t.bias, 1.0 + 1e-6) << "a lobe reflects no more than it receives";
      const BrdfTerms fine = brdf_integrate(n_dot_v, roughness, 16384);
      EXPECT_NEAR(t.scale, fine.scale, 0.01);
      EXPECT_NEAR(t.bias, fine.bias, 0.01);
    }
  }
  // Rougher surfaces reflect less at grazing angles.
  EXPECT_GT(brdf_integrate(0.2, 0.2).scale, brdf_integrate(0.2, 0.9).scale);
}

// Integral of max(cos, 0) over a spherical cap of half-angle sigma whose centre
// is omega away from the normal, by quadrature over the cap.
double cap_form_factor(double omega, double sigma) {
  const int nr = 400, np = 800;
  double sum = 0.0;
  const double co = std::cos(omega), so = std::sin(omega);
  for (int i = 0; i < nr; ++i) {
    const double t = (i + 0.5) / nr * sigma;  // angle from the cap centre
    for (int j = 0; j < np; ++j) {
      const double p = (j + 0.5) / np * 2 * kPi;
      // Direction in the frame where the cap centre is (so, 0, co).
      const double lx = std::sin(t) * std::cos(p), lz = std::cos(t);
      const double z = -so * lx + co * lz;  // rotate about y by omega
      // Directions below the horizon add nothing, and sin(t) is the solid-angle weight of the ring
      // at angle t. With omega 0 and sigma 0.5 the result approaches pi * sin(0.5)^2, about 0.722.
      sum += std::max(z, 0.0) * std::sin(t);
    }
  }
  return sum * (sigma / nr) * (2 * kPi / np);
}

TEST(LtcFit, SphereFormFactorMatchesQuadrature) {
  for (double sigma : {0.1, 0.5, 1.0, 1.4}) {
    // Together with the sigmas these angles cover caps wholly above the horizon, cut by it,
    // centred on it and wholly below it (2.5 with 0.1).
    for (double omega : {0.0, 0.4, 1.2, 1.5707963, 1.9, 2.5}) {
      EXPECT_NEAR(sphere_form_factor(omega, sigma), cap_form_factor(omega, sigma), 2e-3 * (1 + sigma))
          << "omega " << omega << " sigma " << sigma;
    }
  }
}

TEST(LtcFit, LobesIntegrateToTheirMagnitude) {
  LtcLobe lobe;
  lobe.m[0][0] = 0.4;
  lobe.m[0][2] = 0.3;
  lobe.m[1][1] = 0.7;
  lobe.magnitude = 0.8;
  const int nt = 500, np = 1000;
  double sum = 0.0;
  for (int i = 0; i < nt; ++i) {
    // Theta runs to pi because a linear transform keeps a lobe's integral over the whole sphere,
    // not over a fixed hemisphere.
    const double theta = (i + 0.5) / nt * kPi;
    for (int j = 0; j < np; ++j) {
      const double phi = (j + 0.5) / np * 2 * kPi;
      sum += ltc_eval(lobe, {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)}) *
             std::sin(theta);
    }
  }
  EXPECT_NEAR(sum * (kPi / nt) * (2 * kPi / np), 0.8, 5e-3);
}

// The fit parameters (m11, m22, m13) of a texel of the first table. The table
// holds M^-1 = [[a, 0, b], [0, 1, 0], [c, 0, d]] up to scale; the fit's M is
// B * [[m11, 0, m13], [0, m22, 0], [0, 0, 1]] with B the frame of the BRDF's
// average direction, so B^T M, scaled to a 1 in its corner, gives them back.
struct FitParameters {
  double m11, m22, m13;
};
FitParameters stored_parameters(int column, int row) {
  const float* t = &kLtc1Table[(row * 64 + column) * 4];
  // The texel stores a, c, b, d, so the second and third floats are swapped against row order.
  const double a = t[0], c = t[1], b = t[2], d = t[3];
  const double det = a * d - b * c;
  const double m[3][3] = {{d / det, 0, -b / det}, {0, 1, 0}, {-c / det, 0, a / det}};
  const Vec3d l = ltc_average_terms(ltc_view_for_row(row), ltc_alpha_for_column(column)).direction;
  const Vec3d x{l.z, 0, -l.x}, z = l;
  // Rows of B^T are the frame axes.
  auto row_times = [&](const Vec3d& axis, int col) { return axis.x * m[0][col] + axis.y * m[1][col] + axis.z * m[2][col]; };
  // Dividing by the corner removes the table's free scale. With l = (0, 0, 1), a = 2, d = 4 and b
  // = c = 0, M is diag(0.5, 1, 0.25), the corner is 0.25, and m11 = 2, m22 = 4, m13 = 0.
  const double corner = row_times(z, 2);
  return {row_times(x, 0) / corner, m[1][1] / corner, row_times(x, 2) / corner};
}

// Reverses stored_parameters: multiplies the frame B, whose columns are the axes x, y and z, by
// the parameter matrix. The magnitude comes from the second table and not from the parameters, so
// a nudged lobe differs in shape alone.
LtcLobe lobe_of(const FitParameters& p, int column, int row) {
  const Vec3d l = ltc_average_terms(ltc_view_for_row(row), ltc_alpha_for_column(column)).direction;
  const Vec3d x{l.z, 0, -l.x}, y{0, 1, 0}, z = l;
  const double params[3][3] = {{p.m11, 0, p.m13}, {0, p.m22, 0}, {0, 0, 1}};
  const Vec3d axes[3] = {x, y, z};
  LtcLobe lobe;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const double br[3] = {axes[0].x, axes[1].x, axes[2].x};
      const double bg[3] = {axes[0].y, axes[1].y, axes[2].y};
      const double bb[3] = {axes[0].z, axes[1].z, axes[2].z};
      // Row r of B gathers component r of the three axes.
      const double* basis_row = r == 0 ? br : r == 1 ? bg : bb;
      lobe.m[r][c] = basis_row[0] * params[0][c] + basis_row[1] * params[1][c] + basis_row[2] * params[2][c];
    }
  }
  lobe.magnitude = kLtc2Table[(row * 64 + column) * 4];
  return lobe;
}

TEST(LtcFit, TheCompiledTablesAreLocalOptimaOfTheFit) {
  struct Texel {
    int column, row;
  };
  for (const Texel t : {Texel{20, 10}, Texel{40, 30}, Texel{63, 45}, Texel{50, 60}, Texel{10, 55}}) {
    SCOPED_TRACE(std::to_string(t.column) + "," + std::to_string(t.row));
    const Vec3d v = ltc_view_for_row(t.row);
    const double alpha = ltc_alpha_for_column(t.column);
    const FitParameters p = stored_parameters(t.column, t.row);
    const double error = ltc_fit_error(lobe_of(p, t.column, t.row), v, alpha);
    for (int k = 0; k < 3; ++k) {
      // Each parameter moves alone by 5 percent each way, on a copy. The size is taken as at least
      // 0.1, so a parameter at zero still moves by 0.005. The factor 1.001 allows for a flat
      // minimum.
      for (double step : {-0.05, 0.05}) {
        FitParameters q = p;
        double* value = k == 0 ? &q.m11 : k == 1 ? &q.m22 : &q.m13;
        *value += step * std::max(0.1, std::abs(*value));
        EXPECT_LE(error, ltc_fit_error(lobe_of(q, t.column, t.row), v, alpha) * 1.001) << "parameter " << k << " " << step;
      }
    }
  }
}

TEST(LtcFit, RefittingNormalIncidenceReproducesTheCompiledTable) {
  for (int column : {62, 40, 20, 5, 0}) {
    // The search starts from the next column's value, so it has to move to reach its own. Column
    // 62 is the last usable one, since column + 1 must stay within the 64 texels of row 0.
    const double start = kLtc1Table[(column + 1) * 4 + 3];
    EXPECT_NEAR(ltc_fit_normal_incidence(column, start), kLtc1Table[column * 4 + 3],
                1e-4 * kLtc1Table[column * 4 + 3] + 1e-9)
        << column;
  }
}

TEST(LoaderImage, RingOnADarkBackground) {
  const std::vector<uint8_t> rgba = loader_image_rgba(kLoaderImageWidth, kLoaderImageHeight);
  ASSERT_EQ(rgba.size(), size_t{kLoaderImageWidth} * kLoaderImageHeight * 4);
  auto at = [&](uint32_t x, uint32_t y) { return &rgba[(size_t{y} * kLoaderImageWidth + x) * 4]; };
  EXPECT_LT(at(5, 5)[0], 40);
  EXPECT_LT(at(320, 180)[0], 40);  // inside the ring
  // 360 * 0.11 is 39.6, which rounds to 40, so the pixel tested on the ring is (360, 180).
  const uint32_t radius = static_cast<uint32_t>(std::lround(360 * 0.11));
  EXPECT_GT(at(320 + radius, 180)[0], 150);  // on the ring
  for (size_t i = 3; i < rgba.size(); i += 4) ASSERT_EQ(rgba[i], 255);
}

class PngRgbaTest : public testenv::LogFolderTest {
 protected:
  void SetUp() override {
    process_state_release();
    // The loader is given a bare file name, so the base path must point to the test's folder
    // before any load.
    dataSetBasePath(dir_.str() + "/");
  }
  void TearDown() override { process_state_release(); }
};

TEST_F(PngRgbaTest, RoundTripsThroughTheImageLoaderAndIsStable) {
  const std::vector<uint8_t> rgba = blue_noise_rgba(16, 0);
  const std::string path = dir_.str() + "/noise.png";
  ASSERT_TRUE(write_png_rgba(path, rgba.data(), 16, 16));
  CpuImagePtr image = GFXAPI::imgLoad("noise.png");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->image_type, 1);
  EXPECT_EQ(image->width, 16u);
  ASSERT_EQ(image->byte_size(), rgba.size());
  EXPECT_EQ(0, std::memcmp(image->pixels, rgba.data(), rgba.size()));
  // The first file's bytes are kept before the same path is written again, so the comparison
  // covers overwriting as well as repeatable output.
  const std::string first = testenv::read_text_file(path);
  ASSERT_TRUE(write_png_rgba(path, rgba.data(), 16, 16));
  EXPECT_EQ(testenv::read_text_file(path), first);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_FALSE(write_png_rgba(dir_.str() + "/missing/folder/x.png", rgba.data(), 16, 16));
  EXPECT_FALSE(write_png_rgba(path, rgba.data(), 0, 16));
}

}  // namespace
