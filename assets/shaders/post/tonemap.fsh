// Tone mapping: exposure, one of five tone curves, lift / gamma / gain grading
// (terms computed on the CPU), contrast about mid grey, saturation, and a blend
// with the untouched source (Blend 0: the source, 1: the result, 2: past it).
#version 450

#include "post_common.glsl"

layout(std140) uniform TonemapParamsBuffer {
  vec2 size;
  vec2 inv_size;
  vec3 lift;
  float zero0;
  vec3 gamma;
  float one;
  vec3 gain;
  float zero1;
  vec4 contrast;
  float saturation;
  float exposure;
  float blend;
  int type;
} params;

uniform sampler2D s_texture0;

layout(location = 0) out vec4 out_color;

// 0 "Simple": clipped to 0..1.
vec3 curve_simple(vec3 x) { return clamp(x, 0.0, 1.0); }
// 1 "ACES": a rational fit of the filmic reference transform.
vec3 curve_aces(vec3 x) { return clamp((x * (2.51 * x + 0.03)) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0); }
// 2 "Filmic": shoulder, linear section and toe, normalised to a white point of 11.2.
vec3 filmic_partial(vec3 x) {
  const float A = 0.15, B = 0.50, C = 0.10, D = 0.20, E = 0.02, F = 0.30;
  return ((x * (A * x + C * B) + D * E) / (x * (A * x + B) + D * F)) - E / F;
}
vec3 curve_filmic(vec3 x) { return filmic_partial(2.0 * x) / filmic_partial(vec3(11.2)); }
// 3 "Reinhard": x / (1 + x).
vec3 curve_reinhard(vec3 x) { return x / (1.0 + x); }
// 4 "Film Stock": a fitted film response with its own display gamma.
vec3 curve_film_stock(vec3 x) {
  x = max(vec3(0.0), x - 0.004);
  return (x * (6.2 * x + 0.5)) / (x * (6.2 * x + 1.7) + 0.06);
}

void main() {
  vec4 source = texture(s_texture0, post_uv(params.inv_size));
  vec3 x = max(source.rgb * params.exposure, vec3(0.0));
  vec3 c;
  if (params.type == 1) {
    c = curve_aces(x);
  } else if (params.type == 2) {
    c = curve_filmic(x);
  } else if (params.type == 3) {
    c = curve_reinhard(x);
  } else if (params.type == 4) {
    c = curve_film_stock(x);
  } else {
    c = curve_simple(x);
  }
  // Grading: lift + (gain - lift) * c ^ (1 / gamma).
  c = params.lift + (params.gain - params.lift) * pow(max(c, vec3(0.0)), 1.0 / params.gamma);
  // Contrast per channel about mid grey; a grey change acts through alpha only.
  vec3 k = params.contrast.rgb - vec3((params.contrast.r + params.contrast.g + params.contrast.b) / 3.0) +
           params.contrast.a;
  c = (c - 0.5) * k + 0.5;
  float luma = dot(c, vec3(0.2126, 0.7152, 0.0722));
  c = mix(vec3(luma), c, params.saturation);
  out_color = vec4(mix(source.rgb, c, params.blend), source.a);
}
