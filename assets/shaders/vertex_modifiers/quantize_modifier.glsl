// Quantize: snaps the vertex position to a grid of "Step" per axis, shifted by
// "Offset", on the axes switched on. The grid lies in the drawn node's model
// space (after the instance and node transforms), so instances and neighbouring
// nodes share it; the snapped position is carried back into the vertex's own
// space. The snap is weighted by "Quantization Modifier Factor" times the
// running factor (0 keeps the vertex, 1 snaps it fully). An axis whose step is
// (nearly) zero is left alone. Ties round up: floor(x + 0.5).
#ifndef QUANTIZE_MODIFIER_GLSL
#define QUANTIZE_MODIFIER_GLSL

#include <shaders/vertex_modifiers/vertex_modifier_common.glsl>

struct VertexModifierQuantizeParams {
  vec3 step;                  // 0
  float quantization_factor;  // 12
  vec3 offset;                // 16
  int quantize_x;             // 28
  int quantize_y;             // 32
  int quantize_z;             // 36
};

float vertex_modifier_quantize_axis(float v, float step, float offset, int enabled) {
  if (enabled == 0 || abs(step) < 1e-6) return v;
  return offset + step * floor((v - offset) / step + 0.5);
}

void vertex_modifier_quantize_apply(VertexModifierQuantizeParams params, inout ModifierFactor modifier_factor,
                                    inout VertexInput vtx_input, CoordinateSystemTrasforms cs_transforms) {
  mat4 local_to_model = mat_mul_affine(cs_transforms.mat_local_to_instance, cs_transforms.mat_local_to_model);
  vec3 p = vector_transform_by_mat43(vtx_input.pos, local_to_model).xyz;
  vec3 q = vec3(vertex_modifier_quantize_axis(p.x, params.step.x, params.offset.x, params.quantize_x),
                vertex_modifier_quantize_axis(p.y, params.step.y, params.offset.y, params.quantize_y),
                vertex_modifier_quantize_axis(p.z, params.step.z, params.offset.z, params.quantize_z));
  vec3 snapped = mix(p, q, params.quantization_factor * modifier_factor.factor);
  vtx_input.pos.xyz = vector_transform_by_mat43(snapped, inverse(local_to_model)).xyz;
}

#endif
