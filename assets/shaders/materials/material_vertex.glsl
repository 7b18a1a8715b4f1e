// The vertex side of the materials: geometry attributes by name, the vertex
// modifier slots and the common output of every material vertex stage.
//
// A stage that draws instances defines MATERIAL_INSTANCED before including this.
#ifndef MATERIAL_VERTEX_GLSL
#define MATERIAL_VERTEX_GLSL

#include "material_common.glsl"

MATERIAL_VARYINGS(out, )

layout(std430) readonly buffer VTXCoords { float coords[]; } vtx_coords;
layout(std430) readonly buffer VTXNormals { float normals[]; } vtx_normals;
layout(std430) readonly buffer VTXUV0 { float uv0[]; } vtx_uv0;

#define ATTRIBUTE_BIT_NORMALS 2u
#define ATTRIBUTE_BIT_UV0 8u

struct VertexInput {
  vec4 pos;
  vec3 normal;
  vec2 uv0;
  vec4 color;  // multiplies the surface's albedo; white unless a modifier recolours the vertex
};

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>

// The element the chain processes, for snippets that read per-instance or
// per-vertex data of their own: the instance (or particle) index that
// material_vertex_emit was given, and the geometry vertex that
// material_vertex_input read (~0u for a vertex the stage made itself).
int modifier_instance_index = 0;
uint modifier_vertex_index = 0xFFFFFFFFu;

#inline <INLINE_VERTEX_MODIFIERS_PARAMS_BLOCK>

#ifdef MATERIAL_INSTANCED
// A uniform block: the shared one-instance set binds its record as inline data.
layout(std140) uniform InstanceParamsBuffer {
  int buffer_capacity;
  int stride;  // vec4 rows per instance (0 in the one-instance set: read as 3)
  int indices_per_instance;
  int instance_count;
} instance_params;

// Three rows of an affine transform per instance.
layout(std430) readonly buffer InstanceTransformBuffer { vec4 rows[]; } instance_transforms;

mat4 instance_transform(int instance) {
  uint base = uint(instance) * uint(max(instance_params.stride, 3));
  // Rows of the engine's row-major matrix become columns of the GLSL matrix.
  return transpose(mat4(instance_transforms.rows[base], instance_transforms.rows[base + 1u],
                        instance_transforms.rows[base + 2u], vec4(0.0, 0.0, 0.0, 1.0)));
}

// Four half floats (R, G, B, A) per instance, two to a word.
layout(std430) readonly buffer InstanceColorBuffer { uint words[]; } instance_colors;

// The instance's colour; white for an instance the buffer does not hold (the shared
// one-instance set holds one white instance).
vec4 instance_color(int instance) {
  const uint at = 2u * uint(max(instance, 0));
  if (at + 1u >= uint(instance_colors.words.length())) {
    return vec4(1.0);
  }
  return vec4(unpackHalf2x16(instance_colors.words[at]), unpackHalf2x16(instance_colors.words[at + 1u]));
}
#else
mat4 instance_transform(int instance) { return mat4(1.0); }
vec4 instance_color(int instance) { return vec4(1.0); }
#endif

VertexInput material_vertex_input(uint index) {
  modifier_vertex_index = index;
  VertexInput v;
  // Slot offsets place GPU-allocated geometry in the shared data buffer.
  const uint p = geometry_info.slots[0].x + 3u * index;
  v.pos = vec4(vtx_coords.coords[p], vtx_coords.coords[p + 1u], vtx_coords.coords[p + 2u], 1.0);
  v.normal = vec3(0.0, 1.0, 0.0);
  if ((geometry_info.attribute_mask & ATTRIBUTE_BIT_NORMALS) != 0u) {
    const uint n = geometry_info.slots[1].x + 3u * index;
    v.normal = vec3(vtx_normals.normals[n], vtx_normals.normals[n + 1u], vtx_normals.normals[n + 2u]);
  }
  v.uv0 = vec2(0.0);
  if ((geometry_info.attribute_mask & ATTRIBUTE_BIT_UV0) != 0u) {
    const uint t = geometry_info.slots[3].x + 2u * index;
    v.uv0 = vec2(vtx_uv0.uv0[t], vtx_uv0.uv0[t + 1u]);
  }
  v.color = vec4(1.0);
  return v;
}

// Runs the vertex modifier chain on the input and writes every output. The
// instance's colour tints the vertex colour first (so a colour modifier in the chain
// starts from it): rgb and alpha multiply the surface's albedo and opacity.
void material_vertex_emit(VertexInput vtx_input, int instance) {
  vtx_input.color *= instance_color(instance);
  modifier_instance_index = instance;
  ModifierFactor modifier_factor;
  modifier_factor.position = vtx_input.pos.xyz;
  modifier_factor.factor = 1.0;
  CoordinateSystemTrasforms cs_transforms;
  cs_transforms.mat_local_to_model = transform_params.model;
  cs_transforms.mat_local_to_instance = instance_transform(instance);
  cs_transforms.mat_local_to_model_inv = inverse(transform_params.model);
#inline <INLINE_VERTEX_MODIFIERS_TRANSFORM_LOCAL_BLOCK>
  mat4 instance_matrix = instance_transform(instance);
  mat4 model = transform_params.model * instance_matrix;
  vec4 world = model * vtx_input.pos;
  v_world_position = world.xyz;
  v_world_normal = normalize(mat3(model) * vtx_input.normal);
  v_uv0 = vtx_input.uv0;
  v_local_position = vtx_input.pos.xyz;
  v_local_normal = vtx_input.normal;
  v_instance = instance;
  v_color = vtx_input.color;
  v_instance_row0 = vec4(instance_matrix[0][0], instance_matrix[1][0], instance_matrix[2][0], instance_matrix[3][0]);
  v_instance_row1 = vec4(instance_matrix[0][1], instance_matrix[1][1], instance_matrix[2][1], instance_matrix[3][1]);
  v_instance_row2 = vec4(instance_matrix[0][2], instance_matrix[1][2], instance_matrix[2][2], instance_matrix[3][2]);
  gl_Position = transform_params.projection * (transform_params.view * world);
}

#endif
