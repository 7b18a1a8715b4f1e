#include <gtest/gtest.h>

#include "engine/scene/color_space.h"

namespace {

struct LabCase {
  ColorRgb rgb;  // 0..255
  ColorLab lab;
};

// Reference CIE Lab values of sRGB colours (D65).
TEST(ColorSpace, KnownLabValues) {
  const LabCase cases[] = {
      {{255, 255, 255}, {100.0, 0.0, 0.0}},
      {{0, 0, 0}, {0.0, 0.0, 0.0}},
      {{255, 0, 0}, {53.2408, 80.0925, 67.2032}},
      {{0, 255, 0}, {87.7347, -86.1827, 83.1793}},
      {{0, 0, 255}, {32.2970, 79.1875, -107.8602}},
      {{128, 128, 128}, {53.5850, 0.0, 0.0}},
  };
  for (const LabCase& c : cases) {
    const ColorLab lab = color_rgb_to_lab(c.rgb);
    EXPECT_NEAR(lab.l, c.lab.l, 0.01) << c.rgb.r << "," << c.rgb.g << "," << c.rgb.b;
    EXPECT_NEAR(lab.a, c.lab.a, 0.02);
    EXPECT_NEAR(lab.b, c.lab.b, 0.02);
  }
}

TEST(ColorSpace, WhiteIsTheD65Reference) {
  const ColorXyz white = color_rgb_to_xyz({255, 255, 255});
  EXPECT_NEAR(white.x, kD65White.x, 1e-3);
  EXPECT_NEAR(white.y, kD65White.y, 1e-3);
  EXPECT_NEAR(white.z, kD65White.z, 1e-3);
}

TEST(ColorSpace, RoundTripsOnBothBranchesOfEveryCurve) {
  const ColorRgb colours[] = {{0.2, 0.5, 0.9}, {1, 0, 0}, {10, 200, 30}, {255, 128, 3}, {254.5, 254.5, 0.01}};
  for (const ColorRgb& c : colours) {
    const ColorRgb back = color_lab_to_rgb(color_rgb_to_lab(c));
    // The published 7-digit matrices are inverses of each other to about 1e-6.
    EXPECT_NEAR(back.r, c.r, 2e-4);
    EXPECT_NEAR(back.g, c.g, 2e-4);
    EXPECT_NEAR(back.b, c.b, 2e-4);
  }
}

// Colours stored as 0..1 reach the converter unscaled, so they sit on the
// linear segments of both the sRGB curve and the Lab companding: the whole
// conversion is affine there. White (1, 1, 1) on the 0..255 scale:
// 1 / 255 / 12.92 * 100 = 0.0303527 for X/Xn = Y/Yn = Z/Zn (the matrix rows sum
// to the white point), f = 7.787 * 0.000303527 + 16 / 116, L = 116 f - 16.
TEST(ColorSpace, ZeroToOneValuesStayOnTheLinearSegments) {
  const ColorLab lab = color_rgb_to_lab({1, 1, 1});
  const double ratio = 1.0 / 255.0 / 12.92;
  const double f = 7.787 * ratio + 16.0 / 116.0;
  EXPECT_NEAR(lab.l, 116.0 * f - 16.0, 1e-7);  // Y's matrix row sums to 1.0000001
  EXPECT_NEAR(lab.l, 0.274174, 1e-6);
  EXPECT_NEAR(lab.a, 0.0, 1e-4);
  EXPECT_NEAR(lab.b, 0.0, 1e-4);
  // Affine: the Lab of a mix is the mix of the Labs.
  const ColorLab p = color_rgb_to_lab({0.2, 0.9, 0.4});
  const ColorLab q = color_rgb_to_lab({0.8, 0.1, 0.6});
  const ColorLab mid = color_rgb_to_lab({0.5, 0.5, 0.5});
  EXPECT_NEAR(mid.l, (p.l + q.l) / 2, 1e-9);
  EXPECT_NEAR(mid.a, (p.a + q.a) / 2, 1e-9);
  EXPECT_NEAR(mid.b, (p.b + q.b) / 2, 1e-9);
}

}  // namespace
