// Distance Radial: the distance of the chain's position from the centre of the
// gizmo frame (in frame units: "Radius" counts as one on each axis), shaped by
// the falloff curve: 0 at the centre, 1 from one unit on.
//  - "Repeat Domain X/Y/Z": the frame repeats along that axis every two units,
//    so the regions tile touching each other;
//  - "Inverse Falloff": 1 minus the curve's value;
//  - "Influence Scope": "Global" takes the chain's position through the
//    instance transform and the model into the world, where the params frame
//    sits; "Per Instance" takes it as it is (the region follows each instance).
#ifndef DISTANCE_RADIAL_FACTOR_INL_COMP
#define DISTANCE_RADIAL_FACTOR_INL_COMP

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>
#include <shaders/materials/commons_curves.glsl>
#include <shaders/modifier_factor/factor_function_inl.comp>

struct ModifierFactorDistanceRadial_Params {
  mat4 frame_inverse;     // 0: positions into the gizmo frame
  int falloff_curve;      // 64: curve row
  int inverse_falloff;    // 68
  int repeat_x;           // 72
  int repeat_y;           // 76
  int repeat_z;           // 80
  int influence_scope;    // 84
  int modifier_function;  // 88
};

void modifier_factor_distance_radial(ModifierFactorDistanceRadial_Params params, inout ModifierFactor modifier_factor,
                                     CoordinateSystemTrasforms cs_transforms) {
  mat4 local_to_world = mat_mul_affine(cs_transforms.mat_local_to_instance, cs_transforms.mat_local_to_model);
  vec3 world_p = vector_transform_by_mat43(modifier_factor.position, local_to_world).xyz;
  vec3 p = params.influence_scope == INFLUENCE_SCOPE_GLOBAL ? world_p : modifier_factor.position;
  vec3 q = (params.frame_inverse * vec4(p, 1.0)).xyz;
  vec3 repeated = mod(q + 1.0, 2.0) - 1.0;
  q = mix(q, repeated, bvec3(params.repeat_x != 0, params.repeat_y != 0, params.repeat_z != 0));
  float v = curve_value(params.falloff_curve, length(q));
  v = params.inverse_falloff != 0 ? 1.0 - v : v;
  modifier_factor.factor = modifier_factor_combine_value(params.modifier_function, modifier_factor.factor, v);
}

#endif
