// Instance ID: v = ((instance index x "Multiplier") mod "Range") + "Base", the
// modulo taking the sign of "Range" (GLSL mod); a "Range" of 0 (below 1e-6)
// has no modulo to take and gives v = "Base". Combined with the factor by
// "Modifier Function". The consumer's stage provides the index as
// `modifier_instance_index`.
#ifndef INSTANCE_ID_FACTOR_INL_COMP
#define INSTANCE_ID_FACTOR_INL_COMP

#include <shaders/modifier_factor/factor_function_inl.comp>

struct ModifierFactorInstanceID_Params {
  int modifier_function;  // 0
  float multiplier;       // 4
  float range;            // 8
  float base;             // 12
};

void modifier_factor_instance_id(ModifierFactorInstanceID_Params params, inout ModifierFactor modifier_factor) {
  float x = float(modifier_instance_index) * params.multiplier;
  bool no_range = abs(params.range) < 1e-6;
  float range = no_range ? 1.0 : params.range;
  float m = no_range ? 0.0 : x - range * floor(x / range);
  float v = m + params.base;
  modifier_factor.factor = modifier_factor_combine_value(params.modifier_function, modifier_factor.factor, v);
}

#endif
