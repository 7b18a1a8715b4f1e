#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/api/image/cpu_image.h"
#include "engine/scene/curve_texture.h"
#include "system/half_float.h"
#include "system/process_state.h"

namespace {

CvarCurve make_curve(int32_t mode, std::vector<CvarCurve::Key> keys) {
  CvarCurve c;
  c.interpolation = mode;
  c.keys = std::move(keys);
  return c;
}

class CurveTextureTest : public ::testing::Test {
 protected:
  void SetUp() override { process_state_release(); }
  void TearDown() override { process_state_release(); }
};

struct SampleCase {
  int32_t mode;
  std::vector<CvarCurve::Key> keys;
  float d;
  float expected;
  const char* why;
};

TEST_F(CurveTextureTest, ModesTable) {
  const std::vector<CvarCurve::Key> ramp = {{0, 0}, {1, 2}, {2, 0}, {3, 4}};
  const SampleCase cases[] = {
      {0, ramp, 0.5f, 0.0f, "discrete holds the left key"},
      {0, ramp, 1.5f, 2.0f, "discrete holds the left key"},
      {1, ramp, 0.5f, 1.0f, "linear"},
      {1, ramp, 2.25f, 1.0f, "linear, third segment"},
      {1, ramp, 3.0f, 4.0f, "at the last key"},
      {1, ramp, 5.0f, 4.0f, "right of the last key: its y"},
      {1, {{1, 1}, {2, 3}}, 0.0f, -1.0f, "left of the first key: extrapolated"},
      // Cubic: y0 = y1 = 0 (clamped), y2 = 2, y3 = 0, a0 = -2 at f = 0.5:
      // -2/8 + (0 - 0 + 2)/4 + 2/2 + 0 = 1.25.
      {2, ramp, 0.5f, 1.25f, "cubic, first segment"},
      // Second segment: y0 = 0, y1 = 2, y2 = 0, y3 = 4, a0 = 6 at f = 0.5:
      // 6/8 + (0 - 2 - 6)/4 + 0 + 2 = 0.75.
      {2, ramp, 1.5f, 0.75f, "cubic, second segment"},
      {2, ramp, 2.0f, 0.0f, "cubic at a key"},
      {3, {}, 0.3f, 0.3f, "predefined linear"},
      {4, {}, 0.5f, 0.25f, "predefined quadratic"},
      {5, {}, 0.25f, 0.15625f, "predefined smoothstep"},
      {9, ramp, 1.0f, 0.0f, "unknown mode"},
      {1, {}, 0.5f, 0.0f, "no keys"},
      {0, {{0.5f, 7}}, 0.1f, 7.0f, "one key"},
      {1, {{1, 1}, {1, 5}}, 1.0f, 1.0f, "two keys at one x stay finite"},
  };
  for (const SampleCase& c : cases) {
    EXPECT_NEAR(curve_sample(make_curve(c.mode, c.keys), c.d), c.expected, 1e-6) << c.why;
  }
}

TEST_F(CurveTextureTest, RowSpansTheLargestKey) {
  float values[kCurveTextureWidth];
  curve_bake_values(make_curve(3, {{0, 0}, {2, 1}}), values);
  EXPECT_FLOAT_EQ(values[0], 0.0f);
  EXPECT_FLOAT_EQ(values[127], 2.0f);
  EXPECT_FLOAT_EQ(values[64], 64.0f / 127.0f * 2.0f);
  for (int mode : {3, 4, 5}) {
    curve_bake_values(make_curve(mode, {}), values);
    for (float v : values) EXPECT_EQ(v, 0.0f) << mode;
    curve_bake_values(make_curve(mode, {{-1, 3}, {-0.5f, 2}}), values);
    for (float v : values) EXPECT_EQ(v, 0.0f) << "negative keys, mode " << mode;
  }
}

TEST_F(CurveTextureTest, RowsPerFrameAndUploads) {
  static std::vector<int32_t> uploaded;
  uploaded.clear();
  curve_texture_set_upload_hook([](CpuImage* image, int32_t row) {
    EXPECT_EQ(image->image_type, 11);
    uploaded.push_back(row);
  });
  CvarCurve a = make_curve(1, {{0, 0}, {1, 1}});
  CvarCurve b = make_curve(4, {{0, 0}, {2, 0}});
  EXPECT_EQ(curve_texture_add_curve(&a), 0);
  EXPECT_EQ(curve_texture_add_curve(&b), 1);
  EXPECT_EQ(a.curve_row, 0);
  EXPECT_EQ(b.curve_row, 1);
  curve_texture_reset_rows();
  EXPECT_EQ(curve_texture_add_curve(&a), 0);
  EXPECT_EQ(curve_texture_add_curve(&b), 1);
  EXPECT_EQ(uploaded, (std::vector<int32_t>{0, 1, 0, 1}));
  const CpuImage* image = curve_texture_cpu_image();
  uint16_t row1[128];
  std::memcpy(row1, image->row(1), sizeof(row1));
  float values[kCurveTextureWidth];
  curve_bake_values(b, values);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(row1[i], float_to_half(values[i])) << i;
  EXPECT_EQ(half_to_float(row1[127]), 4.0f);  // (127/127 * 2)^2
}

TEST_F(CurveTextureTest, TheRowAfterTheLastIsRefused) {
  CvarCurve c = make_curve(3, {{0, 0}, {1, 1}});
  for (int i = 0; i < kCurveTextureRows; ++i) ASSERT_EQ(curve_texture_add_curve(&c), i);
  std::vector<uint8_t> before(curve_texture_cpu_image()->pixels,
                              curve_texture_cpu_image()->pixels + curve_texture_cpu_image()->byte_size());
  EXPECT_EQ(curve_texture_add_curve(&c), -1);
  EXPECT_EQ(c.curve_row, -1);
  EXPECT_EQ(curve_texture_next_row(), kCurveTextureRows);
  EXPECT_EQ(0, std::memcmp(before.data(), curve_texture_cpu_image()->pixels, before.size()));
  curve_texture_reset_rows();
  EXPECT_EQ(curve_texture_add_curve(&c), 0);
  EXPECT_EQ(curve_texture_add_curve(nullptr), -1);
}

}  // namespace
