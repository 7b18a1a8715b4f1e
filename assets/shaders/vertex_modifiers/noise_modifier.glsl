// Noise: displaces the vertices by gradient noise in [0, 1] minus "Noise Base"
// (optionally its absolute value), times "Strength" per axis, the falloff of the
// region and the running factor, along the vertex normal or radially from the
// region's centre.
//
// The noise is read at x * "Noise Scale" + "Noise Phase 3D" + "Noise Phase Time"
// (on every axis), where x is the point in region space ("Relative to
// Modifier") or in the space the modifier works in. "Per Instance" works in the
// vertex's own space; "Global" in the world (the offset is carried back).
//
// The noise hashes integer lattice cells, so it is the same on every device.
#ifndef NOISE_MODIFIER_GLSL
#define NOISE_MODIFIER_GLSL

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>
#include <shaders/vertex_modifiers/vertex_modifier_region.glsl>

struct VertexModifierNoiseParams {
  VertexModifierRegionTransforms transforms;  // 0
  vec3 noise_phase;                           // 384
  float noise_phase_time;                     // 396
  vec3 noise_scale;                           // 400
  int falloff_curve;                          // 412: curve row
  vec3 strength;                              // 416
  int inverse_falloff;                        // 428
  vec3 position;                              // 432
  int relative_to_modifier;                   // 444
  vec3 radius;                                // 448
  int displacement_mode;                      // 460
  float noise_base;                           // 464
  int absolute_noise_value;                   // 468
  int influence_scope;                        // 472
};

uint vertex_modifier_noise_hash(ivec3 cell) {
  uvec3 c = uvec3(cell);
  uint h = c.x * 0x8da6b343u ^ c.y * 0xd8163841u ^ c.z * 0xcb1ab31fu;
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  return h;
}

// One of the twelve cube-edge gradients, dotted with the offset from the corner.
float vertex_modifier_noise_corner(ivec3 cell, vec3 offset) {
  uint g = vertex_modifier_noise_hash(cell) % 12u;
  float u = g < 8u ? offset.x : offset.y;
  float v = g < 4u ? offset.y : (g == 12u || g == 14u ? offset.x : offset.z);
  return ((g & 1u) == 0u ? u : -u) + ((g & 2u) == 0u ? v : -v);
}

// Gradient noise mapped to [0, 1] (0.5 on every lattice point).
float vertex_modifier_noise3(vec3 p) {
  vec3 base = floor(p);
  vec3 f = p - base;
  ivec3 c = ivec3(base);
  vec3 s = f * f * f * (f * (f * 6.0 - 15.0) + 10.0);
  float n000 = vertex_modifier_noise_corner(c, f);
  float n100 = vertex_modifier_noise_corner(c + ivec3(1, 0, 0), f - vec3(1.0, 0.0, 0.0));
  float n010 = vertex_modifier_noise_corner(c + ivec3(0, 1, 0), f - vec3(0.0, 1.0, 0.0));
  float n110 = vertex_modifier_noise_corner(c + ivec3(1, 1, 0), f - vec3(1.0, 1.0, 0.0));
  float n001 = vertex_modifier_noise_corner(c + ivec3(0, 0, 1), f - vec3(0.0, 0.0, 1.0));
  float n101 = vertex_modifier_noise_corner(c + ivec3(1, 0, 1), f - vec3(1.0, 0.0, 1.0));
  float n011 = vertex_modifier_noise_corner(c + ivec3(0, 1, 1), f - vec3(0.0, 1.0, 1.0));
  float n111 = vertex_modifier_noise_corner(c + ivec3(1, 1, 1), f - vec3(1.0, 1.0, 1.0));
  float x00 = mix(n000, n100, s.x);
  float x10 = mix(n010, n110, s.x);
  float x01 = mix(n001, n101, s.x);
  float x11 = mix(n011, n111, s.x);
  float n = mix(mix(x00, x10, s.y), mix(x01, x11, s.y), s.z);
  return clamp(0.5 + 0.5 * n, 0.0, 1.0);
}

void vertex_modifier_noise_apply(VertexModifierNoiseParams params, inout ModifierFactor modifier_factor,
                                 inout VertexInput vtx_input, CoordinateSystemTrasforms cs_transforms) {
  bool global = params.influence_scope == INFLUENCE_SCOPE_GLOBAL;
  mat4 to_space = global ? mat_mul_affine(cs_transforms.mat_local_to_instance, cs_transforms.mat_local_to_model)
                         : mat_identity();
  vec3 p = (to_space * vec4(vtx_input.pos.xyz, 1.0)).xyz;
  vec3 n = vtx_input.normal;
  if (global) n = normalize(transpose(inverse(mat3(to_space))) * n);
  vec3 q = region_point(params.transforms, p);
  float w = region_falloff(q, params.radius, params.falloff_curve, params.inverse_falloff);
  vec3 x = (params.relative_to_modifier != 0 ? q : p) * params.noise_scale + params.noise_phase +
           vec3(params.noise_phase_time);
  float v = vertex_modifier_noise3(x) - params.noise_base;
  if (params.absolute_noise_value != 0) v = abs(v);
  vec3 direction = n;
  if (params.displacement_mode == DISPLACEMENT_MODE_RADIAL) {
    vec3 r = p - region_centre(params.transforms);
    direction = dot(r, r) > 1e-12 ? normalize(r) : n;
  }
  vec3 offset = direction * params.strength * (v * w * modifier_factor.factor);
  if (global) offset = inverse(mat3(to_space)) * offset;
  vtx_input.pos.xyz += offset;
}

#endif
