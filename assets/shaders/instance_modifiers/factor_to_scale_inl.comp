// Factor to scale: the target scale is "Scale" times the running factor, per
// axis of the instance (the lengths of the columns of its linear part):
//  0 override: the axis gets the target length;
//  1 modulate: the axis length is multiplied by the target;
//  2 add:      the target is added to the axis length.
// A zero-length axis stays zero (it has no direction to scale along).
#ifndef FACTOR_TO_SCALE_INL_COMP
#define FACTOR_TO_SCALE_INL_COMP

#include <shaders/instance_modifiers/instance_modifier_common.glsl>

struct InstanceModifierFactorToScale_Params {
  vec3 scale;       // 0
  int mixing_mode;  // 12
};

void instance_modifier_factor_to_scale(InstanceModifierFactorToScale_Params params,
                                       inout ModifierFactor modifier_factor, inout InstanceData instance) {
  mat4 m = instance_matrix(instance);
  vec3 old_len = vec3(length(m[0].xyz), length(m[1].xyz), length(m[2].xyz));
  vec3 target = params.scale * modifier_factor.factor;
  // Selects rather than branches on the mode.
  vec3 new_len = params.mixing_mode == 1 ? old_len * target : (params.mixing_mode == 2 ? old_len + target : target);
  vec3 k = mix(vec3(0.0), new_len / max(old_len, vec3(1e-30)), greaterThan(old_len, vec3(0.0)));
  m[0].xyz *= k.x;
  m[1].xyz *= k.y;
  m[2].xyz *= k.z;
  instance_set_matrix(instance, m);
}

#endif
