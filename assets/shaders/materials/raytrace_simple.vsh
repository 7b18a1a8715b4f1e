// Raytrace and partition materials: one vertex of a surface (or of one of its
// instances), passed on to the partition's geometry stage or to the raytrace pass.
// With PROXY_PASS_STENCIL_PRIMID the program draws the raytracer's full-screen
// quad instead (the unit quad over the whole target, as shaders/basic_composite.vsh).
//
// VISUALIZE_VOXELIZATION_GRID (the voxelizer's debug view): no geometry; instance i
// is cell i of the voxel grid at mip "BaseMaterialPropertiesBuffer" word 5 (x
// fastest), drawn as a 14-vertex strip of the cell's cube over the partition's
// box. Empty cells collapse to a point outside the clip volume, so they draw
// nothing.
// Every file is included once, so the common blocks come before the branches
// that use them.
#ifndef PROXY_PASS_STENCIL_PRIMID
#include "material_common.glsl"
#endif

#if defined(VISUALIZE_VOXELIZATION_GRID)
#include <shaders/geometry_partitioning/partition_grid.glsl>

MATERIAL_VARYINGS(out, )

layout(std140) uniform BaseMaterialPropertiesBuffer {
  vec4 color;
  ivec3 reserved;  // y: the grid's mip level
  int draw_index;
  uint tag_mask;
} base_material;

uniform sampler3D s_voxel_colors;
uniform sampler3D s_voxel_occupancy;

void main() {
  const int level = clamp(base_material.reserved.y, 0, 8);
  const ivec3 size = max(textureSize(s_voxel_occupancy, level), ivec3(1));
  const int instance = gl_InstanceIndex;
  const ivec3 cell = ivec3(instance % size.x, (instance / size.x) % size.y, instance / (size.x * size.y));
  const bool inside = instance < size.x * size.y * size.z;
  const float occupancy = inside ? texelFetch(s_voxel_occupancy, cell, level).r : 0.0;
  v_instance_row0 = vec4(1.0, 0.0, 0.0, 0.0);
  v_instance_row1 = vec4(0.0, 1.0, 0.0, 0.0);
  v_instance_row2 = vec4(0.0, 0.0, 1.0, 0.0);
  v_instance = instance;
  v_uv0 = vec2(0.0);
  if (occupancy <= 0.0) {
    v_world_position = vec3(0.0);
    v_world_normal = vec3(0.0, 1.0, 0.0);
    v_local_position = vec3(0.0);
    v_local_normal = v_world_normal;
    v_color = vec4(0.0);
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    return;
  }
  // The strip's corners: bit i of each mask is the corner's coordinate on that axis.
  const int b = 1 << gl_VertexIndex;
  const vec3 corner = vec3((0x287a & b) != 0 ? 1.0 : 0.0, (0x02af & b) != 0 ? 1.0 : 0.0, (0x31e3 & b) != 0 ? 1.0 : 0.0);
  const vec3 world = partition_bbox.bbox_min.xyz + (vec3(cell) + corner) * partition_box_extent() / vec3(size);
  v_world_position = world;
  v_world_normal = normalize(corner - 0.5);
  v_local_position = corner - 0.5;
  v_local_normal = v_world_normal;
  v_color = vec4(texelFetch(s_voxel_colors, cell, level).rgb, 1.0);
  gl_Position = transform_params.projection * (transform_params.view * vec4(world, 1.0));
}
#elif defined(PROXY_PASS_STENCIL_PRIMID)
layout(std140, row_major) uniform BasicDeferredParamsBuffer {
  mat4 world;
  mat4 plane;
  mat4 world_again;
  mat4 projection;
  vec4 frustum;
  vec4 depth_range;
  vec3 position;
  float has_camera;
} basic_params;

layout(std430) readonly buffer VTXCoords { float coords[]; } vtx_coords;

void main() {
  uint i = uint(gl_VertexIndex) * 3u;
  vec3 p = vec3(vtx_coords.coords[i], vtx_coords.coords[i + 1u], vtx_coords.coords[i + 2u]);
  gl_Position = basic_params.projection * (basic_params.plane * vec4(p, 1.0));
}
#else
#define MATERIAL_INSTANCED
#include "material_vertex.glsl"

void main() {
  material_vertex_emit(material_vertex_input(uint(gl_VertexIndex)), gl_InstanceIndex);
}
#endif
