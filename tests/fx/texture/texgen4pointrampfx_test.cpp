// The four-point ramp: its values in each mode at the segment joints, the mode's
// clamping, and the upload only when the ramp changed, read back from the texture.
#include "texgen_test_env.h"

#include <cmath>
#include <limits>

#include "fx/texture/texgen4pointrampfx.h"

namespace {

// Cubic Bezier in Bernstein form, worked in double as a reference separate from ramp_values. With
// the values below, t = 1/3 gives (-8 + 0 + 3 + 1) / 27, about -0.148, and t = 2/3 gives 13/27,
// about 0.481.
double bezier(double t, const double v[4]) {
  const double s = 1.0 - t;
  return s * s * s * v[0] + 3.0 * s * s * t * v[1] + 3.0 * s * t * t * v[2] + t * t * t * v[3];
}

}  // namespace

TEST(RampValues, ModesAtTheJointTexels) {
  const std::array<float, 4> v{-1.0f, 0.0f, 0.5f, 1.0f};
  const double vd[4] = {-1.0, 0.0, 0.5, 1.0};
  struct Case {
    int32_t mode;
    float texel[4];  // at 0, 85, 170, 255
  };
  // 255 / 3 = 85, so these texels sit at t = 0, 1/3, 2/3 and 1. Modes 0 and 1 hit all four values
  // there; the Bezier meets only its end values.
  const Case cases[] = {
      {0, {-1.0f, 0.0f, 0.5f, 1.0f}},
      {1, {-1.0f, 0.0f, 0.5f, 1.0f}},
      {2, {-1.0f, static_cast<float>(bezier(85.0 / 255.0, vd)), static_cast<float>(bezier(170.0 / 255.0, vd)), 1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto ramp = ramp_values(c.mode, v);
    const int texels[4] = {0, 85, 170, 255};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(ramp[texels[i]], c.texel[i], 1e-5f) << "texel " << texels[i];
  }
  // Band and segment edges.
  const auto stepped = ramp_values(0, v);
  // Stepped mode gives each value a band of 64 texels, so the first ends at 63 and the last starts
  // at 192.
  EXPECT_EQ(stepped[63], -1.0f);
  EXPECT_EQ(stepped[64], 0.0f);
  EXPECT_EQ(stepped[191], 0.5f);
  EXPECT_EQ(stepped[192], 1.0f);
  const auto linear = ramp_values(1, v);
  // Texel 42 is 42/85 along the first segment, about -0.506; texel 254 is 84 steps past the joint
  // at 170.
  EXPECT_NEAR(linear[42], -1.0f + 42.0f / 85.0f, 1e-6f);
  EXPECT_NEAR(linear[254], 0.5f + 0.5f * 84.0f / 85.0f, 1e-6f);
}

TEST(RampValues, OutOfRangeModesClamp) {
  struct Case {
    float stored;
    int32_t mode;
  };
  // Fractions truncate, so 1.7 is mode 1. The huge and infinite values do not fit an int32_t, so
  // they must be clamped before any conversion; NaN falls to 0.
  const Case cases[] = {{-3.0f, 0},
                        {0.0f, 0},
                        {0.99f, 0},
                        {1.0f, 1},
                        {1.7f, 1},
                        {2.0f, 2},
                        {7.0f, 2},
                        {1e30f, 2},
                        {std::numeric_limits<float>::quiet_NaN(), 0},
                        {-std::numeric_limits<float>::infinity(), 0},
                        {std::numeric_limits<float>::infinity(), 2}};
  for (const Case& c : cases) EXPECT_EQ(ramp_mode(c.stored), c.mode) << c.stored;
}

TEST_F(TexGenTest, RampTextureHoldsTheRampInAllChannelsAndUploadsOnlyChanges) {
  auto* node = static_cast<texgen4pointrampfx*>(create("TextureGenerator4PointRamp", "R"));
  cvar(node, "Interpolation Type")->value[0] = 7.0f;  // driven past the items: Bezier
  const float v[4] = {-1.0f, 0.25f, 0.5f, 1.0f};
  for (int i = 0; i < 4; ++i) cvar(node, "V" + std::to_string(i))->value[0] = v[i];
  generate(node);
  // Nothing changed since the first call, so the count stays at 1.
  generate(node);
  EXPECT_EQ(node->upload_count, 1u);
  const auto expected = ramp_values(2, {v[0], v[1], v[2], v[3]});
  const std::vector<uint8_t> px = read_level(node->output);
  // One row of 256 texels, four 32-bit floats each.
  ASSERT_EQ(px.size(), 256u * 16u);
  for (int k = 0; k < 256; ++k) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(rtest::read_float(px, k * 4 + c), expected[k]) << k << "/" << c;
  }
  // Two edits before one generate cost a single further upload.
  cvar(node, "V0")->value[0] = 0.0f;
  cvar(node, "Interpolation Type")->value[0] = -3.0f;  // stepped
  generate(node);
  EXPECT_EQ(node->upload_count, 2u);
  const std::vector<uint8_t> stepped = read_level(node->output);
  EXPECT_EQ(rtest::read_float(stepped, 0), 0.0f);
  // Texel 100 lies in the second band (64 to 127), which holds V1.
  EXPECT_EQ(rtest::read_float(stepped, 100 * 4), 0.25f);
  EXPECT_EQ(rtest::read_float(stepped, 255 * 4 + 3), 1.0f);
}
