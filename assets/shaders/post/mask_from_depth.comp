// Texture generator "Mask From Depth": 1 where a pixel's depth lies in a band
// around a base depth, else 0.
//   value: the stored z_ndc, or with worldspace_depth the distance from the
//          camera to the pixel's world position (reconstructed through the
//          layer's camera in DeferredParams)
//   band:  |value - base_depth| <= depth_range; with depth_range_repeat the band
//          repeats every depth_range_repeat_interval (a positive interval)
//   and value inside [depth_min, depth_max].
// invert flips the mask; pixels where nothing was drawn (z_ndc 1) give 0 unless
// include_background is set.
#version 450

#include <shaders/deferred/deferred_params.glsl>

layout(local_size_x = 8, local_size_y = 8) in;

layout(std140) uniform MaskFromDepthParamsBuffer {
  vec2 size;
  vec2 size_inv;
  float base_depth;
  float depth_range;
  int depth_range_repeat;
  float depth_range_repeat_interval;
  float depth_min;
  float depth_max;
  int worldspace_depth;
  int invert;
  int include_background;
  float reserved0;
  float reserved1;
  float reserved2;
} params;

uniform sampler2D sTextureDepth;
layout(r8) uniform writeonly image2D imTarget;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= int(params.size.x) || p.y >= int(params.size.y)) {
    return;
  }
  vec2 uv = (vec2(p) + 0.5) * params.size_inv;
  float depth = textureLod(sTextureDepth, uv, 0.0).r;
  bool background = depth >= 1.0;
  float value = depth;
  if (params.worldspace_depth != 0) {
    value = distance(dispatch_world_position(p, depth), deferred_params.position);
  }
  float t = value - params.base_depth;
  if (params.depth_range_repeat != 0 && params.depth_range_repeat_interval > 0.0) {
    t -= params.depth_range_repeat_interval * round(t / params.depth_range_repeat_interval);
  }
  bool inside = abs(t) <= params.depth_range && value >= params.depth_min && value <= params.depth_max;
  float mask = inside ? 1.0 : 0.0;
  if (params.invert != 0) {
    mask = 1.0 - mask;
  }
  if (background && params.include_background == 0) {
    mask = 0.0;
  }
  imageStore(imTarget, p, vec4(mask));
}
