// The face grid's allocation (partition_grid.glsl, step 3): one thread per cell of
// the 64 x 64 x 128 grid reads how many insertions the count pass found for its cell
// ("s_grid_marker", mip 0) and takes a run of that many words of
// "FacesLinkedListBuffer" from the bump allocator in BBoxBuffer word 8. The cell's
// record in "FacesLinkedListTailsBuffer" becomes {first word, words granted, cursor 0,
// count}; a run past the end of the list buffer is shortened, and flag 4 of word 9
// says that the lists were clipped this frame; flag 8 that a cell lists more faces
// than a ray tests there.
#version 460

#define PARTITION_BBOX_WRITABLE
#include <shaders/geometry_partitioning/partition_grid.glsl>
#include <shaders/geometry_partitioning/raytrace_buffers.glsl>

layout(local_size_x = 4, local_size_y = 4, local_size_z = 1) in;

uniform usampler3D s_grid_marker;
layout(std430) buffer FacesLinkedListTailsBuffer { uvec4 cells[]; };
layout(std430) buffer FacesLinkedListBuffer { uint list[]; };

void main() {
  const ivec3 c = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(c, kPartitionFaceGrid))) return;
  const uint cell = partition_face_cell_index(c);
  if (cell >= uint(cells.length())) return;
  const uint count = texelFetch(s_grid_marker, c, 0).r;
  if (count == 0u) {
    cells[cell] = uvec4(0u);
    return;
  }
  const uint capacity = uint(list.length());
  const uint first = atomicAdd(partition_bbox.working0[kBBoxAllocatorWord], count);
  uint granted = 0u;
  if (first < capacity) granted = min(count, capacity - first);
  if (granted < count) atomicOr(partition_bbox.working0[kBBoxClipWord], kClipFaceLists);
  if (count > kPartitionCellReadLimit) atomicOr(partition_bbox.working0[kBBoxClipWord], kClipCellReads);
  cells[cell] = uvec4(first, granted, 0u, count);
}
