// The half-size ambient occlusion brought to the render size. Half-size texel q
// holds the occlusion of pixel 2q, whose linear depth is level 0 of the half-size
// depth pyramid. A pixel blends the (up to) four texels around it with bilinear
// weights, each scaled down by how far the texel's depth lies from the pixel's own
// (nothing past GTAO_UPSAMPLE_DEPTH_TOLERANCE of the pixel's depth), so occlusion
// does not bleed across a depth edge; a small floor on the bilinear weight lets a
// texel of the same surface stand in when the nearer ones lie across the edge. When
// no texel is close enough in depth, the one nearest in depth is taken. Pixels
// without a usable depth are unoccluded (1).
//
// One invocation per half-size texel q writes the 2 x 2 pixels from 2q: all four
// blend the same four texels (q to q + 1), read once.
#version 450

#include "deferred_params.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

uniform sampler2D sTextureDepth;         // the render-size stored depth
uniform sampler2D sTextureDepthPyramid;  // level 0: linear depth of the shaded pixels
uniform sampler2D sOcclusionHalf;        // the half-size occlusion
layout(r16f) uniform writeonly image2D imTarget;

#define GTAO_UPSAMPLE_DEPTH_TOLERANCE 0.05
#define GTAO_UPSAMPLE_WEIGHT_FLOOR 0.001

float linear_depth(float depth) {
  float n = deferred_params.depth_range.x;
  float f = deferred_params.depth_range.y;
  return 2.0 * n * f / max((f + n) - depth * (f - n), 1e-20);
}

void main() {
  ivec2 q = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = min(ivec2(deferred_params.size.xy), imageSize(imTarget));
  ivec2 half_size = textureSize(sOcclusionHalf, 0);
  if (any(greaterThanEqual(q, half_size))) {
    return;
  }
  ivec2 q1 = min(q + 1, half_size - 1);
  ivec2 texels[4] = ivec2[4](q, ivec2(q1.x, q.y), ivec2(q.x, q1.y), q1);
  float texel_depth[4];
  float texel_occlusion[4];
  for (int i = 0; i < 4; ++i) {
    texel_depth[i] = texelFetch(sTextureDepthPyramid, texels[i], 0).r;
    texel_occlusion[i] = texelFetch(sOcclusionHalf, texels[i], 0).r;
  }
  for (int k = 0; k < 4; ++k) {
    ivec2 p = 2 * q + ivec2(k & 1, k >> 1);
    if (any(greaterThanEqual(p, size))) {
      continue;
    }
    float z = linear_depth(texelFetch(sTextureDepth, p, 0).r);
    if (!(z > 0.0) || isinf(z)) {
      imageStore(imTarget, p, vec4(1.0));
      continue;
    }
    vec2 f = vec2(p & 1) * 0.5;
    float tolerance = GTAO_UPSAMPLE_DEPTH_TOLERANCE * z;
    float sum = 0.0;
    float weight_sum = 0.0;
    float nearest = 1.0;
    float nearest_difference = 3.0e38;
    for (int i = 0; i < 4; ++i) {
      bool right = (i & 1) != 0;
      bool below = (i & 2) != 0;
      float bilinear = (right ? f.x : 1.0 - f.x) * (below ? f.y : 1.0 - f.y);
      float difference = abs(texel_depth[i] - z);
      float weight = (bilinear + GTAO_UPSAMPLE_WEIGHT_FLOOR) * clamp(1.0 - difference / tolerance, 0.0, 1.0);
      sum += weight * texel_occlusion[i];
      weight_sum += weight;
      if (difference < nearest_difference) {
        nearest_difference = difference;
        nearest = texel_occlusion[i];
      }
    }
    float visibility = weight_sum > 1e-6 ? sum / weight_sum : nearest;
    imageStore(imTarget, p, vec4(clamp(visibility, 0.0, 1.0)));
  }
}
