#include "shell/frame_driver.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/backups.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/layer.h"
#include "engine/shaders/res_watch.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "shell/startup_services.h"
#include "system/cmdline.h"
#include "system/frame_index.h"
#include "system/frame_stages.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/timer.h"
#include "system/vulkan/device_wait.h"

namespace {

// Seconds of process clock between two polls of the file-change watcher.
constexpr double kPollInterval = 0.01;

struct OwnedLayerRecords {
  std::unique_ptr<LayerResource> layer;
  std::unique_ptr<TextureResource> color;
  std::unique_ptr<TextureResource> depth;
  ProjectLayerRecords view;
};

struct FrameDriverState {
  float last_time = 0.0f;
  bool timestep_reset = true;
  // Keyed by project; the records never move once made.
  HashMap<const Project*, std::unique_ptr<OwnedLayerRecords>> layers;
  FrameSize frame_size;
  FrameDriverOptions options;
  bool poll_enabled = true;
  double last_poll = 0.0;
  bool quit_requested = false;
  // "<project>|<name>" of name clashes already reported.
  HashSet<std::string> reported_clashes;
  // The layer records put into a registry for a later project's turn, taken out
  // again before the next turn: each turn costs the records offered, not the
  // registries' sizes nor every layer known.
  std::vector<Resource*> offered;
  // Kept from frame to frame so that a steady frame allocates neither the list
  // of active projects nor the names of their debug region and profiler scope.
  std::vector<Project*> active;
  std::string region_name;
  std::string scope_name;

  FrameDriverState() = default;
  FrameDriverState(const FrameDriverState&) = delete;
  FrameDriverState& operator=(const FrameDriverState&) = delete;
  // The layer records go with the state: no registry may keep naming them, and
  // the contexts whose targets they name go too.
  ~FrameDriverState();
};

FrameDriverState& state() { return process_state<FrameDriverState>(); }

// The projects' layer records stop naming the textures of the contexts.
void forget_context_targets() {
  FrameDriverState* s = process_state_find<FrameDriverState>();
  if (!s) return;
  for (auto& [project, records] : s->layers) {
    if (!records) continue;
    records->layer->color_target = nullptr;
    records->layer->depth_target = nullptr;
    records->color->texture = nullptr;
    records->depth->texture = nullptr;
  }
}

// The contexts' targets live on the device they were made on: the contexts go
// with the device's state (the next device's frames make new ones), and no project
// or layer record keeps naming them.
struct FrameDriverContexts : DeviceState {
  std::vector<DeferredContext*> contexts;  // by place in the frame's active list

  ~FrameDriverContexts() override {
    for (DeferredContext* context : contexts) {
      delete context;
    }
    if (std::vector<Project*>* projects = project_list_find()) {
      for (Project* project : *projects) {
        project->deferred_context = nullptr;
      }
    }
    forget_context_targets();
  }
};

FrameDriverState::~FrameDriverState() {
  if (std::vector<Project*>* projects = project_list_find()) {
    for (Project* project : *projects) {
      if (!project->registry) {
        continue;
      }
      RegistryRecords& records = project->registry->records;
      for (const auto& [owner, layer] : layers) {
        records.erase_record(layer->view.layer);
        records.erase_record(layer->view.color);
        records.erase_record(layer->view.depth);
      }
    }
  }
  // The contexts' destructor finds this state no longer made: the records it
  // would clear go with it.
  device_state_drop<FrameDriverContexts>();
  if (std::vector<Project*>* projects = project_list_find()) {
    for (Project* project : *projects) {
      project->deferred_context = nullptr;
    }
  }
}

// The context of the i-th active project, made on first need; null (logged)
// without a device.
DeferredContext* project_context_for(size_t i, const Project* project) {
  FrameDriverContexts* kept = device_state_find<FrameDriverContexts>();
  if (kept && i < kept->contexts.size() && kept->contexts[i]) {
    return kept->contexts[i];
  }
  // The driver's state is made before the contexts' device state, so that its
  // release finds them.
  state();
  DeferredContext* context = deferred_context_create();
  // Made (or found) only now, after the context's targets: it then goes before
  // whatever making them installed for the device's shutdown.
  kept = device_state<FrameDriverContexts>();
  if (!kept) {
    LOG_ERROR("Project <%s>: no GPU device to keep a deferred context on; rendered without one", project->name.c_str());
    delete context;
    return nullptr;
  }
  if (kept->contexts.size() <= i) {
    kept->contexts.resize(i + 1, nullptr);
  }
  kept->contexts[i] = context;
  return context;
}

const ProjectLayerRecords& layer_records_for(Project* project) {
  auto& slot = state().layers[project];
  if (!slot) {
    slot = std::make_unique<OwnedLayerRecords>();
    const std::string base = fmt::format("layer/{0}", project->name);
    slot->layer = std::make_unique<LayerResource>(base, nullptr);
    slot->layer->hidden = 1;
    slot->color = std::make_unique<TextureResource>();
    slot->color->name = base + "/color";
    slot->depth = std::make_unique<TextureResource>();
    slot->depth->name = base + "/depth";
    slot->view = {slot->layer.get(), slot->color.get(), slot->depth.get()};
  }
  return slot->view;
}

// Takes the layer records offered to an earlier turn out of every registry that
// holds them (the current one, every listed project's and the global one).
void remove_offered_layer_records() {
  std::vector<Resource*>& offered = state().offered;
  for (Resource* record : offered) registry_remove_resource(record);
  offered.clear();
}

// Puts the records of the projects rendered earlier in this frame into the
// current registry and tells its listeners about each.
void insert_earlier_layers(const std::vector<Project*>& active, size_t position) {
  ResourceRegistry* registry = current_registry();
  for (size_t q = 0; q < position; ++q) {
    const ProjectLayerRecords& records = layer_records_for(active[q]);
    Resource* const list[3] = {records.layer, records.color, records.depth};
    for (Resource* record : list) {
      state().offered.push_back(record);
      if (!registry_insert_into(registry, record->name, record) &&
          state().reported_clashes.insert(rendered_project()->name + "|" + record->name).second) {
        LOG_WARN("Project <%s> already has a resource <%s>; the layer of project <%s> is not offered to it",
                 rendered_project()->name.c_str(), record->name.c_str(), active[q]->name.c_str());
      }
    }
    for (Resource* record : list) {
      registry_notify_modified(registry, record);
    }
  }
}

// Offers the project's picture (its colour target) through its own layer records,
// with the depth target its deferred context uses now.
void offer_picture(Project* project, DeferredContext* context, Texture* color) {
  Texture* depth = nullptr;
  if (context) {
    const int32_t index = context->depth_index;
    if (index == 0 || index == 1) {
      depth = context->depth_targets[static_cast<size_t>(index)];
    } else {
      LOG_ERROR("Deferred context of project <%s> selects depth target %d of 2; no depth is offered",
                project->name.c_str(), index);
    }
  }
  const ProjectLayerRecords& records = layer_records_for(project);
  records.layer->color_target = color;
  records.layer->depth_target = depth;
  if (context) {
    records.layer->embedded_camera = context->camera;
  }
  records.layer->camera = &records.layer->embedded_camera;
  records.color->texture = color;
  records.depth->texture = depth;
}

}  // namespace

Timestep timestep_make(float time, float last_time, bool reset) {
  const float base = reset ? time : last_time;
  Timestep step;
  step.time = time;
  step.delta = time - std::min(time, base);
  step.backwards = base > time;
  return step;
}

bool player_end_reached(bool editor, float time) {
  return !editor && static_cast<double>(time) > kProductionSeconds;
}

namespace {

// The GPU debug region "Project:<name>" around everything one project records in
// a frame; `buffer` holds the region's name.
class ProjectRegion {
 public:
  ProjectRegion(const std::string& name, std::string& buffer) {
    buffer.assign("Project:").append(name);
    debug_marker_begin_now(buffer);
  }
  ~ProjectRegion() { debug_marker_end_now(); }
  ProjectRegion(const ProjectRegion&) = delete;
  ProjectRegion& operator=(const ProjectRegion&) = delete;
};

}  // namespace

std::string frame_work_description(const std::vector<Project*>& active, int32_t frame) {
  std::string names;
  for (const Project* project : active) {
    names += (names.empty() ? "<" : ", <") + project->name + ">";
  }
  const std::string at = fmt::format("at timeline frame {0} ({1:.2f} s)", frame, static_cast<double>(frame) / 100.0);
  if (active.empty()) {
    return "no project " + at;
  }
  return (active.size() == 1 ? "project " : "projects ") + names + " " + at;
}

Texture* current_project_picture() {
  const LayerResource* shown = layer_last_visible(layer_resources_collect());
  return shown ? shown->color_target : nullptr;
}

Texture* process_projects_frame(const FrameSize& /*size*/, float time) {
  FrameDriverState& s = state();
  const Timestep timestep = timestep_make(time, s.last_time, s.timestep_reset);
  s.timestep_reset = false;
  global_frame_index_advance();
  s.last_time = time;

  for (Project* project : project_list()) {
    project->deferred_context = nullptr;
  }
  // Scratch textures of the previous frame are free again.
  cached_texture_release_all();
  ui_requests_snapshot();
  ui_requests().clear();

  std::vector<Project*>& active = s.active;
  const int32_t frame = sequencer_active_frame(time, s.options.record);
  GetProjectsAtFrame(frame, &active);
  // What a wait on the device names, should this frame's work hold it.
  device_wait_set_work(frame_work_description(active, frame));
  if (active.empty()) {
    return nullptr;
  }
  // Every project's keyed parameters get their values once per frame; the
  // components of the projects rendered now are told of them.
  if (sequencer_time().export_variables) {
    const FrameStageScope stage(FrameStage::kSequence);
    EvaluateSequence(static_cast<double>(time) * 100.0, active);
  }

  Texture* picture = nullptr;
  // Once per frame: the lookup reads every listed project's ranges.
  Project* const timeline_project = GetCurrentProject();
  for (size_t i = 0; i < active.size(); ++i) {
    Project* project = active[i];
    const ProjectRegion region(project->name, s.region_name);
    layer_records_for(project);
    project_set_current(project);
    // The project's texts compile within what its load left of its total, unless
    // a wider span has bound a budget already (the editor's, for each of its frames).
    ShaderTimeBudget* bound = shader_time_budget_bound();
    const ShaderTimeBudgetScope shader_time(bound ? bound : &project->shader_time);
    s.scope_name.assign("Graph Processing: ").append(project->name);
    const ProfileScope graph_scope(s.scope_name, true);
    remove_offered_layer_records();
    insert_earlier_layers(active, i);

    DeferredContext* context = project_context_for(i, project);
    project->deferred_context = context;

    // The timeline's project gets the editor's debug view and picking.
    project_frame_render(context, timestep, project == timeline_project);

    picture = current_project_picture();
    if (i + 1 < active.size()) {
      offer_picture(project, context, picture);
    }
  }
  return picture;
}

FrameResult frame_render_at_time(float time, bool force) {
  FrameDriverState& s = state();
  FrameResult result;
  if (player_end_reached(is_editor_mode(), time) && !force) {
    std::printf("Finished!\n");
    std::fflush(stdout);
    result.finished = true;
    return result;
  }
  if (force) {
    s.timestep_reset = true;
    s.last_time = 0.0f;
  }
  {
    const ProfileScope frame_scope("RenderFrame", true);
    result.picture = process_projects_frame(s.frame_size, time);
  }
  // Whatever the projects left bound, no framebuffer is current between frames.
  fbMakeCurrent(nullptr);
  System::Timer::timerAdvanceFrame();
  return result;
}

FrameResult frame_callback() {
  FrameDriverState& s = state();
  const float time = sequencer_frame_time(System::Timer::timerGetFrameTime(1.0f));

  System::Timer::TimerNode* node = System::Timer::timerFindNode("frame");
  if (!node) {
    node = System::Timer::timerCreateNode("frame");
  }
  if (node) {
    node->start = System::Timer::timerGetTime();
  }

  const FrameResult result = frame_render_at_time(time, false);
  if (result.finished) {
    s.quit_requested = true;
  }

  if (is_editor_mode()) {
    const double now = System::Timer::timerGetTime();
    if (s.poll_enabled && now - s.last_poll > kPollInterval) {
      resUpdateAll();
      s.last_poll = now;
    }
    UpdateBackups(project_list());
  }

  if (node) {
    System::Timer::timernodeAddValue(node, static_cast<float>(System::Timer::timerGetTime() - node->start));
  }
  return result;
}

const ProjectLayerRecords* frame_driver_layer_records(const Project* project) {
  auto it = state().layers.find(project);
  return it == state().layers.end() ? nullptr : &it->second->view;
}

const std::vector<DeferredContext*>& frame_driver_deferred_contexts() {
  static const std::vector<DeferredContext*>& none = *new std::vector<DeferredContext*>;  // never filled
  const FrameDriverContexts* kept = device_state_find<FrameDriverContexts>();
  return kept ? kept->contexts : none;
}

void frame_driver_set_options(const FrameDriverOptions& options) { state().options = options; }

const FrameDriverOptions& frame_driver_options() { return state().options; }

void frame_driver_set_frame_size(const FrameSize& size) { state().frame_size = size; }

const FrameSize& frame_driver_frame_size() { return state().frame_size; }

void frame_driver_set_poll_enabled(bool enabled) { state().poll_enabled = enabled; }

bool frame_driver_poll_enabled() { return state().poll_enabled; }

bool frame_driver_quit_requested() { return state().quit_requested; }

// Player mode: no file-change polling; the timeline's switches for the player
// and, without "-record", the music.
void startup_player_mode(bool record) {
  frame_driver_set_poll_enabled(false);
  state().options.record = record;
  sequencer_player_mode_setup(record);
}
