// The voxelizer's GPU work on the raytracing partition, once per frame from the
// scene player's Voxelization pass:
//   GeometryRender  every submitted surface slot is rasterised (one indexed indirect
//                   draw per slot, each face along its dominant axis at 256 x 256)
//                   into the partition's "VoxelOcclusionBuffer" (fragments per
//                   cell) and "VoxelColorsBuffer" (the surface's lit colour);
//   CopyToTexture   both buffers into mips 0, 1 and 2 of "VoxelColors" (rgba8,
//                   alpha = coverage) and "VoxelOccupancy" (r8), box-filtered, and
//                   the buffers cleared for the next frame;
//   Downsample      mips 3 and 4 box-filtered from mip 2 (also in frames without
//                   surfaces);
// then the node's lighting settings are refreshed from its parameters.
//
// And the debug view: one cube per occupied voxel into the current framebuffer (the
// G-buffer). A real GPU draws every voxel of the 256^3 grid; on a software device
// the view draws mip 2 (64^3 cells, one warning), which keeps a frame in the range
// of a second rather than minutes.
//
// The scene player reaches the first voxelizer of its project through the
// voxelizer_scene_* functions, which take the component as it holds it and do
// nothing for a component that is not a voxelizer.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "engine/graph/node_record.h"
#include "engine/renderer/deferred_voxel_inputs.h"
#include "system/timestep.h"

class Camera;

// The records of the debug view's draw: the camera's TransformParamsBuffer
// (shaders/materials/material_common.glsl) and BaseMaterialPropertiesBuffer
// (shaders/materials/material_fragment.glsl) of its material.
inline constexpr RecordMember kVoxelDebugTransformMembers[] = {
    {"model", 0, 64},
    {"view", 64, 64},
    {"normal_matrix", 128, 64},
    {"model_view", 192, 64},
    {"model_view_inverse_transpose", 256, 64},
    {"projection", 320, 64},
    {"reserved", 384, 64},
    {"camera_world", 448, 64},
    {"camera_position", 512, 12},
    {"padding", 524, 4},
};
inline constexpr RecordLayout kVoxelDebugTransformLayout{"TransformParamsBuffer", kVoxelDebugTransformMembers};
inline constexpr RecordMember kVoxelDebugMaterialMembers[] = {
    {"color", 0, 16},
    {"reserved", 16, 12},
    {"draw_index", 28, 4},
    {"tag_mask", 32, 4},
};
inline constexpr RecordLayout kVoxelDebugMaterialLayout{"BaseMaterialPropertiesBuffer", kVoxelDebugMaterialMembers};
class EngineComponent;
class voxelizationfx;
struct RaytracerPartition;
struct RenderContext;

// "VoxelizationDispatchParamsBuffer" (4 bytes): the frame's light count.
struct VoxelizationDispatchParams {
  uint32_t light_count = 0;
};

// What the last voxelization recorded (tests and statistics).
struct VoxelizationRecord {
  bool geometry_render = false;  // the geometry pass drew the slots
  uint32_t slots_drawn = 0;
  bool copy_to_texture = false;
  bool downsample = false;
  bool debug_drawn = false;      // the last RenderDebug call drew
  int32_t debug_grid_level = 0;  // the mip level it drew
};
VoxelizationRecord& voxelization_last();

// The three passes into the partition (none without one), then the settings
// refresh; the enabled flag of the settings is cleared first and set only when
// the passes ran.
void voxelization_run(voxelizationfx* node, RaytracerPartition* partition, Timestep timestep);
// The three passes one by one, each recorded as a child of `parent` (a begun
// context); what voxelization_run records between its label.
void voxelization_geometry_render(voxelizationfx* node, RaytracerPartition* partition, RenderContext* parent);
void voxelization_copy_to_texture(RaytracerPartition* partition, RenderContext* parent);
void voxelization_downsample(RaytracerPartition* partition, RenderContext* parent);
// The settings fields the node's parameters give (see VoxelLightingSettings).
void voxelization_settings_refresh(voxelizationfx* node);
// The debug view into the current framebuffer.
void voxelization_render_debug(voxelizationfx* node, Camera* camera, RaytracerPartition* partition);
// The mip level the debug view draws on this device: 0 on a GPU, 2 on a software
// device.
int32_t voxelization_debug_grid_level();

// ----- the scene player's calls on its first voxelizer (null or another
// component: nothing, null, 0)
void voxelizer_scene_voxelize(EngineComponent* voxelizer, Timestep timestep);
void voxelizer_scene_render_debug(EngineComponent* voxelizer, Camera* camera, RaytracerPartition* partition);
float voxelizer_scene_render_debug_value(const EngineComponent* voxelizer);
const VoxelLightingSettings* voxelizer_scene_settings(const EngineComponent* voxelizer);
void voxelizer_scene_draw_index_set(EngineComponent* voxelizer, int32_t draw_index);
