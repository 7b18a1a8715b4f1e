// Light instancing: scatters `replicas` instances over what a shadow-capture light
// sees. Thread i draws up to 16 candidate points (u, v) of the light's image from a
// hash of the seed and i, and keeps the first one where the light saw a surface
// (depth below 1, between near_plane_scale and far_plane_scale of its depth range)
// and the mask is set (red at 0.5 or above; with only_on_mask_edge also a texel
// beside it unset). The kept point is taken back into the world: light_projection
// maps (u, v, depth, 1) to the light's view space (divided by w), the inverse of
// light_view to the world; it then moves surface_distance towards the light. The
// instance is unturned, white, hash i, of size 1 or, with modulate_size_by_mask, of
// the mask's value there. A thread whose candidates all fail writes an empty
// instance (zero transform) in its slot, so the count stays `replicas`.
#version 460

#include <shaders/instancing/instancing_generator_common.glsl>

layout(std430, row_major) buffer InstancingGeneratorParamsBuffer {
  mat4 light_view;
  mat4 light_projection;
  mat4 capture_transform;
  vec3 capture_position;
  int seed;
  int replicas;
  float surface_distance;
  int modulate_size_by_mask;
  int only_on_mask_edge;
  float near_plane_scale;
  float far_plane_scale;
  int reserved0;
  int reserved1;
} generator;

uniform sampler2D sDepth;
uniform sampler2D sMask;

const uint kCandidates = 16u;

// A 32-bit integer hash (PCG output permutation).
uint light_hash(uint v) {
  uint state = v * 747796405u + 2891336453u;
  uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}

// A number in [0, 1) from the top 24 bits of a hash.
float unit_float(uint h) { return float(h >> 8u) / 16777216.0; }

float mask_at(vec2 uv) { return textureLod(sMask, uv, 0.0).r; }

bool on_edge(vec2 uv) {
  const vec2 texel = 1.0 / vec2(textureSize(sMask, 0));
  return mask_at(uv + vec2(texel.x, 0.0)) < 0.5 || mask_at(uv - vec2(texel.x, 0.0)) < 0.5 ||
         mask_at(uv + vec2(0.0, texel.y)) < 0.5 || mask_at(uv - vec2(0.0, texel.y)) < 0.5;
}

void main() {
  const uint i = generator_thread_index();
  if (i >= uint(max(generator.replicas, 0))) return;
  const uint capacity = min(uint(max(instance_params.buffer_capacity, 0)), uint(instance_transforms.rows.length()) / 3u);
  if (i >= capacity) return;

  bool found = false;
  vec3 world = vec3(0.0);
  float mask = 0.0;
  for (uint k = 0u; k < kCandidates && !found; ++k) {
    const uint h = light_hash(uint(generator.seed) * 1664525u + i * kCandidates + k);
    const vec2 uv = vec2(unit_float(h), unit_float(light_hash(h)));
    const float depth = textureLod(sDepth, uv, 0.0).r;
    const float m = mask_at(uv);
    const bool seen = depth < 1.0 && depth >= generator.near_plane_scale && depth <= generator.far_plane_scale;
    const bool masked = m >= 0.5 && (generator.only_on_mask_edge == 0 || on_edge(uv));
    if (seen && masked) {
      vec4 view = generator.light_projection * vec4(uv, depth, 1.0);
      view /= view.w != 0.0 ? view.w : 1.0;
      world = (inverse(generator.light_view) * vec4(view.xyz, 1.0)).xyz;
      mask = m;
      found = true;
    }
  }

  InstanceData instance;
  if (found) {
    // The light looks along its view's +z: back towards it is -z in the world.
    const vec3 forward = normalize((inverse(generator.light_view) * vec4(0.0, 0.0, 1.0, 0.0)).xyz);
    world -= forward * generator.surface_distance;
    const float size = generator.modulate_size_by_mask != 0 ? clamp(mask, 0.0, 1.0) : 1.0;
    instance = generator_instance(mat3(size), world, vec4(1.0), i);
  } else {
    instance = generator_instance(mat3(0.0), vec3(0.0), vec4(0.0), i);
  }
  instance_transforms.rows[3u * i] = instance.m0;
  instance_transforms.rows[3u * i + 1u] = instance.m1;
  instance_transforms.rows[3u * i + 2u] = instance.m2;
  instance_colors.words[2u * i] = packHalf2x16(instance.color.xy);
  instance_colors.words[2u * i + 1u] = packHalf2x16(instance.color.zw);
  instance_hashes.hashes[i] = instance.hash;
  instance_cards.cards[i] = 0u;
}
