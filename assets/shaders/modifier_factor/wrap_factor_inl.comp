// Wrap: f is folded periodically into [low, high), low and high being "Min"
// and "Max" in either order. An empty range (equal ends) gives its end.
#ifndef WRAP_FACTOR_INL_COMP
#define WRAP_FACTOR_INL_COMP

struct ModifierFactorWrap_Params {
  float minimum;  // 0
  float maximum;  // 4
};

void modifier_factor_wrap(ModifierFactorWrap_Params params, inout ModifierFactor modifier_factor) {
  float low = min(params.minimum, params.maximum);
  float span = max(params.minimum, params.maximum) - low;
  bool empty_range = span < 1e-12;
  float t = (modifier_factor.factor - low) / (empty_range ? 1.0 : span);
  modifier_factor.factor = empty_range ? low : low + (t - floor(t)) * span;
}

#endif
