// Curve Transfer: the place of f in the input range ("Input Range Min" at the
// curve's start, "Input Range Max" at its last key) selects a point on the
// curve row, clamped to the curve; f becomes the curve there times "Output
// Amplitude" plus "Output Base Value". An empty input range (equal ends) is a
// step: the curve's start below the input value, its end from it on.
#ifndef CURVE_TRANSFER_FACTOR_INL_COMP
#define CURVE_TRANSFER_FACTOR_INL_COMP

#include <shaders/materials/commons_curves.glsl>

struct ModifierFactorCurveTransfer_Params {
  int curve_row;    // 0
  float input_min;  // 4
  float input_max;  // 8
  float amplitude;  // 12
  float base;       // 16
};

void modifier_factor_curve_transfer(ModifierFactorCurveTransfer_Params params, inout ModifierFactor modifier_factor) {
  float f = modifier_factor.factor;
  float span = params.input_max - params.input_min;
  bool empty_range = abs(span) <= 1e-12;
  float t = (f - params.input_min) / (empty_range ? 1.0 : span);
  t = empty_range ? (f >= params.input_min ? 1.0 : 0.0) : t;
  modifier_factor.factor = curve_value(params.curve_row, t) * params.amplitude + params.base;
}

#endif
