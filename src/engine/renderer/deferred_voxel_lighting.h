// Voxel lighting of the deferred renderer: a compute pass cone-traces the voxelized
// scene from every G-buffer pixel and writes indirect light and voxel occlusion
// ("VXOcclusionTemp"; r diffuse, g specular visibility), then a temporal resolve
// blends the occlusion with the previous frame's into the current "VXOcclusion" of
// the frame's context. The light's resolve would weigh the new frame by 1, which
// leaves the new trace as it is, so the trace writes the current "VXLighting"
// itself ("VXLightingTemp" stays made for a resolve that keeps history). The
// lighting passes read the occlusion, the composite both.
//
// Off (voxelizer off, no volume, or a volume this frame's voxelization has not
// filled: the voxelizer off or without surfaces this frame): the
// current "VXLighting" is cleared to black; "VXOcclusion" is not touched, so it
// keeps the white it was made with, or what the last run with this parity left.
//
// The two temporary targets are shared by every context, made cleared by
// voxel_lighting_setup at the render size.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "engine/renderer/deferred_voxel_inputs.h"

struct DeferredFrame;
struct Program;
namespace GFXAPI {
struct Framebuffer;
}

struct VoxelLightingPrograms {
  Program* blur = nullptr;      // "shaders/deferred/basic_voxellight_defered_blur.comp" (built, not dispatched)
  Program* lighting = nullptr;  // "shaders/deferred/basic_voxellight_defered.comp"
};
const VoxelLightingPrograms& voxel_lighting_programs();

// "deferred_voxel_lighting_temp": slot 2 "VXLightingTemp", slot 3 "VXOcclusionTemp".
GFXAPI::Framebuffer* voxel_lighting_temp_framebuffer();

// Builds the two programs and the temporary targets (called by deferred_setup).
void voxel_lighting_setup();

// Records the voxel lighting of the frame's context with the frame's shared
// programs; see above for the off state. A frame without context does nothing.
void RenderVoxelizationLighting(const DeferredFrame& frame, const VoxelVolume* volume,
                                const VoxelPassSettings* settings);

// What the last RenderVoxelizationLighting did (for statistics and tests).
struct VoxelLightingRecord {
  bool cleared = false;               // the off state's clear of "VXLighting"
  bool lighting_ran = false;          // the tracing dispatch
  bool lighting_into_target = false;  // the trace wrote the current "VXLighting" itself
  bool lighting_resolved = false;     // the luminance-weighted resolve into "VXLighting"
  bool occlusion_resolved = false;    // the plain resolve into "VXOcclusion"
  uint32_t width = 0;                 // the size of the temporary targets
  uint32_t height = 0;
  uint32_t groups[2] = {};
  VoxelLightingParams params;
};
const VoxelLightingRecord& voxel_lighting_last();

// The 8 x 8 groups over width x height, rounded up (all three dispatches).
void voxel_lighting_group_counts(uint32_t width, uint32_t height, uint32_t groups[2]);

// Releases the temporary targets and forgets the programs (the deferred
// renderer's shutdown).
void voxel_lighting_release();
