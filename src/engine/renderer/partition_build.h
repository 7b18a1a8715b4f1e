// The per-frame build of the raytracing partition's face grid, after every
// Geometry pass has submitted its surfaces: clear the grid markers, finalise the
// scene box, initialise the cells, rasterise every surface once to count faces per
// cell, allocate the cells' lists, rasterise again to insert the faces, and copy the
// location table and the box into the frame slot's read-back. Also the generation of
// one indexed indirect draw per surface slot that the build and the voxelizer use.
//
// Main thread only; everything is recorded into the frame's command buffer.
#pragma once

#include <cstdint>

#include "engine/api/grd_buffer.h"

struct Material;
struct RaytracerPartition;

// What the raytracer node hands the build.
struct PartitionBuildSettings {
  float enabled = 1.0f;              // "enabled": above 0.5 counts and inserts faces
  float voxelization_method = 0.0f;  // "voxelization_method": 2 or more asks for conservative rasterisation
  Material* count_material = nullptr;   // "raytrace_partitioning_count"
  Material* insert_material = nullptr;  // "raytrace_partitioning"
};

// Whether the count, allocate and insert steps run, and whether they ask for
// conservative rasterisation (used where the device offers it).
bool partition_build_counts_faces(const PartitionBuildSettings& settings);
bool partition_build_conservative(const PartitionBuildSettings& settings);

// The whole build (see above). Steps whose program or material is missing are
// skipped; the later steps still run.
void partition_build(RaytracerPartition* partition, const PartitionBuildSettings& settings);

// One indexed indirect command (20 bytes) per surface slot into the region, for the
// slots submitted for raytracing (raytrace) or voxelization (voxelize); the other
// slots get empty commands. Nothing without the program.
void partition_generate_draw_indirect(RaytracerPartition* partition, const BufferBinding& region, bool raytrace,
                                      bool voxelize);
// The same inside the labels "GenerateDrawElementsIndirectRaytrace" (raytrace) and
// "GenerateDrawElementsIndirectVoxelize" (voxelize).
void partition_generate_draw_indirect_raytrace(RaytracerPartition* partition, const BufferBinding& region);
void partition_generate_draw_indirect_voxelize(RaytracerPartition* partition, const BufferBinding& region);
