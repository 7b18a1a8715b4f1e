// Range Remap: f between "Input Min" and "Input Max" maps linearly onto
// "Output Min" .. "Output Max". Below "Input Min" (or above "Input Max") the
// item of that side applies:
//   0 "Clamp": the output of the nearer input end;
//   1 "Wrap": the mapping repeats periodically over the input range;
//   2 "Keep": f passes unchanged;
//   3 "Set To Zero", 4 "Set To One".
// With "Input Min" equal to "Input Max" nothing is divided: f below the input
// value is below, above it is above, and f equal to it gives "Output Min".
#ifndef RANGEREMAP_FACTOR_INL_COMP
#define RANGEREMAP_FACTOR_INL_COMP

struct ModifierFactorRangeRemap_Params {
  float input_min;        // 0
  float input_max;        // 4
  float output_min;       // 8
  float output_max;       // 12
  int min_out_of_bounds;  // 16
  int max_out_of_bounds;  // 20
};

// Written without branches on the params: every candidate is computed and the
// result selected.
void modifier_factor_range_remap(ModifierFactorRangeRemap_Params params, inout ModifierFactor modifier_factor) {
  float f = modifier_factor.factor;
  float span = params.input_max - params.input_min;
  bool empty_range = abs(span) <= 1e-12;
  float t = (f - params.input_min) / (empty_range ? 1.0 : span);
  t = empty_range ? 0.0 : t;
  bool below = empty_range ? f < params.input_min : t < 0.0;
  bool above = empty_range ? f > params.input_min : t > 1.0;
  int item = below ? params.min_out_of_bounds : params.max_out_of_bounds;
  float edge = below ? params.output_min : params.output_max;
  float wrapped = mix(params.output_min, params.output_max, t - floor(t));
  float outside = item == 1 ? wrapped : (item == 2 ? f : (item == 3 ? 0.0 : (item == 4 ? 1.0 : edge)));
  float inside = mix(params.output_min, params.output_max, t);
  modifier_factor.factor = (below || above) ? outside : inside;
}

#endif
