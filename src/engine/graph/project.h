// Projects, the project list, the current-project context and the exit callbacks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "system/render_size.h"

struct DeferredContext;
struct CameraController;
class ResourceRegistry;
class EngineComponent;

using ComponentList = std::vector<EngineComponent*>;

struct Project {
  std::string path;  // "projects/{0}" relative to the asset base path
  std::string name;
  DeferredContext* deferred_context = nullptr;
  CameraController* fly_camera = nullptr;  // the controller the editor steers
  ResourceRegistry* registry = nullptr;
  ComponentList* components = nullptr;
};

// A new project with an empty registry and component list; not listed, not current.
Project* project_create(const std::string& name);
// Frees a project with its registry (and the records that owns) and its component
// list, not the components; the caller has taken it out of the list and the
// current context. Null does nothing.
void project_destroy(Project* project);
void project_set_current(Project* project);

// The project whose graph is being built, evaluated or rendered right now (set by
// project_set_current around each project's work). Not the timeline's project
// under the playhead: that one is GetCurrentProject() (sequencer/sequence.h).
Project* rendered_project();
ResourceRegistry* current_registry();
ComponentList* current_components();

std::vector<Project*>& project_list();
Project* global_project();
void global_project_set(Project* project);

using ExitCallback = std::function<void()>;
void exit_callback_add(ExitCallback callback);
const std::vector<ExitCallback>& exit_callbacks();
// Runs every exit callback once for every listed project, in list order.
void run_exit_callbacks_for_all_projects();

// Test hook: frees every listed project and the global one (project_destroy; the
// caller deletes their components first),
// forgets the current context and the exit callbacks.
void project_test_reset();
