// The face grid's raster passes (partition_grid.glsl). Each fragment is one cell
// column of face (the slot's first face + gl_PrimitiveID) of slot
// "PartitionGeometryDrawParamsBuffer"; the face goes to each cell of the column it
// meets, once (partition_face_grid.glsl).
//   PARTITION_RAYTRACE_COUNTING_PASS  counts the face into those cells (mip 0), marks
//                                     their coarse cells (mip 2) and grows the slot's
//                                     grid box
//   otherwise (insert)                writes the face into the next free word of each
//                                     cell's run; a face that finds its run full is
//                                     left out and flag 4 of BBoxBuffer word 9 says so
#if !defined(PARTITION_RAYTRACE_COUNTING_PASS)
#define PARTITION_BBOX_WRITABLE
#endif
#include <shaders/geometry_partitioning/partition_grid.glsl>
#include <shaders/geometry_partitioning/partition_face_grid.glsl>
#include <shaders/geometry_partitioning/raytrace_buffers.glsl>

// From partition_geometry.gsh: the column, and the triangle in cells as (u, v,
// depth) with the depth axis in v_a.w.
layout(location = 2) in vec2 v_column;
layout(location = 7) flat in vec4 v_a;
layout(location = 8) flat in vec4 v_b;
layout(location = 9) flat in vec4 v_c;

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
  ivec3 touched[4];
  const int count = face_grid_column_cells(v_column, v_a.xyz, v_b.xyz, v_c.xyz, int(v_a.w), touched);
  const uint s = draw_params.slot;
  const bool located = s < uint(transformed_locations.length());
  for (int i = 0; i < count; ++i) {
    const ivec3 c = touched[i];
    imageAtomicAdd(imGridMarkers0, c, 1u);
    imageAtomicOr(imGridMarkers2, c / 4, 1u);
    if (!located) continue;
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
  ivec3 touched[4];
  const int count = face_grid_column_cells(v_column, v_a.xyz, v_b.xyz, v_c.xyz, int(v_a.w), touched);
  const uint face = transformed_locations[s].working2 + uint(gl_PrimitiveID);
  for (int i = 0; i < count; ++i) {
    const uint cell = partition_face_cell_index(touched[i]);
    if (cell >= uint(cells.length())) continue;
    const uint k = atomicAdd(cells[cell].z, 1u);
    const uvec2 run = cells[cell].xy;
    if (k >= run.y) {
      atomicOr(partition_bbox.working0[kBBoxClipWord], kClipFaceLists);
      continue;
    }
    const uint at = run.x + k;
    if (at < uint(list.length())) list[at] = face;
  }
}
#endif
