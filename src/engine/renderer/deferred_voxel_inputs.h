// What the voxel passes of the deferred renderer (volumetric fog and voxel
// lighting) read: the voxelized scene and the settings of the frame, and the two
// parameter blocks they make of them.
//
// The voxelized scene belongs to the raytracer's partition and the settings to the
// voxelizer; the scene player assembles both every frame. A frame without them
// passes no volume (null): fog then clears its target to white and voxel lighting
// clears its light target, so every target keeps a defined value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/renderer/node_bindings.h"

struct Texture;

// The voxelizer fills levels 0 .. kVoxelTopLevel of both voxel textures; their
// chains go further (down to 1^3), but the levels above are never written and
// hold nothing, so the passes sample no level above it. The programs that read
// the volume get it as VOXEL_TOP_LEVEL (voxel_volume.glsl).
inline constexpr int32_t kVoxelTopLevel = 4;
inline constexpr const char* kVoxelTopLevelDefine = "VOXEL_TOP_LEVEL";

// The voxelized scene as the passes read it. The world extent of the grid is the
// scene box in "BBoxBuffer" (bytes 128..139 minimum, 144..155 maximum), which the
// buffers carry; the two textures are the filtered 3D voxel colour (rgba8) and
// occupancy (r8) with their mip chains.
struct VoxelVolume {
  uint32_t filled = 0;  // 0 unless the voxelizer filled the textures in this frame
  Texture* colors = nullptr;     // bound as "s_voxel_colors_filtered"
  Texture* occupancy = nullptr;  // bound as "s_voxel_occupancy_filtered"
  RaytracerPartitionBuffers buffers;  // bound through voxel_light_bindings
};

// The voxel settings record: the voxelizer keeps one (its lighting settings, made
// by voxel_lighting_settings_initial), and the scene player hands the passes a copy
// of the first voxelizer's (zero without one) with the fields reserved for it (the
// fog fields) replaced by its "Volumetric Fog" parameters. One record, one field
// order, for both sides.
struct VoxelPassSettings {
  float light_smoothing[3] = {};  // position, normal, colour factors
  float light_falloff = 0.0f;
  float occlusion_falloff = 0.0f;
  float light_trace_distance_scale = 0.0f;
  float reprojection_tolerance = 0.0f;
  float fog_temporal_accumulation = 0.0f;  // the scene player's
  float trace_max_range = 0.0f;
  float fog_scattering = 0.0f;
  float fog_trace_step = 0.0f;
  float fog_sampling_mip = 0.0f;
  uint8_t fog_enabled = 0;
  uint8_t copied[3] = {};
  float fog_noise_offset[3] = {};
  float fog_tint[3] = {};
  float fog_noise_base = 0.0f;
  float fog_noise_strength = 0.0f;
  uint8_t voxel_enabled = 0;
  uint8_t voxel_diffuse = 0;
  uint8_t voxel_specular = 0;
  uint8_t copied_last = 0;
};

static_assert(sizeof(VoxelPassSettings) == 88);
static_assert(offsetof(VoxelPassSettings, reprojection_tolerance) == 24);
static_assert(offsetof(VoxelPassSettings, fog_temporal_accumulation) == 28);
static_assert(offsetof(VoxelPassSettings, trace_max_range) == 32);
static_assert(offsetof(VoxelPassSettings, fog_scattering) == 36);
static_assert(offsetof(VoxelPassSettings, fog_enabled) == 48);
static_assert(offsetof(VoxelPassSettings, fog_noise_offset) == 52);
static_assert(offsetof(VoxelPassSettings, fog_tint) == 64);
static_assert(offsetof(VoxelPassSettings, fog_noise_strength) == 80);
static_assert(offsetof(VoxelPassSettings, voxel_enabled) == 84);

// The voxelizer's name for its copy of the record.
using VoxelLightingSettings = VoxelPassSettings;

// The record as a new voxelizer starts it: smoothing 5, 1, 1; falloffs 1; distance
// scale 1; reprojection tolerance 20; trace max range 4096; the scene player's
// fields at their placeholders (temporal accumulation 0.75, scattering 1, trace
// step 100, sampling mip 3.5, fog on, no noise offset, white tint, noise base 0.1,
// noise strength 1); enabled, diffuse and specular on.
VoxelLightingSettings voxel_lighting_settings_initial();

// The eight voxelizer values both blocks start with.
struct VoxelLightingValues {
  float light_smoothing_position = 0.0f;  // 0
  float light_smoothing_normal = 0.0f;    // 4
  float light_smoothing_colour = 0.0f;    // 8
  float light_falloff = 0.0f;             // 12
  float occlusion_falloff = 0.0f;         // 16
  float light_trace_distance_scale = 0.0f;  // 20
  float trace_max_range = 0.0f;           // 24
  float reprojection_tolerance = 0.0f;    // 28
};
static_assert(sizeof(VoxelLightingValues) == 32);

// "VoxelFogParams" (88 bytes).
struct VoxelFogParams {
  VoxelLightingValues voxel;  // 0
  float scattering = 0.0f;    // 32
  float sampling_mip = 0.0f;  // 36
  float trace_step = 0.0f;    // 40
  float zero0 = 0.0f;         // 44
  float noise_offset[3] = {};  // 48
  float zero1 = 0.0f;          // 60
  float tint[3] = {};          // 64
  float noise_base = 0.0f;     // 76
  float noise_strength = 0.0f;  // 80
  float temporal_accumulation = 0.0f;  // 84
};
static_assert(sizeof(VoxelFogParams) == 88);

// "VoxelLightingParams" (48 bytes).
struct VoxelLightingParams {
  VoxelLightingValues voxel;  // 0
  float zero0 = 0.0f;         // 32
  int32_t diffuse = 0;        // 36: 0 or 1
  int32_t specular = 0;       // 40: 0 or 1
  int32_t zero1 = 0;          // 44
};
static_assert(sizeof(VoxelLightingParams) == 48);

VoxelLightingValues voxel_lighting_values(const VoxelPassSettings& settings);
VoxelFogParams voxel_fog_params_fill(const VoxelPassSettings& settings);
VoxelLightingParams voxel_lighting_params_fill(const VoxelPassSettings& settings);
