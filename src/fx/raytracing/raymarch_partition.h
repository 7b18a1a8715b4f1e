// What the raymarcher binds of the raytracing partition: its voxel buffers
// (voxel_light_bindings) and its "VoxelColors" and "VoxelOccupancy" volumes under
// the four voxel sampler names. Without a partition the same names get stand-ins
// (the zeroed "Dummy Attribute" buffer, the white 3D fallback), so every fragment
// program that declares them still draws, with voxel lighting that means nothing.
//
// Main thread only.
#pragma once

#include "engine/api/binding.h"
#include "engine/renderer/node_bindings.h"

struct RenderContext;
struct Texture;

// The partition as the raymarcher reads it.
struct RaymarchPartitionInputs {
  RaytracerPartitionBuffers buffers;
  Texture* voxel_colors = nullptr;     // "VoxelColors", 3D with mips
  Texture* voxel_occupancy = nullptr;  // "VoxelOccupancy", 3D with mips
  bool stand_in = false;               // no partition: the stand-ins above
};

// The current partition, or the stand-ins. The one place that says where the
// partition comes from.
RaymarchPartitionInputs raymarch_partition_inputs(RenderContext* ctx);

// Adds the voxel buffers to `buffers` and "s_voxel_colors", "s_voxel_colors_filtered",
// "s_voxel_occupancy" and "s_voxel_occupancy_filtered" to `textures`.
void raymarch_partition_bind(const RaymarchPartitionInputs& inputs, BindingMap* buffers,
                             TextureBindingMap* textures);
