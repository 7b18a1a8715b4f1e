#include "ui/resource_actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include "engine/api/texture.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/kept_component.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/envmap.h"
#include "engine/scene/import/model_import.h"
#include "engine/scene/model_import_gpu.h"
#include "fx/scene/gltf_scene_graph.h"
#include "fx/scene/sceneplayerfx.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/log.h"
#include "system/open_folder.h"
#include "system/strings.h"
#include "ui/node_canvas.h"
#include "ui/node_editor.h"
#include "ui/node_placement.h"

namespace fs = std::filesystem;

namespace {

// A name the registry holds already would keep its record and orphan the new
// one, so nothing is loaded or added for it.
// Said in the log and the Event log: the file was dropped or chosen by the
// person, who looks there.
bool name_taken(const ResourceRegistry* registry, const std::string& name, const std::string& what) {
  if (!registry_find(registry, name)) return false;
  const std::string line =
      fmt::format("A resource named <{0}> exists already; <{1}> adds nothing", text_shown(name), text_shown(what));
  LOG_WARN("%s", line.c_str());
  EventLog::AddLogLine("%s", line.c_str());
  return true;
}

// A dropped file that adds nothing is said where the person who dropped it
// looks, the Event log, and in the log; `why` completes "not added: ".
void drop_refused(const std::string& shown_path, const std::string& why) {
  const std::string line = fmt::format("Dropped file <{0}> not added: {1}", text_shown(shown_path), why);
  LOG_WARN("%s", line.c_str());
  EventLog::AddLogLine("%s", line.c_str());
}

// The extension of the path's file name in lower case, without the dot; "" without one.
std::string lower_extension_of(std::string_view path) {
  const std::string name = dataGetFileName(path);
  const std::size_t dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// What the drop reads, for the message of a file it does not.
std::string drop_formats() {
  std::string models;
  for (std::string_view ext : kModelImportFormats) {
    if (!models.empty()) models += ", ";
    models += fmt::format("\".{0}\"", ext);
  }
  return "images (\".png\"), environment maps (\".hdr\"), glTF scenes (\".gltf\", \".glb\") and models (" + models +
         ")";
}

// The path of a record made from a file (a scene reference, a model), "" else.
std::string file_path_of(const Resource* record) {
  if (const auto* scene = dynamic_cast<const SceneUriResource*>(record)) return scene->path;
  if (const auto* model = dynamic_cast<const ObjectResource*>(record)) return model->path;
  return {};
}

// The name a dropped model's entry takes: its file name, or, where a resource of
// another file has that name (downloaded models are named alike), its path
// relative to the asset folder, as an image's is, said. "" (said) when the name it
// would take is taken, or the resource of its file name is of this very path.
std::string model_drop_name(const ResourceRegistry* registry, const std::string& relative,
                            const std::string& dropped_path) {
  const std::string file_name = dataGetFileName(relative);
  const Resource* holder = registry_find(registry, file_name);
  if (!holder) return file_name;
  if (file_name == relative || file_path_of(holder) == relative) {
    name_taken(registry, file_name, dropped_path);
    return {};
  }
  if (name_taken(registry, relative, dropped_path)) return {};
  const std::string line =
      fmt::format("A resource named <{0}> exists already (of <{1}>); <{2}> is added under its path, <{2}>",
                  text_shown(file_name), text_shown(file_path_of(holder)), text_shown(relative));
  LOG_WARN("%s", line.c_str());
  EventLog::AddLogLine("%s", line.c_str());
  return relative;
}

// Puts the fresh texture wherever the old one was handed out, tells the
// registries' listeners (nodes that copied the texture read it again), then
// releases the old one through the frame slot.
void swap_texture(TextureResource* record, Texture* fresh) {
  Texture* const old = record->texture;
  record->texture = fresh;
  std::vector<Project*> projects = project_list();
  Project* const previous = rendered_project();
  if (previous && std::find(projects.begin(), projects.end(), previous) == projects.end()) {
    projects.push_back(previous);
  }
  std::vector<std::pair<Project*, TextureResource*>> touched;
  for (Project* project : projects) {
    if (!project || !project->registry) continue;
    for (Resource* r : registry_collect_by_type(project->registry, ResourceType::Texture)) {
      auto* t = static_cast<TextureResource*>(r);
      if (t == record || (old && t->texture == old)) {
        t->texture = fresh;
        touched.emplace_back(project, t);
      }
    }
  }
  resources_texture_cache_replace(old, fresh, record->path);
  // Listeners look at the current project's components.
  for (const auto& [project, t] : touched) {
    project_set_current(project);
    registry_notify_modified(project->registry, t);
  }
  project_set_current(previous);
  txtRelease(old);
}

// Says what "Add" left to the person: in the log and the Event log, where the
// person who pressed it looks.
void say_to_user(const std::string& line) {
  LOG_WARN("%s", line.c_str());
  EventLog::AddLogLine("%s", line.c_str());
}

// The added scene's group goes where the project draws its scene: onto the
// "child" input of the project's one scene player, as a link dragged from the
// group's "entity" output would, so that the model draws at once. With no scene
// player, or several (which one draws it is the person's choice), nothing is
// linked and the person is told how.
void link_to_scene_player(EngineComponent* group, const std::string& path) {
  std::vector<EngineComponent*> players;
  if (const ComponentList* components = current_components()) {
    for (EngineComponent* c : *components) {
      if (c->type_index == kScenePlayerTypeIndex && !dynamic_cast<KeptComponent*>(c)) players.push_back(c);
    }
  }
  InputPin* child = players.size() == 1 ? component_add_child_input(players.front()) : nullptr;
  if (!child || !group->entity_output) {
    say_to_user(fmt::format(
        "Scene <{0}>: its group <{1}> is not linked to a scene player (the project has {2}); link its \"entity\" "
        "output to the \"child\" input of the scene player that should draw it",
        text_shown(path), text_shown(group->name), count_grouped(players.size())));
    return;
  }
  component_connect_from_editor(players.front(), child, group->entity_output->id);
  LOG_INFO("Scene <%s>: its group <%s> is linked to the scene player <%s>, which draws it", text_shown(path).c_str(),
           text_shown(group->name).c_str(), text_shown(players.front()->name).c_str());
}

}  // namespace

ResourceDropKind resource_drop_kind(std::string_view path) {
  const auto has = [path](std::string_view piece) { return path.find(piece) != std::string_view::npos; };
  if (has(".jpg") || has(".png")) return ResourceDropKind::Image;
  if (has(".hdr")) return ResourceDropKind::EnvironmentMap;
  // A binary glTF is the same format as a ".gltf", which the glTF reader tells
  // apart by its content: both are scenes, whatever the case of the extension.
  const std::string ext = lower_extension_of(path);
  if (has(".gltf") || ext == "gltf" || ext == "glb") return ResourceDropKind::Scene;
  return ResourceDropKind::Model;
}

std::string resource_relative_path(const std::string& path) {
  std::string relative;
  try {
    relative = dataMakeRelative(path);
  } catch (const std::exception& e) {
    LOG_ERROR("Path <%s> could not be made relative to the asset folder <%s>: %s", path.c_str(),
              dataBasePath().c_str(), e.what());
    return {};
  }
  if (relative.empty()) {
    LOG_ERROR("Path <%s> could not be made relative to the asset folder <%s>", path.c_str(), dataBasePath().c_str());
    return {};
  }
  // A resource's file must lie inside the asset folder: the project names it
  // from there, and the loader refuses any other place.
  std::optional<std::string> confined = dataConfinedPath(relative);
  if (!confined) {
    LOG_ERROR("Path <%s> is not a file inside the asset folder <%s>; copy it there to use it", path.c_str(),
              dataBasePath().c_str());
    return {};
  }
  return *confined;
}

std::string resource_folder_of(const std::string& relative_path) {
  const std::string full = dataGetPath(relative_path);
  try {
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(full), ec);
    if (ec) {
      LOG_ERROR("The folder of <%s> could not be found: %s", full.c_str(), ec.message().c_str());
      return {};
    }
    std::string folder = absolute.lexically_normal().parent_path().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder == "/" ? folder : folder + "/";
  } catch (const std::exception& e) {
    LOG_ERROR("The folder of <%s> could not be found: %s", full.c_str(), e.what());
    return {};
  }
}

bool resource_open_folder(const std::string& relative_path) {
  const std::string folder = resource_folder_of(relative_path);
  return !folder.empty() && open_folder(folder);
}

Texture* resource_image_load(const std::string& path, const std::string& name) {
  Texture* texture = texture_from_file(path, name);
  if (texture) txtSetName(texture, name);
  // The records only name their texture: the loader owns it, like those it loads.
  resources_texture_adopt(texture);
  return texture;
}

Resource* resource_drop(const std::string& dropped_path) {
  // A file's name may be any bytes; the record's name and path are written into
  // the project's resources file, which holds UTF-8 only. Read as U+FFFD the
  // path would name no file, so such a file is not added, and said so.
  std::string shown;
  if (const std::size_t replaced = utf8_valid_or_replaced(dropped_path, &shown)) {
    drop_refused(shown, fmt::format("its path is not UTF-8 text ({0} invalid {1}, shown as U+FFFD), and the "
                                    "project's files that would name it hold UTF-8 only; rename the file to add it",
                                    count_grouped(replaced), replaced == 1 ? "sequence" : "sequences"));
    return nullptr;
  }
  ResourceRegistry* registry = current_registry();
  if (!registry) {
    drop_refused(dropped_path, "no project is current");
    return nullptr;
  }
  const std::string relative = resource_relative_path(dropped_path);
  if (relative.empty()) {
    drop_refused(dropped_path, fmt::format("it is not a file inside the asset folder <{0}>; copy it there to use it",
                                           text_shown(dataBasePath())));
    return nullptr;
  }
  // What the loaders said of a file they could not read is in the log only.
  switch (resource_drop_kind(dropped_path)) {
    case ResourceDropKind::Image: {
      if (name_taken(registry, relative, dropped_path)) return nullptr;
      Texture* texture = resource_image_load(relative, relative);
      if (!texture) {
        drop_refused(relative, "it could not be read as a PNG image (the log says why)");
        return nullptr;
      }
      TextureResource* record = registry_add_texture(registry, relative, texture);
      record->path = relative;
      return record;
    }
    case ResourceDropKind::EnvironmentMap: {
      if (name_taken(registry, relative, dropped_path)) return nullptr;
      Texture* cubemap = nullptr;
      Texture* thumbnail = nullptr;
      if (!envmap_from_hdr(relative, relative, &cubemap, &thumbnail)) {
        drop_refused(relative, "it could not be read as a Radiance HDR image (the log says why)");
        return nullptr;
      }
      EnvmapResource* record = registry_add_envmap(registry, relative, cubemap, thumbnail);
      record->path = relative;
      return record;
    }
    case ResourceDropKind::Scene: {
      const std::string name = model_drop_name(registry, relative, dropped_path);
      if (name.empty()) return nullptr;
      Resource* record = registry_add_scene_uri(registry, name, relative);
      // Nothing is read yet: the person is told what puts the model to use.
      const std::string line = fmt::format(
          "Scene <{0}> added as the entry <{1}>: its \"Add\" puts the model into the graph (and loads it at every "
          "start), \"Load Resources\" only loads it now",
          text_shown(relative), text_shown(name));
      LOG_INFO("%s", line.c_str());
      EventLog::AddLogLine("%s", line.c_str());
      return record;
    }
    case ResourceDropKind::Model: {
      if (!model_import_format_allowed(relative)) {
        const std::string ext = lower_extension_of(relative);
        drop_refused(relative, fmt::format("{0} is no format the editor reads: it takes {1}",
                                           ext.empty() ? std::string("a file without an extension")
                                                       : fmt::format("\".{0}\"", text_shown(ext)),
                                           drop_formats()));
        return nullptr;
      }
      const std::string name = model_drop_name(registry, relative, dropped_path);
      if (name.empty()) return nullptr;
      Object* object = entLoadLWO(relative);
      if (!object) {
        drop_refused(relative, "the model could not be imported (the log says why)");
        return nullptr;
      }
      ObjectResource* record = registry_add_object_resource(registry, name, {object});
      record->path = relative;
      record->release_object = object_destroy_with_geometry;
      resource_manager_save();
      return record;
    }
  }
  return nullptr;
}

bool resource_image_reload(TextureResource* record) {
  if (!record || record->path.empty()) return false;
  Texture* fresh = resource_image_load(record->path, record->name);
  if (!fresh) {
    LOG_ERROR("Image <%s> could not be reloaded from <%s>; it keeps its texture", record->name.c_str(),
              record->path.c_str());
    return false;
  }
  swap_texture(record, fresh);
  return true;
}

bool resource_image_replace(TextureResource* record, const std::string& chosen_path) {
  ResourceRegistry* registry = current_registry();
  if (!record || !registry || !registry_holds(registry, record)) {
    LOG_ERROR("The image to replace is no longer a resource of the current project; <%s> is not loaded",
              chosen_path.c_str());
    return false;
  }
  const std::string relative = resource_relative_path(chosen_path);
  if (relative.empty()) return false;
  const bool same_name = relative == record->name;
  if (!same_name && name_taken(registry, relative, chosen_path)) return false;
  Texture* texture = resource_image_load(relative, relative);
  if (!texture) return false;
  if (same_name) {
    // The record keeps its place (and every component keeps naming it): only
    // its file and texture change.
    record->path = relative;
    swap_texture(record, texture);
    return true;
  }
  TextureResource* replacement = registry_add_texture(registry, relative, texture);
  replacement->path = relative;
  replace_resource_in_components(record, replacement);
  registry_remove_resource(record);
  return true;
}

void replace_resource_in_components(Resource* old_record, Resource* new_record) {
  if (!old_record || !new_record) return;
  // Taken before any is told: a component told of the change may change the list.
  for (EngineComponent* component : components_naming_resource(old_record->name)) {
    for (Cvar* cvar : CvarTreeCollectCvars(component->GetCvarTree(), CvarType::Resource)) {
      if (cvar->text != old_record->name) continue;
      log_printf("Replacing resource in <%s> : <%s>", component->name.c_str(), cvar->name.c_str());
      log_reset_color();
      if (!component->VariableResourceReplaced(cvar, old_record, new_record)) {
        cvar->text = new_record->name;
        component->OnCvarChanged(cvar);
      }
    }
  }
}

bool resource_scene_add(const std::string& path) {
  SceneGraphBuildReport report;
  const bool built = graph_load_scene(path, &report);
  if (report.created.empty()) return built;
  // The graph now names the file's objects: the entries that lead to it load
  // it at the next start too. The editor's next save writes them with the
  // graph that needs them.
  if (ResourceRegistry* registry = current_registry()) {
    for (Resource* r : registry_collect_by_type(registry, ResourceType::SceneReference)) {
      auto* entry = static_cast<SceneUriResource*>(r);
      if (entry->path == path && !entry->load_on_startup) {
        entry->load_on_startup = true;
        LOG_INFO("Scene <%s>: added to the graph, so its entry <%s> now loads it at start", text_shown(path).c_str(),
                 text_shown(entry->name).c_str());
      }
    }
  }
  node_placement_rename_unique(report.created);
  EngineComponent* group = report.created.front();
  NodeEditor* editor = node_editor();
  if (!editor || !node_canvas::ContextExists()) {
    link_to_scene_player(group, path);
    return built;
  }
  // The renderers sit inside the group, drawn only once it is opened: their
  // column is spread by guessed sizes now and by their drawn ones then.
  const std::vector<EngineComponent*> inside(report.created.begin() + 1, report.created.end());
  std::vector<ImVec2> shape;
  for (const EngineComponent* c : inside)
    shape.emplace_back(c->editor_x - group->editor_x, c->editor_y - group->editor_y);
  node_placement_spread_column(group, inside, shape);
  std::vector<ImVec2> offsets;
  for (const EngineComponent* c : report.created) {
    offsets.emplace_back(c->editor_x - group->editor_x, c->editor_y - group->editor_y);
  }
  node_placement_place_group(*editor, report.created, offsets, node_placement_new_spot());
  if (group->collapsed) node_placement_unopened_group(*editor, group, inside, shape);
  // Linked once placed: an input that takes several links orders them by
  // their nodes' places.
  link_to_scene_player(group, path);
  return built;
}

bool resource_manager_save() {
  Project* project = rendered_project();
  if (!project) {
    LOG_ERROR("No current project: its resources are not saved");
    return false;
  }
  bool saved = resources_save(dataGetFullPath(fmt::format("{0}/resources.json", project->path)));
  if (Project* global = global_project()) {
    saved = gradient_resources_save(dataGetFullPath(fmt::format("{0}/resources.json", global->path))) && saved;
  }
  return saved;
}
