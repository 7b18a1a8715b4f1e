// Twist: turns the region about its twist axis (through the region's centre, in
// region space) by "Angle" radians per unit along that axis.
//  - "Blend Angle": the angle is weighted by the falloff;
//  - "Blend Transformed Position": the fully twisted position is blended with
//    the untwisted one by the falloff.
// Normals turn with their vertex.
#ifndef TWIST_MODIFIER_GLSL
#define TWIST_MODIFIER_GLSL

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>
#include <shaders/vertex_modifiers/vertex_modifier_region.glsl>

struct VertexModifierTwistParams {
  VertexModifierRegionTransforms transforms;  // 0
  vec3 twist_axis;                            // 384
  float angle;                                // 396: radians
  vec3 position;                              // 400
  int blend_mode;                             // 412: 1 blends positions
  vec3 radius;                                // 416
  int falloff_curve;                          // 428: curve row
  int inverse_falloff;                        // 432
};

// v turned by `angle` radians about the unit axis a (right-handed).
vec3 twist_rotate(vec3 v, vec3 a, float angle) {
  float c = cos(angle);
  float s = sin(angle);
  return v * c + cross(a, v) * s + a * (dot(a, v) * (1.0 - c));
}

void vertex_modifier_twist_apply(VertexModifierTwistParams params, inout VertexInput vtx_input) {
  float axis_length = length(params.twist_axis);
  vec3 axis = axis_length > 1e-6 ? params.twist_axis / axis_length : vec3(0.0, 0.0, 1.0);
  vec3 q = region_point(params.transforms, vtx_input.pos.xyz);
  vec3 n = region_vector(params.transforms, vtx_input.normal);
  float w = region_falloff(q, params.radius, params.falloff_curve, params.inverse_falloff);
  float full = params.angle * dot(q, axis);
  vec3 turned;
  vec3 turned_normal;
  if (params.blend_mode != 0) {
    turned = mix(q, twist_rotate(q, axis, full), w);
    turned_normal = mix(n, twist_rotate(n, axis, full), w);
  } else {
    turned = twist_rotate(q, axis, full * w);
    turned_normal = twist_rotate(n, axis, full * w);
  }
  vtx_input.pos.xyz = region_point_back(params.transforms, turned);
  vec3 normal = region_vector_back(params.transforms, turned_normal);
  if (dot(normal, normal) > 1e-12) vtx_input.normal = normalize(normal);
}

#endif
