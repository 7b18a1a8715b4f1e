// Hash: v = "Base" + "Range" x h, h a pseudo-random number in [0, 1) hashed
// from floor(instance index x "Multiplier") (a multiplier below 1 gives runs of
// instances one value). Nothing is divided, so any "Range" (also 0) is safe.
// Combined with the factor by "Modifier Function". The consumer's stage
// provides the index as `modifier_instance_index`.
#ifndef HASH_FACTOR_INL_COMP
#define HASH_FACTOR_INL_COMP

#include <shaders/modifier_factor/factor_function_inl.comp>

struct ModifierFactorHash_Params {
  int modifier_function;  // 0
  float multiplier;       // 4
  float range;            // 8
  float base;             // 12
};

// A 32-bit integer mix (xor-shift and multiply rounds).
uint modifier_factor_hash_u32(uint x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

void modifier_factor_hash(ModifierFactorHash_Params params, inout ModifierFactor modifier_factor) {
  uint key = uint(int(floor(float(modifier_instance_index) * params.multiplier)));
  float h = float(modifier_factor_hash_u32(key) >> 8) * (1.0 / 16777216.0);
  float v = params.base + params.range * h;
  modifier_factor.factor = modifier_factor_combine_value(params.modifier_function, modifier_factor.factor, v);
}

#endif
