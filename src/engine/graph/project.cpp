/*
 * Builds and frees projects and holds the list, the global project and the current context in one
 * process-wide state. A new project belongs to its caller until it is listed or made global; from
 * then on the state's destructor frees it.
 */
#include "engine/graph/project.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/graph/resource_registry.h"
#include "system/process_state.h"

namespace {

// The listed projects, the global one and the current context. The state owns
// the projects: they go with it, registries (and the records those own) and
// component lists included; their components are their makers' to delete first.
struct Projects {
  std::vector<Project*> list;
  Project* global = nullptr;
  Project* current = nullptr;
  ResourceRegistry* current_registry = nullptr;
  ComponentList* current_components = nullptr;

  Projects() = default;
  Projects(const Projects&) = delete;
  Projects& operator=(const Projects&) = delete;
  ~Projects() {
    // The global project may also be listed; it is added only when absent, so the loop below
    // deletes it once, not twice.
    if (global && std::find(list.begin(), list.end(), global) == list.end()) {
      list.push_back(global);
    }
    for (Project* project : list) {
      project_destroy(project);
    }
  }
};

Projects& projects() { return process_state<Projects>(); }

}  // namespace

Project* project_create(const std::string& name) {
  auto* project = new Project;
  project->name = name;
  // "demo" gives "projects/demo"; load_path stays empty, so project_read_path returns this path.
  project->path = fmt::format("projects/{0}", name);
  project->registry = new ResourceRegistry;
  project->components = new ComponentList;
  return project;
}

void project_destroy(Project* project) {
  if (!project) {
    return;
  }
  delete project->registry;
  delete project->components;
  delete project;
}

void project_set_current(Project* project) {
  Projects& s = projects();
  // The registry and component list are copied as pointers, so replacing either in the project
  // later goes unnoticed until this is called again. Null clears all three.
  s.current = project;
  s.current_registry = project ? project->registry : nullptr;
  s.current_components = project ? project->components : nullptr;
}

const std::string& project_read_path(const Project* project) {
  return project->load_path.empty() ? project->path : project->load_path;
}

Project* rendered_project() { return projects().current; }
ResourceRegistry* current_registry() { return projects().current_registry; }
ComponentList* current_components() { return projects().current_components; }

std::vector<Project*>& project_list() { return projects().list; }
std::vector<Project*>* project_list_find() {
  // Looks the state up without creating it, unlike projects().
  Projects* s = process_state_find<Projects>();
  return s ? &s->list : nullptr;
}
Project* global_project() { return projects().global; }
// Swaps the pointer only; the previous global project is not freed here.
void global_project_set(Project* project) { projects().global = project; }
