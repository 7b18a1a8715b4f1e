// The depth pyramid of the ambient occlusion pass: level 0 holds the linear view
// depth of every pixel of the current depth target, levels 1 to 4 the nearest
// (smallest) linear depth of the 2 x 2 texels below them, so a coarse level never
// hides an occluder. One 16 x 16 group writes a 16 x 16 block of level 0 and the
// blocks above it up to one texel of level 4; pixels past the image edge repeat the
// edge, and texels outside a level are not written.
//
// With GTAO_HALF_RESOLUTION the pyramid is half the render size: each invocation
// covers a 2 x 2 block of pixels, level 0 holds the depth of the block's top-left
// pixel (the pixel the occlusion pass shades for that texel, so the upsample
// compares against the depth the occlusion was computed at), and level 1 up the
// nearest depth of all the pixels below them, as at full size.
#version 450

#include "deferred_params.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

uniform sampler2D sTextureDepth;
layout(r32f) uniform writeonly image2D imOutputDepthMip0;
layout(r32f) uniform writeonly image2D imOutputDepthMip1;
layout(r32f) uniform writeonly image2D imOutputDepthMip2;
layout(r32f) uniform writeonly image2D imOutputDepthMip3;
layout(r32f) uniform writeonly image2D imOutputDepthMip4;

shared float block_depth[16][16];

// Linear view depth of a stored z_ndc (the 0..1 depth range of the G-buffer pass).
float linear_depth(float depth) {
  float n = deferred_params.depth_range.x;
  float f = deferred_params.depth_range.y;
  return 2.0 * n * f / max((f + n) - depth * (f - n), 1e-20);
}

void store_level(int level, ivec2 texel, float value) {
  switch (level) {
    case 1:
      if (all(lessThan(texel, imageSize(imOutputDepthMip1)))) imageStore(imOutputDepthMip1, texel, vec4(value));
      break;
    case 2:
      if (all(lessThan(texel, imageSize(imOutputDepthMip2)))) imageStore(imOutputDepthMip2, texel, vec4(value));
      break;
    case 3:
      if (all(lessThan(texel, imageSize(imOutputDepthMip3)))) imageStore(imOutputDepthMip3, texel, vec4(value));
      break;
    default:
      if (all(lessThan(texel, imageSize(imOutputDepthMip4)))) imageStore(imOutputDepthMip4, texel, vec4(value));
      break;
  }
}

void main() {
  ivec2 size = ivec2(deferred_params.size.xy);
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 l = ivec2(gl_LocalInvocationID.xy);
  ivec2 last = max(size - 1, ivec2(0));
#ifdef GTAO_HALF_RESOLUTION
  ivec2 pixel = p * 2;
  float shaded = linear_depth(texelFetch(sTextureDepth, clamp(pixel, ivec2(0), last), 0).r);
  float z = min(min(shaded, linear_depth(texelFetch(sTextureDepth, clamp(pixel + ivec2(1, 0), ivec2(0), last), 0).r)),
                min(linear_depth(texelFetch(sTextureDepth, clamp(pixel + ivec2(0, 1), ivec2(0), last), 0).r),
                    linear_depth(texelFetch(sTextureDepth, clamp(pixel + ivec2(1, 1), ivec2(0), last), 0).r)));
  size = (size + 1) >> 1;
#else
  float z = linear_depth(texelFetch(sTextureDepth, clamp(p, ivec2(0), last), 0).r);
  float shaded = z;
#endif
  if (all(lessThan(p, size)) && all(lessThan(p, imageSize(imOutputDepthMip0)))) {
    imageStore(imOutputDepthMip0, p, vec4(shaded));
  }
  block_depth[l.y][l.x] = z;
  barrier();
  for (int level = 1; level <= 4; ++level) {
    int step = 1 << level;
    int half_step = step >> 1;
    bool reduces = (l.x % step) == 0 && (l.y % step) == 0;
    float nearest = 0.0;
    if (reduces) {
      nearest = min(min(block_depth[l.y][l.x], block_depth[l.y][l.x + half_step]),
                    min(block_depth[l.y + half_step][l.x], block_depth[l.y + half_step][l.x + half_step]));
    }
    barrier();
    if (reduces) {
      block_depth[l.y][l.x] = nearest;
      ivec2 texel = p >> level;
      ivec2 level_size = max(size >> level, ivec2(1));
      if (all(lessThan(texel, level_size))) store_level(level, texel, nearest);
    }
    barrier();
  }
}
