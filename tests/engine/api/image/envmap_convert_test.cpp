/*
 * These tests check the conversion of a longitude-latitude image into six cube faces, and the
 * thumbnail and resampling functions beside it. Two synthetic sources feed them: a ramp whose
 * colours tell where a sample was taken, and repeatable noise for byte-for-byte comparisons. Image
 * type 6 is handled here as three floats per texel, type 8 as four floats and type 9 as four half
 * floats, the form in which faces and thumbnails come back.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/api/image/envmap_convert.h"
#include "system/half_float.h"

namespace {

// An rgb32f source whose red and green are the texel's column and row divided
// by the last column and row, so a bilinear sample returns where it sampled.
CpuImagePtr coordinate_source(uint32_t width, uint32_t height) {
  // Both sides must be at least 2, or the division below is by zero. At width 256, column 128
  // stores 128/255, about 0.502. Blue stays at 0.25, which a half float holds exactly, so tests
  // can compare it without a tolerance.
  CpuImagePtr image = imgCreate(width, height, 6);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const float texel[3] = {static_cast<float>(x) / (width - 1), static_cast<float>(y) / (height - 1), 0.25f};
      std::memcpy(image->row(y) + x * 12, texel, 12);
    }
  }
  return image;
}

// The fixed seed and three draws per texel give types 6 and 8 the same colours, which the channel
// comparison relies on. Other types get no pixels written.
CpuImagePtr noise_source(uint32_t width, uint32_t height, int32_t type) {
  CpuImagePtr image = imgCreate(width, height, type);
  uint32_t state = 12345u;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      float rgb[3];
      for (float& c : rgb) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state fit a float exactly, and the scaling puts each channel in
        // the range from 0 up to but not including 4.
        c = static_cast<float>(state >> 8) / 16777216.0f * 4.0f;
      }
      if (type == 6) {
        std::memcpy(image->row(y) + x * 12, rgb, 12);
      } else if (type == 8) {
        const float rgba[4] = {rgb[0], rgb[1], rgb[2], 1.0f};
        std::memcpy(image->row(y) + x * 16, rgba, 16);
      }
    }
  }
  return image;
}

// Red, green, blue, alpha of an rgba16f texel.
std::array<float, 4> texel(const CpuImage& image, uint32_t x, uint32_t y) {
  uint16_t h[4];
  std::memcpy(h, image.row(y) + x * 8, 8);
  return {half_to_float(h[0]), half_to_float(h[1]), half_to_float(h[2]), half_to_float(h[3])};
}

struct CentreCase {
  int face;
  float u;  // expected source column / (width - 1)
  float v;  // expected source row / (height - 1)
  const char* why;
};

TEST(EnvmapConvert, FaceCentresSampleTheExpectedSourceTexels) {
  CpuImagePtr source = coordinate_source(256, 128);
  const std::vector<CpuImagePtr> faces = equirect_to_cubemap_threads(*source, 2, 64);
  ASSERT_EQ(faces.size(), 6u);
  const CentreCase cases[] = {
      {0, 0.5f, 0.5f, "longitude 0, latitude 0: the middle of the source"},
      {1, 1.0f, 0.5f, "longitude pi: the last column"},
      {2, 0.5f, 0.0f, "bottom face (pole -pi/2): the first row"},
      {3, 0.5f, 1.0f, "top face (pole +pi/2): the last row"},
      {4, 0.25f, 0.5f, "yaw -pi/2"},
      {5, 0.75f, 0.5f, "yaw +pi/2"},
  };
  for (const CentreCase& c : cases) {
    ASSERT_EQ(faces[c.face]->image_type, 9);
    ASSERT_EQ(faces[c.face]->width, 64u);
    const auto t = texel(*faces[c.face], 32, 32);
    if (c.face != 2 && c.face != 3) {  // at a pole every longitude meets
      EXPECT_NEAR(t[0], c.u, 2e-3) << c.why;
    }
    // The tolerance is about half a column of the 256 and a quarter of a row of the 128.
    EXPECT_NEAR(t[1], c.v, 2e-3) << c.why;
    EXPECT_EQ(t[2], 0.25f);
    EXPECT_EQ(t[3], 1.0f);
  }
}

TEST(EnvmapConvert, EveryTexelSamplesItsComputedPosition) {
  const uint32_t w = 128, h = 64, n = 32;
  CpuImagePtr source = coordinate_source(w, h);
  const std::vector<CpuImagePtr> faces = equirect_to_cubemap_threads(*source, 0, n);
  ASSERT_EQ(faces.size(), 6u);
  // Two floats per face texel, source column then source row, measured in texels and not in 0 to
  // 1.
  std::vector<float> positions(n * n * 2);
  for (int face = 0; face < 6; ++face) {
    cube_face_source_positions(face, n, 0, n, w, h, positions.data());
    for (uint32_t y = 0; y < n; ++y) {
      for (uint32_t x = 0; x < n; ++x) {
        const float* p = &positions[(y * n + x) * 2];
        ASSERT_GE(p[0], 0.0f);
        ASSERT_LE(p[0], w - 1.0f);
        ASSERT_GE(p[1], 0.0f);
        ASSERT_LE(p[1], h - 1.0f);
        const auto t = texel(*faces[face], x, y);
        // Bilinear sampling of a linear ramp gives back the position itself: column 63.5 of 128
        // reads as 63.5/127 = 0.5. The tolerance leaves room for half-float rounding.
        EXPECT_NEAR(t[0], p[0] / (w - 1), 1e-3) << face << " " << x << "," << y;
        EXPECT_NEAR(t[1], p[1] / (h - 1), 1e-3) << face << " " << x << "," << y;
      }
    }
  }
}

TEST(EnvmapConvert, ResultDoesNotDependOnTheThreadCount) {
  CpuImagePtr source = noise_source(512, 256, 6);
  const std::vector<CpuImagePtr> one = equirect_to_cubemap_threads(*source, 0);
  const std::vector<CpuImagePtr> eight = equirect_to_cubemap_threads(*source, 7);
  const std::vector<CpuImagePtr> defaults = equirect_to_cubemap(*source);
  ASSERT_EQ(one.size(), 6u);
  ASSERT_EQ(eight.size(), 6u);
  ASSERT_EQ(defaults.size(), 6u);
  for (int f = 0; f < 6; ++f) {
    ASSERT_EQ(one[f]->width, kCubeFaceSize);
    // Comparing bytes means that even a last-bit rounding difference between ways of splitting the
    // work fails.
    EXPECT_EQ(0, std::memcmp(one[f]->pixels, eight[f]->pixels, one[f]->byte_size())) << f;
    EXPECT_EQ(0, std::memcmp(one[f]->pixels, defaults[f]->pixels, one[f]->byte_size())) << f;
  }
}

TEST(EnvmapConvert, FourChannelSourcesGiveTheSameFaces) {
  CpuImagePtr rgb = noise_source(64, 32, 6);
  CpuImagePtr rgba = noise_source(64, 32, 8);
  const auto a = equirect_to_cubemap_threads(*rgb, 1, 16);
  const auto b = equirect_to_cubemap_threads(*rgba, 1, 16);
  ASSERT_EQ(a.size(), 6u);
  ASSERT_EQ(b.size(), 6u);
  for (int f = 0; f < 6; ++f) EXPECT_EQ(0, std::memcmp(a[f]->pixels, b[f]->pixels, a[f]->byte_size()));
  // An rgba16f source of the same (half-representable) colours too.
  CpuImagePtr half = imgCreate(64, 32, 9);
  // The half-float source is compared with a float copy of its own rounded values. Against the
  // unrounded noise, the rounding of the source alone could change the faces.
  CpuImagePtr rgb_rounded = imgCreate(64, 32, 6);
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      float c[3];
      std::memcpy(c, rgb->row(y) + x * 12, 12);
      uint16_t hv[4] = {float_to_half(c[0]), float_to_half(c[1]), float_to_half(c[2]), 0x3C00};
      std::memcpy(half->row(y) + x * 8, hv, 8);
      const float back[3] = {half_to_float(hv[0]), half_to_float(hv[1]), half_to_float(hv[2])};
      std::memcpy(rgb_rounded->row(y) + x * 12, back, 12);
    }
  }
  const auto c = equirect_to_cubemap_threads(*half, 1, 16);
  const auto d = equirect_to_cubemap_threads(*rgb_rounded, 1, 16);
  ASSERT_EQ(c.size(), 6u);
  for (int f = 0; f < 6; ++f) EXPECT_EQ(0, std::memcmp(c[f]->pixels, d[f]->pixels, c[f]->byte_size()));
}

// A refused conversion returns an empty list and a refused thumbnail a null pointer. Both the
// pixel type and a zero output size can cause it.
TEST(EnvmapConvert, UnreadableSourcesAreRefused) {
  CpuImagePtr rgba8 = imgCreate(8, 4, 1);
  EXPECT_TRUE(equirect_to_cubemap_threads(*rgba8, 1, 8).empty());
  EXPECT_EQ(image_create_thumbnail(*rgba8, 2), nullptr);
  CpuImagePtr rgb = coordinate_source(8, 4);
  EXPECT_EQ(image_create_thumbnail(*rgb, 0), nullptr);
  EXPECT_TRUE(equirect_to_cubemap_threads(*rgb, 1, 0).empty());
}

TEST(EnvmapConvert, Thumbnails) {
  // The row count keeps the source's proportions at 64 columns: 64 * 1024 / 2048 = 32. A zero
  // width gives 0 rows, which the thumbnail function refuses.
  EXPECT_EQ(envmap_thumbnail_rows(2048, 1024), 32u);
  EXPECT_EQ(envmap_thumbnail_rows(4096, 1024), 16u);
  EXPECT_EQ(envmap_thumbnail_rows(0, 1024), 0u);
  CpuImagePtr source = coordinate_source(2048, 1024);
  CpuImagePtr thumbnail = image_create_thumbnail(*source, envmap_thumbnail_rows(2048, 1024));
  ASSERT_NE(thumbnail, nullptr);
  EXPECT_EQ(thumbnail->width, 64u);
  EXPECT_EQ(thumbnail->height, 32u);
  EXPECT_EQ(thumbnail->image_type, 9);
  for (uint32_t i = 0; i < 32; ++i) {
    for (uint32_t k = 0; k < 64; ++k) {
      const auto t = texel(*thumbnail, k, i);
      // Each thumbnail texel is a sample at the start of its block, not the block's average.
      // Column 63 reads source column 2016, so about 0.985; averaging 32 columns would shift the
      // result by 15.5/2047, well outside the tolerance.
      EXPECT_NEAR(t[0], (k * 2048.0f / 64) / 2047, 1e-3);
      EXPECT_NEAR(t[1], (i * 1024.0f / 32) / 1023, 1e-3);
      EXPECT_EQ(t[3], 1.0f);
    }
  }
}

TEST(EnvmapConvert, ResampleIsBilinearWithClampedNeighbours) {
  CpuImagePtr source = imgCreate(2, 2, 6);
  // Red is column + 2 * row, green twice that and blue four times, so expected results can be
  // worked out by hand.
  const float values[4][3] = {{0, 0, 0}, {1, 2, 4}, {2, 4, 8}, {3, 6, 12}};
  std::memcpy(source->pixels, values, sizeof(values));
  CpuImagePtr out = imgCreate(4, 1, 8);
  // Column and row pairs, one for each output texel. The third, (0.25, 0), mixes a quarter of the
  // way from green 0 to green 2 and gives 0.5.
  const float positions[] = {0.5f, 0.5f, 1.0f, 1.0f, 0.25f, 0.0f, 7.0f, -3.0f};
  ASSERT_TRUE(image_resample(out.get(), 4, 1, *source, positions));
  float rgba[4][4];
  std::memcpy(rgba, out->pixels, sizeof(rgba));
  EXPECT_FLOAT_EQ(rgba[0][0], 1.5f);  // average of the four
  EXPECT_FLOAT_EQ(rgba[0][2], 6.0f);
  EXPECT_FLOAT_EQ(rgba[1][0], 3.0f);  // last texel, neighbours clamped
  EXPECT_FLOAT_EQ(rgba[2][1], 0.5f);
  EXPECT_FLOAT_EQ(rgba[3][0], 1.0f);  // outside: clamped to (1, 0)
  for (auto& t : rgba) EXPECT_EQ(t[3], 1.0f);
  // An output image of 2 by 1 cannot take the 4 by 1 result asked for, so the call returns false.
  CpuImagePtr small = imgCreate(2, 1, 8);
  EXPECT_FALSE(image_resample(small.get(), 4, 1, *source, positions));
}

}  // namespace
