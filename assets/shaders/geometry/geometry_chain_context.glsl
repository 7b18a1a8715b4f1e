// What a vertex-modifier or modifier-factor chain may rely on in the compute passes
// that run one over a geometry's vertices (copy/deform, subdivide, the
// evaluate-and-store pass): the same records, blocks and names as in the material
// vertex stage (materials/material_vertex.glsl), so every snippet include and call
// template compiles here unchanged.
//
//  - `VertexInput` (pos, normal, uv0, color), `ModifierFactor`,
//    `CoordinateSystemTrasforms` and the affine helpers; the pass declares
//    `vtx_input`, `modifier_factor` and `cs_transforms` where it inlines a chain.
//  - "GeometryInformationBuffer" as `geometry_info`: the record of the geometry
//    whose vertices the chain runs on. The pass binds that geometry's buffers
//    without a prefix as well, so the attribute blocks snippets declare for
//    themselves ("VTXCustom0", "VTXCustom1", "VTXAlbedo", "VTXTweenIdx") read
//    the same geometry at the record's slot offsets.
//  - `modifier_vertex_index`: the geometry vertex being processed (the pass sets
//    it before the chain; ~0u for none); `modifier_instance_index`: 0, these
//    passes draw no instances.
//  - material_common.glsl, which snippet includes may include themselves:
//    "TransformParamsBuffer" as `transform_params` and the material record. Only
//    what a program references is bound, so a pass whose chains never read the
//    block binds nothing for it.
//  - SHADER_TYPE_VERTEX: templates with a path per stage take the vertex
//    stage's, as the chain runs per vertex there too.
#ifndef GEOMETRY_CHAIN_CONTEXT_GLSL
#define GEOMETRY_CHAIN_CONTEXT_GLSL

#ifndef SHADER_TYPE_VERTEX
#define SHADER_TYPE_VERTEX 1
#endif

#include <shaders/materials/material_common.glsl>

struct VertexInput {
  vec4 pos;
  vec3 normal;
  vec2 uv0;
  vec4 color;  // white unless a modifier recolours the vertex
};

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>

int modifier_instance_index = 0;
uint modifier_vertex_index = 0xFFFFFFFFu;

// What a chain starts from: the factor 1 at the vertex's position.
ModifierFactor chain_factor_start(VertexInput vtx_input) {
  ModifierFactor modifier_factor;
  modifier_factor.position = vtx_input.pos.xyz;
  modifier_factor.factor = 1.0;
  return modifier_factor;
}
// Every coordinate system the identity (a pass without a model matrix).
CoordinateSystemTrasforms chain_identity_transforms() {
  CoordinateSystemTrasforms cs_transforms;
  cs_transforms.mat_local_to_model = mat_identity();
  cs_transforms.mat_local_to_instance = mat_identity();
  cs_transforms.mat_local_to_model_inv = mat_identity();
  return cs_transforms;
}

#endif
