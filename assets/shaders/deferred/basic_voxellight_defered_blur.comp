// Edge-aware blur of the voxel lighting: each pixel averages the pixels within
// SEARCH_RANGE steps of SEARCH_STEP pixels around it, weighted by how close their
// world positions, normals and colours are to its own ("light smoothing position /
// normal / colour factor"; 0 ignores that term). Background pixels are copied.
#version 450

#include "deferred_params.glsl"

#ifndef SEARCH_RANGE
#define SEARCH_RANGE 2
#endif
#ifndef SEARCH_STEP
#define SEARCH_STEP 1
#endif

layout(local_size_x = 8, local_size_y = 8) in;

layout(std140) uniform VoxelLightingParams {
  vec4 voxel0;  // light smoothing position, normal, colour factors, light falloff
  vec4 voxel1;
  float zero0;
  int diffuse;
  int specular;
  int zero1;
} vx;

uniform sampler2D sSource;
uniform sampler2D sTextureDepth;
uniform usampler2D sNormalMaterial;
layout(rgba16f) uniform writeonly image2D imTarget;

vec3 unpack_gbuffer_normal(uint word) {
  vec2 e = unpackSnorm2x16(word);
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) {
    n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  }
  return normalize(n);
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(deferred_params.size.xy);
  if (p.x >= size.x || p.y >= size.y) {
    return;
  }
  vec4 centre = texelFetch(sSource, p, 0);
  float depth = texelFetch(sTextureDepth, p, 0).r;
  if (depth >= 1.0) {
    imageStore(imTarget, p, centre);
    return;
  }
  vec3 position = dispatch_world_position(p, depth);
  vec3 normal = unpack_gbuffer_normal(texelFetch(sNormalMaterial, p, 0).r);
  float position_factor = max(vx.voxel0.x, 0.0);
  float normal_factor = max(vx.voxel0.y, 0.0);
  float colour_factor = max(vx.voxel0.z, 0.0);
  // Distances relative to the pixel's footprint at its depth.
  float scale = 1.0 / max(length(position - (deferred_params.world * vec4(0.0, 0.0, 0.0, 1.0)).xyz), 1e-3);

  vec4 sum = vec4(0.0);
  float weights = 0.0;
  for (int dy = -SEARCH_RANGE; dy <= SEARCH_RANGE; ++dy) {
    for (int dx = -SEARCH_RANGE; dx <= SEARCH_RANGE; ++dx) {
      ivec2 q = clamp(p + ivec2(dx, dy) * SEARCH_STEP, ivec2(0), size - 1);
      float d = texelFetch(sTextureDepth, q, 0).r;
      if (d >= 1.0) continue;
      vec4 sample_value = texelFetch(sSource, q, 0);
      vec3 n = unpack_gbuffer_normal(texelFetch(sNormalMaterial, q, 0).r);
      float dp = length(dispatch_world_position(q, d) - position) * scale;
      float dn = 1.0 - max(dot(n, normal), 0.0);
      float dc = length(sample_value.rgb - centre.rgb);
      float w = exp(-(dp * position_factor + dn * normal_factor + dc * colour_factor));
      sum += sample_value * w;
      weights += w;
    }
  }
  imageStore(imTarget, p, weights > 0.0 ? sum / weights : centre);
}
