// The instance randomizer. Per instance, three random vec3 in [-0.5, 0.5) (one
// each for position, rotation and scale) and one number for the colour are drawn
// from the seed "Randomization Input" selects; each channel's value is
// base + range * random * randomness:
//  - position: added to the instance's position (or, with "Replace Position",
//    the position moves towards the value itself);
//  - rotation (radians, Euler Y * X * Z) and scale: applied on top of the
//    instance's linear part (rotation first, scale along its own axes), or with
//    "Replace Rotation/Scale" the linear part moves towards rotation * scale;
//  - colour: with a gradient row, the gradient at the colour number.
// Everything is weighted by w = falloff * running factor, where the falloff is
// the falloff curve of 1 - d, d the instance's distance from the box centre in
// units of its half extents (the largest over the axes), so 1 at the centre and
// 0 on and outside the box; "Inverse Falloff" takes 1 - curve instead.
#ifndef RANDOMIZER_INL_COMP
#define RANDOMIZER_INL_COMP

#include <shaders/instance_modifiers/instance_modifier_common.glsl>
#include <shaders/instance_modifiers/instance_modifier_gradient.glsl>
#include <shaders/instance_modifiers/instance_modifier_random.glsl>
#include <shaders/instance_modifiers/instance_modifier_rotation.glsl>
#include <shaders/materials/commons_curves.glsl>

struct InstanceModifierRandomizer_Params {
  vec3 position;                // 0
  int falloff_curve_row;        // 12
  vec3 falloff_half_extents;    // 16
  int inverse_falloff;          // 28
  vec3 position_base;           // 32
  int reserved0;                // 44
  vec3 position_range;          // 48
  int replace_rotation_scale;   // 60
  vec3 rotation_base;           // 64
  int replace_position;         // 76
  vec3 rotation_range;          // 80
  int randomization_input;      // 92
  vec3 scale_base;              // 96
  int gradient_row;             // 108
  vec3 scale_range;             // 112
  float randomness;             // 124
};

void instance_modifier_randomizer(InstanceModifierRandomizer_Params params, inout ModifierFactor modifier_factor,
                                  inout InstanceData instance, uint id) {
  vec3 pos = instance_position(instance);
  vec3 local = abs(pos - params.position) / max(abs(params.falloff_half_extents), vec3(1e-20));
  float d = max(local.x, max(local.y, local.z));
  float falloff = curve_value(params.falloff_curve_row, clamp(1.0 - d, 0.0, 1.0));
  falloff = params.inverse_falloff != 0 ? 1.0 - falloff : falloff;
  float w = falloff * modifier_factor.factor;

  uint seed = instance_modifier_seed(params.randomization_input, id, instance);
  vec3 p = params.position_base + params.position_range * instance_modifier_random3(seed, 0u) * params.randomness;
  vec3 a = params.rotation_base + params.rotation_range * instance_modifier_random3(seed, 3u) * params.randomness;
  vec3 s = params.scale_base + params.scale_range * instance_modifier_random3(seed, 6u) * params.randomness;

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

  vec3 graded = instance_modifier_gradient(params.gradient_row, instance_modifier_random(seed, 9u)).rgb;
  instance.color.rgb = params.gradient_row >= 0 ? mix(instance.color.rgb, graded, w) : instance.color.rgb;
}

#endif
