// Random numbers of the instance randomizers: one seed per instance, taken from
// the input a node selects, and numbers drawn from it by integer hashing, so the
// same instance and input give the same numbers in every frame and run.
#ifndef INSTANCE_MODIFIER_RANDOM_GLSL
#define INSTANCE_MODIFIER_RANDOM_GLSL

#include <shaders/instance_modifiers/instance_modifier_common.glsl>

uint instance_modifier_hash(uint x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

// The seed of the instance: 0 its index, 1 its position (bit for bit), 2 its
// spawn hash; any other input seeds with 0.
uint instance_modifier_seed(int input_kind, uint id, InstanceData instance) {
  vec3 p = instance_position(instance);
  uint by_position = instance_modifier_hash(floatBitsToUint(p.x) ^
                                            instance_modifier_hash(floatBitsToUint(p.y) ^
                                                                   instance_modifier_hash(floatBitsToUint(p.z))));
  uint by_id = instance_modifier_hash(id + 0x68e31da4u);
  uint by_hash = instance_modifier_hash(instance.hash ^ 0xb5297a4du);
  return input_kind == 0 ? by_id : (input_kind == 1 ? by_position : (input_kind == 2 ? by_hash : 0u));
}

// Number `k` of the seed, in [0, 1).
float instance_modifier_random(uint seed, uint k) {
  return float(instance_modifier_hash(seed ^ instance_modifier_hash(k * 0x9e3779b9u + 1u)) >> 8) / 16777216.0;
}

// Three numbers (k, k + 1, k + 2) in [-0.5, 0.5).
vec3 instance_modifier_random3(uint seed, uint k) {
  return vec3(instance_modifier_random(seed, k), instance_modifier_random(seed, k + 1u),
              instance_modifier_random(seed, k + 2u)) -
         0.5;
}

#endif
