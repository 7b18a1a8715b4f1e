// Face unwrap: the snippets of the separate node, driven by the face code that
// node writes to every vertex of a loose triangle ("VTXTweenIdx", the custom-0
// slot): bits 2..31 the face's distance d in faces from the seeds, bits 0..1 the
// edge j through which it was reached (edge 0 = corners (0, 1), 1 = (1, 2),
// 2 = (2, 0)).
//
// A face's unwrap progress is p = clamp(unwrap_factor - d x unwrap_spacing, 0, 1):
// raising "Unwrap Factor" sweeps a wave out from the seeds, one face step per unit
// when the spacing is 1 (all faces at once with spacing 0).
//  - vertex modifier: a face not yet unwrapped is folded up about its edge j: the
//    corner opposite that edge leaves the surface along the vertex normal by
//    (1 - p) x face_stretching x the running factor; the edge's two corners stay.
//  - factor "FaceIdx": v = d; factor "Unwrap Factor": v = p; each combined with
//    the running factor by its "Modifier Function".
// A vertex without a code (a geometry without the attribute, or a vertex the
// stage made itself) reads code 0 and is never moved.
//
// The consumer's stage provides the geometry vertex as `modifier_vertex_index`
// (~0u for none) and the geometry record as `geometry_info`; vertices of loose
// triangles are numbered three per face, so the corner is the index modulo 3.
// The snippets select rather than branch on their params (the software driver's
// compiler has been seen to crash on chains of branches over uniform values).
#ifndef FACE_UNWRAP_MODIFIER_GLSL
#define FACE_UNWRAP_MODIFIER_GLSL

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>
#include <shaders/modifier_factor/factor_function_inl.comp>

layout(std430) readonly buffer VTXTweenIdx { int values[]; } vtx_tween_idx;

struct VertexModifierFaceUnwrapParams {
  float unwrap_factor;    // 0
  float face_stretching;  // 4
  float unwrap_spacing;   // 8
};

struct ModifierFactorFaceUnwrapFaceIdxParams {
  int modifier_function;  // 0
};

struct ModifierFactorFaceUnwrapFactorParams {
  int modifier_function;  // 0
  float unwrap_factor;    // 4
  float unwrap_spacing;   // 8
};

#define FACE_UNWRAP_ATTRIBUTE_BIT_CUSTOM0 64u

// The code of the vertex being processed; false (code 0) when it has none.
bool face_unwrap_code(out uint code) {
  uint vertex = modifier_vertex_index;
  bool labelled = vertex != 0xFFFFFFFFu && vertex < geometry_info.vertex_count &&
                  (geometry_info.attribute_mask & FACE_UNWRAP_ATTRIBUTE_BIT_CUSTOM0) != 0u;
  // The read stays inside the bound buffer whatever the index (the shared
  // fallback when the geometry lacks the attribute).
  uint at = geometry_info.slots[6].x + min(vertex, geometry_info.vertex_count);
  uint last = uint(max(vtx_tween_idx.values.length(), 1)) - 1u;
  uint stored = uint(vtx_tween_idx.values[min(at, last)]);
  code = labelled ? stored : 0u;
  return labelled;
}

float face_unwrap_distance(uint code) { return float(code >> 2u); }

float face_unwrap_progress(uint code, float unwrap_factor, float unwrap_spacing) {
  return clamp(unwrap_factor - face_unwrap_distance(code) * unwrap_spacing, 0.0, 1.0);
}

void vertex_modifier_face_unwrap_apply(VertexModifierFaceUnwrapParams params, inout ModifierFactor modifier_factor,
                                       inout VertexInput vtx_input) {
  uint code;
  bool labelled = face_unwrap_code(code);
  float p = face_unwrap_progress(code, params.unwrap_factor, params.unwrap_spacing);
  uint corner = modifier_vertex_index % 3u;
  uint hinge = code & 3u;
  bool free_corner = labelled && corner == (hinge + 2u) % 3u;
  float lift = (1.0 - p) * params.face_stretching * modifier_factor.factor;
  vtx_input.pos.xyz += free_corner ? vtx_input.normal * lift : vec3(0.0);
}

void modifier_factor_face_unwrap_face_idx(ModifierFactorFaceUnwrapFaceIdxParams params,
                                          inout ModifierFactor modifier_factor) {
  uint code;
  face_unwrap_code(code);
  modifier_factor.factor =
      modifier_factor_combine_value(params.modifier_function, modifier_factor.factor, face_unwrap_distance(code));
}

void modifier_factor_face_unwrap_factor(ModifierFactorFaceUnwrapFactorParams params,
                                        inout ModifierFactor modifier_factor) {
  uint code;
  face_unwrap_code(code);
  float p = face_unwrap_progress(code, params.unwrap_factor, params.unwrap_spacing);
  modifier_factor.factor = modifier_factor_combine_value(params.modifier_function, modifier_factor.factor, p);
}

#endif
