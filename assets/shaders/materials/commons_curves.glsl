// Curve parameters on the GPU: each curve a snippet packs this frame is baked
// into a row of the 128 x 256 curve texture ("s_Curves"), 128 samples from x = 0
// to the curve's last key (1 for the usual 0..1 curves). The params record holds
// the row; -1 means the curve was refused (the texture was full this frame).
#ifndef COMMONS_CURVES_GLSL
#define COMMONS_CURVES_GLSL

uniform sampler2D s_Curves;

// The curve of `row` at x in 0..1 (clamped), linear between samples. Without a
// row the curve is the identity, so a falloff still goes from 0 to 1.
float curve_value(int row, float x) {
  float t = clamp(x, 0.0, 1.0);
  if (row < 0) return t;
  float u = t * 127.0;
  int i0 = int(floor(u));
  int i1 = min(i0 + 1, 127);
  float a = texelFetch(s_Curves, ivec2(i0, row), 0).r;
  float b = texelFetch(s_Curves, ivec2(i1, row), 0).r;
  return mix(a, b, u - float(i0));
}

#endif
