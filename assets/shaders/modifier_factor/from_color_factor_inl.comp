// From Color: v = dot(colour, "Color Factor"), the colour being the vertex's
// "VTXAlbedo" with alpha 1, or white for a geometry without colours or a vertex
// the stage made itself. The default weights (0.33 each for red, green and
// blue, 0 for alpha) give about the mean of the three channels. Combined with
// the factor by "Modifier Function". The consumer's stage provides the
// geometry vertex as `modifier_vertex_index` and the attribute mask in
// `geometry_info`.
#ifndef FROM_COLOR_FACTOR_INL_COMP
#define FROM_COLOR_FACTOR_INL_COMP

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>
#include <shaders/modifier_factor/factor_function_inl.comp>

layout(std430) readonly buffer VTXAlbedo { float albedo[]; } vtx_albedo;

struct ModifierFactorFromColor_Params {
  vec4 color_factor;      // 0
  int modifier_function;  // 16
};

#define MODIFIER_FACTOR_ATTRIBUTE_BIT_ALBEDO 4u

void modifier_factor_from_color(ModifierFactorFromColor_Params params, inout ModifierFactor modifier_factor,
                                CoordinateSystemTrasforms cs_transforms) {
  vec4 color = vec4(1.0);
  uint vertex = modifier_vertex_index;
  if (vertex != 0xFFFFFFFFu && vertex < geometry_info.vertex_count &&
      (geometry_info.attribute_mask & MODIFIER_FACTOR_ATTRIBUTE_BIT_ALBEDO) != 0u) {
    // Slot offsets place GPU-allocated geometry in the shared data buffer (0 for
    // geometry with buffers of its own).
    const uint a = geometry_info.slots[2].x + 3u * vertex;
    color.rgb = vec3(vtx_albedo.albedo[a], vtx_albedo.albedo[a + 1u], vtx_albedo.albedo[a + 2u]);
  }
  float v = dot(color, params.color_factor);
  modifier_factor.factor = modifier_factor_combine_value(params.modifier_function, modifier_factor.factor, v);
}

#endif
