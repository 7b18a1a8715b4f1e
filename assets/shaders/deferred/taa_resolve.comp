// Temporal resolve: blends this frame's picture with the previous resolved one,
// reprojected through the previous camera and clamped to the neighbourhood of the
// new picture (mean +- gamma x deviation, inside the neighbourhood's range, widened
// to hold the new sample), so a
// static scene converges to the picture itself and moving edges do not ghost.
// History that is not finite (a target never written, a NaN) is not used.
// TAA_LUMINANCE_WEIGHTING weighs both by 1 / (1 + luminance) against fireflies.
#version 450

#include "deferred_params.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

layout(std140) uniform TAAResolveParamsBuffer {
  float new_frame_blend;
  float clamp_gamma;
} taa;

uniform sampler2D sTargetCurrent;
uniform sampler2D sTargetPrevious;
uniform sampler2D sTextureDepth;
layout(rgba16f) uniform writeonly image2D imTarget;
layout(rgba8) uniform writeonly image2D imDebug;

float luminance(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }
bool finite(vec3 c) { return !any(isnan(c)) && !any(isinf(c)); }

vec3 current_at(ivec2 p) {
  vec3 c = texelFetch(sTargetCurrent, p, 0).rgb;
  return finite(c) ? c : vec3(0.0);
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(deferred_params.size.xy);
  if (p.x >= size.x || p.y >= size.y) {
    return;
  }
  vec3 current = current_at(p);
  vec3 m1 = vec3(0.0), m2 = vec3(0.0);
  vec3 lo = current, hi = current;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      vec3 c = current_at(clamp(p + ivec2(dx, dy), ivec2(0), size - 1));
      m1 += c;
      m2 += c * c;
      lo = min(lo, c);
      hi = max(hi, c);
    }
  }
  vec3 mean = m1 / 9.0;
  vec3 sigma = sqrt(max(m2 / 9.0 - mean * mean, vec3(0.0)));
  float gamma = taa.clamp_gamma > 0.0 ? taa.clamp_gamma : 1.0;
  // The box always holds the new sample itself: a static picture is its own fixed
  // point even where it differs sharply from its neighbours.
  vec3 box_lo = min(current, max(lo, mean - gamma * sigma));
  vec3 box_hi = max(current, min(hi, mean + gamma * sigma));

  vec2 history_uv = (vec2(p) + 0.5) * deferred_params.size.zw;
  float depth = texelFetch(sTextureDepth, p, 0).r;
  if (depth < 1.0) {
    vec3 world = dispatch_world_position(p, depth);
    vec4 clip = deferred_params.previous_projection * (deferred_params.previous_view * vec4(world, 1.0));
    if (clip.w > 0.0) {
      vec2 ndc = clip.xy / clip.w;
      history_uv = vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
    }
  }
  vec3 result = current;
  if (all(greaterThanEqual(history_uv, vec2(0.0))) && all(lessThanEqual(history_uv, vec2(1.0)))) {
    vec3 history = textureLod(sTargetPrevious, history_uv, 0.0).rgb;
    if (finite(history)) {
      history = clamp(history, box_lo, box_hi);
      float blend = clamp(taa.new_frame_blend, 0.0, 1.0);
#ifdef TAA_LUMINANCE_WEIGHTING
      float wc = blend / (1.0 + luminance(current));
      float wh = (1.0 - blend) / (1.0 + luminance(history));
      result = (current * wc + history * wh) / max(wc + wh, 1e-6);
#else
      result = mix(history, current, blend);
#endif
    }
  }
  imageStore(imTarget, p, vec4(max(result, vec3(0.0)), 1.0));
  imageStore(imDebug, p, vec4(clamp(abs(result - current) * 4.0, vec3(0.0), vec3(1.0)), 1.0));
}
