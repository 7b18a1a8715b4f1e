// Frustum Cull: the chain's position, taken into the world (instance transform,
// then model) and through the gizmo frame, is tested against the view frustum
// of the "Geometry" pass's camera; the factor is kept inside and becomes 0
// outside (or behind the camera).
#ifndef FRUSTUM_CULL_FACTOR_INL_COMP
#define FRUSTUM_CULL_FACTOR_INL_COMP

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>

struct ModifierFactorFrustumCull_Params {
  mat4 frame_inverse;  // 0: positions into the gizmo frame
  mat4 view;           // 64
  mat4 projection;     // 128
};

void modifier_factor_frustum_cull(ModifierFactorFrustumCull_Params params, inout ModifierFactor modifier_factor,
                                  CoordinateSystemTrasforms cs_transforms) {
  mat4 local_to_world = mat_mul_affine(cs_transforms.mat_local_to_instance, cs_transforms.mat_local_to_model);
  vec3 world = vector_transform_by_mat43(modifier_factor.position, local_to_world).xyz;
  vec3 p = (params.frame_inverse * vec4(world, 1.0)).xyz;
  vec4 clip = params.projection * (params.view * vec4(p, 1.0));
  bool inside = clip.w > 0.0 && all(lessThanEqual(abs(clip.xyz), vec3(clip.w)));
  modifier_factor.factor = inside ? modifier_factor.factor : 0.0;
}

#endif
