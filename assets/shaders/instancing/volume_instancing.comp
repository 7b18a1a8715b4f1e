// Volume instancing: one thread per cell of a resolution_x by resolution_y by
// resolution_z grid over the boundary box. Cell (x, y, z), numbered x first, sits at
// its centre boundary_min + (cell + 0.5) / resolution * boundary_dimensions; the
// volume function (volume_function.glsl) is evaluated there in box units and the
// cell emits an instance when the value f is above function_threshold, up to the
// set's capacity. Scale = base_scale + scale_factor * (f - function_threshold); the
// instance's z axis turns from +z towards the function's falling direction (out of
// the shape) by orientation_blend. The spawn factors then scale the instance by
// modifier_factor.factor (a factor at or below zero emits nothing), and the
// instance modifiers run over it before it is emitted. The hash is the cell number.
#version 460

#include <shaders/instancing/instancing_generator_common.glsl>
#include <shaders/instancing/volume_function.glsl>

// 18 consecutive 32-bit values: no vec3 members, whose std140 alignment would move them.
layout(std140) uniform InstancingGeneratorParamsBuffer {
  int resolution_x;
  int resolution_y;
  int resolution_z;
  float boundary_min_x, boundary_min_y, boundary_min_z;
  float boundary_dimensions_x, boundary_dimensions_y, boundary_dimensions_z;
  float base_scale_x, base_scale_y, base_scale_z;
  float scale_factor_x, scale_factor_y, scale_factor_z;
  float function_scale;
  float function_threshold;
  float orientation_blend;
} generator;

#inline <INLINE_MODIFIERS_PARAMS_BLOCK>

float value_at(vec3 q) { return volume_function(q, generator.function_scale); }

void main() {
  const uvec3 res = uvec3(max(generator.resolution_x, 1), max(generator.resolution_y, 1), max(generator.resolution_z, 1));
  const uint i = generator_thread_index();
  // The source index the stitched instance modifiers see as `id` (the randomizers
  // seed from it), stable from frame to frame whichever slot the instance takes.
  const uint id = i;
  if (i >= res.x * res.y * res.z) return;
  const uvec3 cell = uvec3(i % res.x, (i / res.x) % res.y, i / (res.x * res.y));

  const vec3 bmin = vec3(generator.boundary_min_x, generator.boundary_min_y, generator.boundary_min_z);
  const vec3 dims = vec3(generator.boundary_dimensions_x, generator.boundary_dimensions_y, generator.boundary_dimensions_z);
  const vec3 unit = (vec3(cell) + 0.5) / vec3(res);
  const vec3 position = bmin + unit * dims;
  const vec3 q = unit * 2.0 - 1.0;
  const float f = value_at(q);
  if (!(f > generator.function_threshold)) return;

  // The falling direction of the function (central differences in box units).
  const float h = 1.0 / 512.0;
  const vec3 gradient = vec3(value_at(q + vec3(h, 0, 0)) - value_at(q - vec3(h, 0, 0)),
                             value_at(q + vec3(0, h, 0)) - value_at(q - vec3(0, h, 0)),
                             value_at(q + vec3(0, 0, h)) - value_at(q - vec3(0, 0, h)));
  const vec3 outward = dot(gradient, gradient) > 0.0 ? normalize(-gradient) : vec3(0.0, 0.0, 1.0);
  vec3 z = mix(vec3(0.0, 0.0, 1.0), outward, clamp(generator.orientation_blend, 0.0, 1.0));
  z = dot(z, z) > 1e-12 ? normalize(z) : vec3(0.0, 0.0, 1.0);
  const vec3 up = abs(z.y) > 0.999 ? vec3(1.0, 0.0, 0.0) : vec3(0.0, 1.0, 0.0);
  const vec3 x = normalize(cross(up, z));
  const vec3 y = cross(z, x);

  const vec3 base_scale = vec3(generator.base_scale_x, generator.base_scale_y, generator.base_scale_z);
  const vec3 scale_factor = vec3(generator.scale_factor_x, generator.scale_factor_y, generator.scale_factor_z);
  const vec3 scale = base_scale + scale_factor * (f - generator.function_threshold);
  InstanceData instance = generator_instance(mat3(x * scale.x, y * scale.y, z * scale.z), position, vec4(1.0), i);

  ModifierFactor modifier_factor;
  modifier_factor.position = position;
  modifier_factor.factor = 1.0;
  VertexInput vtx_input;
  vtx_input.pos = vec4(position, 1.0);
  vtx_input.normal = z;
  vtx_input.uv0 = unit.xy;
  modifier_instance_index = int(i);
  CoordinateSystemTrasforms cs_transforms;
  cs_transforms.mat_local_to_model = mat_identity();
  cs_transforms.mat_local_to_instance = instance_matrix(instance);
  cs_transforms.mat_local_to_model_inv = mat_identity();

#inline <INLINE_MODIFIERS_PRE_SPAWN_TRANSFORM_BLOCK>

  if (!(modifier_factor.factor > 0.0)) return;
  instance.m0.xyz *= modifier_factor.factor;
  instance.m1.xyz *= modifier_factor.factor;
  instance.m2.xyz *= modifier_factor.factor;

#inline <INLINE_MODIFIERS_POST_SPAWN_TRANSFORM_BLOCK>

  generator_emit(instance);
}
