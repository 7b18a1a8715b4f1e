#include "shell/project_loader.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/gpu_profiler.h"

#include "engine/graph/backups.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/held_nodes.h"
#include "engine/graph/identity.h"
#include "engine/graph/model_files.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/project_file_maker.h"
#include "engine/graph/project_files.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/graph/variables_startup.h"
#include "engine/scene/builtin_textures.h"
#include "engine/scene/camera.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/light.h"
#include "engine/scene/scene.h"
#include "fx/scene/outputbufferfx.h"
#include "fx/scene/sceneplayerfx.h"
#include "sequencer/sequencer_file.h"
#include "sequencer/sequencer_time.h"
#include "sequencer/value_reach.h"
#include "shell/main_loop.h"
#include "shell/startup_services.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/strings.h"
#include "system/timer.h"
#include "system/vulkan/device_wait.h"
#include "ui/editor_save.h"

namespace {

// The "child" input and "entity" output every node the editor or a load makes
// has where its type places it: made here too, so that the first save of a
// default scene is what its next load makes and saves again.
void with_gizmo_pins(EngineComponent* component) {
  component_add_child_input(component);
  component_add_entity_output(component);
}

// Appends a component built by the named row of the node-type table; a row that
// cannot build one adds nothing.
void append_from_table(const char* type_key, const std::string& name) {
  EngineComponent* component = nullptr;
  const int32_t row = node_type_find(type_key);
  if (row >= 0) {
    component = node_type_create(row, name);
  }
  if (!component) {
    LOG_WARN("Default scene of <%s>: no %s node (not available in this build)", rendered_project()->name.c_str(),
             type_key);
    return;
  }
  with_gizmo_pins(component);
  current_components()->push_back(component);
}

// Appends the scene player for the default scene, which takes the scene over. It
// renders from the scene's camera at z = -100: "camera_idx" 1 selects it (clamped to
// the one camera of the list) and the controller follows it ("detached" off).
sceneplayerfx* append_sceneplayer(Scene* scene) {
  sceneplayerfx* player = sceneplayer_create("Sceneplayer", scene);
  if (!player) {
    LOG_WARN("Default scene of <%s>: the scene player could not be built", rendered_project()->name.c_str());
    for (Camera* camera : scene->cameras) {
      delete camera;
    }
    delete scene;
    return nullptr;
  }
  player->param(ScenePlayerRow::CameraIdx)->value[0] = 1.0f;
  player->controller.detached.value[0] = 0.0f;
  with_gizmo_pins(player);
  current_components()->push_back(player);
  return player;
}

// The scene player's own layer is hidden: an output buffer fed by it publishes the
// visible layer that the player and the recorder show.
void append_output_buffer(sceneplayerfx* player) {
  const size_t before = current_components()->size();
  append_from_table("OutputBuffer", "OutputBuffer");
  if (!player || current_components()->size() == before) {
    return;
  }
  auto* output = dynamic_cast<outputbufferfx*>(current_components()->back());
  if (!output || !output->image_input || !player->image_output ||
      !component_connect_from_editor(output, output->image_input, player->image_output->id)) {
    LOG_WARN("Default scene of <%s>: the output buffer could not be fed by the scene player",
             rendered_project()->name.c_str());
  }
}

// Whether nothing lies at the place of a project's file (relative to the asset
// folder): not even a file its load refused.
bool nothing_at(const std::string& relative) {
  std::error_code ec;
  return !std::filesystem::exists(std::filesystem::symlink_status(dataGetPath(relative), ec));
}

bool device_present() { return GFXAPI::GetDeviceContext().vk_device() != VK_NULL_HANDLE; }

// The GPU work of one project's graph and timeline loading: one render context
// begun before it and submitted after it, with the debug region "Project:{0}"
// around it. Uploads the nodes make while they are built record into this context
// (it is the root while it is active). Its destructor ends it, so a load that
// fails, or throws, still submits what it recorded and closes the region.
class ProjectLoadRecording {
 public:
  explicit ProjectLoadRecording(const std::string& project_name) {
    if (!device_present()) {
      return;  // nothing to record into; the loaders work on the CPU only
    }
    if (!render_context_begin(&ctx_)) {
      LOG_ERROR("Project <%s>: no render context for its loading; its GPU work is submitted piecewise",
                project_name.c_str());
      return;
    }
    active_ = true;
    debug_marker_begin(&ctx_, fmt::format("Project:{0}", project_name));
  }
  ~ProjectLoadRecording() {
    if (active_) {
      debug_marker_end(&ctx_);
      render_context_end(&ctx_);
    }
    render_context_destroy(&ctx_);
  }
  ProjectLoadRecording(const ProjectLoadRecording&) = delete;
  ProjectLoadRecording& operator=(const ProjectLoadRecording&) = delete;

 private:
  RenderContext ctx_;
  bool active_ = false;
};

// Shows the loader image between two projects: in player mode it becomes the
// present source first; the editor shows its UI only, so there the redisplay only
// reports that it has nothing to show. Without a window nothing is presented, but
// the work pending so far is still submitted and the frame slot moves on.
void show_loader(Texture* loader, bool player) {
  if (player && loader) {
    eglutSetPresentSource(loader);
  }
  eglutPostRedisplay();
}

// What the exit save would write into a file of the project's own folder now
// (made as the editor's measure makes it, with the project current), where it
// holds the play position and the values the frames write that no id names;
// none when it cannot be made (a maker that throws, a text past the size
// limit: its save is refused and the old file stays).
struct MadeNow {
  std::string text;
  std::optional<ProjectFileMaker::TextSpan> play;
  std::vector<JsonPiecesWriter::Span> written;
};
std::optional<MadeNow> made_now(Project* project, const ProjectFileEntry& entry) {
  project_set_current(project);
  try {
    if (entry.prepare) entry.prepare(project, ProjectFileUse::kMeasure);
    const std::unique_ptr<ProjectFileMaker> maker = entry.make(project);
    JsonPiecesWriter out(true, kProjectFileMaxBytes);
    while (!maker->make(out, project_file_maker_always)) {
    }
    if (!out.has_text()) return std::nullopt;
    return MadeNow{out.text(), maker->play_position, out.noted()};
  } catch (const std::exception& e) {
    LOG_WARN("Project <%s>: <%s> could not be made to compare with its own file: %s", text_shown(project->name).c_str(),
             entry.name.c_str(), e.what());
  } catch (...) {
    LOG_WARN("Project <%s>: <%s> could not be made to compare with its own file", text_shown(project->name).c_str(),
             entry.name.c_str());
  }
  return std::nullopt;
}

// A project read from a backup ("-load_backup"): the exit save writes what it
// loaded into the project's own folder, over files the load did not read. Each
// of those is kept beside it by that save first (as "<file>.replaced", or the
// next free number after it), said now with the name it will take, unless its
// content is kept already: it holds what the backup's file holds byte for
// byte, or what the exit save would write from what the load read (a backup
// in another layout; what the frames write and the ids this start made set
// aside: the play position, as a backup's comparison sets it aside, the
// values the timeline and links write, and a camera controller's placement,
// which its frames take from the camera it follows), or what a copy kept by an
// earlier start holds. A file the backup could not give (missing, or refused)
// got what its load falls back to
// (a default scene, an empty list), said as such. Called once every project is
// loaded: a timeline file holds what every project's load gave. [fresh_first,
// fresh_end): the unique ids the loads gave to parts the files had none for
// (each start gives others).
void keep_files_not_read(Project* project, uint64_t fresh_first, uint64_t fresh_end) {
  if (project->load_path.empty() || project->load_path == project->path) return;
  constexpr std::string_view kSuffix = ".replaced";
  std::error_code ec;
  // What a save at another frame, or of another start, writes otherwise.
  HashSet<uint64_t> frame_written;
  project_set_current(project);
  if (const ComponentList* list = current_components()) {
    for (EngineComponent* component : *list) component_frame_written_uuids(*component, &frame_written);
  }
  const ProjectFileRun run{fresh_first, fresh_end, &frame_written, {}};
  for (const ProjectFileEntry* entry : project_files_own()) {
    const std::string read = dataGetFullPath(fmt::format("{0}/{1}", project->load_path, entry->name));
    const std::string own = dataGetFullPath(fmt::format("{0}/{1}", project->path, entry->name));
    if (!std::filesystem::exists(std::filesystem::symlink_status(own, ec))) continue;
    const bool fell_back =
        project_file_was_refused(read) || !std::filesystem::exists(std::filesystem::symlink_status(read, ec));
    const auto confined = [&entry = *entry](const std::string& folder) {
      return dataLoadProjectFile(fmt::format("{0}/{1}", folder, entry.name), nullptr, DataReadMode::kQuiet);
    };
    const std::optional<FileData> mine = confined(project->path);
    if (mine) {
      // The same bytes are not kept twice: the backup holds them.
      if (!fell_back) {
        const std::optional<FileData> loaded = confined(project->load_path);
        if (loaded && mine->view() == loaded->view()) continue;
      }
      // What the exit save writes again (an earlier start with this backup
      // wrote it there) loses nothing.
      const std::optional<MadeNow> made = made_now(project, *entry);
      if (made) {
        ProjectFileRun made_run = run;
        made_run.written_spans = made->written;
        if (project_file_same_but_play(mine->view(), made->text, made->play, made_run)) continue;
      }
      const std::string copy = project_file_kept_copy_holding(own, kSuffix, mine->view());
      if (!copy.empty()) {
        LOG_INFO("Project <%s>: <%s> holds what <%s> holds, kept by an earlier start; it is not kept again",
                 text_shown(project->name).c_str(), own.c_str(), copy.c_str());
        continue;
      }
    }
    const std::string kept = project_file_kept_name(own, project_file_keep_before_write(own, kSuffix));
    const std::string message =
        fell_back ? fmt::format(
                        "Project <{0}>: <{1}> could not be read from its backup, so its load fell back to a default; "
                        "the editor's exit save writes that over <{2}>, which the load did not read: that save keeps "
                        "it as <{3}> before it writes",
                        text_shown(project->name), read, own, kept)
                  : fmt::format(
                        "Project <{0}>: <{1}> was loaded from its backup; the editor's exit save writes what it holds "
                        "over <{2}>, which the load did not read: that save keeps it as <{3}> before it writes",
                        text_shown(project->name), read, own, kept);
    LOG_WARN("%s", message.c_str());
    EventLog::AddLogLine("%s", message.c_str());
  }
}

}  // namespace

void startup_choose_backups() {
  if (!cmdlineHasOption("-load_backup")) return;
  for (Project* project : project_list()) {
    if (!project) continue;
    const BackupFound backup = backup_latest_whole(project->path);
    if (backup.path.empty()) {
      LOG_WARN("Project <%s> has no whole backup: its own files are loaded", text_shown(project->name).c_str());
      continue;
    }
    project->load_path = backup.path;
    const std::string message =
        backup.without_record
            ? fmt::format(
                  "Project <{0}> is loaded from <{1}>, a folder without the backup record of this program: an "
                  "earlier build's backup, or a folder named like one that the project brought",
                  text_shown(project->name), text_shown(backup.path))
            : fmt::format("Project <{0}> is loaded from its newest whole backup <{1}>, made {2}",
                          text_shown(project->name), text_shown(backup.path),
                          backup.made.empty() ? std::string("at a time its record does not give")
                                              : text_shown(backup.made) + " (UTC)");
    LOG_INFO("%s", message.c_str());
    EventLog::AddLogLine("%s", message.c_str());
  }
}

void default_scene_build(int32_t width, int32_t height) {
  if (!rendered_project() || !current_components()) {
    LOG_ERROR("Default scene not built: no current project");
    return;
  }
  LOG_INFO("No graph for <%s>: building the default scene", rendered_project()->name.c_str());
  Camera* camera = camera_create(90.0f);
  camera->aspect = height > 0 ? static_cast<float>(width) / static_cast<float>(height) : 0.0f;
  camera->far_plane = 500.0f;
  camera->near_plane = 0.1f;
  camera->position = vec3{0.0f, 0.0f, -100.0f};
  Scene* scene = scene_create();
  scene_add_camera(scene, camera);

  sceneplayerfx* player = append_sceneplayer(scene);
  append_from_table("Voxelizer", "Voxelizer");
  append_from_table("Raytracer", "Raytracer");
  // The player was made before them: it finds its first voxelizer and raytracer
  // when its scene is rebuilt.
  if (player) sceneplayer_scene_rebuild(player);
  append_output_buffer(player);
}

FrameSize fx_setup_ctx(int32_t width, int32_t height) {
  const FrameSize size{width, height};
  ScopedTimer timer("ProjectLoading");
  eglutPostRedisplay();  // nothing to show yet: reports that and does nothing

  Project* const previous = rendered_project();
  const bool from_backup = cmdlineHasOption("-load_backup");
  const bool player = !is_editor_mode();

  // The loader image, attached to a framebuffer of its own while the projects load.
  Texture* loader = device_present() ? builtin_loader_texture() : nullptr;
  std::unique_ptr<GFXAPI::Framebuffer> loader_target(fbCreate("Loader"));
  fbAttach(loader_target.get(), kFramebufferSlotColour0, loader);
  fbBind(loader_target.get());

  // The shared gradients are one set for every project: read once, while the
  // shared project is current, and shared with each project at its turn.
  if (Project* global = global_project()) {
    project_set_current(global);
    gradient_resources_load(fmt::format("{0}/resources.json", global->path));
  }

  std::vector<Project*> loaded;  // in an editor run
  const uint64_t fresh_first = uuid_counter_peek();
  for (Project* project : project_list()) {
    // Loading every project can take long: an interrupt ends the start-up
    // between two of them.
    if (eglut_interrupted()) {
      LOG_INFO("Project loading stopped (interrupted) before <%s>", text_shown(project->name).c_str());
      break;
    }
    show_loader(loader, player);
    project_set_current(project);
    device_wait_set_work(fmt::format("the load of project <{0}>", project->name));
    const std::string own_path = project->path;
    if (from_backup) {
      LOG_INFO("Loading project from backup: %s", project_read_path(project).c_str());
    }
    // Read from where its files are read (its backup's folder, with
    // "-load_backup"), as its own path for the time of the load.
    project->path = project_read_path(project);

    // Everything the load compiles of the project's own texts, and what its
    // prewarm and frames compile later, shares one total.
    shader_time_budget_open(&project->shader_time, fmt::format("project <{0}>", project->name));
    const ShaderTimeBudgetScope shader_time(&project->shader_time);
    // Lines the making of each light writes are counted per project.
    const LightLoadLines light_lines;
    // A loader stops between its entries once interrupted (system/load_stop.h);
    // what it left is released with the rest of the start-up, and nothing more
    // of the project is loaded or made in its place.
    const auto interrupted = [&project](const char* file) {
      if (!eglut_interrupted()) return false;
      LOG_INFO("Project loading stopped (interrupted) at the %s of <%s>", file, text_shown(project->name).c_str());
      return true;
    };
    resources_load(fmt::format("{0}/resources.json", project->path));
    // After the project's own resources: a name one of them holds stays theirs.
    if (global_project()) gradient_resources_share();
    bool stopped = interrupted("resources");
    if (!stopped) {
      current_registry_add_object_resource("global/null_object", std::vector<Object*>{object_create_empty()})
          ->release_object = object_destroy_with_geometry;
      const ProjectLoadRecording recording(project->name);
      const bool graph = Load(fmt::format("{0}/graph.json", project->path));
      stopped = interrupted("graph");
      // A name two of the project's model files share leads to the first one, as
      // an earlier build drew it; the nodes naming it name that file's own from
      // now on, so that the next save leads each to its own file.
      if (graph && !stopped) model_files_repoint_superseded(current_registry());
      if (!graph && !stopped) {
        default_scene_build(width, height);
      }
      if (!stopped) {
        const bool timeline = SequencerManager::Load(fmt::format("{0}/sequencer.json", project->path));
        stopped = interrupted("timeline");
        // Neither file there: a project begun here (its folder new, or made
        // empty). Its timeline starts as the bundled productions' do, or the keys
        // set in it would drive nothing until a switch nobody names was found.
        if (!graph && !timeline && !stopped && nothing_at(fmt::format("{0}/graph.json", project->path)) &&
            nothing_at(fmt::format("{0}/sequencer.json", project->path))) {
          sequencer_new_project_switches();
          LOG_INFO(
              "Project <%s> is new: its timeline starts with \"Export Time To Global\" and \"Export Variables\" on",
              text_shown(project->name).c_str());
        }
      }
    }

    project->path = own_path;
    if (stopped) break;
    if (is_editor_mode()) {
      // A node whose text held the device in an earlier editor run stays off until
      // it is edited, so that the editor can draw.
      held_nodes_load(project);
      loaded.push_back(project);
    }
  }
  // The editor's saves write back what a load made, by writers that may spell it
  // longer than its file did (every default listed, one entry a line), with the
  // values the frames give it since: a file whose written form is past the size
  // limit is said when the project is opened, before any edit, rather than when
  // the session's saves are refused. Measured once every project is in: each
  // timeline file holds the ranges of every project and the settings the last
  // file read gave. An interrupted start-up saves nothing, so there is nothing to
  // measure.
  if (eglut_interrupted()) loaded.clear();
  const uint64_t fresh_end = uuid_counter_peek();
  for (Project* project : loaded) keep_files_not_read(project, fresh_first, fresh_end);
  // Every project's parameter file receives the one tree: one that holds other
  // parameters is kept beside it by its first save, said now.
  variables_keep_differing(loaded);
  editor_saves_measure(loaded);
  project_set_current(previous);
  return size;
}

void project_graphs_release() {
  Project* const previous = rendered_project();
  std::vector<Project*> projects = project_list();
  if (Project* global = global_project();
      global && std::find(projects.begin(), projects.end(), global) == projects.end()) {
    projects.push_back(global);
  }
  for (Project* project : projects) {
    if (!project || !project->components) continue;
    project_set_current(project);
    // Taken off the list one at a time, newest first: a destructor that walks the
    // list (or the lists of every project) meets only components still alive.
    ComponentList& list = *project->components;
    while (!list.empty()) {
      EngineComponent* component = list.back();
      list.pop_back();
      delete component;
    }
  }
  project_set_current(previous);
}

// Start-up step: loads every project at the render size and hands the size
// record to the frame driver.
void startup_load_projects() {
  // Model and scene resources of the projects load through the GPU importers.
  const RenderSize& render = render_size();
  frame_driver_set_frame_size(fx_setup_ctx(render.width, render.height));
}
