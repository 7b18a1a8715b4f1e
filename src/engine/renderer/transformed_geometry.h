// The element layouts of the partition's transformed-geometry buffers, as the
// shaders declare them in shaders/geometry_partitioning/raytrace_buffers.glsl
// (change both together), and a stand-in set of buffers for frames without a
// partition.
//
// A surface slot s owns the faces first_face(s) .. locations[s].last_face and the
// vertices vertex_begin(s) .. locations[s].vertex_end - 1, where slot 0 starts at
// 0 and every later slot right after the slot before it. Indices are global
// vertex indices, three per face; a face's word in the face buffer is its slot.
#pragma once

#include <cstdint>

#include "engine/renderer/node_bindings.h"

struct TransformedVertex {
  float position[3];    // world space
  uint32_t normal_oct;  // unit normal, octahedral, two snorm16 (x low, y high)
  float uv0[2];
  uint32_t color;       // rgba8 unorm, red in the low byte
  uint32_t slot;
};
static_assert(sizeof(TransformedVertex) == 32);

struct TransformedDataLocation {
  uint32_t working0 = 0;
  uint32_t last_face = 0;   // over all slots of the frame; total faces = last slot's value + 1
  uint32_t vertex_end = 0;  // over all slots of the frame
  uint32_t working1 = 0;
  uint32_t raytraced = 0;
  uint32_t voxelized = 0;
  int32_t draw_record = 0;
  uint32_t working2 = 0;
  int32_t grid_min[3] = {0, 0, 0};
  uint32_t working3 = 0;
  int32_t grid_max[3] = {0, 0, 0};
  uint32_t working4 = 0;
};
static_assert(sizeof(TransformedDataLocation) == 64);

inline constexpr uint32_t kTransformedSlotCapacity = 8192;

// The octahedral encoding the shaders decode (and encode) for vertex normals.
uint32_t transformed_normal_encode(const float normal[3]);
void transformed_normal_decode(uint32_t packed, float normal[3]);

// Buffers under every partition name that hold no surface: each location slot is
// empty (last_face 0xFFFFFFFF, so every slot counts zero faces), the rest zero.
// Made on first use on the current device and released with it; null (logged)
// without a device or when the buffers could not be made. Programs that
// read the transformed geometry bind these while no partition exists, so they
// still run (and find nothing) instead of being skipped for an unbound name.
const RaytracerPartitionBuffers* transformed_geometry_empty_partition();
