// From Custom: v is the vertex's custom integer, from "VTXCustom0" (second
// field 0) or "VTXCustom1" (1), as a float; 0 for a geometry without that
// channel or a vertex the stage made itself. Combined with the factor by
// "Modifier Function". The consumer's stage provides the geometry vertex as
// `modifier_vertex_index` and the attribute mask in `geometry_info`.
#ifndef FROM_CUSTOM_FACTOR_INL_COMP
#define FROM_CUSTOM_FACTOR_INL_COMP

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>
#include <shaders/modifier_factor/factor_function_inl.comp>

layout(std430) readonly buffer VTXCustom0 { int values[]; } vtx_custom0;
layout(std430) readonly buffer VTXCustom1 { int values[]; } vtx_custom1;

struct ModifierFactorFromCustom_Params {
  int modifier_function;  // 0
  int channel;            // 4: 0 "VTXCustom0", 1 "VTXCustom1"
};

#define MODIFIER_FACTOR_ATTRIBUTE_BIT_CUSTOM0 64u
#define MODIFIER_FACTOR_ATTRIBUTE_BIT_CUSTOM1 128u

void modifier_factor_from_custom(ModifierFactorFromCustom_Params params, inout ModifierFactor modifier_factor,
                                 CoordinateSystemTrasforms cs_transforms) {
  // Both channels are read, each at an index kept inside its bound buffer (the
  // shared fallback when the geometry lacks it), and the result selected.
  uint vertex = modifier_vertex_index;
  bool geometry_vertex = vertex != 0xFFFFFFFFu && vertex < geometry_info.vertex_count;
  // Slot offsets place GPU-allocated geometry in the shared data buffer (0 for
  // geometry with buffers of its own); one word per vertex either way.
  uint at0 = geometry_info.slots[6].x + vertex;
  uint at1 = geometry_info.slots[7].x + vertex;
  uint last0 = uint(max(vtx_custom0.values.length(), 1)) - 1u;
  uint last1 = uint(max(vtx_custom1.values.length(), 1)) - 1u;
  float c0 = float(vtx_custom0.values[min(at0, last0)]);
  float c1 = float(vtx_custom1.values[min(at1, last1)]);
  bool has0 = (geometry_info.attribute_mask & MODIFIER_FACTOR_ATTRIBUTE_BIT_CUSTOM0) != 0u;
  bool has1 = (geometry_info.attribute_mask & MODIFIER_FACTOR_ATTRIBUTE_BIT_CUSTOM1) != 0u;
  float chosen = params.channel == 0 ? (has0 ? c0 : 0.0) : (params.channel == 1 && has1 ? c1 : 0.0);
  float v = geometry_vertex ? chosen : 0.0;
  modifier_factor.factor = modifier_factor_combine_value(params.modifier_function, modifier_factor.factor, v);
}

#endif
