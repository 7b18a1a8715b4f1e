// Factor to color: without a gradient the new colour is "Color" and the running
// factor fades it in; with a gradient the factor (0..1) is the position along
// it and the gradient's colour is taken whole. The new colour is mixed into the
// instance's colour by the mode (0 override, 1 modulate, 2 add); alpha is kept.
#ifndef FACTOR_TO_COLOR_INL_COMP
#define FACTOR_TO_COLOR_INL_COMP

#include <shaders/instance_modifiers/instance_modifier_common.glsl>
#include <shaders/instance_modifiers/instance_modifier_gradient.glsl>

struct InstanceModifierFactorToColor_Params {
  vec3 color;        // 0
  int use_gradient;  // 12
  int gradient_row;  // 16
  int mixing_mode;   // 20
};

void instance_modifier_factor_to_color(InstanceModifierFactorToColor_Params params,
                                       inout ModifierFactor modifier_factor, inout InstanceData instance) {
  bool gradient = params.use_gradient != 0 && params.gradient_row >= 0;
  vec3 value = gradient ? instance_modifier_gradient(params.gradient_row, modifier_factor.factor).rgb : params.color;
  float blend = gradient ? 1.0 : modifier_factor.factor;
  vec3 old_rgb = instance.color.rgb;
  vec3 target = params.mixing_mode == 1 ? old_rgb * value : (params.mixing_mode == 2 ? old_rgb + value : value);
  instance.color.rgb = mix(old_rgb, target, blend);
}

#endif
