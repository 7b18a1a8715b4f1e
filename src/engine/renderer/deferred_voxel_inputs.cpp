/*
 * Builds the starting settings record and converts a settings record into the parameter blocks of
 * the fog and lighting passes. Both fill functions take their first 32 bytes from
 * voxel_lighting_values, so the two passes see the same shared values. Nothing here keeps state:
 * each function reads at most its argument and returns by value.
 */
#include "engine/renderer/deferred_voxel_inputs.h"

VoxelLightingSettings voxel_lighting_settings_initial() {
  VoxelLightingSettings s;
  s.light_smoothing[0] = 5.0f;
  s.light_smoothing[1] = 1.0f;
  s.light_smoothing[2] = 1.0f;
  s.light_falloff = 1.0f;
  s.occlusion_falloff = 1.0f;
  s.light_trace_distance_scale = 1.0f;
  s.reprojection_tolerance = 20.0f;
  s.fog_temporal_accumulation = 0.75f;
  s.trace_max_range = 4096.0f;
  s.fog_scattering = 1.0f;
  s.fog_trace_step = 100.0f;
  s.fog_sampling_mip = 3.5f;
  s.fog_enabled = 1;
  for (float& t : s.fog_tint) t = 1.0f;
  s.fog_noise_base = 0.1f;
  s.fog_noise_strength = 1.0f;
  s.voxel_enabled = 1;
  s.voxel_diffuse = 1;
  s.voxel_specular = 1;
  return s;
}

VoxelLightingValues voxel_lighting_values(const VoxelPassSettings& s) {
  VoxelLightingValues v;
  v.light_smoothing_position = s.light_smoothing[0];
  v.light_smoothing_normal = s.light_smoothing[1];
  v.light_smoothing_colour = s.light_smoothing[2];
  v.light_falloff = s.light_falloff;
  v.occlusion_falloff = s.occlusion_falloff;
  v.light_trace_distance_scale = s.light_trace_distance_scale;
  // The block holds these last two values in the opposite order to the record, so the copy goes
  // field by field; a byte copy would swap range and tolerance.
  v.trace_max_range = s.trace_max_range;
  v.reprojection_tolerance = s.reprojection_tolerance;
  return v;
}

VoxelFogParams voxel_fog_params_fill(const VoxelPassSettings& s) {
  VoxelFogParams p;  // every byte a field or a zero
  p.voxel = voxel_lighting_values(s);
  p.scattering = s.fog_scattering;
  p.sampling_mip = s.fog_sampling_mip;
  p.trace_step = s.fog_trace_step;
  for (int i = 0; i < 3; ++i) {
    p.noise_offset[i] = s.fog_noise_offset[i];
    p.tint[i] = s.fog_tint[i];
  }
  p.noise_base = s.fog_noise_base;
  p.noise_strength = s.fog_noise_strength;
  p.temporal_accumulation = s.fog_temporal_accumulation;
  return p;
}

VoxelLightingParams voxel_lighting_params_fill(const VoxelPassSettings& s) {
  VoxelLightingParams p;
  p.voxel = voxel_lighting_values(s);
  // The byte may hold any nonzero value, while the block's field is 0 or 1: a byte of 255 becomes
  // 1.
  p.diffuse = s.voxel_diffuse ? 1 : 0;
  p.specular = s.voxel_specular ? 1 : 0;
  return p;
}
