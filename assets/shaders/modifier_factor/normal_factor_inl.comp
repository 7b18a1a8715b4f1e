// Normal: the value is the cosine between the vertex normal and "Direction",
// clamped at 0 ("Wrap Around" off) or mapped from -1..1 onto 0..1 ("Wrap
// Around" on); a zero direction or normal gives 0. "Influence Scope": "Global"
// compares the normal in the world, "Per Instance" in the vertex's own space.
// Combined with the factor by "Modifier Function".
//
// The call reads the normal of the consumer's `vtx_input` at the link's place
// in the chain (after the vertex modifiers before it), through the macro below.
#ifndef NORMAL_FACTOR_INL_COMP
#define NORMAL_FACTOR_INL_COMP

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>
#include <shaders/modifier_factor/factor_function_inl.comp>

struct ModifierFactorNormal_Params {
  vec3 direction;         // 0
  int wrap_around;        // 12
  int modifier_function;  // 16
  int influence_scope;    // 20
};

void modifier_factor_normal_apply(ModifierFactorNormal_Params params, inout ModifierFactor modifier_factor,
                                  CoordinateSystemTrasforms cs_transforms, vec3 normal) {
  mat4 local_to_world = mat_mul_affine(cs_transforms.mat_local_to_instance, cs_transforms.mat_local_to_model);
  vec3 world_n = transpose(inverse(mat3(local_to_world))) * normal;
  vec3 n = params.influence_scope == INFLUENCE_SCOPE_GLOBAL ? world_n : normal;
  bool usable = length(n) > 1e-12 && length(params.direction) > 1e-12;
  float c = dot(n / max(length(n), 1e-12), params.direction / max(length(params.direction), 1e-12));
  float v = usable ? (params.wrap_around != 0 ? c * 0.5 + 0.5 : max(c, 0.0)) : 0.0;
  modifier_factor.factor = modifier_factor_combine_value(params.modifier_function, modifier_factor.factor, v);
}

#define modifier_factor_normal(params, factor_record, transforms) \
  modifier_factor_normal_apply(params, factor_record, transforms, vtx_input.normal)

#endif
