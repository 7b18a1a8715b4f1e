// The raytracing partition as the instancing generators read it: the partition's
// buffers and its voxel textures, those of the frame's partition (frame_partition)
// unless a source is installed (tests install stand-ins). Without a partition there
// is none: generators that need one leave their set empty for the frame and warn
// once per node, and nothing dereferences a missing record.
//
// Main thread only.
#pragma once

#include "engine/renderer/node_bindings.h"

class EngineComponent;
struct Texture;

struct InstancingPartition {
  RaytracerPartitionBuffers buffers;
  Texture* voxel_colors = nullptr;     // "VoxelColors", 3D with mips
  Texture* voxel_occupancy = nullptr;  // "VoxelOccupancy", 3D with mips
  Texture* grid_markers = nullptr;     // "GridMarkers", 3D with mips
};

// A replacement for the frame's partition, or null.
using InstancingPartitionSource = const InstancingPartition* (*)();
void instancing_partition_source_set(InstancingPartitionSource source);
// The partition the source gives, or null (no source, or no partition).
const InstancingPartition* instancing_partition_current();

// Whether the current project holds a voxelizer node (type index 5).
bool instancing_project_has_voxelizer();

// "<node>: no raytracer partition ...; the set stays empty" logged once per node
// (true when this call logged it).
bool instancing_partition_warn_missing(const EngineComponent* node, const char* what);

// No source, and every node may warn again: the module back to its start (a caller
// that installed a source of its own lets go of it before the source goes).
void instancing_partition_forget();
