// The partition's two grids over the scene box of "BBoxBuffer" (its minimum at byte
// 128, its maximum at byte 144; the CPU reads both from the read-back):
//
//   the voxel grid  256 x 256 x 256 cells, what the voxel passes write
//                   (partition_cell; nothing outside the box);
//   the face grid   64 x 64 x 128 cells, what rays walk through
//                   (partition_face_cell).
//
// Face grid, per frame (raytrace_partition_geometry.comp, raytrace_allocate_cells.comp,
// partition_raytrace.fsh):
//   1. "GridMarkers" mip 0 (r32ui, one texel per cell) is cleared, and so is mip 2
//      (16 x 16 x 32, one texel per 4 x 4 x 4 cells).
//   2. The count pass draws every raytraced face as one pixel per face-grid column it
//      may touch (partition_geometry.gsh) and finds the cells of each column the face
//      meets (partition_face_grid.glsl); it adds 1 to the mip-0 texel of each, so a
//      cell's texel is the number of faces it lists. It also marks the coarse texel
//      (mip 2) and grows the slot's grid box.
//   3. The allocate pass gives each counted cell a contiguous run of that many words
//      in "FacesLinkedListBuffer" (a bump allocator in BBoxBuffer word 8) and writes
//      the cell's record {first word, words granted, cursor 0, count} into
//      "FacesLinkedListTailsBuffer" (one uvec4 per cell, index as partition_face_cell).
//      A run that does not fit in the buffer is shortened (to nothing at the end);
//      flag 4 of BBoxBuffer word 9 says so. A cell listing more faces than a ray
//      tests in one cell (kPartitionCellReadLimit) raises flag 8.
//   4. The insert pass draws the same faces again and writes each face once into
//      the run of every cell it meets (atomic cursor), as long as the run has room.
// A ray reads a cell's faces as list[first .. first + min(cursor, granted, limit)).
//
// BBoxBuffer words 0 .. 31 (before the box):
//   0 .. 2   minimum of the contributing surfaces, as ~ordered_uint(x) (atomicMax)
//   3 .. 5   maximum, as ordered_uint(x) (atomicMax); 0 in word 3: nothing contributed
//   8        face-list words allocated this frame
//   9        clip flags: 1 vertices, 2 faces, 4 face lists did not fit their buffers,
//            8 a cell lists more faces than a ray tests
#ifndef PARTITION_GRID_GLSL
#define PARTITION_GRID_GLSL

#define PARTITION_GRID_SIZE 256u
const ivec3 kPartitionFaceGrid = ivec3(64, 64, 128);
const uint kBBoxAllocatorWord = 8u;
const uint kBBoxClipWord = 9u;
const uint kClipVertices = 1u;
const uint kClipFaces = 2u;
const uint kClipFaceLists = 4u;
const uint kClipCellReads = 8u;
// The most faces a ray tests in one cell (raytrace_trace.glsl).
const uint kPartitionCellReadLimit = 256u;
// The width and height of the raster the partition passes draw into.
const float kPartitionRaster = 256.0;

#ifdef PARTITION_BBOX_WRITABLE
layout(std430) buffer BBoxBuffer {
#else
layout(std430) readonly buffer BBoxBuffer {
#endif
  uint working0[32];
  vec4 bbox_min;
  vec4 bbox_max;
  vec4 working1[4];
} partition_bbox;

vec3 partition_box_extent() { return max(partition_bbox.bbox_max.xyz - partition_bbox.bbox_min.xyz, vec3(1e-6)); }

// The voxel-grid cell of a world position, false for a position outside the box:
// geometry outside the box (a manual box smaller than the scene) is left out
// rather than piled into the edge cells. A position less than a cell outside (a
// fragment of conservative rasterisation at the box's faces) still lands in the
// edge cell.
bool partition_cell(vec3 world, out uint cell) {
  const vec3 g = (world - partition_bbox.bbox_min.xyz) / partition_box_extent() * float(PARTITION_GRID_SIZE);
  cell = 0u;
  if (any(lessThan(g, vec3(-1.0))) || any(greaterThan(g, vec3(float(PARTITION_GRID_SIZE) + 1.0))) || any(isnan(g))) {
    return false;
  }
  const uvec3 c = uvec3(clamp(g, vec3(0.0), vec3(float(PARTITION_GRID_SIZE) - 0.5)));
  cell = (c.z * PARTITION_GRID_SIZE + c.y) * PARTITION_GRID_SIZE + c.x;
  return true;
}

// The face-grid cell of a world position (clamped into the grid).
ivec3 partition_face_cell(vec3 world) {
  const vec3 g = (world - partition_bbox.bbox_min.xyz) / partition_box_extent() * vec3(kPartitionFaceGrid);
  return clamp(ivec3(floor(g)), ivec3(0), kPartitionFaceGrid - 1);
}

uint partition_face_cell_index(ivec3 c) {
  return (uint(c.z) * uint(kPartitionFaceGrid.y) + uint(c.y)) * uint(kPartitionFaceGrid.x) + uint(c.x);
}

// A world position in [-1, 1]^3 over the scene box.
vec3 partition_box_ndc(vec3 world) {
  return (world - partition_bbox.bbox_min.xyz) / partition_box_extent() * 2.0 - 1.0;
}

// Floats as unsigned integers that sort like the floats.
uint partition_ordered(float f) {
  const uint b = floatBitsToUint(f);
  return (b & 0x80000000u) != 0u ? ~b : (b | 0x80000000u);
}
float partition_unordered(uint u) {
  return uintBitsToFloat((u & 0x80000000u) != 0u ? (u & 0x7FFFFFFFu) : ~u);
}

#endif
