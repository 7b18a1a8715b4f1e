#include "engine/graph/project.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/graph/resource_registry.h"

namespace {

std::vector<Project*> projects;
Project* the_global_project = nullptr;
Project* current = nullptr;
ResourceRegistry* current_reg = nullptr;
ComponentList* current_comps = nullptr;
std::vector<ExitCallback> callbacks;

}  // namespace

Project* project_create(const std::string& name) {
  auto* project = new Project;
  project->name = name;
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
  current = project;
  current_reg = project ? project->registry : nullptr;
  current_comps = project ? project->components : nullptr;
}

Project* rendered_project() { return current; }
ResourceRegistry* current_registry() { return current_reg; }
ComponentList* current_components() { return current_comps; }

std::vector<Project*>& project_list() { return projects; }
Project* global_project() { return the_global_project; }
void global_project_set(Project* project) { the_global_project = project; }

void exit_callback_add(ExitCallback callback) { callbacks.push_back(std::move(callback)); }
const std::vector<ExitCallback>& exit_callbacks() { return callbacks; }

void run_exit_callbacks_for_all_projects() {
  for (Project* project : projects) {
    project_set_current(project);
    for (auto& callback : callbacks) {
      callback();
    }
  }
}

void project_test_reset() {
  // The listed projects and the global one go with their registries (and the
  // records those own) and component lists; the components are the caller's.
  std::vector<Project*> gone = projects;
  if (std::find(gone.begin(), gone.end(), the_global_project) == gone.end()) {
    gone.push_back(the_global_project);
  }
  for (Project* project : gone) {
    project_destroy(project);
  }
  projects.clear();
  the_global_project = nullptr;
  project_set_current(nullptr);
  callbacks.clear();
}
