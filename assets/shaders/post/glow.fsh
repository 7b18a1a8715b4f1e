// Glow, two variants of one file.
// PASS_BLUR: one blur pass at half resolution. Pass 0 reads the full-size source,
// keeps what lies above the threshold (per channel) and averages each 2 x 2 block;
// every pass then applies a 3 x 3 tent whose taps lie (pass index + 1) texels
// apart, so the glow widens with every pass.
// PASS_MERGE: the source plus the last blur result (bilinear up to full size)
// times the colour term.
#version 450

#include "post_common.glsl"

layout(std140) uniform GlowParamsBuffer {
  vec2 size;
  vec2 inv_size;
  vec3 threshold;
  float pad0;
  vec3 color;
  float pad1;
  float pass_index;
} params;

uniform sampler2D s_texture0;
#ifdef PASS_MERGE
uniform sampler2D s_texture1;
#endif

layout(location = 0) out vec4 out_color;

#ifdef PASS_BLUR
// One texel of the blur input at half-resolution position p, clamped to the edge.
vec3 blur_input(ivec2 p) {
  if (params.pass_index < 0.5) {
    ivec2 last = textureSize(s_texture0, 0) - 1;
    ivec2 q = p * 2;
    vec3 sum = vec3(0.0);
    for (int j = 0; j < 2; ++j) {
      for (int i = 0; i < 2; ++i) {
        vec3 c = texelFetch(s_texture0, clamp(q + ivec2(i, j), ivec2(0), last), 0).rgb;
        sum += max(c - params.threshold, vec3(0.0));
      }
    }
    return sum * 0.25;
  }
  ivec2 last = textureSize(s_texture0, 0) - 1;
  return texelFetch(s_texture0, clamp(p, ivec2(0), last), 0).rgb;
}

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  // Pass 0 reads the full-size source: its half-size grid is the target's.
  ivec2 last = ivec2(params.size) - 1;
  int d = int(params.pass_index) + 1;
  vec3 sum = vec3(0.0);
  for (int j = -1; j <= 1; ++j) {
    for (int i = -1; i <= 1; ++i) {
      float w = float((2 - abs(i)) * (2 - abs(j)));
      sum += w * blur_input(clamp(p + ivec2(i, j) * d, ivec2(0), last));
    }
  }
  out_color = vec4(sum / 16.0, 1.0);
}
#endif

#ifdef PASS_MERGE
void main() {
  vec4 source = texelFetch(s_texture0, ivec2(gl_FragCoord.xy), 0);
  ivec2 half_size = textureSize(s_texture1, 0);
  // Half-size texel centres lie on full-size pixel corners 2k + 1.
  vec2 h = gl_FragCoord.xy * (vec2(half_size) / params.size) - 0.5;
  ivec2 h0 = ivec2(floor(h));
  vec2 f = h - vec2(h0);
  ivec2 last = half_size - 1;
  vec3 a = texelFetch(s_texture1, clamp(h0, ivec2(0), last), 0).rgb;
  vec3 b = texelFetch(s_texture1, clamp(h0 + ivec2(1, 0), ivec2(0), last), 0).rgb;
  vec3 c = texelFetch(s_texture1, clamp(h0 + ivec2(0, 1), ivec2(0), last), 0).rgb;
  vec3 e = texelFetch(s_texture1, clamp(h0 + ivec2(1, 1), ivec2(0), last), 0).rgb;
  vec3 glow = mix(mix(a, b, f.x), mix(c, e, f.x), f.y);
  out_color = vec4(source.rgb + glow * params.color, source.a);
}
#endif
