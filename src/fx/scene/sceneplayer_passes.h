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
#include <string_view>
#include <vector>

#include "engine/graph/node_record.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_voxel_inputs.h"
#include "engine/renderer/render_pass.h"
#include "engine/renderer/taa_jitter.h"

class sceneplayerfx;
struct DeferredContext;
struct DeferredFrame;

// The members of the composite set-up block (DeferredCompositeSetup, 136 bytes,
// bound as "DeferredCompositeSetupBuffer"; shaders/deferred/composite_setup.glsl),
// which camera_params_for_frame writes by name.
inline constexpr RecordMember kCompositeSetupMembers[] = {
    {"ambient", 0, 16},
    {"fill", 16, 16},
    {"fog_color", 32, 12},
    {"fog_color_blend", 44, 4},
    {"fog_range", 48, 4},
    {"fog_height", 52, 4},
    {"fog_height_density", 56, 4},
    {"vx_occlusion_strength", 60, 4},
    {"ssao_specular_from_diffuse", 64, 4},
    {"vx_illumination_strength", 68, 4},
    {"vx_illumination_base_strength", 72, 4},
    {"occlusion_base_strength", 76, 4},
    {"ssr_strength", 80, 4},
    {"ssao_intensity", 84, 4},
    {"fog_strength", 88, 4},
    {"fog_intensity", 92, 4},
    {"rt_strength", 96, 4},
    {"envmap_intensity", 100, 4},
    {"blend_mode", 104, 4},
    {"new_frame_blend", 108, 4},
    {"clamp_gamma", 112, 4},
    {"unused0", 116, 4},
    {"unused1", 120, 4},
    {"unused2", 124, 4},
    {"jitter", 128, 8},
};
inline constexpr RecordLayout kCompositeSetupLayout{"DeferredCompositeSetupBuffer", kCompositeSetupMembers};

// The offset of a member of the set-up block; a name the table lacks does not compile.
consteval uint32_t composite_setup_offset(std::string_view member) {
  for (const RecordMember& m : kCompositeSetupMembers) {
    if (member == m.name) return m.offset;
  }
  throw "no such member of DeferredCompositeSetupBuffer";
}
inline constexpr uint32_t kSetupFogStrength = composite_setup_offset("fog_strength");
inline constexpr uint32_t kSetupBlendMode = composite_setup_offset("blend_mode");  // 32-bit int
inline constexpr uint32_t kSetupJitterX = composite_setup_offset("jitter");
inline constexpr uint32_t kSetupJitterY = kSetupJitterX + 4;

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
// The 32-bit int of "blend_mode".
int32_t setup_blend_mode(const DeferredCompositeSetup& setup);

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
