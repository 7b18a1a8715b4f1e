#include "ui/editor_save.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/graph/graph_file.h"
#include "engine/graph/project.h"
#include "engine/graph/resources_file.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/log.h"
#include "ui/gradient_manager.h"
#include "ui/node_editor.h"
#include "ui/shader_editor.h"

void ui_save_graph_status() {
  // "-ui" in any letter case.
  if (!is_editor_mode()) {
    return;
  }
  Project* project = rendered_project();
  if (!project) {
    return;
  }
  // The message ends with a backslash and an "n", as it always has.
  LOG_INFO("Save Graph Status:%s\\n", project->name.c_str());
  // Text still being typed is part of what the user did: a gradient's name,
  // the Shader Editor's text not yet written back.
  gradient_manager_finish_edit();
  shader_editor_write_back(shader_editor_state());
  // The positions shown in the node editor go into the components first.
  if (NodeEditor* editor = node_editor()) editor->PersistLayoutForGraph(project);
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
