// The scene player's part of the deferred pipeline: it walks its pass table
// (scene_pass_table.h) with its own records, camera and raytracer, makes
// the frame value its passes work on (deferred_frame.h: the deferred context the
// frame renderer hands it, the shared targets, its set-up block with the sub-pixel jitter,
// its reflection switch), and holds the pass functions that read its parameters
// (frame start with the shadow maps, picking, background, ambient occlusion, fog,
// voxel lighting, lighting, composite, clean-up) and the voxel pass settings.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_voxel_inputs.h"
#include "engine/renderer/render_pass.h"
#include "engine/renderer/taa_jitter.h"

class sceneplayerfx;
struct DeferredContext;
struct DeferredFrame;

// Forgets a scene player's records and releases its own picture targets (a player
// that is deleted).
void sceneplayer_passes_forget(const sceneplayerfx* player);

// Appends the sequence for the list to `out`, after the camera update of the frame
// (sceneplayer_camera_update), which the frame renderer leaves to this call. The
// frame the records' callbacks hand to the passes is made here, once, on
// `context`, and kept with the player's records until its next collection; the
// context must outlive the sequence's run.
void sceneplayer_build_passes(sceneplayerfx* player, RenderPassRequestList* list, DeferredContext* context,
                              std::vector<RenderPassInstance>* out);

// The block from the parameters and the jitter of the frame (global_frame_index).
DeferredCompositeSetup camera_params_from_cvars(const sceneplayerfx& player);
// The same for a given frame number.
DeferredCompositeSetup camera_params_for_frame(const sceneplayerfx& player, int32_t frame_number);

// The voxel pass settings (VoxelPassSettings, deferred_voxel_inputs.h): the first
// voxelizer's voxel settings (zero without one) with the fog fields from the
// "Volumetric Fog" parameters.
VoxelPassSettings voxel_pass_settings_build(const sceneplayerfx& player);
// The voxelized scene the fog and voxel-lighting passes read this frame: null while
// no raytracer partition is filled by a voxelizer.
const VoxelVolume* sceneplayer_voxel_volume(const sceneplayerfx* player);

// What the pass functions did in the last frame (statistics and tests).
struct ScenePassRecord {
  int32_t shadow_textures = 0;  // the lights' own shadow maps RenderBegin cleared
  bool background_ran = false;  // the background dispatch was recorded
  bool picking_dispatched = false;
  bool occlusion_cleared = false;  // the white occlusion target (no GTAO)
  bool fog_cleared = false;        // volumetric fog off: its target cleared to white
  bool voxel_lighting_cleared = false;
};
ScenePassRecord& scene_pass_last();

// The pass functions the rows of the pass table run, on the given scene player and
// the frame its sequence was built with.
void sceneplayer_render_begin(sceneplayerfx* player, const DeferredFrame& frame, Camera* camera);
void sceneplayer_shadowmap_finalize(sceneplayerfx* player);
// The frame's raytracing partition built with the first raytracer's settings.
void sceneplayer_geometry_partition(sceneplayerfx* player);
// The first voxelizer's voxelization of the frame (nothing without one).
void sceneplayer_voxelization(sceneplayerfx* player, Timestep timestep);
void sceneplayer_component_picking(sceneplayerfx* player, const DeferredFrame& frame);
void sceneplayer_volumetric_fog(sceneplayerfx* player, const DeferredFrame& frame);
void sceneplayer_voxel_lighting(sceneplayerfx* player, const DeferredFrame& frame);
// The first voxelizer's debug view into the frame's "deferred_deep" when its
// "render_debug" is above 0 (the framebuffer stack pushed around it).
void sceneplayer_voxelization_debug(sceneplayerfx* player, const DeferredFrame& frame, Camera* camera);
// RenderBegin's draw record of the first voxelizer (none without one).
void sceneplayer_voxelizer_draw_record(sceneplayerfx* player);
void sceneplayer_ambient_occlusion(sceneplayerfx* player, const DeferredFrame& frame);
void sceneplayer_render_background(sceneplayerfx* player, const DeferredFrame& frame);
void sceneplayer_lighting(sceneplayerfx* player, const DeferredFrame& frame);
// The editor overlay: the scene's transforms and the fly camera updated, then the
// wireframe pass seen through the fly camera's own camera (wireframe_overlay.h).
void sceneplayer_render_wireframe(sceneplayerfx* player, Timestep timestep);
void sceneplayer_composite(sceneplayerfx* player, const DeferredFrame& frame);
// Gives back the player's own view (deferred_own_views.h) when it was lent.
void sceneplayer_shadowmap_cleanup(sceneplayerfx* player);
