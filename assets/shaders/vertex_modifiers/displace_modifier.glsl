// Displace: a constant offset and an offset along the vertex normal (per axis),
// both weighted by the running factor. With "Global" influence the constant
// offset is given along the world axes and is carried back into the vertex's
// own space; "Per Instance" takes it in the vertex's own space.
#ifndef DISPLACE_MODIFIER_GLSL
#define DISPLACE_MODIFIER_GLSL

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>

struct VertexModifierDisplaceParams {
  vec3 normal_displacement;          // 0
  float normal_displacement_factor;  // 12
  vec3 displacement;                 // 16
  float displacement_factor;         // 28
  int influence_scope;               // 32
};

void vertex_modifier_displace_apply(VertexModifierDisplaceParams params, inout ModifierFactor modifier_factor,
                                    inout VertexInput vtx_input, CoordinateSystemTrasforms cs_transforms) {
  vec3 offset = params.displacement * params.displacement_factor;
  if (params.influence_scope == INFLUENCE_SCOPE_GLOBAL) {
    mat4 local_to_world = mat_mul_affine(cs_transforms.mat_local_to_instance, cs_transforms.mat_local_to_model);
    offset = inverse(mat3(local_to_world)) * offset;
  }
  offset += vtx_input.normal * params.normal_displacement * params.normal_displacement_factor;
  vtx_input.pos.xyz += offset * modifier_factor.factor;
}

#endif
