/*
 * Converts colours between RGB, XYZ and Lab with XYZ as the hub: the direct RGB and Lab functions
 * chain two steps. Each curve helper is paired with its inverse, so a constant changed in one has
 * to change in the other, or a round trip no longer returns the colour it began with.
 */
#include "engine/scene/color_space.h"

#include <cmath>

namespace {

// sRGB transfer curve on 0..1 values.
double srgb_to_linear(double c) { return c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92; }
// The limit 0.0031308 is about 0.04045 / 12.92, the same joint seen from the linear side. Negative
// input takes the straight branch, so pow never gets it.
double linear_to_srgb(double c) { return c > 0.0031308 ? 1.055 * std::pow(c, 1.0 / 2.4) - 0.055 : 12.92 * c; }

// CIE Lab companding with the kit's constants.
double lab_forward(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }
double lab_inverse(double t) {
  // The limit applies to the value before companding, so t is cubed before the comparison: 0.5
  // gives 0.125, which is past it and returned as it is.
  const double t3 = t * t * t;
  return t3 > 0.008856 ? t3 : (t - 16.0 / 116.0) / 7.787;
}

}  // namespace

ColorXyz color_rgb_to_xyz(const ColorRgb& rgb) {
  const double r = srgb_to_linear(rgb.r / 255.0) * 100.0;
  const double g = srgb_to_linear(rgb.g / 255.0) * 100.0;
  const double b = srgb_to_linear(rgb.b / 255.0) * 100.0;
  return {r * 0.4124564 + g * 0.3575761 + b * 0.1804375,  //
          r * 0.2126729 + g * 0.7151522 + b * 0.0721750,  //
          r * 0.0193339 + g * 0.1191920 + b * 0.9503041};
}

ColorRgb color_xyz_to_rgb(const ColorXyz& xyz) {
  const double x = xyz.x / 100.0;
  const double y = xyz.y / 100.0;
  const double z = xyz.z / 100.0;
  const double r = x * 3.2404542 + y * -1.5371385 + z * -0.4985314;
  const double g = x * -0.9692660 + y * 1.8760108 + z * 0.0415560;
  const double b = x * 0.0556434 + y * -0.2040259 + z * 1.0572252;
  return {linear_to_srgb(r) * 255.0, linear_to_srgb(g) * 255.0, linear_to_srgb(b) * 255.0};
}

ColorLab color_xyz_to_lab(const ColorXyz& xyz) {
  const double fx = lab_forward(xyz.x / kD65White.x);
  const double fy = lab_forward(xyz.y / kD65White.y);
  const double fz = lab_forward(xyz.z / kD65White.z);
  // For the reference white all three are 1, which gives L 100, a 0 and b 0.
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

ColorXyz color_lab_to_xyz(const ColorLab& lab) {
  const double fy = (lab.l + 16.0) / 116.0;
  const double fx = lab.a / 500.0 + fy;
  const double fz = fy - lab.b / 200.0;
  return {lab_inverse(fx) * kD65White.x, lab_inverse(fy) * kD65White.y, lab_inverse(fz) * kD65White.z};
}

ColorLab color_rgb_to_lab(const ColorRgb& rgb) { return color_xyz_to_lab(color_rgb_to_xyz(rgb)); }

ColorRgb color_lab_to_rgb(const ColorLab& lab) { return color_xyz_to_rgb(color_lab_to_xyz(lab)); }
