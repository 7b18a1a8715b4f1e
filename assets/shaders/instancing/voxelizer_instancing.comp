// Voxelizer instancing: one thread per cell of a resolution_x by resolution_y by
// resolution_z grid over the boundary: the node's own box, or with
// boundary_from_voxelizer the voxel grid's box (the scene box of the partition's
// "BBoxBuffer", as the voxel passes read it). Cell (x, y, z), numbered x first, is sampled at its centre: the
// point's place in the voxel grid reads the filtered occupancy (red) at
// occupancy_sampling_lod and the filtered colour at color_sampling_lod. A cell
// outside the voxel grid, or whose occupancy is not above occupancy_threshold,
// emits nothing; otherwise an unturned instance of scale base_scale + scale_factor
// * occupancy, with the voxel's colour (opaque), hash the cell number. The spawn
// factors then scale it by modifier_factor.factor (at or below zero: nothing) and
// the instance modifiers run over it before it is emitted, up to the set's capacity.
#version 460

#include <shaders/deferred/voxel_volume.glsl>
#include <shaders/instancing/instancing_generator_common.glsl>

layout(std140) uniform InstancingGeneratorParamsBuffer {
  float color_sampling_lod;
  float occupancy_sampling_lod;
  float occupancy_threshold;
  int boundary_from_voxelizer;
  int resolution_x;
  int resolution_y;
  int resolution_z;
  int reserved0;
  vec4 boundary_min;         // xyz
  vec4 boundary_dimensions;  // xyz
  vec4 base_scale;           // xyz
  vec4 scale_factor;         // xyz
} generator;

uniform sampler3D s_voxel_colors_filtered;
uniform sampler3D s_voxel_occupancy_filtered;

#inline <INLINE_MODIFIERS_PARAMS_BLOCK>

void main() {
  const uvec3 res = uvec3(max(generator.resolution_x, 1), max(generator.resolution_y, 1), max(generator.resolution_z, 1));
  const uint i = generator_thread_index();
  // The source index the stitched instance modifiers see as `id` (the randomizers
  // seed from it), stable from frame to frame whichever slot the instance takes.
  const uint id = i;
  if (i >= res.x * res.y * res.z) return;
  const uvec3 cell = uvec3(i % res.x, (i / res.x) % res.y, i / (res.x * res.y));

  const vec3 grid_min = voxel_box_min();
  const vec3 grid_extent = voxel_box_extent();
  const bool from_grid = generator.boundary_from_voxelizer != 0;
  const vec3 bmin = from_grid ? grid_min : generator.boundary_min.xyz;
  const vec3 dims = from_grid ? grid_extent : generator.boundary_dimensions.xyz;
  const vec3 position = bmin + (vec3(cell) + 0.5) / vec3(res) * dims;

  const vec3 t = voxel_uvw(position);
  if (!voxel_box_valid() || !voxel_inside(t)) return;
  const float occupancy = textureLod(s_voxel_occupancy_filtered, t, generator.occupancy_sampling_lod).r;
  if (!(occupancy > generator.occupancy_threshold)) return;
  const vec3 colour = textureLod(s_voxel_colors_filtered, t, generator.color_sampling_lod).rgb;

  const vec3 scale = generator.base_scale.xyz + generator.scale_factor.xyz * occupancy;
  InstanceData instance =
      generator_instance(mat3(scale.x, 0, 0, 0, scale.y, 0, 0, 0, scale.z), position, vec4(colour, 1.0), i);

  ModifierFactor modifier_factor;
  modifier_factor.position = position;
  modifier_factor.factor = 1.0;
  VertexInput vtx_input;
  vtx_input.pos = vec4(position, 1.0);
  vtx_input.normal = vec3(0.0, 1.0, 0.0);
  vtx_input.uv0 = t.xy;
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
