// What every snippet include may rely on besides the consumer's `VertexInput`
// and `ModifierFactor`: the consumer's coordinate systems (`cs_transforms`) and
// the affine helpers. Matrices follow the engine: column vectors (M * v),
// translation in the fourth column.
#ifndef VERTEX_MODIFIER_COMMON_GLSL
#define VERTEX_MODIFIER_COMMON_GLSL

struct CoordinateSystemTrasforms {
  mat4 mat_local_to_model;      // the drawn node's model matrix
  mat4 mat_local_to_instance;   // the instance's transform (identity without instances)
  mat4 mat_local_to_model_inv;  // inverse of mat_local_to_model
};

mat4 mat_identity() { return mat4(1.0); }

// The transform that applies a first, then b.
mat4 mat_mul_affine(mat4 a, mat4 b) { return b * a; }

// The point v (w taken as 1) through the affine matrix m.
vec4 vector_transform_by_mat43(vec4 v, mat4 m) { return vec4((m * vec4(v.xyz, 1.0)).xyz, 1.0); }
vec4 vector_transform_by_mat43(vec3 v, mat4 m) { return vec4((m * vec4(v, 1.0)).xyz, 1.0); }

// "Influence Scope" items.
#define INFLUENCE_SCOPE_PER_INSTANCE 0
#define INFLUENCE_SCOPE_GLOBAL 1

#endif
