// The region of the gizmo-placed vertex modifiers: the six matrices their params
// records start with, and the falloff over the region.
//
// The region's matrix M (the gizmo's G, or G under a parent) places the region in
// the space of the points it is given: the vertex's own space for modifiers
// that work per instance, the world for global ones. Points are taken into the
// region with the inverse of M and brought back with M. The falloff curve is
// read over the closeness to the region's centre, 1 - |q / Radius|: 1 at the
// centre, 0 on the region's boundary and beyond (so the default linear curve
// fades the effect out towards the boundary); "Inverse Falloff" takes 1 minus
// the weight.
#ifndef VERTEX_MODIFIER_REGION_GLSL
#define VERTEX_MODIFIER_REGION_GLSL

#include <shaders/materials/commons_curves.glsl>

struct VertexModifierRegionTransforms {
  mat4 model_inverse;   // 0: inverse of M
  mat4 model;           // 64: M
  mat4 gizmo;           // 128: G
  mat4 gizmo_inverse;   // 192: inverse of G
  mat4 region;          // 256: M, then the inverse of G
  mat4 region_inverse;  // 320
};

vec3 region_point(VertexModifierRegionTransforms t, vec3 p) { return (t.model_inverse * vec4(p, 1.0)).xyz; }
vec3 region_point_back(VertexModifierRegionTransforms t, vec3 q) { return (t.model * vec4(q, 1.0)).xyz; }
vec3 region_vector(VertexModifierRegionTransforms t, vec3 v) { return mat3(t.model_inverse) * v; }
vec3 region_vector_back(VertexModifierRegionTransforms t, vec3 v) { return mat3(t.model) * v; }
vec3 region_centre(VertexModifierRegionTransforms t) { return t.model[3].xyz; }

// The weight of the region point q (region extent `radius` per axis).
float region_falloff(vec3 q, vec3 radius, int curve_row, int inverse_falloff) {
  vec3 extent = max(abs(radius), vec3(1e-6));
  float w = curve_value(curve_row, 1.0 - length(q / extent));
  return inverse_falloff != 0 ? 1.0 - w : w;
}

// "Displacement Mode" items.
#define DISPLACEMENT_MODE_ALONG_NORMAL 0
#define DISPLACEMENT_MODE_RADIAL 1

#endif
