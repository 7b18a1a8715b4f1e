// Displacement of the tagged pixels: each reads the source from a point moved
// radially (the distance from the centre divided by "Radial Strength") and by
// "Offset Strength" times the displacement image's red and green (mapped to
// -1..1), the move weighted by the mask's red channel; "Color Separation" pulls
// red and blue apart along the move. Missing images are bound as white, which
// gives a full offset and a full mask. Untagged pixels keep the source.
#version 450

#include "post_common.glsl"

layout(std140) uniform PostDisplaceParamsBuffer {
  vec2 size;
  vec2 inv_size;
  vec2 offset_strength;
  vec2 radial_strength;
  float color_separation;
  int tag_bit;
  int mask_flip;
  int displacement_flip;
} params;

uniform sampler2D s_texture0;
uniform sampler2D sImageMask;
uniform sampler2D sImageDisplacement;
uniform usampler2D sMaterialTags;

layout(location = 0) out vec4 out_color;

vec2 flipped(vec2 uv, int flip) { return flip != 0 ? vec2(uv.x, 1.0 - uv.y) : uv; }

void main() {
  vec2 uv = post_uv(params.inv_size);
  vec4 source = texture(s_texture0, uv);
  if (!post_pixel_tagged(sMaterialTags, uv, params.tag_bit)) {
    out_color = source;
    return;
  }
  vec2 radial = params.radial_strength;
  radial = vec2(abs(radial.x) < 1e-6 ? 1e-6 : radial.x, abs(radial.y) < 1e-6 ? 1e-6 : radial.y);
  vec2 d = texture(sImageDisplacement, flipped(uv, params.displacement_flip)).rg * 2.0 - 1.0;
  float m = texture(sImageMask, flipped(uv, params.mask_flip)).r;
  vec2 moved = 0.5 + (uv - 0.5) / radial + params.offset_strength * d;
  vec2 target = mix(uv, moved, m);
  vec2 split = (target - uv) * params.color_separation * 0.1;
  vec4 g = texture(s_texture0, target);
  float r = texture(s_texture0, target + split).r;
  float b = texture(s_texture0, target - split).b;
  out_color = vec4(r, g.g, b, source.a);
}
