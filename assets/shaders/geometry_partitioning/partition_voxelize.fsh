// Voxelisation (the voxelizer's geometry pass): every fragment of a surface slot
// lands in one cell of the 256^3 voxel grid over the scene box (partition_cell)
// and leaves there
//   VoxelOcclusionBuffer  one bit per cell (bit cell % 32 of word cell / 32): set
//                         when a fragment landed in it
//   VoxelLightBuffer      one uint per cell: the surface's lit colour as
//                         (luminance << 24) | rgb8, kept by atomicMax so the
//                         brightest surface of the cell wins whatever the order
// The copy pass (copy_voxel_color_to_texture.comp) moves both into the 3D textures
// and clears them for the next frame.
//
// The colour is what a voxel gives off for the voxel lighting and the fog: the
// material's diffuse colour times the vertex colour, lit by the frame's lights
// (no shadows), plus its emission.
#include "../materials/material_common.glsl"
#include "partition_grid.glsl"
#include <shaders/geometry_partitioning/raytrace_buffers.glsl>

layout(location = 0) in vec3 v_world_position;
layout(location = 1) in vec3 v_world_normal;
layout(location = 6) in vec4 v_color;

layout(std140) uniform PartitionGeometryDrawParamsBuffer {
  uint slot;
  uint reserved0;
  uint reserved1;
  uint reserved2;
} draw_params;

layout(std140) uniform VoxelizationDispatchParamsBuffer {
  uint light_count;
} dispatch_params;

layout(std140) uniform MaterialPropertiesDataBuffer { MaterialPropertiesGPU records[512]; } material_table;

// The parts of a light record (736 bytes) the colour needs.
struct VoxelLightRecord {
  vec4 color;
  vec4 direction;
  vec4 position;
  vec4 up;
  vec4 right;
  vec4 dimensions;
  vec4 intensity_range_cone_roughness;
  vec4 rest[39];
};
layout(std140) uniform LightPropertiesBuffer { VoxelLightRecord lights[16]; } light_properties;

layout(std430) buffer VoxelOcclusionBuffer { uint bits[]; } voxel_occlusion;
layout(std430) buffer VoxelLightBuffer { uint colours[]; } voxel_light;

void main() {
  const uint s = draw_params.slot;
  int record = 0;
  if (s < uint(transformed_locations.length())) {
    record = clamp(transformed_locations[s].draw_record, 0, 511);
  }
  const MaterialPropertiesGPU material = material_table.records[record];
  const vec3 n = length(v_world_normal) > 0.0 ? normalize(v_world_normal) : vec3(0.0, 1.0, 0.0);
  vec3 light = vec3(0.0);
  const uint count = min(dispatch_params.light_count, 16u);
  for (uint i = 0u; i < count; ++i) {
    const VoxelLightRecord l = light_properties.lights[i];
    light += l.color.rgb * l.intensity_range_cone_roughness.x * max(dot(n, -l.direction.xyz), 0.0);
  }
  const vec3 albedo = material.diffuse * v_color.rgb;
  const vec3 colour = clamp(albedo * light + material.emissive * material.emissive_factor, 0.0, 1.0);
  const float luminance = dot(colour, vec3(0.2126, 0.7152, 0.0722));
  const uint packed = (uint(clamp(luminance, 0.0, 1.0) * 255.0 + 0.5) << 24) | (packUnorm4x8(vec4(colour, 0.0)) & 0xFFFFFFu);

  const uint cell = partition_cell(v_world_position);
  if ((cell >> 5u) < uint(voxel_occlusion.bits.length())) atomicOr(voxel_occlusion.bits[cell >> 5u], 1u << (cell & 31u));
  if (cell < uint(voxel_light.colours.length())) atomicMax(voxel_light.colours[cell], packed);
}
