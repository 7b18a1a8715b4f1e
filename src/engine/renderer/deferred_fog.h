// Volumetric fog of the deferred renderer: one compute pass that marches each
// pixel's view ray through the voxelized scene (occupancy as density, voxel colour
// as in-scattered light) up to the pixel's depth, and writes the in-scattered
// colour and the transmittance (rgb, a) into the current "VolumetricFog" target of
// the frame's context, blended with the previous frame's fog reprojected. The
// composite reads it as "sVolumetricFog": colour x a + rgb x (1 - a), so white is
// no fog.
//
// Off (fog disabled, voxelizer disabled, or no volume that this frame's
// voxelization filled): the current fog target is cleared to white and nothing is
// dispatched; the fog never traces an earlier frame's volume.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "engine/renderer/deferred_voxel_inputs.h"

struct DeferredFrame;
struct Program;

struct VolumetricFogPrograms {
  Program* fog = nullptr;                 // "shaders/deferred/basic_volumetric_fog_defered.comp"
  Program* volume_traversal = nullptr;    // "shaders/test/volume_texture_traversal.comp" (built, not dispatched)
};
const VolumetricFogPrograms& volumetric_fog_programs();

// Builds the programs (called by deferred_setup).
void volumetric_fog_setup();

// Records the fog of the frame's context from the volume and the settings; a null
// or unfilled volume, null settings, or settings with the fog or the voxelizer off,
// clear the context's current target to white. A fog program that did not build skips the dispatch (the target
// keeps what it held). A frame without context does nothing.
void RenderVolumetricFog(const DeferredFrame& frame, const VoxelVolume* volume, const VoxelPassSettings* settings);

// What the last RenderVolumetricFog did (for statistics and tests).
struct VolumetricFogRecord {
  bool cleared = false;     // the white clear of the off state
  bool dispatched = false;  // the fog dispatch was recorded
  uint32_t width = 0;       // the dispatch size
  uint32_t height = 0;
  uint32_t groups[2] = {};
  VoxelFogParams params;
};
const VolumetricFogRecord& volumetric_fog_last();

// The 16 x 16 groups over a target of width x height, rounded up.
void volumetric_fog_group_counts(uint32_t width, uint32_t height, uint32_t groups[2]);

// Forgets the programs and the record (the deferred renderer's shutdown).
void volumetric_fog_release();
