#include "engine/renderer/frame_renderer.h"

#include <fmt/format.h>

#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/render_state.h"
#include "engine/api/texture.h"
#include "engine/api/work_marks.h"
#include "engine/graph/component.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/held_nodes.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/pass_order.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/scene/curve_texture.h"
#include "engine/scene/light.h"
#include "system/frame_stages.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

constexpr int32_t kRaytracerTypeIndex = node_type_index("Raytracer");
// The node type whose components build the frame's scene passes.
constexpr int32_t kScenePlayerTypeIndex = node_type_index("Sceneplayer");
constexpr std::size_t kReservedInstances = 1024;

struct FrameRendererState {
  // The pass log keeps its room from frame to frame, so writing it allocates
  // nothing once the frames settle; `log_generation` is the graph's structure
  // generation it was written at.
  std::vector<RenderPassLogEntry> log;
  uint64_t log_generation = 0;
  EngineComponent* raytracer = nullptr;
  int32_t draw_count = 1;
  // The frame's request list and collected instances keep their storage from
  // frame to frame (emptied at the start of each), so a settled frame does not
  // grow them again.
  RenderPassRequestList requests;
  std::vector<RenderPassInstance> collected;
  std::vector<RenderPassInstance> ordered;
  std::vector<EngineComponent*> scene_players;  // the frame's, asked for their scene passes
};

FrameRendererState& state() { return process_state<FrameRendererState>(); }

void write_log(const std::vector<RenderPassInstance>& ordered) {
  FrameRendererState& s = state();
  s.log.clear();
  for (const RenderPassInstance& instance : ordered) {
    if (!instance.request && !instance.function) continue;
    RenderPassLogEntry& entry = s.log.emplace_back();
    entry.component = instance.request ? instance.request->owner : nullptr;
    entry.owner = instance.request ? instance.request->owner : instance.function->owner;
    entry.function = instance.request == nullptr;
    entry.pass = instance.pass;
    if (instance.request) {
      const Matrix& m = instance.request->transform;
      entry.translation[0] = m.m[3];
      entry.translation[1] = m.m[7];
      entry.translation[2] = m.m[11];
    }
  }
  s.log_generation = graph_structure_generation();
}

// Saves the current framebuffer for the scope; restores it only when the save
// happened (a full stack refuses it), so the stack stays balanced on every path.
class FramebufferScope {
 public:
  FramebufferScope() : depth_(fbStackDepth()) {
    fbPush();
    pushed_ = fbStackDepth() > depth_;
  }
  ~FramebufferScope() {
    if (pushed_) fbPop();
  }
  FramebufferScope(const FramebufferScope&) = delete;
  FramebufferScope& operator=(const FramebufferScope&) = delete;

 private:
  int32_t depth_ = 0;
  bool pushed_ = false;
};

// What every pass executor is handed: the frame's recording context, the deferred
// context being rendered and the timestep.
struct PassFrame {
  RenderContext* ctx = nullptr;
  DeferredContext* deferred = nullptr;
  Timestep timestep;
};

void execute_shadowmap(RenderPassInstance& instance, const PassFrame& frame) {
  const Timestep timestep = frame.timestep;
  Camera* camera = instance.camera;
  if (!camera || camera->kind != EntityKind::Light) {
    return;
  }
  auto* light = static_cast<Light*>(camera);
  if (!light->casts_shadows) {
    return;
  }
  const FramebufferScope saved;
  RenderState shadow_state = render_state_default_record();
  shadow_state.cull_mode = light->cull_mode;
  render_state_push(&shadow_state);
  // The light's own projection comes back after its cascades: the cascade matrices
  // of the next shadow-matrix update (a second scene player in the same frame) are
  // made from it, never from the last cascade's crop.
  const Matrix own_projection = light->projection;
  const uint32_t cascades = std::min<uint32_t>(light->cascade_count, kLightMaxCascades);
  for (uint32_t i = 0; i < cascades; ++i) {
    if (!light->shadow_targets[i]) {
      continue;  // a cascade without target has nothing to render into
    }
    fbMakeCurrent(light->shadow_targets[i]);
    light->view = instance.view;
    // The instance carries the first cascade's projection; every further cascade
    // renders with its own.
    light->projection = i == 0 ? instance.projection : light->cascade_matrices[i];
    instance.request->callback(light, &instance.request->transform, Renderer::Shadowmap, timestep);
  }
  light->projection = own_projection;
  render_state_pop();
}

void execute_deferred(RenderPassInstance& instance, const PassFrame& frame) {
  const Timestep timestep = frame.timestep;
  RenderPassRequest* request = instance.request;
  DeferredContext* context = frame.deferred;
  GFXAPI::Framebuffer* target = deferred_frame_target(context, request->target);
  if (!target) {
    return;  // no G-buffer (or particle target) to draw into yet
  }
  const FramebufferScope saved;
  fbMakeCurrent(target);
  RenderState deferred_state = render_state_default_record();
  deferred_state.cull_mode = 0;  // front faces culled
  render_state_push(&deferred_state);
  if (instance.camera) {
    instance.camera->view = instance.view;
    instance.camera->projection = instance.projection;
  }
  request->callback(instance.camera, &request->transform, Renderer::Deferred, timestep);
  render_state_pop();
}

void execute_geometry(RenderPassInstance& instance, const PassFrame& frame) {
  instance.request->callback(instance.camera, &instance.request->transform, Renderer::Geometry, frame.timestep);
}

// The executor of each pass kind for request instances; kinds without one are not
// executed (their work runs through the scene player's function instances).
using PassExecutor = void (*)(RenderPassInstance& instance, const PassFrame& frame);
constexpr PassExecutor kPassExecutors[Renderer::kPassCount] = {
    execute_deferred,  // Deferred
    execute_shadowmap,  // Shadowmap
    nullptr,            // Alpha
    execute_geometry,   // Geometry
};

}  // namespace

DeferredContext* deferred_context_create() {
  auto* context = new DeferredContext;
  deferred_context_targets_create(context);
  return context;
}

std::span<const RenderPassLogEntry> render_pass_log() {
  const FrameRendererState& s = state();
  if (s.log_generation != graph_structure_generation()) return {};
  return s.log;
}

std::string render_pass_log_line(const RenderPassLogEntry& entry, std::string_view owner) {
  if (entry.function) return fmt::format("RFI:{0} / {1}", owner, render_pass_name(entry.pass));
  return fmt::format("RPI:{0} / {1}   {2} {3} {4}", owner, render_pass_name(entry.pass), entry.translation[0],
                     entry.translation[1], entry.translation[2]);
}

EngineComponent* frame_raytracer() { return state().raytracer; }

void frame_raytracer_set(EngineComponent* raytracer) { state().raytracer = raytracer; }

int32_t& frame_draw_count() { return state().draw_count; }

void render_passes_collect(std::span<EngineComponent* const> components, RenderPassRequestList* list,
                           DeferredContext* deferred, std::vector<RenderPassInstance>* ordered) {
  ScenePassCollection collection;
  collection.instances.swap(state().collected);
  collection.instances.clear();
  {
    const FrameStageScope stage(FrameStage::kCollection);
    collection.instances.reserve(kReservedInstances);
    ScenePassContext context{list, deferred};
    for (EngineComponent* component : components) {
      if (component && !component_kept_from_running(component)) component->BuildScenePasses(&collection, &context);
    }
    for (FunctionPassRequest& function : list->functions) {
      RenderPassInstance instance;
      matrix_identity(instance.view);
      matrix_identity(instance.projection);
      instance.function = &function;
      instance.pass = Renderer::Function;
      collection.instances.push_back(instance);
    }
  }
  const FrameStageScope stage(FrameStage::kOrdering);
  render_passes_order(collection.instances, ordered);
  state().collected.swap(collection.instances);
}

void render_passes_execute(std::vector<RenderPassInstance>& instances, DeferredContext* context,
                           Timestep timestep) {
  const FrameStageScope stage(FrameStage::kRecording);
  RenderContext ctx;
  if (!render_context_begin(&ctx)) {
    return;
  }
  const PassFrame frame{&ctx, context, timestep};
  // One work mark for each run of instances of one owner, so that a wait held by
  // the device names the node whose work it is in.
  const EngineComponent* marked = nullptr;
  int32_t mark = kNoWorkMark;
  for (RenderPassInstance& instance : instances) {
    const EngineComponent* owner = instance.function  ? instance.function->owner
                                   : instance.request ? instance.request->owner
                                                      : nullptr;
    if (component_kept_from_running(owner)) {
      continue;
    }
    if (owner != marked) {
      work_mark_end(mark);
      mark = component_work_mark_begin(owner);
      marked = owner;
    }
    if (instance.function) {
      if (instance.function->callback) instance.function->callback(instance.camera, timestep);
      continue;
    }
    if (!instance.request || !instance.request->callback || !render_pass_valid(instance.pass)) {
      continue;
    }
    if (PassExecutor execute = kPassExecutors[instance.pass]) {
      execute(instance, frame);
    }
  }
  work_mark_end(mark);
  render_context_end(&ctx);
}

void project_frame_render(DeferredContext* context, Timestep timestep, bool shown) {
  if (!rendered_project()) {
    LOG_ERROR("No current project to render");
    return;
  }
  // The components' Process find the frame on the request list and their
  // callbacks capture it; the frame lives until the last of them ran.
  DeferredFrame frame = deferred_frame_make(context);
  frame.shown = shown;
  FrameRendererState& s = state();
  const std::span<EngineComponent* const> raytracers = component_type_list(kRaytracerTypeIndex);
  s.raytracer = raytracers.empty() ? nullptr : raytracers.front();
  // The first raytracer of any project makes the shared partition; every project
  // frame starts it empty.
  if (s.raytracer) raytracer_partition_ensure();
  raytracer_partition_frame_reset();
  // A raytracer hands the merge and the composite its images in its own passes.
  deferred_raytracer_images() = RaytracerImages{};
  curve_texture_reset_rows();
  s.draw_count = 1;

  bool pushed = false;
  {
    const FrameStageScope stage(FrameStage::kRecording);
    RenderContext clears;
    if (render_context_begin(&clears)) {
      pushed = deferred_frame_begin(context);
      deferred_frame_clear(&clears, context);
      render_context_end(&clears);
    }
  }

  component_tags_refresh();
  scene_hierarchy_clear();
  // Last frame's requests are dropped only now: nothing of them is used after
  // their frame, and the lists keep their capacity.
  RenderPassRequestList& list = s.requests;
  list.requests.clear();
  list.functions.clear();
  list.frame = &frame;
  {
    const FrameStageScope stage(FrameStage::kUpdate);
    RenderContext update;
    if (render_context_begin(&update)) {
      graph_update_pass(&list, timestep);
      scene_hierarchy_build(&list);
      render_context_end(&update);
    }
  }

  // Taken out of the state while the frame runs, as the collected instances are,
  // and put back with its room for the next frame. Only the scene players build
  // scene passes: they are asked, in list order, not every component.
  std::vector<RenderPassInstance> ordered;
  ordered.swap(s.ordered);
  // A copy (its room kept), as the index's list lasts only until the structure changes.
  const std::span<EngineComponent* const> players = component_type_list(kScenePlayerTypeIndex);
  s.scene_players.assign(players.begin(), players.end());
  render_passes_collect(s.scene_players, &list, context, &ordered);
  {
    const FrameStageScope stage(FrameStage::kCollection);
    write_log(ordered);
  }
  render_passes_execute(ordered, context, timestep);
  list.frame = nullptr;  // the frame goes with this call
  s.ordered.swap(ordered);
  if (pushed) {
    fbPop();  // the push of deferred_frame_begin
  }
}
