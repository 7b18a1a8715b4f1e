/*
 * Describes a scene player's frame as a constant table whose row order is the order the passes run
 * in. Function rows carry a captureless lambda that casts the owner back to the player and
 * forwards the arguments its pass needs; request rows have no such function and only mark where
 * the queued draws go. The player's sequence looks rows up by index and binds each function row
 * once to a record it keeps. The cast is unchecked, so the owner must be a sceneplayerfx.
 */
#include "fx/scene/scene_pass_table.h"

#include "engine/api/grd_context.h"
#include "engine/renderer/deferred_ao.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_fog.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/deferred_voxel_lighting.h"
#include "fx/scene/sceneplayer_passes.h"
#include "fx/scene/sceneplayerfx.h"

namespace {

using ScenePassKind = DeferredEntryKind;

// The rows' owner is the scene player whose records run them.
sceneplayerfx* scene_pass_player(EngineComponent* owner) { return static_cast<sceneplayerfx*>(owner); }

// The frame starts (shadow maps cleared, tables built), the shadow maps and the
// partition and voxels are made before the G-buffer draws that read them; picking
// reads the material tags the non-traced draws wrote, before the traced draws
// stencil over them; the screen-space passes read the finished G-buffer, lighting
// reads their results, the composite gathers everything and the clean-up returns
// what the frame borrowed.
constexpr DeferredPassRow kScenePassRows[] = {
    {ScenePassKind::Function, Renderer::RenderBegin, false, nullptr,
     [](EngineComponent* o, const DeferredFrame& f, Camera* c, Timestep) {
       // Must run first: it resets the record of the last passes, lends the context this player's
       // own picture when the project holds several players, and adds the jitter to the active
       // camera's projection.
       sceneplayer_render_begin(scene_pass_player(o), f, c);
     }},
    {ScenePassKind::GeometryRequests, Renderer::Geometry},
    {ScenePassKind::ShadowRequests, Renderer::Shadowmap},
    {ScenePassKind::Function, Renderer::ShadowmapFinalize, false, nullptr,
     [](EngineComponent* o, const DeferredFrame&, Camera*, Timestep) {
       // Puts image barriers on the cascade depth textures of the shadow-casting lights, so it has
       // to follow the shadow draws that write them.
       sceneplayer_shadowmap_finalize(scene_pass_player(o));
     }},
    {ScenePassKind::Function, Renderer::GeometryPartition, false, nullptr,
     [](EngineComponent* o, const DeferredFrame&, Camera*, Timestep) {
       sceneplayer_geometry_partition(scene_pass_player(o));
     }},
    {ScenePassKind::Function, Renderer::Voxelization, false, nullptr,
     [](EngineComponent* o, const DeferredFrame&, Camera*, Timestep t) {
       // Takes the partition the row above builds, so the two cannot change places.
       sceneplayer_voxelization(scene_pass_player(o), t);
     }},
    {ScenePassKind::DeferredRequests, Renderer::Deferred},
    {ScenePassKind::Function, Renderer::ComponentPicking, true, sceneplayer_programs_load,
     [](EngineComponent* o, const DeferredFrame& f, Camera*, Timestep) {
       // Returns early for a project that is not shown, which leaves the player's last pick as it
       // was.
       sceneplayer_component_picking(scene_pass_player(o), f);
     }},
    {ScenePassKind::TracedRequests, Renderer::Deferred},
    {ScenePassKind::Function, Renderer::VolumetricFog, false, volumetric_fog_setup,
     [](EngineComponent* o, const DeferredFrame& f, Camera*, Timestep) {
       // Without a voxelizer or a partition this pass and the voxel lighting get a null volume and
       // run in their off state.
       sceneplayer_volumetric_fog(scene_pass_player(o), f);
     }},
    {ScenePassKind::Function, Renderer::VoxelLighting, false, voxel_lighting_setup,
     [](EngineComponent* o, const DeferredFrame& f, Camera*, Timestep) {
       sceneplayer_voxel_lighting(scene_pass_player(o), f);
     }},
    {ScenePassKind::Function, Renderer::ScreenSpaceAmbientOcclusion, false, gtao_setup,
     [](EngineComponent* o, const DeferredFrame& f, Camera*, Timestep) {
       // Needed even with ambient occlusion switched off: it then clears the occlusion target to
       // white, so that no old occlusion stays in it.
       sceneplayer_ambient_occlusion(scene_pass_player(o), f);
     }},
    {ScenePassKind::Function, Renderer::Background, false, sceneplayer_programs_load,
     [](EngineComponent* o, const DeferredFrame& f, Camera*, Timestep) {
       sceneplayer_render_background(scene_pass_player(o), f);
     }},
    {ScenePassKind::Function, Renderer::VoxelizationDebug, false, nullptr,
     [](EngineComponent* o, const DeferredFrame& f, Camera* c, Timestep) {
       // Draws its cubes into the G-buffer's framebuffer, and so must come before the lighting
       // that reads it.
       sceneplayer_voxelization_debug(scene_pass_player(o), f, c);
     }},
    {ScenePassKind::Function, Renderer::Lighting, false, deferred_lighting_setup,
     [](EngineComponent* o, const DeferredFrame& f, Camera*, Timestep) {
       sceneplayer_lighting(scene_pass_player(o), f);
     }},
    {ScenePassKind::Function, Renderer::RenderEnd, false, nullptr,
     [](EngineComponent*, const DeferredFrame&, Camera*, Timestep) {}},
    {ScenePassKind::Function, Renderer::RenderWireframe, false, nullptr,
     [](EngineComponent* o, const DeferredFrame&, Camera*, Timestep t) {
       // Updates the transforms and the fly camera itself and makes that camera the active one;
       // the camera handed to the row goes unused.
       sceneplayer_render_wireframe(scene_pass_player(o), t);
     }},
    {ScenePassKind::Function, Renderer::Composite, false, deferred_composite_setup,
     [](EngineComponent* o, const DeferredFrame& f, Camera*, Timestep) {
       sceneplayer_composite(scene_pass_player(o), f);
     }},
    {ScenePassKind::Function, Renderer::ShadowmapCleanup, false, nullptr,
     [](EngineComponent* o, const DeferredFrame&, Camera*, Timestep) {
       // Stays last, because it gives back the own picture lent at the start of the frame.
       sceneplayer_shadowmap_cleanup(scene_pass_player(o));
     }},
};

// The device whose passes have their programs.
struct ScenePassPrograms : DeviceState {};

}  // namespace

// A row's index is also the index of its record in each player's list, so both follow this one
// order.
std::span<const DeferredPassRow> scene_pass_table() { return kScenePassRows; }

void scene_passes_make_programs() {
  // This lookup only asks for the marker; the next line makes it. While the shared targets are
  // missing no marker is left, so a later call tries again.
  if (!deferred_shared().created || device_state_find<ScenePassPrograms>()) return;
  if (!device_state<ScenePassPrograms>()) return;  // no device
  deferred_sequence_make_programs(kScenePassRows);
}
