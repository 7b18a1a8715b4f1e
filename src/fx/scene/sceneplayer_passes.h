// The scene player's pass sequence: the fixed list of pass instances it makes of
// the frame's requests, its pass functions (frame start with the shadow maps,
// picking, background, lighting, ambient occlusion, fog, voxel lighting, composite,
// clean-up), the composite set-up block with the sub-pixel jitter and the voxel
// pass settings.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_voxel_inputs.h"
#include "engine/renderer/render_pass.h"

class sceneplayerfx;

// Offsets of the composite set-up block (136 bytes, bound as
// "DeferredCompositeSetupBuffer").
inline constexpr uint32_t kSetupFogStrength = 88;
inline constexpr uint32_t kSetupBlendMode = 104;  // 32-bit int
inline constexpr uint32_t kSetupNewFrameBlend = 108;
inline constexpr uint32_t kSetupJitterX = 128;
inline constexpr uint32_t kSetupJitterY = 132;

// The function kinds of the sequence, one process-wide record each.
enum class ScenePassFunction : int32_t {
  RenderBegin = 0,
  ShadowmapFinalize,
  GeometryPartition,
  Voxelization,
  ComponentPicking,
  VolumetricFog,
  VoxelLighting,
  ScreenSpaceAmbientOcclusion,
  Background,
  VoxelizationDebug,
  Lighting,
  RenderEnd,
  RenderWireframe,
  Composite,
  ShadowmapCleanup,
};
inline constexpr int32_t kScenePassFunctionCount = 15;

// The record of a function kind of one scene player (created on first use, kept
// until the player goes); its callback and owner name that player, so with several
// scene players in a project each sequence runs its own player's passes.
FunctionPassRequest* scene_pass_record(const sceneplayerfx* player, ScenePassFunction kind);
// Forgets a scene player's records and releases its own picture targets (a player
// that is deleted).
void sceneplayer_passes_forget(const sceneplayerfx* player);

// Appends the sequence for the list to `out`, after the camera update of the frame
// (sceneplayer_camera_update), which the frame renderer leaves to this call.
void sceneplayer_build_passes(sceneplayerfx* player, RenderPassRequestList* list,
                              std::vector<RenderPassInstance>* out);

// The radical inverse of the index in the base; 0 for index 0.
float halton(int32_t index, uint32_t base);
// The block from the parameters and the jitter of the frame (global_frame_index).
DeferredCompositeSetup camera_params_from_cvars(const sceneplayerfx& player);
// The same for a given frame number.
DeferredCompositeSetup camera_params_for_frame(const sceneplayerfx& player, int32_t frame_number);
// The 32-bit int at offset 104.
int32_t setup_blend_mode(const DeferredCompositeSetup& setup);

// The voxel pass settings (VoxelPassSettings, deferred_voxel_inputs.h): the first
// voxelizer's voxel settings (zero without one) with the fog fields from the
// "Volumetric Fog" parameters.
VoxelPassSettings voxel_pass_settings_build(const sceneplayerfx& player);
// The voxelized scene the fog and voxel-lighting passes read this frame: null while
// no raytracer partition is filled by a voxelizer.
const VoxelVolume* sceneplayer_voxel_volume(const sceneplayerfx* player);

// "RenderBackgroundParamsBuffer" (32 bytes).
struct RenderBackgroundParams {
  float fog_color[3] = {};
  float fog_color_blend = 0.0f;
  float unused[4] = {};
};
static_assert(sizeof(RenderBackgroundParams) == 32);

// The layout of both picking buffers (16 bytes).
struct FetchMaterialParams {
  int32_t x = 0;
  int32_t y = 0;
  int32_t result = -1;
  int32_t unused = 0;
};
static_assert(sizeof(FetchMaterialParams) == 16);

// What the pass functions did in the last frame (statistics and tests).
struct ScenePassRecord {
  int32_t shadow_textures = 0;   // the lights' own shadow maps RenderBegin cleared
  bool background_ran = false;   // the background dispatch was recorded
  bool picking_dispatched = false;
  bool occlusion_cleared = false;  // the white occlusion target (no GTAO)
  bool fog_cleared = false;        // volumetric fog off: its target cleared to white
  bool voxel_lighting_cleared = false;
};
ScenePassRecord& scene_pass_last();

// The pass functions (the callbacks of the records), on the given scene player.
void sceneplayer_render_begin(sceneplayerfx* player, Camera* camera);
void sceneplayer_shadowmap_finalize(sceneplayerfx* player);
void sceneplayer_component_picking(sceneplayerfx* player);
void sceneplayer_volumetric_fog(sceneplayerfx* player);
void sceneplayer_voxel_lighting(sceneplayerfx* player);
// The first voxelizer's debug view into "deferred_deep" when its "render_debug" is
// above 0 (the framebuffer stack pushed around it).
void sceneplayer_voxelization_debug(sceneplayerfx* player, Camera* camera);
// RenderBegin's draw record of the first voxelizer (none without one).
void sceneplayer_voxelizer_draw_record(sceneplayerfx* player);
void sceneplayer_ambient_occlusion(sceneplayerfx* player);
void sceneplayer_render_background(sceneplayerfx* player);
void sceneplayer_lighting(sceneplayerfx* player);
// The editor overlay: the scene's transforms and the fly camera updated, then the
// wireframe pass seen through the fly camera's own camera (wireframe_overlay.h).
void sceneplayer_render_wireframe(sceneplayerfx* player, Timestep timestep);
void sceneplayer_composite(sceneplayerfx* player);
void sceneplayer_shadowmap_cleanup(sceneplayerfx* player);

// The players' own pictures and the picking buffers released (a shutdown hook of
// the device they were made on, so a second start-up in the same process makes
// its own).
void sceneplayer_passes_device_shutdown();
// Test hook: records re-made on next use, picking buffers released.
void sceneplayer_passes_test_reset();
