/*
 * Checks the lookup images in CPU memory: noise drawn from a fixed seed, the two LTC tables held
 * in the program, and the BRDF table and blue noise layers read from files. Expected values are
 * worked out separately, by hand, from closed forms or by quadrature, and compared with the pixel
 * data. The file tests first point the data base path at a folder: the generated assets for real
 * contents, or the test's own folder for absent and malformed files, where the loaders must still
 * return an image of full size and log the reason.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/image/png_writer.h"
#include "engine/scene/builtin_lookup.h"
#include "engine/scene/ltc_tables.h"
#include "support/source_assets.h"
#include "support/test_env.h"
#include "system/data.h"
#include "system/half_float.h"
#include "system/process_state.h"
#include "tools/blue_noise_spectrum.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The asset folder the build generates the built-in files into.
std::string generated_assets() { return testenv::source_asset("").string(); }

class BuiltinLookupTest : public testenv::LogFolderTest {
 protected:
  // Released on both sides, so a test neither inherits process state from whatever ran before it
  // nor leaves its own behind.
  void SetUp() override { process_state_release(); }
  void TearDown() override { process_state_release(); }
};

TEST_F(BuiltinLookupTest, NoiseImagesFromTheFixedSeed) {
  // The first draws of the generator, worked out by hand from its start state:
  // 0x31de8490, 0xed8e7fa8, 0x48df28b7, 0x747c46c3, 0x877aba8b, 0x56bb465e, ...
  Xorshift96 rng;
  // Checking the generator by itself first separates a wrong draw sequence from a wrong placement
  // of the draws in the images below.
  EXPECT_EQ(rng.next(), 0x31de8490u);
  EXPECT_EQ(rng.next(), 0xed8e7fa8u);
  EXPECT_EQ(rng.next(), 0x48df28b7u);
  EXPECT_EQ(rng.next(), 0x747c46c3u);

  BuiltinNoiseImages images = builtin_noise_images_create();
  ASSERT_NE(images.noise_r, nullptr);
  ASSERT_NE(images.noise_rgba, nullptr);
  EXPECT_EQ(images.noise_r->image_type, 10);
  EXPECT_EQ(images.noise_rgba->image_type, 1);
  EXPECT_EQ(images.noise_r->width, 256u);
  const uint8_t* r8 = images.noise_r->pixels;
  const uint8_t* rgba = images.noise_rgba->pixels;
  // Texel 0: the low bytes of draws 1 to 4; texel 1: of draws 5 to 8.
  EXPECT_EQ(r8[0], 0x90);
  // The draws go to the R8 image, then red, blue and alpha. Green takes no draw, so texel 1 starts
  // at draw 5 (low byte 0x8b) and its red is draw 6 (0x5e).
  EXPECT_EQ(rgba[0], 0xa8);
  EXPECT_EQ(rgba[2], 0xb7);
  EXPECT_EQ(rgba[3], 0xc3);
  EXPECT_EQ(r8[1], 0x8b);
  EXPECT_EQ(rgba[4], 0x5e);
  // Green is red shifted by 17 rows and 37 columns: green (17, 37) = red (0, 0),
  // green (0, 0) = red (239, 219).
  EXPECT_EQ(rgba[(17 * 256 + 37) * 4 + 1], rgba[0]);
  // Wrapping gives (0 - 17) mod 256 = 239 and (0 - 37) mod 256 = 219; pinning both texels to 176
  // checks the shift across the border.
  EXPECT_EQ(rgba[1], 176);
  EXPECT_EQ(rgba[(239 * 256 + 219) * 4], 176);
  // The coarse grid still crosses both borders: row 240 lands on row 1 and column 224 on column 5.
  for (uint32_t r = 0; r < 256; r += 15) {
    for (uint32_t c = 0; c < 256; c += 7) {
      EXPECT_EQ(rgba[(((r + 17) % 256) * 256 + (c + 37) % 256) * 4 + 1], rgba[(r * 256 + c) * 4]);
    }
  }
}

TEST_F(BuiltinLookupTest, LtcTablesFirstTexelsAndImages) {
  EXPECT_FLOAT_EQ(kLtc1Table[0], 1.0f);
  EXPECT_EQ(kLtc1Table[1], 0.0f);
  EXPECT_EQ(kLtc1Table[2], 0.0f);
  // The tolerance must stay well below 0.00002, or a zero in this channel would pass.
  EXPECT_NEAR(kLtc1Table[3], 0.00002f, 1e-6f);
  EXPECT_NEAR(kLtc2Table[0], 1.0f, 1e-4f);
  EXPECT_NEAR(kLtc2Table[1], 0.0f, 1e-6f);
  EXPECT_EQ(kLtc2Table[2], 0.0f);
  EXPECT_EQ(kLtc2Table[3], 0.0f);
  for (int table : {1, 2}) {
    CpuImagePtr image = builtin_ltc_image(table);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 64u);
    EXPECT_EQ(image->height, 64u);
    EXPECT_EQ(image->image_type, 8);
    // 64 x 64 texels of four 32-bit floats: 4096 * 16 = 65536 bytes.
    ASSERT_EQ(image->byte_size(), 65536u);
    EXPECT_EQ(0, std::memcmp(image->pixels, table == 1 ? kLtc1Table : kLtc2Table, 65536));
  }
  // Tables are numbered from 1, and a number past 2 gives null instead of an image.
  EXPECT_EQ(builtin_ltc_image(3), nullptr);
}

// Directional albedo of GGX (height-correlated Smith, no Fresnel) by quadrature
// over the light hemisphere: the magnitude the second LTC table must hold.
double ggx_albedo(double cos_view, double alpha) {
  // The normal is +z and the view vector is (sin_view, 0, cos_view). cos_view must be above zero,
  // because the integrand divides by it.
  const double sin_view = std::sqrt(1.0 - cos_view * cos_view);
  auto lambda = [&](double c) {
    // At c = 1 the formula gives 0 anyway; the early return also covers a cosine rounded slightly
    // above 1, where t2 would turn negative.
    if (c >= 1.0) return 0.0;
    const double t2 = (1.0 - c * c) / (c * c);
    return 0.5 * (-1.0 + std::sqrt(1.0 + alpha * alpha * t2));
  };
  const int nt = 600, np = 600;
  double sum = 0.0;
  for (int i = 0; i < nt; ++i) {
    // Midpoints keep theta short of pi / 2, where lz would be 0 and lambda would divide by it.
    const double theta = (i + 0.5) / nt * (kPi / 2);
    for (int j = 0; j < np; ++j) {
      const double phi = (j + 0.5) / np * 2 * kPi;
      const double lx = std::sin(theta) * std::cos(phi), ly = std::sin(theta) * std::sin(phi), lz = std::cos(theta);
      double hx = lx + sin_view, hy = ly, hz = lz + cos_view;
      // hx and hy matter just for the length; the distribution needs the normalized hz alone.
      const double hl = std::sqrt(hx * hx + hy * hy + hz * hz);
      hz /= hl;
      const double a2 = alpha * alpha;
      const double d = a2 / (kPi * std::pow(hz * hz * (a2 - 1.0) + 1.0, 2));
      const double g2 = 1.0 / (1.0 + lambda(cos_view) + lambda(lz));
      // The BRDF divides by 4 * cos_view * lz and the light's cosine multiplies by lz, so lz
      // cancels. sin(theta) is the solid angle factor; the constant cell size is applied once, at
      // the return.
      sum += d * g2 / (4.0 * cos_view) * std::sin(theta);
    }
  }
  return sum * (kPi / 2 / nt) * (2 * kPi / np);
}

TEST_F(BuiltinLookupTest, LtcMagnitudesAreTheGgxAlbedo) {
  struct Texel {
    int column, row;
  };
  // Columns run over roughness and rows over sqrt(1 - cos(theta)). Row 20 gives x = 0.317 and
  // cos(theta) = 1 - 0.101 = 0.899; column 32 gives roughness 0.508 and alpha 0.258.
  for (const Texel t : {Texel{32, 0}, Texel{63, 0}, Texel{45, 20}, Texel{63, 50}, Texel{25, 40}}) {
    const double roughness = t.column / 63.0;
    const double x = t.row / 63.0;
    // The cap keeps cos(theta) above zero for row 63, where 1 - x * x reaches 0. The rows sampled
    // here end at 50 and stay below it.
    const double theta = std::min(1.57, std::acos(1.0 - x * x));
    const double expected = ggx_albedo(std::cos(theta), roughness * roughness);
    const float* second = &kLtc2Table[(t.row * 64 + t.column) * 4];
    EXPECT_NEAR(second[0], expected, 0.02 * expected + 0.005) << t.column << "," << t.row;
    EXPECT_LE(second[1], second[0]) << "Fresnel part of the magnitude";
  }
  // The quadrature covers five texels; this pass covers the whole table with plain range checks,
  // leaving 0.001 above 1 for rounding.
  for (size_t texel = 0; texel < 64 * 64; ++texel) {
    const float* second = &kLtc2Table[texel * 4];
    ASSERT_GE(second[0], 0.0f);
    ASSERT_LE(second[0], 1.001f) << texel;
    ASSERT_GE(second[3], 0.0f);
    ASSERT_LE(second[3], 1.001f) << texel;
    ASSERT_TRUE(std::isfinite(kLtc1Table[texel * 4]) && std::isfinite(kLtc1Table[texel * 4 + 3]));
  }
}

TEST_F(BuiltinLookupTest, BrdfTableFromTheGeneratedFile) {
  dataSetBasePath(generated_assets());
  CpuImagePtr image = builtin_brdf_image_load();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->image_type, 15);
  EXPECT_EQ(image->width, 256u);
  // A texel is two half floats, A then B, in 4 bytes. They are copied out because the row is a
  // byte pointer.
  auto terms = [&](uint32_t column, uint32_t row) {
    uint16_t h[2];
    std::memcpy(h, image->row(row) + column * 4, 4);
    return std::pair<float, float>(half_to_float(h[0]), half_to_float(h[1]));
  };
  // Smoothest row: the lobe is a mirror, so A = (1 - Fc) G and B = Fc G with
  // Fc = (1 - n.v)^5 and G the Smith-Schlick term of n.v with k = alpha / 2.
  for (uint32_t column : {0u, 1u, 64u, 255u}) {
    // Texels are evaluated at their centres, so n.v runs from 0.002 in column 0 to 0.998 in column
    // 255 and never reaches 0.
    const double n_dot_v = (column + 0.5) / 256.0;
    const double alpha = std::pow(0.5 / 256.0, 2);
    const double k = alpha / 2;
    // For a mirror the light's cosine equals the view's, so the same term serves both directions
    // and appears squared below.
    const double g1 = n_dot_v / (n_dot_v * (1 - k) + k);
    const double fc = std::pow(1.0 - n_dot_v, 5.0);
    const auto [a, b] = terms(column, 0);
    EXPECT_NEAR(a, (1 - fc) * g1 * g1, 2e-3) << column;
    EXPECT_NEAR(b, fc * g1 * g1, 2e-3) << column;
  }
  const auto [one, zero] = terms(255, 0);
  // Here Fc is (0.5 / 256)^5, about 3e-14, far below the smallest half float, so B has to be
  // practically zero.
  EXPECT_NEAR(one, 1.0f, 1e-3);
  EXPECT_NEAR(zero, 0.0f, 1e-6);
  // Roughest row against a quadrature over the light hemisphere.
  for (uint32_t column : {128u, 255u}) {
    const double nv = (column + 0.5) / 256.0, sv = std::sqrt(1 - nv * nv);
    const double roughness = 255.5 / 256.0, alpha = roughness * roughness, k = alpha / 2;
    double qa = 0, qb = 0;
    const int nt = 400, np = 400;
    for (int i = 0; i < nt; ++i) {
      const double theta = (i + 0.5) / nt * (kPi / 2);
      for (int j = 0; j < np; ++j) {
        const double phi = (j + 0.5) / np * 2 * kPi;
        const double lx = std::sin(theta) * std::cos(phi), ly = std::sin(theta) * std::sin(phi),
                     lz = std::cos(theta);
        double hx = lx + sv, hy = ly, hz = lz + nv;
        const double hl = std::sqrt(hx * hx + hy * hy + hz * hz);
        hx /= hl;
        hy /= hl;
        hz /= hl;
        // The view vector has no y component, so hy does not enter the dot product.
        const double vh = sv * hx + nv * hz;
        const double d = alpha * alpha / (kPi * std::pow(hz * hz * (alpha * alpha - 1) + 1, 2));
        // The separable Smith-Schlick form, one factor for the view and one for the light, unlike
        // the height-correlated term in ggx_albedo. The light factor's lz stays in because the
        // cosine cancels only the BRDF's own divisor.
        const double g = nv / (nv * (1 - k) + k) * lz / (lz * (1 - k) + k);
        const double f = d * g / (4 * nv) * std::sin(theta) * (kPi / 2 / nt) * (2 * kPi / np);
        const double fc = std::pow(1 - vh, 5);
        // Schlick's Fresnel F0 * (1 - Fc) + Fc splits the integral into a scale A and an offset B,
        // so F0 need not be known here.
        qa += (1 - fc) * f;
        qb += fc * f;
      }
    }
    const auto [a, b] = terms(column, 255);
    EXPECT_NEAR(a, qa, 0.01) << column;
    EXPECT_NEAR(b, qb, 0.01) << column;
  }
}

TEST_F(BuiltinLookupTest, MissingOrShortBrdfFileGivesTheNeutralTable) {
  std::filesystem::create_directories(dir_.path() / "assets" / "internal");
  dataSetBasePath((dir_.path() / "assets").string() + "/");
  // The first pass finds the folder without the file, the second a file of 1000 bytes where 256 *
  // 256 * 4 = 262144 are needed.
  for (bool present : {false, true}) {
    if (present) {
      testenv::write_text_file(dir_.path() / "assets" / kBrdfTablePath, std::string(1000, 'x'));
    }
    CpuImagePtr image = builtin_brdf_image_load();
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->byte_size(), kBrdfTableBytes);
    for (size_t texel = 0; texel < 256 * 256; texel += 997) {
      uint16_t h[2];
      std::memcpy(h, image->pixels + texel * 4, 4);
      // 0x3C00 is 1.0 as a half float: with A = 1 and B = 0 the table leaves F0 unchanged.
      EXPECT_EQ(h[0], 0x3C00);
      EXPECT_EQ(h[1], 0x0000);
    }
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("could not be read: using the neutral table"), std::string::npos);
  EXPECT_NE(log.find("holds 1000 bytes, 262144 expected"), std::string::npos);
}

TEST_F(BuiltinLookupTest, BlueNoiseLayersAreBlueAndIndependent) {
  dataSetBasePath(generated_assets());
  const std::vector<CpuImagePtr> layers = builtin_blue_noise_images_load();
  ASSERT_EQ(layers.size(), 16u);
  // Ruling out a fallback first matters: a neutral layer would otherwise show up below as a
  // puzzling histogram failure.
  EXPECT_EQ(log_text().find("neutral layer"), std::string::npos) << log_text();
  for (size_t i = 0; i < layers.size(); ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    const CpuImage& layer = *layers[i];
    ASSERT_EQ(layer.width, 128u);
    ASSERT_EQ(layer.height, 128u);
    ASSERT_EQ(layer.image_type, 1);
    for (int channel = 0; channel < 4; ++channel) {
      // Every level occurs equally often: 16384 texels over 256 levels.
      std::vector<int> histogram(256, 0);
      for (size_t t = 0; t < 128 * 128; ++t) ++histogram[layer.pixels[t * 4 + channel]];
      for (int level = 0; level < 256; ++level) ASSERT_EQ(histogram[level], 64) << channel << " " << level;
      // Starting at the channel's byte with a stride of 4 reads one channel of the interleaved
      // texels.
      EXPECT_LT(spectrum::low_frequency_ratio(layer.pixels + channel, 128, 4), 0.01) << "channel " << channel;
      for (int other = channel + 1; other < 4; ++other) {
        EXPECT_LT(std::abs(spectrum::correlation(layer.pixels + channel, layer.pixels + other, 128 * 128, 4)), 0.05);
      }
    }
    if (i > 0) {
      EXPECT_NE(0, std::memcmp(layer.pixels, layers[i - 1]->pixels, layer.byte_size()));
    }
  }
  // The check tells blue noise from white noise.
  BuiltinNoiseImages white = builtin_noise_images_create();
  // Reads the first 128 * 128 bytes of the 256-wide image as a square of its own; folding the rows
  // does not matter for independent values.
  EXPECT_GT(spectrum::low_frequency_ratio(white.noise_r->pixels, 128, 1), 0.5);
}

TEST_F(BuiltinLookupTest, MissingOrMisshapenBlueNoiseLayersAreNeutral) {
  dataSetBasePath((dir_.path() / "assets").string() + "/");
  // Layer 3 exists but is 64 x 32: uploading it as a 128 x 128 layer would read past it.
  const auto folder = dir_.path() / "assets" / "internal" / "textures" / "bluenoise" / "128";
  std::filesystem::create_directories(folder);
  // The fill of 200 differs from the neutral 128, so pixels taken from this file would be noticed.
  const std::vector<uint8_t> small(64 * 32 * 4, 200);
  ASSERT_TRUE(saveImagePNG((folder / "LDR_RGBA_3.png").string(), small.data(), 64, 32));
  const std::vector<CpuImagePtr> layers = builtin_blue_noise_images_load();
  ASSERT_EQ(layers.size(), 16u);
  for (const CpuImagePtr& layer : layers) {
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->width, 128u);
    EXPECT_EQ(layer->image_type, 1);
    EXPECT_EQ(layer->pixels[0], 128);
    EXPECT_EQ(layer->pixels[layer->byte_size() - 1], 128);
  }
  const std::string log = log_text();
  // Layer 15 stands for the missing files, layer 3 for the one that loads but has the wrong shape;
  // the two cases log different messages.
  EXPECT_NE(log.find("LDR_RGBA_15.png> could not be loaded: using a neutral layer"), std::string::npos);
  EXPECT_NE(log.find("LDR_RGBA_3.png> is 64 x 32 of type 1, a 128 x 128 RGBA image expected"), std::string::npos);
}

}  // namespace
