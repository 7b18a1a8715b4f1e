// Noise factor: a 3D noise of the chain's position, in the frame the node's
// gizmo places, put into the running factor.
//
// The position: modifier_factor.position ("Per Instance": the element's own
// space) or, with "Global" influence, that position through the instance's
// transform (the renderer's object space, where every instance samples its own
// part of the noise). The params matrix takes it into the gizmo frame; then the
// domain is d = p * "Noise Domain Scale" + "Noise Domain Offset", the noise n(d)
// lies in -1..1, and the value v = n * "Noise Value Scale" + "Noise Value Offset"
// meets the incoming factor f by "Modifier Function": Keep leaves f, Override
// gives v, Add f + v, Subtract f - v, Multiply f * v (other values leave f).
//
// The noises, all built on one integer hash so that the CPU can reproduce them:
//  - default: simplex noise on the skewed cubic lattice, 12 edge gradients;
//  - simplex2: the same noise on a domain rotated so the lattice's main
//    diagonal points along +z (fewer axis-aligned artefacts in x-y slices);
//  - voronoi: the distance to the nearest of one jittered feature point per
//    unit cell (searched over the 27 cells around), 0..1 mapped to -1..1.
#ifndef NOISE_FACTOR_INL_COMP
#define NOISE_FACTOR_INL_COMP

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>
#include <shaders/modifier_factor/factor_function_inl.comp>

struct ModifierFactorNoise_Params {
  mat4 transform;           // 0: chain positions -> gizmo frame
  vec3 domain_scale;        // 64
  int modifier_function;    // 76
  vec3 domain_offset;       // 80
  float value_scale;        // 92
  float value_offset;       // 96
  int influence_scope;      // 100
};

uint noise_factor_hash(ivec3 c, uint seed) {
  uvec3 u = uvec3(c);
  uint h = seed ^ (u.x * 0x8da6b343u) ^ (u.y * 0xd8163841u) ^ (u.z * 0xcb1ab31fu);
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  return h;
}

vec3 noise_factor_gradient(uint h) {
  uint i = h % 12u;
  if (i < 4u) return vec3((i & 1u) != 0u ? -1.0 : 1.0, (i & 2u) != 0u ? -1.0 : 1.0, 0.0);
  if (i < 8u) return vec3((i & 1u) != 0u ? -1.0 : 1.0, 0.0, (i & 2u) != 0u ? -1.0 : 1.0);
  return vec3(0.0, (i & 1u) != 0u ? -1.0 : 1.0, (i & 2u) != 0u ? -1.0 : 1.0);
}

float noise_factor_corner(ivec3 cell, vec3 x, uint seed) {
  float t = 0.6 - dot(x, x);
  if (t <= 0.0) return 0.0;
  t *= t;
  return t * t * dot(noise_factor_gradient(noise_factor_hash(cell, seed)), x);
}

float noise_factor_simplex(vec3 v, uint seed) {
  const float F3 = 1.0 / 3.0;
  const float G3 = 1.0 / 6.0;
  vec3 s = floor(v + (v.x + v.y + v.z) * F3);
  vec3 x0 = v - (s - (s.x + s.y + s.z) * G3);
  vec3 g = step(x0.yzx, x0.xyz);
  vec3 l = 1.0 - g;
  vec3 i1 = min(g.xyz, l.zxy);
  vec3 i2 = max(g.xyz, l.zxy);
  ivec3 c = ivec3(s);
  float n = noise_factor_corner(c, x0, seed);
  n += noise_factor_corner(c + ivec3(i1), x0 - i1 + G3, seed);
  n += noise_factor_corner(c + ivec3(i2), x0 - i2 + 2.0 * G3, seed);
  n += noise_factor_corner(c + ivec3(1), x0 - 1.0 + 3.0 * G3, seed);
  return clamp(32.0 * n, -1.0, 1.0);
}

float noise_factor_simplex2(vec3 v) {
  // An orthonormal rotation taking (1, 1, 1) / sqrt(3) to +z.
  float xy = v.x + v.y;
  float s2 = xy * -0.211324865405187;
  float zz = v.z * 0.577350269189626;
  vec3 r = vec3(v.x + s2 - zz, v.y + s2 - zz, xy * 0.577350269189626 + zz);
  return noise_factor_simplex(r, 0x9e3779b9u);
}

float noise_factor_voronoi(vec3 v) {
  vec3 cell = floor(v);
  ivec3 c = ivec3(cell);
  float best = 4.0;
  for (int z = -1; z <= 1; ++z) {
    for (int y = -1; y <= 1; ++y) {
      for (int x = -1; x <= 1; ++x) {
        ivec3 k = c + ivec3(x, y, z);
        vec3 jitter = vec3(float(noise_factor_hash(k, 1u) & 0xffffffu), float(noise_factor_hash(k, 2u) & 0xffffffu),
                           float(noise_factor_hash(k, 3u) & 0xffffffu)) *
                      (1.0 / 16777216.0);
        vec3 d = vec3(ivec3(x, y, z)) + jitter - (v - cell);
        best = min(best, dot(d, d));
      }
    }
  }
  return clamp(sqrt(best), 0.0, 1.0) * 2.0 - 1.0;
}

// The noise's domain point for the chain's position.
vec3 noise_factor_domain(ModifierFactorNoise_Params params, ModifierFactor modifier_factor,
                         CoordinateSystemTrasforms cs_transforms) {
  vec3 p = modifier_factor.position;
  if (params.influence_scope == INFLUENCE_SCOPE_GLOBAL) {
    p = vector_transform_by_mat43(p, cs_transforms.mat_local_to_instance).xyz;
  }
  p = vector_transform_by_mat43(p, params.transform).xyz;
  return p * params.domain_scale + params.domain_offset;
}

void noise_factor_combine(ModifierFactorNoise_Params params, inout ModifierFactor modifier_factor, float n) {
  float v = n * params.value_scale + params.value_offset;
  modifier_factor.factor = modifier_factor_combine_value(params.modifier_function, modifier_factor.factor, v);
}

void modifier_factor_noise_default(ModifierFactorNoise_Params params, inout ModifierFactor modifier_factor,
                                   CoordinateSystemTrasforms cs_transforms) {
  noise_factor_combine(params, modifier_factor,
                       noise_factor_simplex(noise_factor_domain(params, modifier_factor, cs_transforms), 0u));
}

void modifier_factor_noise_simplex2(ModifierFactorNoise_Params params, inout ModifierFactor modifier_factor,
                                    CoordinateSystemTrasforms cs_transforms) {
  noise_factor_combine(params, modifier_factor,
                       noise_factor_simplex2(noise_factor_domain(params, modifier_factor, cs_transforms)));
}

void modifier_factor_noise_voronoi(ModifierFactorNoise_Params params, inout ModifierFactor modifier_factor,
                                   CoordinateSystemTrasforms cs_transforms) {
  noise_factor_combine(params, modifier_factor,
                       noise_factor_voronoi(noise_factor_domain(params, modifier_factor, cs_transforms)));
}

#endif
