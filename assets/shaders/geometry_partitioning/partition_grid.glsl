// The partition grid: 256 cells along each axis of the scene box of "BBoxBuffer"
// (its minimum at byte 128, its maximum at byte 144, as the voxel passes read it;
// the rest is the partition shaders' working space).
#ifndef PARTITION_GRID_GLSL
#define PARTITION_GRID_GLSL

#define PARTITION_GRID_SIZE 256u

layout(std430) readonly buffer BBoxBuffer {
  vec4 working0[8];
  vec4 bbox_min;
  vec4 bbox_max;
  vec4 working1[4];
} partition_bbox;

uint partition_cell(vec3 world) {
  vec3 extent = max(partition_bbox.bbox_max.xyz - partition_bbox.bbox_min.xyz, vec3(1e-6));
  uvec3 c = uvec3(clamp((world - partition_bbox.bbox_min.xyz) / extent, 0.0, 0.999999) * float(PARTITION_GRID_SIZE));
  return (c.z * PARTITION_GRID_SIZE + c.y) * PARTITION_GRID_SIZE + c.x;
}

#endif
