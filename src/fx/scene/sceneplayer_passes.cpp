#include "fx/scene/sceneplayer_passes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/api/barriers.h"
#include "engine/api/binding.h"
#include "engine/api/device_state_tie.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_record.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/component_picking.h"
#include "engine/renderer/deferred_ao.h"
#include "engine/renderer/deferred_background.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_fog.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_own_views.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/deferred_voxel_lighting.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/raytracer_status.h"
#include "engine/renderer/voxelization_passes.h"
#include "engine/renderer/wireframe_overlay.h"
#include "engine/scene/layer.h"
#include "engine/scene/scene.h"
#include "engine/shaders/program.h"
#include "fx/scene/meshrendererfx.h"
#include "fx/scene/partition_pass.h"
#include "fx/scene/scene_pass_table.h"
#include "fx/scene/sceneplayerfx.h"
#include "system/frame_index.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/render_size.h"

namespace {

// A scene player's records (one per row of the pass table, made on first use) and
// the frame of its last collection. A record's callback is bound once, when it is
// made: it runs its row on the player and on `frame`, which each collection
// rewrites in place. The entry stays where it is until the player is forgotten, so
// the pointer outlives every recording the sequence makes.
struct PlayerPasses {
  std::vector<std::unique_ptr<FunctionPassRequest>> records;
  DeferredFrame frame;
};

struct PassState {
  std::unordered_map<const sceneplayerfx*, PlayerPasses> players;
  ScenePassRecord last;
  VoxelVolume voxel_volume;  // what sceneplayer_voxel_volume hands out
};

// The project frame whose G-buffer a sequence has drawn. It describes the targets
// of the current device, so it goes with the device's state (and with the process
// state, whose frame stamps start again): the next device's first sequence finds
// its G-buffer untouched.
struct ScenePlayerGbufferStamp : DeviceState {
  int32_t frame = -1;
};

PassState& state() { return process_state<PassState>(); }

Texture* slot_texture(GFXAPI::Framebuffer* fb, int32_t slot) { return fb ? fb->slots[slot].texture : nullptr; }

bool casts(const Light* light) { return light && light->casts_shadows; }

// A shadow-map capture publishes its light's map ("smap") and converts it after the
// frame's passes: that light renders into its own map, never into a pooled one that
// goes back to the pool at the clean-up.
bool keeps_own_map(const Light* light) { return light->shadow_map_read_by_owner != 0; }

uint32_t cascades_of(const Light* light) { return std::min(light->cascade_count, kLightMaxCascades); }

std::vector<Light*> lit_lights(const Scene* scene) {
  std::vector<Light*> lights;
  for (Light* light : scene->lights) {
    if (light && light->intensity > 0.0f) lights.push_back(light);
  }
  return lights;
}

// Clears a colour texture on a plain recording.
bool clear_colour(Texture* texture, const VkClearColorValue& value, const char* marker) {
  if (!texture) {
    return false;
  }
  RenderContext ctx;
  if (!render_context_begin(&ctx)) {
    return false;
  }
  debug_marker_begin(&ctx, marker);
  texture_clear_color(&ctx, texture->id, 0, &value);
  render_context_image_barrier(&ctx, texture->id);
  debug_marker_end(&ctx);
  render_context_end(&ctx);
  render_context_destroy(&ctx);
  return true;
}

// True when the current project holds more than one scene player: each then renders
// into its own final composite pair.
bool several_players() { return components_of_type_count(kScenePlayerTypeIndex) > 1; }

// The G-buffer as a frame starts; a second scene player of the same project frame
// must not draw over the first one's surfaces.
void clear_gbuffer(DeferredContext* context) {
  RenderContext ctx;
  if (render_context_begin(&ctx)) {
    debug_marker_begin(&ctx, "RenderBegin:ClearGBuffer");
    deferred_frame_clear(&ctx, context);
    debug_marker_end(&ctx);
    render_context_end(&ctx);
  }
  render_context_destroy(&ctx);
}

// The player's record of the table's row, made (and bound to the row, the player
// and the player's frame) on first use.
FunctionPassRequest* scene_pass_record(sceneplayerfx* player, std::size_t row) {
  const std::span<const DeferredPassRow> table = scene_pass_table();
  if (row >= table.size() || !table[row].run) return nullptr;
  PlayerPasses& passes = state().players[player];
  if (passes.records.size() < table.size()) passes.records.resize(table.size());
  std::unique_ptr<FunctionPassRequest>& record = passes.records[row];
  if (!record) {
    record = std::make_unique<FunctionPassRequest>();
    const DeferredPassRun run = table[row].run;
    const DeferredFrame* frame = &passes.frame;
    record->callback = [run, player, frame](Camera* camera, Timestep timestep) {
      run(player, *frame, camera, timestep);
    };
    record->owner = player;
  }
  return record.get();
}

}  // namespace

void sceneplayer_passes_forget(const sceneplayerfx* player) {
  state().players.erase(player);
  own_view_forget(player);
}

ScenePassRecord& scene_pass_last() { return state().last; }

// ----- the sequence

void sceneplayer_build_passes(sceneplayerfx* player, RenderPassRequestList* list, DeferredContext* context,
                              std::vector<RenderPassInstance>* out) {
  // The frame renderer leaves the camera update of the frame to the scene player:
  // the camera matrices copied below carry the sub-pixel jitter. Each scene player
  // updates its own camera, so several in a project each render their own view.
  sceneplayer_camera_update(player);
  DeferredFrame& frame = state().players[player].frame;
  frame = deferred_frame_make(context, camera_params_from_cvars(*player),
                              player->param(ScenePlayerRow::Ssr)->value[0] > 0.5f);
  frame.shown = list->frame && list->frame->shown;
  if (several_players()) {
    own_view_prepare(player, player->name, frame.context);  // made before the frame's passes record
  }
  Scene* scene = player->scene;
  DeferredSequenceInputs inputs;
  inputs.requests = &list->requests;
  inputs.lights = &scene->lights;
  inputs.camera = scene->active_camera;
  inputs.traced_owner = player->first_raytracer;
  inputs.record = [player](std::size_t row) { return scene_pass_record(player, row); };
  deferred_sequence_build(scene_pass_table(), inputs, out);

  deferred_light_list_build(lit_lights(scene));
}

void sceneplayerfx::BuildScenePasses(ScenePassCollection* passes, ScenePassContext* context) {
  if (!passes || !context || !context->requests) {
    return;
  }
  sceneplayer_build_passes(this, context->requests, context->deferred, &passes->instances);
}

// ----- the set-up block and the jitter

DeferredCompositeSetup camera_params_for_frame(const sceneplayerfx& p, int32_t frame_number) {
  DeferredCompositeSetup s;  // zero-filled: "unused0..2" stay 0
  const RecordWriter rec{s.bytes, kCompositeSetupLayout, p.name};
  using namespace ScenePlayerRow;
  auto value = [&p](int32_t row, int i = 0) { return p.param(row)->value[i]; };
  record_put_floats(rec, "ambient", p.param(Ambient)->value, 4);
  record_put_floats(rec, "fill", p.param(Fill)->value, 4);
  record_put_floats(rec, "fog_color", p.param(FogColor)->value, 3);
  record_put_float(rec, "fog_color_blend", value(FogColorBlend));
  record_put_float(rec, "fog_range", value(FogRange));
  record_put_float(rec, "fog_height", value(FogHeight));
  record_put_float(rec, "fog_height_density", value(FogHeightDensity));
  record_put_float(rec, "vx_occlusion_strength", value(VxOcclusionStrength));
  record_put_float(rec, "ssao_specular_from_diffuse", value(SsaoSpecularFromDiffuse));
  record_put_float(rec, "vx_illumination_strength", value(VxIlluminationStrength));
  record_put_float(rec, "vx_illumination_base_strength", value(VxIlluminationBaseStrength));
  record_put_float(rec, "occlusion_base_strength", value(OcclusionBaseStrength));
  record_put_float(rec, "ssr_strength", value(SsrStrength));
  record_put_float(rec, "ssao_intensity", value(SsaoIntensity));
  record_put_float(rec, "fog_strength", value(FogEnabled) > 0.5f ? value(FogStrength) : 0.0f);
  record_put_float(rec, "fog_intensity", value(FogIntensity));
  record_put_float(rec, "rt_strength", value(RtStrength));
  record_put_float(rec, "envmap_intensity", value(EnvmapIntensity));
  const float mode = value(BlendMode);
  record_put_int(rec, "blend_mode",
                 std::isfinite(mode) ? std::clamp(static_cast<int32_t>(std::clamp(mode, -1.0f, 3.0f)), 0, 2) : 0);
  const bool screenshots = value(Screenshots) > 0.5f;
  record_put_float(rec, "new_frame_blend", screenshots ? 1.0f : value(TaaBlend));
  record_put_float(rec, "clamp_gamma", value(TaaClampGamma));

  TaaJitterInputs jitter_inputs;
  jitter_inputs.frame_number = frame_number;
  jitter_inputs.pinned_index = value(JitterIndex);
  jitter_inputs.range = value(JitterRange);
  jitter_inputs.screenshots = screenshots;
  const RenderSize& size = render_size();
  jitter_inputs.width = size.width;
  jitter_inputs.height = size.height;
  const TaaJitter jitter = taa_jitter(jitter_inputs);
  const float xy[2] = {jitter.x, jitter.y};
  record_put_floats(rec, "jitter", xy, 2);
  return s;
}

DeferredCompositeSetup camera_params_from_cvars(const sceneplayerfx& player) {
  return camera_params_for_frame(player, global_frame_index());
}

VoxelPassSettings voxel_pass_settings_build(const sceneplayerfx& p) {
  // A copy of the first voxelizer's settings (zero without one), its fog fields ours.
  const VoxelizerNode* voxelizer = voxelizer_node_of(p.first_voxelizer);
  VoxelPassSettings v = voxelizer ? voxelizer->voxelizer.lighting_settings : VoxelPassSettings{};
  using namespace ScenePlayerRow;
  auto value = [&p](int32_t row, int i = 0) { return p.param(row)->value[i]; };
  v.fog_temporal_accumulation = value(FogTemporal);
  v.fog_scattering = value(FogScattering);
  v.fog_trace_step = value(FogTraceStep);
  v.fog_sampling_mip = value(FogSamplingMip);
  v.fog_enabled = value(FogStrength) > 0.0f ? 1 : 0;
  for (int i = 0; i < 3; ++i) {
    v.fog_noise_offset[i] = value(FogNoiseOffset, i);
    v.fog_tint[i] = value(FogTint, i);
  }
  v.fog_noise_base = value(FogNoiseBase);
  v.fog_noise_strength = value(FogNoiseStrength);
  return v;
}

// ----- the pass functions

namespace {
// The first raytracer's status: its partition's surface count and the draw count.
void sceneplayer_raytracer_status(sceneplayerfx* player) {
  if (!player->first_raytracer) return;
  const RaytracerPartition* partition = frame_partition();
  raytracer_status_update(player->first_raytracer, partition ? partition->surface_count : 0u, frame_draw_count());
}
}  // namespace

void sceneplayer_render_begin(sceneplayerfx* player, const DeferredFrame& frame, Camera* camera) {
  PassState& s = state();
  s.last = ScenePassRecord{};
  DeferredContext* context = frame.context;
  if (context) {
    const int32_t stamp = frame_stamp_current();
    if (ScenePlayerGbufferStamp* drawn = device_state_tied<ScenePlayerGbufferStamp>()) {
      if (drawn->frame == stamp) clear_gbuffer(context);
      drawn->frame = stamp;
    }
    // From here to its clean-up the context renders into this player's own
    // picture when the project holds several players.
    own_view_return_any();  // a sequence that did not reach its clean-up
    if (several_players()) (void)own_view_lend(player, player->name, context);
  }
  Scene* scene = player->scene;
  fly_camera_update(&player->controller);
  Camera* active = player->controller.camera.get();
  scene->active_camera = active;
  scene_update_shadow_matrices(scene, active);
  active->projection.m[2] += frame.setup.get({"jitter", 0});
  active->projection.m[6] += frame.setup.get({"jitter", 1});

  // Shadow maps: each cascade's own depth texture, cleared for this frame's
  // shadow passes (one map per cascade; nothing is taken from the pool).
  std::vector<int32_t> ids;
  for (Light* light : scene->lights) {
    if (!casts(light)) continue;
    if (keeps_own_map(light)) {
      for (uint32_t i = 0; i < cascades_of(light); ++i) {
        if (Texture* depth = slot_texture(light->shadow_targets[i], kFramebufferSlotDepth)) {
          ids.push_back(depth->id);
          texture_clear_depth_now(depth->id, 1.0f);
        }
      }
      continue;
    }
    for (uint32_t i = 0; i < cascades_of(light); ++i) {
      Texture* own = slot_texture(light->shadow_targets[i], kFramebufferSlotDepth);
      if (!own) continue;
      ids.push_back(own->id);
      texture_clear_depth_now(own->id, 1.0f);
      ++s.last.shadow_textures;
    }
  }
  if (!ids.empty()) {
    RenderContext ctx;
    if (render_context_begin(&ctx)) {
      render_context_image_barriers(&ctx, ids);
      render_context_end(&ctx);
    }
    render_context_destroy(&ctx);
  }

  deferred_light_list_build(lit_lights(scene));
  sceneplayer_voxelizer_draw_record(player);
  deferred_material_table_build();
  sceneplayer_raytracer_status(player);

  if (context && camera) {
    context->camera = *camera;
    deferred_projection_plane_update(camera, static_cast<int32_t>(context->width),
                                     static_cast<int32_t>(context->height));
  }

  // The published records: the composite of this frame lands in the colour target.
  LayerResource* layer = player->layer.get();
  layer->color_target = deferred_final_composite(context);
  layer->depth_target = deferred_depth(context);
  if (camera) layer->embedded_camera = *camera;
  layer->camera = &layer->embedded_camera;
  GFXAPI::Framebuffer* deep = context ? context->deep : nullptr;
  player->out_depth->texture = deferred_depth(context);
  player->out_tags->texture = slot_texture(deep, kFramebufferSlotColour0 + 2);
  player->out_color->texture = layer->color_target;
  player->out_normal->texture = slot_texture(deep, kFramebufferSlotColour0 + 1);
}

void sceneplayer_shadowmap_finalize(sceneplayerfx* player) {
  std::vector<int32_t> ids;
  for (Light* light : player->scene->lights) {
    if (!casts(light)) continue;
    for (uint32_t i = 0; i < cascades_of(light); ++i) {
      if (Texture* depth = slot_texture(light->shadow_targets[i], kFramebufferSlotDepth)) ids.push_back(depth->id);
    }
  }
  if (ids.empty()) {
    return;
  }
  RenderContext ctx;
  if (render_context_begin(&ctx)) {
    render_context_image_barriers(&ctx, ids);
    render_context_end(&ctx);
  }
  render_context_destroy(&ctx);
}

void sceneplayer_component_picking(sceneplayerfx* player, const DeferredFrame& frame) {
  if (!component_picking_ready()) {
    return;
  }
  if (!frame.shown) {
    return;  // the editor picks in the project it shows
  }
  player->picked_component = nullptr;
  const ComponentPick pick = component_picking_run(frame, sceneplayer_picking_program(), player->picking_position[0],
                                                   player->picking_position[1], player->picking_request);
  if (pick.read) {
    player->picked_draw = pick.draw;
    player->picked_request = pick.tag;
    if (pick.component_uuid != 0) player->picked_component = component_find_by_uuid(pick.component_uuid);
  }
  state().last.picking_dispatched = pick.dispatched;
}

const VoxelVolume* sceneplayer_voxel_volume(const sceneplayerfx* player) {
  // Without a voxelizer, or without the frame raytracer's partition, the voxel
  // passes run in their off state (fog white, no voxel light).
  RaytracerPartition* partition = frame_partition();
  if (!player || !player->first_voxelizer || !partition) return nullptr;
  VoxelVolume& volume = state().voxel_volume;
  volume = partition_voxel_volume(partition);
  return &volume;
}

void sceneplayer_voxelization_debug(sceneplayerfx* player, const DeferredFrame& frame, Camera* camera) {
  VoxelizerNode* voxelizer = voxelizer_node_of(player->first_voxelizer);
  if (!voxelizer) return;
  voxelizer->voxelizer_parameters_read();
  if (voxelizer->voxelizer.parameters.render_debug <= 0.0f) return;
  DeferredContext* context = frame.context;
  if (!context || !context->deep) return;
  fbPush();
  fbMakeCurrent(context->deep);
  voxelization_render_debug(&voxelizer->voxelizer, camera, frame_partition());
  fbPop();
}

// The draw record of the first voxelizer's debug cubes: grey, flat, lit by voxel
// light; its index is handed to the voxelizer.
void sceneplayer_voxelizer_draw_record(sceneplayerfx* player) {
  if (!player->first_voxelizer) return;
  const int32_t k = deferred_draw_index_take();
  if (k < 0 || k >= kDrawMaterialRecords) return;
  matrix_identity(draw_matrices()[static_cast<std::size_t>(k)]);
  DrawMaterialRecord record;
  for (int i = 0; i < 3; ++i) {
    record.diffuse[i] = 0.3f;
    record.emissive[i] = 0.1f;
  }
  record.transparency = 0.0f;
  record.roughness = 0.1f;
  record.shadowmap_bias = 0.0f;
  record.emissive_factor = 1.0f;
  record.temporal_accumulation = 1.0f;
  record.visible = 1;
  record.flat = 1;
  record.shadow_cast = 1;
  record.shadow_receive = 1;
  record.specular_vx_lighting = 1;
  record.diffuse_vx_lighting = 1;
  record.reproject_lighting = 1;
  draw_material_records()[static_cast<std::size_t>(k)] = record;
  if (VoxelizerNode* voxelizer = voxelizer_node_of(player->first_voxelizer)) voxelizer->voxelizer.draw_index = k;
}

void sceneplayer_volumetric_fog(sceneplayerfx* player, const DeferredFrame& frame) {
  const VoxelPassSettings settings = voxel_pass_settings_build(*player);
  RenderVolumetricFog(frame, sceneplayer_voxel_volume(player), &settings);
  state().last.fog_cleared = volumetric_fog_last().cleared;
}

void sceneplayer_voxel_lighting(sceneplayerfx* player, const DeferredFrame& frame) {
  const VoxelPassSettings settings = voxel_pass_settings_build(*player);
  RenderVoxelizationLighting(frame, sceneplayer_voxel_volume(player), &settings);
  state().last.voxel_lighting_cleared = voxel_lighting_last().cleared;
}

void sceneplayer_ambient_occlusion(sceneplayerfx* player, const DeferredFrame& frame) {
  // On: the screen-space pass writes the occlusion target; off: it is white (no
  // occlusion).
  DeferredContext* c = frame.context;
  if (!c) return;
  if (player->param(ScenePlayerRow::Ssao)->value[0] > 0.5f) {
    RenderGTAO(frame, c->deep, c->hbao, player->param(ScenePlayerRow::SsaoRadius)->value[0]);
    state().last.occlusion_cleared = false;
    return;
  }
  const VkClearColorValue white{{1, 1, 1, 1}};
  state().last.occlusion_cleared = clear_colour(c->hbao, white, "ScreenSpaceAmbientOcclusion:Off");
}

void sceneplayer_render_background(sceneplayerfx* player, const DeferredFrame& frame) {
  RenderBackgroundParams params;
  for (int i = 0; i < 3; ++i) params.fog_color[i] = player->param(ScenePlayerRow::FogColor)->value[i];
  params.fog_color_blend = player->param(ScenePlayerRow::FogColorBlend)->value[0];
  Texture* environment = nullptr;
  if (auto* record = dynamic_cast<EnvmapResource*>(
          get_by_name_type(player->param(ScenePlayerRow::Envmap)->text, ResourceType::EnvironmentMap))) {
    environment = record->cubemap;
  }
  if (deferred_background_render(frame, sceneplayer_background_program(), environment, params)) {
    state().last.background_ran = true;
  }
}

void sceneplayer_lighting(sceneplayerfx* player, const DeferredFrame& frame) {
  DeferredContext* c = frame.context;
  if (!c) return;
  deferredRenderLights(frame, player->param(ScenePlayerRow::Envmap)->text, c->deep);
}

void sceneplayer_render_wireframe(sceneplayerfx* player, Timestep timestep) {
  Scene* scene = player->scene;
  scene_update_transforms(scene);
  fly_camera_update(&player->controller);
  Camera* camera = player->controller.camera.get();
  scene->active_camera = camera;
  WireframeOverlayInputs inputs;
  inputs.material = player->wireframe_material;
  inputs.gizmos = player->gizmos != 0;
  inputs.camera = camera;
  inputs.timestep = timestep;
  inputs.transform = [](const Camera* c, const Matrix& model) {
    const TransformParams t = mesh_renderer_transform_params(c, model);
    return const_ring_write(&t, sizeof(t));
  };
  wireframe_pass_run(inputs);
}

void sceneplayer_composite(sceneplayerfx*, const DeferredFrame& frame) { deferred_composite(frame); }

void sceneplayer_geometry_partition(sceneplayerfx* player) { partition_pass_run(player->first_raytracer); }

void sceneplayer_voxelization(sceneplayerfx* player, Timestep timestep) {
  // The voxelizer's passes on its record, its parameters as they are now; without
  // one there is nothing to do.
  VoxelizerNode* voxelizer = voxelizer_node_of(player->first_voxelizer);
  if (!voxelizer) return;
  voxelizer->voxelizer_parameters_read();
  voxelization_run(&voxelizer->voxelizer, frame_partition(), timestep);
}

void sceneplayer_shadowmap_cleanup(sceneplayerfx* player) { own_view_give_back(player); }
