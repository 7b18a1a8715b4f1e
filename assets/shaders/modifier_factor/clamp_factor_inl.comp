// Clamp: f is bounded below by "Lower Bound" and above by "Upper Bound", each
// side only while it is enabled (the lower bound first, so with crossed bounds
// the upper one wins).
#ifndef CLAMP_FACTOR_INL_COMP
#define CLAMP_FACTOR_INL_COMP

struct ModifierFactorClamp_Params {
  float lower_bound;        // 0
  float upper_bound;        // 4
  int lower_bound_enabled;  // 8
  int upper_bound_enabled;  // 12
};

void modifier_factor_clamp(ModifierFactorClamp_Params params, inout ModifierFactor modifier_factor) {
  float f = modifier_factor.factor;
  f = params.lower_bound_enabled != 0 ? max(f, params.lower_bound) : f;
  f = params.upper_bound_enabled != 0 ? min(f, params.upper_bound) : f;
  modifier_factor.factor = f;
}

#endif
