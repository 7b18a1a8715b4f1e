// RGB, CIE XYZ and CIE L*a*b* conversions (sRGB primaries, D65 white).
//
// The scales follow the colour kit the gradient editor was designed around: RGB
// components run from 0 to 255 and go through the sRGB transfer curve, XYZ runs
// from 0 to 100 (Y of white = 100), and Lab uses the D65 reference white
// (95.047, 100, 108.883) with the 0.008856 / 7.787 linear segment. Values
// outside those ranges are converted by the same formulas, unclamped.
#pragma once

struct ColorRgb {
  double r = 0.0, g = 0.0, b = 0.0;
};
struct ColorXyz {
  double x = 0.0, y = 0.0, z = 0.0;
};
struct ColorLab {
  double l = 0.0, a = 0.0, b = 0.0;
};

inline constexpr ColorXyz kD65White{95.047, 100.000, 108.883};

ColorXyz color_rgb_to_xyz(const ColorRgb& rgb);
ColorRgb color_xyz_to_rgb(const ColorXyz& xyz);
ColorLab color_xyz_to_lab(const ColorXyz& xyz);
ColorXyz color_lab_to_xyz(const ColorLab& lab);
ColorLab color_rgb_to_lab(const ColorRgb& rgb);
ColorRgb color_lab_to_rgb(const ColorLab& lab);
