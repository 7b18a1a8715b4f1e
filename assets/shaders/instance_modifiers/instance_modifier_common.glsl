// What every instance-modifier and modifier-factor snippet stitched into an
// instancing program may rely on: the instance being worked on (`instance`, its
// transform rows, colour, hash and flipbook card), `modifier_factor` and, for
// factor snippets written for the vertex stage, `vtx_input`, `cs_transforms` and
// the chain context of factor_chain_context.glsl (`modifier_instance_index`, which
// each program sets to its element's index before the chains run, and a geometry
// without attributes).
//
// Instance transforms are three rows of a row-major 3 x 4 affine matrix: row r is
// (m[r][0], m[r][1], m[r][2], t_r), so the translation is (m0.w, m1.w, m2.w).
#ifndef INSTANCE_MODIFIER_COMMON_GLSL
#define INSTANCE_MODIFIER_COMMON_GLSL

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>
#include <shaders/vertex_modifiers/factor_chain_context.glsl>

struct InstanceData {
  vec4 m0;
  vec4 m1;
  vec4 m2;
  vec4 color;
  uint hash;
  uint flipbook_card;
};

struct VertexInput {
  vec4 pos;
  vec3 normal;
  vec2 uv0;
};

struct ModifierFactor {
  vec3 position;
  float factor;
};

// The instance transform as a GLSL (column-major) matrix.
mat4 instance_matrix(InstanceData d) { return transpose(mat4(d.m0, d.m1, d.m2, vec4(0.0, 0.0, 0.0, 1.0))); }

// Writes the affine matrix back into the instance's rows.
void instance_set_matrix(inout InstanceData d, mat4 m) {
  mat4 rows = transpose(m);
  d.m0 = rows[0];
  d.m1 = rows[1];
  d.m2 = rows[2];
}

vec3 instance_position(InstanceData d) { return vec3(d.m0.w, d.m1.w, d.m2.w); }

#endif
