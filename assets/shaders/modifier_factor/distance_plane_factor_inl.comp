// Distance Plane: the signed distance of the chain's position from the XY
// plane of the gizmo frame (in frame units, "Range" counting as one), shaped by
// the falloff curve: 0 behind the plane, the curve from 0 to 1 over one unit
// in front of it, 1 beyond.
//  - "Mirror Domain": both sides count (the absolute distance);
//  - "Repeat Domain": the falloff repeats every unit;
//  - "Inverse Falloff": 1 minus the curve's value;
//  - "Influence Scope": "Per Instance" takes the chain's position as it is
//    (each instance meets the plane in its own space), "Global" takes it
//    through the instance transform into the renderer's object space, where the
//    params frame sits.
#ifndef DISTANCE_PLANE_FACTOR_INL_COMP
#define DISTANCE_PLANE_FACTOR_INL_COMP

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>
#include <shaders/materials/commons_curves.glsl>
#include <shaders/modifier_factor/factor_function_inl.comp>

struct ModifierFactorDistancePlane_Params {
  mat4 frame_inverse;     // 0: positions into the gizmo frame
  int falloff_curve;      // 64: curve row
  int inverse_falloff;    // 68
  int mirror_domain;      // 72
  int repeat_domain;      // 76
  int influence_scope;    // 80
  int modifier_function;  // 84
};

void modifier_factor_distance_plane(ModifierFactorDistancePlane_Params params, inout ModifierFactor modifier_factor,
                                    CoordinateSystemTrasforms cs_transforms) {
  vec3 instance_p = vector_transform_by_mat43(modifier_factor.position, cs_transforms.mat_local_to_instance).xyz;
  vec3 p = params.influence_scope == INFLUENCE_SCOPE_GLOBAL ? instance_p : modifier_factor.position;
  float d = (params.frame_inverse * vec4(p, 1.0)).z;
  d = params.mirror_domain != 0 ? abs(d) : d;
  d = params.repeat_domain != 0 ? fract(d) : d;
  float v = curve_value(params.falloff_curve, d);
  v = params.inverse_falloff != 0 ? 1.0 - v : v;
  modifier_factor.factor = modifier_factor_combine_value(params.modifier_function, modifier_factor.factor, v);
}

#endif
