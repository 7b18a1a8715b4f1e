// The half-size ambient occlusion brought to the render size. Half-size texel q
// holds the occlusion of pixel 2q, whose linear depth is level 0 of the half-size
// depth pyramid. The occlusion pass interleaves its slice angles over 2 x 2
// texels, so a pixel averages a window that holds each of the four angles with the
// same total weight: for a pixel on a shaded texel (even coordinate) the three
// texels from q - 1 to q + 1 along each axis, weighted 1/2, 1, 1/2; for a pixel
// between two texels (odd coordinate) q and q + 1, weighted 1 each. Each texel's
// weight is scaled down by how far its depth lies from the pixel's own (nothing
// past GTAO_UPSAMPLE_DEPTH_TOLERANCE of the pixel's depth), so occlusion does not
// bleed across a depth edge. When no texel is close enough in depth, the one
// nearest in depth is taken. Texels past the border are left out. Pixels without
// a usable depth are unoccluded (1).
//
// One invocation per half-size texel q writes the 2 x 2 pixels from 2q: all four
// draw on the same 3 x 3 texels (q - 1 to q + 1), read once.
#version 450

#include "deferred_params.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

uniform sampler2D sTextureDepth;         // the render-size stored depth
uniform sampler2D sTextureDepthPyramid;  // level 0: linear depth of the shaded pixels
uniform sampler2D sOcclusionHalf;        // the half-size occlusion
layout(r16f) uniform writeonly image2D imTarget;

#define GTAO_UPSAMPLE_DEPTH_TOLERANCE 0.05
#define GTAO_UPSAMPLE_RADIUS 1
#define GTAO_UPSAMPLE_TAPS (2 * GTAO_UPSAMPLE_RADIUS + 1)

float linear_depth(float depth) {
  float n = deferred_params.depth_range.x;
  float f = deferred_params.depth_range.y;
  return 2.0 * n * f / max((f + n) - depth * (f - n), 1e-20);
}

float texel_depth[GTAO_UPSAMPLE_TAPS * GTAO_UPSAMPLE_TAPS];
float texel_occlusion[GTAO_UPSAMPLE_TAPS * GTAO_UPSAMPLE_TAPS];

// Pixel p of the block, odd (0 or 1 per axis) its offset from the shaded texel.
// Called with constant offsets, so each pixel's loops unroll over its own taps
// only: an odd axis takes offsets 0 and 1 weighted 1, an even one -1 to 1
// weighted 1/2, 1, 1/2.
void upsample_pixel(ivec2 p, ivec2 odd, ivec2 size) {
  if (any(greaterThanEqual(p, size))) {
    return;
  }
  float z = linear_depth(texelFetch(sTextureDepth, p, 0).r);
  if (!(z > 0.0) || isinf(z)) {
    imageStore(imTarget, p, vec4(1.0));
    return;
  }
  float inverse_tolerance = 1.0 / (GTAO_UPSAMPLE_DEPTH_TOLERANCE * z);
  float sum = 0.0;
  float weight_sum = 0.0;
  float nearest = 1.0;
  float nearest_difference = 3.0e38;
  for (int j = odd.y - 1; j <= 1; ++j) {
    float wy = (odd.y == 1 || j == 0) ? 1.0 : 0.5;
    for (int i = odd.x - 1; i <= 1; ++i) {
      float wx = (odd.x == 1 || i == 0) ? 1.0 : 0.5;
      int n = (j + GTAO_UPSAMPLE_RADIUS) * GTAO_UPSAMPLE_TAPS + i + GTAO_UPSAMPLE_RADIUS;
      float difference = abs(texel_depth[n] - z);
      float weight = wx * wy * clamp(1.0 - difference * inverse_tolerance, 0.0, 1.0);
      sum += weight * texel_occlusion[n];
      weight_sum += weight;
      if (difference < nearest_difference) {
        nearest_difference = difference;
        nearest = texel_occlusion[n];
      }
    }
  }
  float visibility = weight_sum > 1e-6 ? sum / weight_sum : nearest;
  imageStore(imTarget, p, vec4(clamp(visibility, 0.0, 1.0)));
}

void main() {
  ivec2 q = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = min(ivec2(deferred_params.size.xy), imageSize(imTarget));
  ivec2 half_size = textureSize(sOcclusionHalf, 0);
  if (any(greaterThanEqual(q, half_size))) {
    return;
  }
  for (int j = 0; j < GTAO_UPSAMPLE_TAPS; ++j) {
    for (int i = 0; i < GTAO_UPSAMPLE_TAPS; ++i) {
      ivec2 t = q + ivec2(i, j) - GTAO_UPSAMPLE_RADIUS;
      bool inside = all(greaterThanEqual(t, ivec2(0))) && all(lessThan(t, half_size));
      ivec2 c = clamp(t, ivec2(0), half_size - 1);
      // A texel past the border gets a depth no pixel comes near: weight 0, and
      // never the nearest while the block's own texel is inside.
      texel_depth[j * GTAO_UPSAMPLE_TAPS + i] = inside ? texelFetch(sTextureDepthPyramid, c, 0).r : -3.0e37;
      texel_occlusion[j * GTAO_UPSAMPLE_TAPS + i] = texelFetch(sOcclusionHalf, c, 0).r;
    }
  }
  upsample_pixel(2 * q, ivec2(0, 0), size);
  upsample_pixel(2 * q + ivec2(1, 0), ivec2(1, 0), size);
  upsample_pixel(2 * q + ivec2(0, 1), ivec2(0, 1), size);
  upsample_pixel(2 * q + ivec2(1, 1), ivec2(1, 1), size);
}
