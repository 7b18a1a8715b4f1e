#include "fx/scene/sceneplayer_passes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/api/binding.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/texture_ops.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_ao.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_fog.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/deferred_voxel_lighting.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/wireframe_overlay.h"
#include "engine/scene/layer.h"
#include "engine/scene/scene.h"
#include "engine/shaders/program.h"
#include "fx/scene/meshrendererfx.h"
#include "fx/raytracing/raytracerfx.h"
#include "fx/raytracing/voxelization_passes.h"
#include "fx/scene/partition_pass.h"
#include "fx/scene/sceneplayerfx.h"
#include "fx/scene/shadowmapcapturefx.h"
#include "sequencer/sequence.h"
#include "system/frame_index.h"
#include "system/log.h"
#include "system/render_size.h"

namespace {

constexpr int32_t kHaltonWrap = 71;

// One picking query in flight: the read-back buffer of a frame slot and the owners
// of the draw indices of the frame that asked.
struct PickingQuery {
  GpuBuffer* readback = nullptr;
  bool pending = false;
  std::vector<uint64_t> owners;  // by draw index
};

using PassRecords = std::array<std::unique_ptr<FunctionPassRequest>, kScenePassFunctionCount>;

// What a scene player keeps of its own when its project holds several: the final
// composite pair it renders into (its picture and temporal history) and the camera
// of its previous frame; all players share the project's G-buffer.
struct OwnView {
  std::array<Texture*, 2> final_composite{nullptr, nullptr};
  Camera previous_camera;
  bool has_previous = false;
};

// The context's own final composite pair and previous camera while a scene player
// has put its own in place (from its RenderBegin to its clean-up).
struct LentView {
  DeferredContext* context = nullptr;
  const sceneplayerfx* player = nullptr;
  std::array<Texture*, 2> final_composite{nullptr, nullptr};
  Camera previous_camera;
};

struct PassState {
  std::unordered_map<const sceneplayerfx*, PassRecords> records;
  std::unordered_map<const sceneplayerfx*, OwnView> views;
  LentView lent;
  int32_t gbuffer_stamp = -1;  // the project frame whose G-buffer a sequence has drawn
  GpuBuffer* picking_params = nullptr;
  std::array<PickingQuery, kFrameSlotCount> queries;
  ScenePassRecord last;
};

PassState& state() {
  static PassState s;
  return s;
}

Texture* slot_texture(GFXAPI::Framebuffer* fb, int32_t slot) { return fb ? fb->slots[slot].texture : nullptr; }

bool casts(const Light* light) { return light && light->casts_shadows; }

// The matrix with each of its three axis columns made unit length (a zero column
// stays zero).
Matrix without_scale(const Matrix& m) {
  Matrix out = m;
  for (int c = 0; c < 3; ++c) {
    const float len = std::sqrt(m.m[c] * m.m[c] + m.m[4 + c] * m.m[4 + c] + m.m[8 + c] * m.m[8 + c]);
    if (len <= 0.0f || !std::isfinite(len)) continue;
    for (int r = 0; r < 3; ++r) out.m[r * 4 + c] = m.m[r * 4 + c] / len;
  }
  return out;
}

// A shadow-map capture publishes its light's map ("smap") and converts it after the
// frame's passes: that light renders into its own map, never into a pooled one that
// goes back to the pool at the clean-up.
bool keeps_own_map(const Light* light) { return dynamic_cast<const shadowmapcapturefx*>(light->owner) != nullptr; }

uint32_t cascades_of(const Light* light) { return std::min(light->cascade_count, kLightMaxCascades); }

std::vector<Light*> lit_lights(const Scene* scene) {
  std::vector<Light*> lights;
  for (Light* light : scene->lights) {
    if (light && light->intensity > 0.0f) lights.push_back(light);
  }
  return lights;
}

bool has_tag(const EngineComponent* owner, const std::string& tag) {
  return owner && std::find(owner->tags.begin(), owner->tags.end(), tag) != owner->tags.end();
}

RenderPassInstance function_instance(const sceneplayerfx* player, ScenePassFunction kind, Renderer::Pass pass,
                                     Camera* camera) {
  RenderPassInstance instance;
  matrix_identity(instance.view);
  matrix_identity(instance.projection);
  instance.camera = camera;
  instance.function = scene_pass_record(player, kind);
  instance.pass = pass;
  instance.visited = 0;
  return instance;
}

RenderPassInstance request_instance(RenderPassRequest* request, Renderer::Pass pass, Camera* camera) {
  RenderPassInstance instance;
  if (camera) {
    instance.view = camera->view;
    instance.projection = camera->projection;
  } else {
    // A pass without camera takes the identity view and projection.
    matrix_identity(instance.view);
    matrix_identity(instance.projection);
  }
  instance.camera = camera;
  instance.request = request;
  instance.pass = pass;
  instance.visited = 0;
  return instance;
}

// Binds the callback of each record to the scene player that collects now.
void bind_records(sceneplayerfx* player) {
  using F = ScenePassFunction;
  const auto bind = [player](F kind, FunctionCallback callback) {
    FunctionPassRequest* record = scene_pass_record(player, kind);
    record->callback = std::move(callback);
    record->owner = player;
    record->dependencies.clear();
  };
  bind(F::RenderBegin, [player](Camera* c, Timestep) { sceneplayer_render_begin(player, c); });
  bind(F::ShadowmapFinalize, [player](Camera*, Timestep) { sceneplayer_shadowmap_finalize(player); });
  bind(F::GeometryPartition, [player](Camera*, Timestep) { partition_pass_run(player->first_raytracer); });
  // The voxelizer's passes belong to that node; without one there is nothing to do.
  bind(F::Voxelization, [player](Camera*, Timestep t) { voxelizer_scene_voxelize(player->first_voxelizer, t); });
  bind(F::ComponentPicking, [player](Camera*, Timestep) { sceneplayer_component_picking(player); });
  bind(F::VolumetricFog, [player](Camera*, Timestep) { sceneplayer_volumetric_fog(player); });
  bind(F::VoxelLighting, [player](Camera*, Timestep) { sceneplayer_voxel_lighting(player); });
  bind(F::ScreenSpaceAmbientOcclusion, [player](Camera*, Timestep) { sceneplayer_ambient_occlusion(player); });
  bind(F::Background, [player](Camera*, Timestep) { sceneplayer_render_background(player); });
  bind(F::VoxelizationDebug, [player](Camera* c, Timestep) { sceneplayer_voxelization_debug(player, c); });
  bind(F::Lighting, [player](Camera*, Timestep) { sceneplayer_lighting(player); });
  bind(F::RenderEnd, [](Camera*, Timestep) {});
  bind(F::RenderWireframe, [player](Camera*, Timestep t) { sceneplayer_render_wireframe(player, t); });
  bind(F::Composite, [player](Camera*, Timestep) { sceneplayer_composite(player); });
  bind(F::ShadowmapCleanup, [player](Camera*, Timestep) { sceneplayer_shadowmap_cleanup(player); });
}

void setup_int(DeferredCompositeSetup& setup, uint32_t offset, int32_t value) {
  std::memcpy(&setup.values[offset / 4], &value, sizeof(value));
}

bool device_present() { return GFXAPI::GetDeviceContext().vk_device() != VK_NULL_HANDLE; }

// Clears a colour texture of the current context on a plain recording.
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
bool several_players() { return components_of_type(kScenePlayerTypeIndex).size() > 1; }

// The players' own pictures and the picking buffers go with the device they were
// made on.
void install_shutdown_hook() {
  static bool installed = false;
  device_shutdown_hook_once(installed, sceneplayer_passes_device_shutdown);
}

// The player's own final composite pair, made (cleared) at the context's size.
OwnView& own_view(const sceneplayerfx* player, const DeferredContext* context) {
  install_shutdown_hook();
  OwnView& view = state().views[player];
  const Texture* model = context ? context->final_composite[0] : nullptr;
  for (int32_t i = 0; i < 2 && model; ++i) {
    if (view.final_composite[i]) continue;
    Texture* t = txtCreate(fmt::format("{0}/FinalComposite{1}", player->name, i), kTextureKind2D, model->width,
                           model->height, IMAGE_TYPE_RGBA16F);
    if (!t || t->id == 0) {
      LOG_ERROR("Scene player <%s>: no final composite target of its own; it shares the project's",
                player->name.c_str());
      txtRelease(t);
      continue;
    }
    texture_clear_color_now(t, VkClearColorValue{});
    view.final_composite[i] = t;
  }
  return view;
}

// Puts the context's own final composite pair and previous camera back.
void return_lent_view() {
  LentView& lent = state().lent;
  if (!lent.context) return;
  lent.context->final_composite = lent.final_composite;
  lent.context->previous_camera = lent.previous_camera;
  lent = LentView{};
}

// From a scene player's RenderBegin to its clean-up, the context renders into the
// player's own final composite pair with the player's previous camera, when the
// project holds several scene players; otherwise nothing changes.
void lend_own_view(const sceneplayerfx* player, DeferredContext* context) {
  return_lent_view();  // a sequence that did not reach its clean-up
  if (!context || !several_players()) return;
  OwnView& view = own_view(player, context);
  if (!view.final_composite[0] || !view.final_composite[1]) return;
  LentView& lent = state().lent;
  lent.context = context;
  lent.player = player;
  lent.final_composite = context->final_composite;
  lent.previous_camera = context->previous_camera;
  context->final_composite = view.final_composite;
  if (view.has_previous) context->previous_camera = view.previous_camera;
}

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

}  // namespace

FunctionPassRequest* scene_pass_record(const sceneplayerfx* player, ScenePassFunction kind) {
  std::unique_ptr<FunctionPassRequest>& record = state().records[player][static_cast<size_t>(kind)];
  if (!record) record = std::make_unique<FunctionPassRequest>();
  return record.get();
}

void sceneplayer_passes_forget(const sceneplayerfx* player) {
  PassState& s = state();
  if (s.lent.player == player) return_lent_view();
  s.records.erase(player);
  if (auto it = s.views.find(player); it != s.views.end()) {
    for (Texture* t : it->second.final_composite) txtRelease(t);
    s.views.erase(it);
  }
}

ScenePassRecord& scene_pass_last() { return state().last; }

// ----- the sequence

void sceneplayer_build_passes(sceneplayerfx* player, RenderPassRequestList* list,
                              std::vector<RenderPassInstance>* out) {
  // The frame renderer leaves the camera update of the frame to the scene player:
  // the camera matrices copied below carry the sub-pixel jitter. Each scene player
  // updates its own camera, so several in a project each render their own view.
  sceneplayer_camera_update(player);
  bind_records(player);
  if (several_players()) {
    (void)own_view(player, current_deferred_context());  // made before the frame's passes record
  }
  Scene* scene = player->scene;
  Camera* camera = scene->active_camera;
  std::vector<RenderPassRequest>& requests = list->requests;

  out->push_back(function_instance(player, ScenePassFunction::RenderBegin, Renderer::RenderBegin, camera));

  // The request of the node that owns each light (the last one it queued); a face
  // light of a point light is placed by its point light's node.
  std::vector<RenderPassRequest*> light_requests(scene->lights.size(), nullptr);
  for (size_t i = 0; i < scene->lights.size(); ++i) {
    const Light* light = scene->lights[i];
    const EngineComponent* owner = light ? (light->face_of ? light->face_of->owner : light->owner) : nullptr;
    for (RenderPassRequest& request : requests) {
      if (owner && request.owner == owner) light_requests[i] = &request;
    }
  }

  for (RenderPassRequest& request : requests) {
    out->push_back(request_instance(&request, Renderer::Geometry, camera));
  }

  for (size_t i = 0; i < scene->lights.size(); ++i) {
    Light* light = scene->lights[i];
    RenderPassRequest* remembered = light_requests[i];
    if (!light || !remembered) {
      continue;  // its node queued nothing this frame: no placement to render from
    }
    // A node's request may carry the size of its gizmo (a capture's cone, an area
    // light's rectangle) as scale: the light's placement is its rotation and position.
    light->world = without_scale(remembered->transform);
    if (const Light* point = light->face_of) {
      const auto& faces = point->face_lights;
      const auto at = std::find(std::begin(faces), std::end(faces), light);
      light->world = point_light_face_world(remembered->transform, static_cast<int>(at - std::begin(faces)));
    }
    Matrix view{};
    matrix_inverse_affine(light->world, view);
    light->view = view;
    for (RenderPassRequest& request : requests) {
      if (!light->excluded_tags.empty() && has_tag(request.owner, light->excluded_tags)) {
        continue;
      }
      RenderPassInstance instance;
      instance.view = view;
      instance.projection = light->cascade_matrices[0];
      instance.camera = light;
      instance.request = &request;
      instance.pass = Renderer::Shadowmap;
      out->push_back(instance);
    }
  }

  out->push_back(function_instance(player, ScenePassFunction::ShadowmapFinalize, Renderer::ShadowmapFinalize, camera));
  out->push_back(function_instance(player, ScenePassFunction::GeometryPartition, Renderer::GeometryPartition, camera));
  out->push_back(function_instance(player, ScenePassFunction::Voxelization, Renderer::Voxelization, camera));
  for (RenderPassRequest& request : requests) {
    if (!player->first_raytracer || request.owner != player->first_raytracer) {
      out->push_back(request_instance(&request, Renderer::Deferred, camera));
    }
  }
  RenderPassInstance picking =
      function_instance(player, ScenePassFunction::ComponentPicking, Renderer::ComponentPicking, camera);
  if (camera) {
    picking.view = camera->view;
    picking.projection = camera->projection;
  }
  out->push_back(picking);
  for (RenderPassRequest& request : requests) {
    if (player->first_raytracer && request.owner == player->first_raytracer) {
      out->push_back(request_instance(&request, Renderer::Deferred, camera));
    }
  }
  const std::pair<ScenePassFunction, Renderer::Pass> tail[] = {
      {ScenePassFunction::VolumetricFog, Renderer::VolumetricFog},
      {ScenePassFunction::VoxelLighting, Renderer::VoxelLighting},
      {ScenePassFunction::ScreenSpaceAmbientOcclusion, Renderer::ScreenSpaceAmbientOcclusion},
      {ScenePassFunction::Background, Renderer::Background},
      {ScenePassFunction::VoxelizationDebug, Renderer::VoxelizationDebug},
      {ScenePassFunction::Lighting, Renderer::Lighting},
      {ScenePassFunction::RenderEnd, Renderer::RenderEnd},
      {ScenePassFunction::RenderWireframe, Renderer::RenderWireframe},
      {ScenePassFunction::Composite, Renderer::Composite},
      {ScenePassFunction::ShadowmapCleanup, Renderer::ShadowmapCleanup},
  };
  for (const auto& [kind, pass] : tail) out->push_back(function_instance(player, kind, pass, camera));

  deferred_light_list_build(lit_lights(scene));
}

void sceneplayerfx::BuildScenePasses(ScenePassCollection* passes, ScenePassContext* context) {
  if (!passes || !context || !context->requests) {
    return;
  }
  sceneplayer_build_passes(this, context->requests, &passes->instances);
}

// ----- the set-up block and the jitter

float halton(int32_t index, uint32_t base) {
  float f = 1.0f;
  float h = 0.0f;
  // A negative index counts as 0: dividing it down never reaches 0.
  uint32_t i = index > 0 ? static_cast<uint32_t>(index) : 0u;
  const float b = static_cast<float>(base);
  while (i != 0 && base > 1) {
    f = f / b;
    h = h + f * static_cast<float>(i % base);
    i /= base;
  }
  return h;
}

DeferredCompositeSetup camera_params_for_frame(const sceneplayerfx& p, int32_t frame_number) {
  DeferredCompositeSetup s;  // zero-filled: the 12 bytes at 116 stay 0
  for (int i = 0; i < 4; ++i) {
    s.values[i] = p.ambient.value[i];
    s.values[4 + i] = p.fill.value[i];
  }
  for (int i = 0; i < 3; ++i) s.values[8 + i] = p.fog_color.value[i];
  s.set(44, p.fog_color_blend.value[0]);
  s.set(48, p.fog_range.value[0]);
  s.set(52, p.fog_height.value[0]);
  s.set(56, p.fog_height_density.value[0]);
  s.set(60, p.vx_occlusion_strength.value[0]);
  s.set(64, p.ssao_specular_from_diffuse.value[0]);
  s.set(68, p.vx_illumination_strength.value[0]);
  s.set(72, p.vx_illumination_base_strength.value[0]);
  s.set(76, p.occlusion_base_strength.value[0]);
  s.set(80, p.ssr_strength.value[0]);
  s.set(84, p.ssao_intensity.value[0]);
  s.set(kSetupFogStrength, p.fog_enabled.value[0] > 0.5f ? p.fog_strength.value[0] : 0.0f);
  s.set(92, p.fog_intensity.value[0]);
  s.set(96, p.rt_strength.value[0]);
  s.set(100, p.envmap_intensity.value[0]);
  const float mode = p.blend_mode.value[0];
  setup_int(s, kSetupBlendMode, std::isfinite(mode) ? std::clamp(static_cast<int32_t>(std::clamp(mode, -1.0f, 3.0f)), 0, 2) : 0);
  const bool screenshots = p.screenshots.value[0] > 0.5f;
  s.set(kSetupNewFrameBlend, screenshots ? 1.0f : p.taa_blend.value[0]);
  s.set(112, p.taa_clamp_gamma.value[0]);

  int32_t n = frame_number;
  // A pinned index from the file may be anything: only a finite, non-negative one
  // pins the sample, and the wrap keeps the sequence index in 0..kHaltonWrap-1.
  const float pinned = p.jitter_index.value[0];
  if (std::isfinite(pinned) && pinned >= 0.0f && !screenshots) {
    n = static_cast<int32_t>(std::min(pinned, 1.0e9f));
  }
  const float range = screenshots ? 4.0f : p.jitter_range.value[0];
  n = n % kHaltonWrap;
  if (n < 0) n += kHaltonWrap;
  const RenderSize& size = render_size();
  const float width = size.width > 0 ? static_cast<float>(size.width) : 1.0f;
  const float height = size.height > 0 ? static_cast<float>(size.height) : 1.0f;
  s.set(kSetupJitterX, (2.0f * halton(n + 1, 2) - 1.0f) / width * range);
  // A pixel is 1 / height high: y is divided by the height.
  s.set(kSetupJitterY, (2.0f * halton(n + 1, 3) - 1.0f) / height * range);
  return s;
}

DeferredCompositeSetup camera_params_from_cvars(const sceneplayerfx& player) {
  return camera_params_for_frame(player, global_frame_index());
}

int32_t setup_blend_mode(const DeferredCompositeSetup& setup) {
  int32_t value = 0;
  std::memcpy(&value, &setup.values[kSetupBlendMode / 4], sizeof(value));
  return value;
}

VoxelPassSettings voxel_pass_settings_build(const sceneplayerfx& p) {
  // A copy of the first voxelizer's record (zero without one), its fog fields ours.
  const VoxelLightingSettings* own = voxelizer_scene_settings(p.first_voxelizer);
  VoxelPassSettings v = own ? *own : VoxelPassSettings{};
  v.fog_temporal_accumulation = p.fog_temporal.value[0];
  v.fog_scattering = p.fog_scattering.value[0];
  v.fog_trace_step = p.fog_trace_step.value[0];
  v.fog_sampling_mip = p.fog_sampling_mip.value[0];
  v.fog_enabled = p.fog_strength.value[0] > 0.0f ? 1 : 0;
  for (int i = 0; i < 3; ++i) {
    v.fog_noise_offset[i] = p.fog_noise_offset.value[i];
    v.fog_tint[i] = p.fog_tint.value[i];
  }
  v.fog_noise_base = p.fog_noise_base.value[0];
  v.fog_noise_strength = p.fog_noise_strength.value[0];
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

void sceneplayer_render_begin(sceneplayerfx* player, Camera* camera) {
  PassState& s = state();
  s.last = ScenePassRecord{};
  if (DeferredContext* context = current_deferred_context()) {
    const int32_t stamp = frame_stamp_current();
    if (s.gbuffer_stamp == stamp) clear_gbuffer(context);
    s.gbuffer_stamp = stamp;
    lend_own_view(player, context);
  }
  Scene* scene = player->scene;
  fly_camera_update(&player->controller);
  Camera* active = player->controller.camera.get();
  scene->active_camera = active;
  scene_update_shadow_matrices(scene, active);
  const DeferredCompositeSetup block = camera_params_from_cvars(*player);
  active->projection.m[2] += block.values[kSetupJitterX / 4];
  active->projection.m[6] += block.values[kSetupJitterY / 4];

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

  DeferredContext* context = current_deferred_context();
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

void sceneplayer_component_picking(sceneplayerfx* player) {
  PassState& s = state();
  if (!device_present()) {
    return;
  }
  if (!s.picking_params) {
    install_shutdown_hook();
    s.picking_params = gpu_buffer_create_shadowed("FetchMaterialForPositionParams", sizeof(FetchMaterialParams));
  }
  if (!current_project() || current_project() != GetCurrentProject()) {
    return;
  }
  player->picked_component = nullptr;

  // The query of this frame slot's previous round: its fence has passed, so the
  // read-back is complete; it is resolved against the draw owners of its own frame.
  const uint64_t frame = GFXAPI::GetDeviceContext().frames_advanced;
  PickingQuery& query = s.queries[frame % kFrameSlotCount];
  if (!query.readback) {
    query.readback = gpu_buffer_create_staging("FetchMaterialForPositionParamsReadback",
                                               sizeof(FetchMaterialParams));
    if (const GpuBufferRecord* r = gpu_buffer_record(query.readback->id); r && r->mapped) {
      const FetchMaterialParams none;
      std::memcpy(r->mapped, &none, sizeof(none));
    }
  }
  if (query.pending) {
    FetchMaterialParams result;
    if (const GpuBufferRecord* r = gpu_buffer_record(query.readback->id); r && r->mapped) {
      std::memcpy(&result, r->mapped, sizeof(result));
    }
    player->picked_draw = result.result;
    const uint32_t draw = static_cast<uint32_t>(result.result);
    if (draw < query.owners.size() && query.owners[draw] != 0) {
      player->picked_component = component_find_by_uuid(query.owners[draw]);
    }
    query.pending = false;
  }

  const FetchMaterialParams params{player->picking_position[0], player->picking_position[1], -1, 0};
  gpu_buffer_write(s.picking_params, 0, sizeof(params), &params);

  DeferredContext* context = current_deferred_context();
  Texture* tags = context ? context->material_tags : nullptr;
  Program* program = sceneplayer_picking_program();
  const RenderSize& size = render_size();
  const bool inside = params.x >= 0 && params.x < size.width && params.y >= 0 && params.y < size.height;
  RenderContext ctx;
  if (program && tags && BeginRenderCompute(&ctx, program)) {
    debug_marker_begin(&ctx, "FetchMaterialForPosition");
    BindingMap buffers;
    buffers["FetchMaterialParamsBuffer"] = buffer_binding_whole(s.picking_params);
    TextureBindingMap textures;
    binding_descriptor_init_level(&textures["imMetalnessRoughnessMaterialTags"], tags, 0);
    BindBuffers(&ctx, &buffers);
    BindTextures(&ctx, &textures);
    if (inside) {
      render_context_dispatch(&ctx, 1, 1, 1);
      render_context_buffer_barriers(&ctx, {buffers["FetchMaterialParamsBuffer"]});
      s.last.picking_dispatched = true;
    }
    GpuRecording rec = render_context_recording(&ctx);
    buffer_copy_region(rec, s.picking_params, sizeof(FetchMaterialParams), query.readback);
    debug_marker_end(&ctx);
    render_context_end(&ctx);
    query.pending = true;
    const int32_t count = std::clamp(frame_draw_count(), 0, kDrawMaterialRecords);
    query.owners.assign(static_cast<size_t>(count), 0);
    for (int32_t i = 0; i < count; ++i) query.owners[static_cast<size_t>(i)] = draw_material_records()[i].component_uuid;
  }
  render_context_destroy(&ctx);
}

const VoxelVolume* sceneplayer_voxel_volume(const sceneplayerfx* player) {
  // Without a voxelizer, or without the frame raytracer's partition, the voxel
  // passes run in their off state (fog white, no voxel light).
  RaytracerPartition* partition = frame_partition();
  if (!player || !player->first_voxelizer || !partition) return nullptr;
  static VoxelVolume volume;
  volume.filled = partition->voxel_fill_count;
  volume.colors = partition->voxel_colors;
  volume.occupancy = partition->voxel_occupancy;
  volume.buffers = partition->buffers;
  return &volume;
}

void sceneplayer_voxelization_debug(sceneplayerfx* player, Camera* camera) {
  if (!player->first_voxelizer || voxelizer_scene_render_debug_value(player->first_voxelizer) <= 0.0f) return;
  DeferredContext* context = current_deferred_context();
  if (!context || !context->deep) return;
  fbPush();
  fbMakeCurrent(context->deep);
  voxelizer_scene_render_debug(player->first_voxelizer, camera, frame_partition());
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
  voxelizer_scene_draw_index_set(player->first_voxelizer, k);
}

void sceneplayer_volumetric_fog(sceneplayerfx* player) {
  const VoxelPassSettings settings = voxel_pass_settings_build(*player);
  RenderVolumetricFog(sceneplayer_voxel_volume(player), &settings);
  state().last.fog_cleared = volumetric_fog_last().cleared;
}

void sceneplayer_voxel_lighting(sceneplayerfx* player) {
  deferred_ssr_enabled() = player->ssr.value[0] > 0.5f;
  const VoxelPassSettings settings = voxel_pass_settings_build(*player);
  RenderVoxelizationLighting(sceneplayer_voxel_volume(player), &settings);
  state().last.voxel_lighting_cleared = voxel_lighting_last().cleared;
}

void sceneplayer_ambient_occlusion(sceneplayerfx* player) {
  // On: the screen-space pass writes the occlusion target; off: it is white (no
  // occlusion).
  DeferredContext* c = current_deferred_context();
  if (!c) return;
  if (player->ssao.value[0] > 0.5f) {
    RenderGTAO(c->deep, c->hbao, player->ssao_radius.value[0]);
    state().last.occlusion_cleared = false;
    return;
  }
  const VkClearColorValue white{{1, 1, 1, 1}};
  state().last.occlusion_cleared = clear_colour(c->hbao, white, "ScreenSpaceAmbientOcclusion:Off");
}

void sceneplayer_render_background(sceneplayerfx* player) {
  DeferredContext* c = current_deferred_context();
  Program* program = sceneplayer_background_program();
  if (!c || !c->deep || !program || program->invalid) {
    return;
  }
  Texture* target = slot_texture(c->deep, kFramebufferSlotColour0);
  Texture* depth = deferred_depth(c);
  if (!target || !depth) {
    return;
  }
  RenderBackgroundParams params;
  for (int i = 0; i < 3; ++i) params.fog_color[i] = player->fog_color.value[i];
  params.fog_color_blend = player->fog_color_blend.value[0];
  BindingMap buffers = global_property_bindings();
  buffers["RenderBackgroundParamsBuffer"] = buffer_binding_inline(&params, sizeof(params));

  Texture* environment = nullptr;
  if (auto* record = dynamic_cast<EnvmapResource*>(get_by_name_type(player->envmap.text, ResourceType::EnvironmentMap))) {
    environment = record->cubemap;
  }
  if (!environment) environment = deferred_envmap_fallback();

  TextureBindingMap textures;
  if (environment) binding_descriptor_init_mip0(&textures["sEnviromentMap"], environment, 0, kSamplerLinearMipsClampAniso);
  binding_descriptor_init_level(&textures["imNormalMaterial"], slot_texture(c->deep, kFramebufferSlotColour0 + 1), 0);
  binding_descriptor_init_level(&textures["imMetalnessRoughnessMaterialTags"],
                                slot_texture(c->deep, kFramebufferSlotColour0 + 2), 0);
  binding_descriptor_init_mip0(&textures["sTextureDepth"], depth, 0, kSamplerNearestClamp);
  binding_descriptor_init_level(&textures["imTarget"], target, 0);

  const uint32_t width = static_cast<uint32_t>(std::max(0, fbGetWidth(c->deep)));
  const uint32_t height = static_cast<uint32_t>(std::max(0, fbGetHeight(c->deep)));
  RenderContext ctx;
  if (BeginRenderCompute(&ctx, program)) {
    debug_marker_begin(&ctx, "RenderBackground::EnvMap");
    { ProfileScope scope("RenderBackground"); }
    // Rounded up: the shader leaves the invocations past the edge.
    deferred_params_bind(ctx, width, height, deferred_group_count(width, 8), deferred_group_count(height, 8), nullptr,
                         textures, buffers, true);
    render_context_image_barrier(&ctx, target->id);
    debug_marker_end(&ctx);
    render_context_end(&ctx);
    state().last.background_ran = true;
  }
  render_context_destroy(&ctx);
}

void sceneplayer_lighting(sceneplayerfx* player) {
  DeferredContext* c = current_deferred_context();
  if (!c) return;
  deferredRenderLights(player->envmap.text, camera_params_from_cvars(*player), c->deep);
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

void sceneplayer_composite(sceneplayerfx* player) { deferred_composite(camera_params_from_cvars(*player)); }

void sceneplayer_shadowmap_cleanup(sceneplayerfx* player) {
  PassState& s = state();
  if (s.lent.context && s.lent.player == player) {
    OwnView& view = s.views[player];
    view.previous_camera = s.lent.context->camera;
    view.has_previous = true;
    return_lent_view();
  }
}

namespace {

// The players' own pictures and the picking buffers, released.
void release_device_objects() {
  PassState& s = state();
  return_lent_view();
  for (auto& [player, view] : s.views) {
    for (Texture* t : view.final_composite) txtRelease(t);
  }
  s.views.clear();
  s.gbuffer_stamp = -1;
  if (s.picking_params) gpu_buffer_release(s.picking_params);
  for (PickingQuery& q : s.queries) {
    if (q.readback) gpu_buffer_release(q.readback);
  }
  s.picking_params = nullptr;
  s.queries = {};
}

}  // namespace

void sceneplayer_passes_device_shutdown() { release_device_objects(); }

void sceneplayer_passes_test_reset() {
  PassState& s = state();
  release_device_objects();
  s.records.clear();
  s.last = ScenePassRecord{};
}
