/*
 * Holds the 32-to-16-bit float conversion float_to_half to exact bit patterns. A table covers
 * overflow, subnormals and rounding ties, a loop sends all 65536 half patterns through
 * half_to_float and back, and the last test sets the function beside image_half_from_float. The
 * tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/api/image/image_files.h"
#include "system/half_float.h"

namespace {

struct HalfCase {
  float value;
  uint16_t bits;
  const char* why;
};

TEST(FloatToHalf, Table) {
  // Near 1.0 neighbouring halves are 2^-10 apart, so 1 + 2^-11 is a tie. Among the subnormals they
  // are 2^-24 apart, so 3 * 2^-25 is one and a half steps and goes up to 2.
  const HalfCase cases[] = {
      {1.0f, 0x3C00, "one"},
      {-2.0f, 0xC000, "negative two"},
      {0.0f, 0x0000, "zero"},
      {-0.0f, 0x8000, "negative zero keeps its sign"},
      {65504.0f, 0x7BFF, "largest half"},
      {65520.0f, 0x7C00, "rounds up into infinity"},
      {-65520.0f, 0xFC00, "negative overflow"},
      {1.0e6f, 0x7C00, "exponent above 142"},
      {std::numeric_limits<float>::infinity(), 0x7C00, "infinity"},
      {-std::numeric_limits<float>::infinity(), 0xFC00, "negative infinity"},
      {std::ldexp(1.0f, -25), 0x0001, "2^-25 rounds away from zero to the smallest subnormal"},
      {std::ldexp(1.0f, -26), 0x0000, "below the subnormal range"},
      {-std::ldexp(1.0f, -26), 0x8000, "tiny negative keeps its sign"},
      {std::ldexp(1.0f, -24), 0x0001, "smallest subnormal"},
      {std::ldexp(3.0f, -25), 0x0002, "subnormal half-way case goes away from zero"},
      {std::ldexp(1.0f, -15), 0x0200, "subnormal with the implicit bit"},
      {std::ldexp(1023.0f, -24) + std::ldexp(1.0f, -25), 0x0400, "rounding carries into the smallest normal"},
      {std::ldexp(1.0f, -14), 0x0400, "smallest normal"},
      {1.0f + std::ldexp(1.0f, -11), 0x3C01, "normal half-way case goes away from zero (not to even)"},
      {1.0f + std::ldexp(5.0f, -13), 0x3C01, "above half-way rounds up"},
      {1.0f + std::ldexp(3.0f, -11), 0x3C02, "one and a half steps: a tie, away from zero"},
      {1.0f + std::ldexp(1.0f, -12), 0x3C00, "below half-way rounds down"},
      {0.5f, 0x3800, "one half"},
      {0.1f, 0x2E66, "0.1"},
  };
  for (const HalfCase& c : cases) {
    // Bits are compared, not floats, because 0.0f == -0.0f would hide a lost sign.
    EXPECT_EQ(float_to_half(c.value), c.bits) << c.why << " (" << c.value << ")";
  }
}

TEST(FloatToHalf, NaNKeepsItsSign) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(float_to_half(nan), 0x7E00);
  EXPECT_EQ(float_to_half(-nan), 0xFE00);
}

TEST(FloatToHalf, EveryHalfSurvivesTheRoundTrip) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const uint16_t half = static_cast<uint16_t>(h);
    // The infinities 0x7C00 and 0xFC00 have no mantissa bits, so they go through the round trip
    // below; a NaN is only checked to still be a NaN.
    const bool nan = (half & 0x7C00) == 0x7C00 && (half & 0x3FF) != 0;
    if (nan) {
      EXPECT_TRUE(std::isnan(half_to_float(half)));
      continue;
    }
    ASSERT_EQ(float_to_half(half_to_float(half)), half) << std::hex << h;
  }
}

// The image loader's conversion rounds ties to even; the lookup bakes must round
// them away from zero, so the two differ exactly on half-way values.
TEST(FloatToHalf, DiffersFromTheImageConversionOnlyOnTies) {
  const float tie = 1.0f + std::ldexp(1.0f, -11);
  EXPECT_EQ(image_half_from_float(tie), 0x3C00);
  EXPECT_EQ(float_to_half(tie), 0x3C01);
  // None of these is half-way between two halves, so both rounding rules must agree.
  for (float v : {0.3f, 1.7f, 123.456f, -0.001f}) {
    EXPECT_EQ(image_half_from_float(v), float_to_half(v)) << v;
  }
}

}  // namespace
