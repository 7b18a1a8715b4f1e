// Quantize Position: snaps the chain's position to the nearest point of a grid
// ("Step" per axis, shifted by "Offset") on the axes switched on. An axis whose
// step is 0 is left as it is.
#ifndef QUANTIZE_POSITION_FACTOR_INL_COMP
#define QUANTIZE_POSITION_FACTOR_INL_COMP

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>

struct ModifierFactorQuantizePosition_Params {
  vec3 step;       // 0
  vec3 offset;     // 16
  int quantize_x;  // 28
  int quantize_y;  // 32
  int quantize_z;  // 36
};

void modifier_factor_quantize_position(ModifierFactorQuantizePosition_Params params,
                                       inout ModifierFactor modifier_factor, CoordinateSystemTrasforms cs_transforms) {
  vec3 p = modifier_factor.position;
  bvec3 usable = greaterThanEqual(abs(params.step), vec3(1e-12));
  vec3 step = mix(vec3(1.0), params.step, usable);
  vec3 snapped = floor((p - params.offset) / step + 0.5) * step + params.offset;
  bvec3 on = bvec3(params.quantize_x != 0 && usable.x, params.quantize_y != 0 && usable.y,
                   params.quantize_z != 0 && usable.z);
  modifier_factor.position = mix(p, snapped, on);
}

#endif
