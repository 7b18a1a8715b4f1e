// Colorize: gives the vertex a new colour and alpha and mixes them into the ones
// it has ("Mixing Mode": 0 override, 1 modulate, 2 add).
//  - Without a gradient the new colour is "Color"; the running factor scales
//    both blend amounts, so a factor chain fades the colour in.
//  - With a gradient the running factor (0..1) is the position along it, read
//    from the gradient texture's row (128 samples, linear between them); the
//    gradient's alpha multiplies "Alpha" and the blends are used as they stand.
#ifndef COLORIZE_MODIFIER_GLSL
#define COLORIZE_MODIFIER_GLSL

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>

uniform sampler2D s_Gradients;

struct VertexModifierColorizeParams {
  vec3 color;         // 0
  float alpha;        // 12
  int use_gradient;   // 16
  float color_blend;  // 20
  float alpha_blend;  // 24
  int gradient_row;   // 28
  int mixing_mode;    // 32
};

#define COLORIZE_MIX_OVERRIDE 0
#define COLORIZE_MIX_MODULATE 1
#define COLORIZE_MIX_ADD 2

// The gradient of `row` at u in 0..1 (clamped): rgb and alpha.
vec4 vertex_modifier_colorize_gradient(int row, float u) {
  float x = clamp(u, 0.0, 1.0) * 127.0;
  int i0 = int(floor(x));
  int i1 = min(i0 + 1, 127);
  int r = clamp(row, 0, 255);
  return mix(texelFetch(s_Gradients, ivec2(i0, r), 0), texelFetch(s_Gradients, ivec2(i1, r), 0), x - float(i0));
}

vec4 vertex_modifier_colorize_combine(vec4 old_value, vec4 new_value, int mode) {
  if (mode == COLORIZE_MIX_MODULATE) return old_value * new_value;
  if (mode == COLORIZE_MIX_ADD) return old_value + new_value;
  return new_value;
}

void vertex_modifier_colorize_apply(VertexModifierColorizeParams params, inout ModifierFactor modifier_factor,
                                    inout VertexInput vtx_input) {
  vec4 value = vec4(params.color, params.alpha);
  float color_blend = params.color_blend;
  float alpha_blend = params.alpha_blend;
  if (params.use_gradient != 0 && params.gradient_row >= 0) {
    vec4 g = vertex_modifier_colorize_gradient(params.gradient_row, modifier_factor.factor);
    value = vec4(g.rgb, g.a * params.alpha);
  } else {
    color_blend *= modifier_factor.factor;
    alpha_blend *= modifier_factor.factor;
  }
  vec4 target = vertex_modifier_colorize_combine(vtx_input.color, value, params.mixing_mode);
  vtx_input.color.rgb = mix(vtx_input.color.rgb, target.rgb, color_blend);
  vtx_input.color.a = mix(vtx_input.color.a, target.a, alpha_blend);
}

#endif
