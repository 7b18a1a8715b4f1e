// Radial chromatic aberration of the tagged pixels: the source is gathered along
// the line from the optical centre (the picture's centre moved by the camera's
// off-centre terms) through the pixel, red from the outer end and blue from the
// inner end. "Strength" sets the length of the line (a hundredth of the
// distance from the centre per unit), "Spread" how far the colours fan out over
// it. Untagged pixels keep the source.
#version 450

#include <shaders/post/post_common.glsl>

layout(std140) uniform PostAberrationParamsBuffer {
  vec2 size;
  vec2 inv_size;
  vec2 frustum_shift;
  vec2 pad0;
  float strength;
  float spread;
  int tag_bit;
  float pad1;
} params;

layout(std140) uniform GlobalVariablesBuffer {
  float time;
  float clock_time;
  float delta;
  int frame;
} globals;

uniform sampler2D s_texture0;
uniform usampler2D sMaterialTags;

layout(location = 0) out vec4 out_color;

const int kTaps = 8;

void main() {
  vec2 uv = post_uv(params.inv_size);
  vec4 source = texture(s_texture0, uv);
  if (!post_pixel_tagged(sMaterialTags, uv, params.tag_bit) || params.strength <= 0.0) {
    out_color = source;
    return;
  }
  vec2 centre = 0.5 + 0.5 * vec2(-params.frustum_shift.x, params.frustum_shift.y);
  vec2 dir = (uv - centre) * params.strength * 0.01;
  vec3 sum = vec3(0.0);
  vec3 weight = vec3(0.0);
  float spread = max(params.spread, 1e-3);
  for (int i = 0; i < kTaps; ++i) {
    float t = (float(i) + 0.5) / float(kTaps) * 2.0 - 1.0;  // -1 inner .. 1 outer
    vec3 w = clamp(vec3(1.0 + t * spread, 1.0 - abs(t) * spread, 1.0 - t * spread), 0.0, 1.0) +
             vec3(0.0, 1e-3, 0.0);
    sum += texture(s_texture0, uv + dir * t).rgb * w;
    weight += w;
  }
  out_color = vec4(sum / max(weight, vec3(1e-6)), source.a);
}
