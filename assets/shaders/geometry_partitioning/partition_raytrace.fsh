// The face grid's raster passes (partition_grid.glsl). Each fragment belongs to
// face (the slot's first face + gl_PrimitiveID) of slot "PartitionGeometryDrawParamsBuffer".
//   PARTITION_RAYTRACE_COUNTING_PASS  counts the fragment into its cell (mip 0),
//                                     marks the coarse cell (mip 2) and grows the
//                                     slot's grid box
//   otherwise (insert)                writes the face into the next free word of its
//                                     cell's run
#include "partition_grid.glsl"
#include <shaders/geometry_partitioning/raytrace_buffers.glsl>

layout(location = 0) in vec3 v_world_position;

layout(std140) uniform PartitionGeometryDrawParamsBuffer {
  uint slot;
  uint reserved0;
  uint reserved1;
  uint reserved2;
} draw_params;

#if defined(PARTITION_RAYTRACE_COUNTING_PASS)
layout(r32ui) uniform uimage3D imGridMarkers0;
layout(r32ui) uniform uimage3D imGridMarkers2;

void main() {
  const ivec3 c = partition_face_cell(v_world_position);
  imageAtomicAdd(imGridMarkers0, c, 1u);
  imageAtomicOr(imGridMarkers2, c / 4, 1u);
  const uint s = draw_params.slot;
  if (s < uint(transformed_locations.length())) {
    for (int a = 0; a < 3; ++a) {
      atomicMin(transformed_locations[s].grid_min[a], c[a]);
      atomicMax(transformed_locations[s].grid_max[a], c[a]);
    }
  }
}
#else
layout(std430) buffer FacesLinkedListTailsBuffer { uvec4 cells[]; };
layout(std430) buffer FacesLinkedListBuffer { uint list[]; };

void main() {
  const uint s = draw_params.slot;
  if (s >= uint(transformed_locations.length())) return;
  const uint cell = partition_face_cell_index(partition_face_cell(v_world_position));
  if (cell >= uint(cells.length())) return;
  const uint k = atomicAdd(cells[cell].z, 1u);
  const uvec4 run = cells[cell];
  if (k >= run.y) return;
  const uint at = run.x + k;
  if (at < uint(list.length())) list[at] = transformed_locations[s].working2 + uint(gl_PrimitiveID);
}
#endif
