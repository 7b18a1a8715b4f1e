// The second instance randomizer. Per instance, three random vec3 in [-0.5, 0.5)
// (position, rotation, scale) are drawn from the seed "Randomization Input"
// selects ("None": all zero, so only the bases act); each channel's value is
// base * base factor + range * range factor * random, applied as by the first
// randomizer (position added or, replaced, moved towards; rotation in radians,
// Euler Y * X * Z, and scale on top of the linear part or replacing it), weighted
// by the running factor. No region, no colour.
#ifndef RANDOMIZER_INL_V2_COMP
#define RANDOMIZER_INL_V2_COMP

#include <shaders/instance_modifiers/instance_modifier_common.glsl>
#include <shaders/instance_modifiers/instance_modifier_random.glsl>
#include <shaders/instance_modifiers/instance_modifier_rotation.glsl>

struct InstanceModifierRandomizerV2_Params {
  int replace_rotation_scale;   // 0
  int reserved0;                // 4
  int replace_position;         // 8
  int randomization_input;      // 12
  vec3 position_base;           // 16
  float position_base_factor;   // 28
  vec3 position_range;          // 32
  float position_range_factor;  // 44
  vec3 rotation_base;           // 48
  float rotation_base_factor;   // 60
  vec3 rotation_range;          // 64
  float rotation_range_factor;  // 76
  vec3 scale_base;              // 80
  float scale_base_factor;      // 92
  vec3 scale_range;             // 96
  float scale_range_factor;     // 108
};

void instance_modifier_randomizer_v2(InstanceModifierRandomizerV2_Params params, inout ModifierFactor modifier_factor,
                                     inout InstanceData instance, uint id) {
  float w = modifier_factor.factor;
  uint seed = instance_modifier_seed(params.randomization_input, id, instance);
  float on = params.randomization_input == 3 ? 0.0 : 1.0;
  vec3 p = params.position_base * params.position_base_factor +
           params.position_range * params.position_range_factor * instance_modifier_random3(seed, 0u) * on;
  vec3 a = params.rotation_base * params.rotation_base_factor +
           params.rotation_range * params.rotation_range_factor * instance_modifier_random3(seed, 3u) * on;
  vec3 s = params.scale_base * params.scale_base_factor +
           params.scale_range * params.scale_range_factor * instance_modifier_random3(seed, 6u) * on;

  vec3 pos = instance_position(instance);
  mat4 m = instance_matrix(instance);
  mat3 linear = mat3(m);
  mat3 rs_replaced = instance_modifier_euler(a) * mat3(vec3(s.x, 0.0, 0.0), vec3(0.0, s.y, 0.0), vec3(0.0, 0.0, s.z));
  vec3 sw = mix(vec3(1.0), s, w);
  mat3 rs_applied = instance_modifier_euler(a * w) * linear *
                    mat3(vec3(sw.x, 0.0, 0.0), vec3(0.0, sw.y, 0.0), vec3(0.0, 0.0, sw.z));
  mat3 replaced = mat3(mix(linear[0], rs_replaced[0], w), mix(linear[1], rs_replaced[1], w),
                       mix(linear[2], rs_replaced[2], w));
  linear = params.replace_rotation_scale != 0 ? replaced : rs_applied;
  vec3 new_pos = params.replace_position != 0 ? mix(pos, p, w) : pos + p * w;

  m[0].xyz = linear[0];
  m[1].xyz = linear[1];
  m[2].xyz = linear[2];
  m[3].xyz = new_pos;
  instance_set_matrix(instance, m);
}

#endif
