// From Position: the value is the x coordinate of the chain's position taken
// through the node's transform (T x R x S, not inverted): a linear gradient
// whose direction the rotation picks, whose slope the scale sets and whose
// zero the position shifts. Combined with the factor by "Modifier Function".
#ifndef FROM_POSITION_FACTOR_INL_COMP
#define FROM_POSITION_FACTOR_INL_COMP

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>
#include <shaders/modifier_factor/factor_function_inl.comp>

struct ModifierFactorPosition_Params {
  mat4 transform;         // 0
  int modifier_function;  // 64
};

void modifier_factor_from_position(ModifierFactorPosition_Params params, inout ModifierFactor modifier_factor,
                                   CoordinateSystemTrasforms cs_transforms) {
  float v = (params.transform * vec4(modifier_factor.position, 1.0)).x;
  modifier_factor.factor = modifier_factor_combine_value(params.modifier_function, modifier_factor.factor, v);
}

#endif
