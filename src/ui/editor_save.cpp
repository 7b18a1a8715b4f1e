#include "ui/editor_save.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/graph/graph_file.h"
#include "engine/graph/project.h"
#include "engine/graph/resources_file.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/log.h"

void ui_save_graph_status() {
  // "-ui" in any letter case.
  if (!is_editor_mode()) {
    return;
  }
  Project* project = current_project();
  if (!project) {
    return;
  }
  // The message ends with a backslash and an "n", as it always has.
  LOG_INFO("Save Graph Status:%s\\n", project->name.c_str());
  // The node editor's positions are copied into the components here once the
  // node editor exists; until then the stored positions are written unchanged.
  graph_save(dataGetFullPath(fmt::format("{0}/graph.json", project->path)));
  resources_save(dataGetFullPath(fmt::format("{0}/resources.json", project->path)));
  const std::vector<Project*>& projects = project_list();
  const bool last_of_save = projects.empty() || projects.back() == project ||
                            std::find(projects.begin(), projects.end(), project) == projects.end();
  if (last_of_save) {
    if (Project* global = global_project()) {
      gradient_resources_save(dataGetFullPath(fmt::format("{0}/resources.json", global->path)));
    }
  }
}
