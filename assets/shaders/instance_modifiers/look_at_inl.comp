// Look at: turns the instance so that its axis "Axis" (0 X, 1 Y, 2 Z; the
// direction of that column of its linear part) points at "Position", or away
// from it with "Look Away", by the shortest rotation about the instance's own
// position. The instance keeps its scale and position; an instance at the point
// itself, or with a zero-length axis, is left as it is. The factor is not read.
#ifndef LOOK_AT_INL_COMP
#define LOOK_AT_INL_COMP

#include <shaders/instance_modifiers/instance_modifier_common.glsl>
#include <shaders/instance_modifiers/instance_modifier_rotation.glsl>

struct InstanceModifierLookAt_Params {
  vec3 position;  // 0
  int look_away;  // 12
  int axis;       // 16
};

void instance_modifier_look_at(InstanceModifierLookAt_Params params, inout ModifierFactor modifier_factor,
                               inout InstanceData instance, uint id) {
  mat4 m = instance_matrix(instance);
  mat3 linear = mat3(m);
  int a = clamp(params.axis, 0, 2);
  vec3 axis = linear[a];
  vec3 to_target = params.position - instance_position(instance);
  to_target = params.look_away != 0 ? -to_target : to_target;
  float axis_len = length(axis);
  float target_len = length(to_target);
  bool usable = axis_len > 1e-20 && target_len > 1e-20;
  mat3 r = instance_modifier_rotation_between(axis / max(axis_len, 1e-20), to_target / max(target_len, 1e-20));
  linear = usable ? r * linear : linear;
  m[0].xyz = linear[0];
  m[1].xyz = linear[1];
  m[2].xyz = linear[2];
  instance_set_matrix(instance, m);
}

#endif
