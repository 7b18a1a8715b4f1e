// The colour gradients texture ("s_Gradients", 128 samples per row) as the
// instance modifiers sample it; one declaration however many modifiers of a
// chain include it.
#ifndef INSTANCE_MODIFIER_GRADIENT_GLSL
#define INSTANCE_MODIFIER_GRADIENT_GLSL

uniform sampler2D s_Gradients;

// The gradient of `row` at u in 0..1 (clamped), linear between samples.
vec4 instance_modifier_gradient(int row, float u) {
  float x = clamp(u, 0.0, 1.0) * 127.0;
  int i0 = int(floor(x));
  int i1 = min(i0 + 1, 127);
  int r = clamp(row, 0, 255);
  return mix(texelFetch(s_Gradients, ivec2(i0, r), 0), texelFetch(s_Gradients, ivec2(i1, r), 0), x - float(i0));
}

#endif
