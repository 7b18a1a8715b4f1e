#include "ui/editor_save.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/resources_file.h"
#include "sequencer/sequencer_file.h"
#include "sequencer/value_reach.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/log.h"
#include "system/process_state.h"
#include "ui/gradient_manager.h"
#include "ui/node_canvas.h"
#include "ui/node_editor.h"
#include "ui/shader_editor.h"
#include "ui/ui_state_file.h"

namespace {

using SavesClock = std::chrono::steady_clock;

// The shortest wait between two measures, and how many times a measure's own
// time the wait after it is at least.
constexpr std::chrono::milliseconds kMeasureIntervalMin{500};
constexpr int kMeasureIntervalFactor = 10;

// When the projects were last measured, what that took, and whether an edit
// came since.
struct EditorSavesState {
  std::optional<SavesClock::time_point> last_end;
  SavesClock::duration last_took{};
  bool edited = false;
};

EditorSavesState& editor_saves_state() { return process_state<EditorSavesState>(); }

// The project's file of that name, as its saves write it.
std::string project_file_path(const Project* project, const char* file) {
  return dataGetFullPath(fmt::format("{0}/{1}", project->path, file));
}

// A frame in which the user's hands did something the editor may act on.
bool hands_at_work(const ImGuiIO& io) {
  const auto any = [](const auto& flags) {
    return std::any_of(std::begin(flags), std::end(flags), [](bool f) { return f; });
  };
  return any(io.MouseDown) || any(io.MouseReleased) || any(io.KeysDown) || io.MouseWheel != 0.0f ||
         io.MouseWheelH != 0.0f || !io.InputQueueCharacters.empty();
}

}  // namespace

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

void editor_saves_measure(const std::vector<Project*>& projects) {
  const auto start = SavesClock::now();
  Project* const previous = rendered_project();
  NodeEditor* editor = node_editor();
  node_canvas::EditorContext* const canvas = node_canvas::ContextExists() ? node_canvas::EditorContextGet() : nullptr;
  // Each timeline file holds the ranges of every project and the settings the
  // last file read gave, the same for all; the parameter tree every project's
  // "variables.json" receives whole is measured once.
  std::optional<std::size_t> variables_size;
  for (Project* project : projects) {
    if (!project) continue;
    project_set_current(project);
    if (editor && editor->canvases.contains(project)) editor->PersistLayoutForGraph(project);
    const auto check = [project](const char* file, const ProjectFileReach& reach) {
      project_file_size_check(project, file, project_file_path(project, file), reach);
    };
    check("graph.json", graph_text_reach());
    check("sequencer.json", sequencer_text_reach());
    check("resources.json", project_file_reach_exact(resources_text_size()));
    if (!variables_size) variables_size = cvar_tree_text_size(CvarTreeGlobalRoot());
    check("variables.json", project_file_reach_exact(*variables_size));
    check("ui_state.json", project_file_reach_exact(ui_state_text_size(project_file_path(project, "ui_state.json"))));
  }
  // The shared gradients, read again for each project, are whole after the
  // first; the last project's save writes them.
  if (Project* global = global_project(); global && !projects.empty()) {
    project_file_size_check(global, "resources.json", project_file_path(global, "resources.json"),
                            gradient_resources_text_size());
  }
  if (canvas) node_canvas::EditorContextSet(canvas);
  project_set_current(previous);
  EditorSavesState& state = editor_saves_state();
  state.last_end = SavesClock::now();
  state.last_took = *state.last_end - start;
  state.edited = false;
}

void editor_saves_edited() { editor_saves_state().edited = true; }

void editor_saves_frame() {
  EditorSavesState& state = editor_saves_state();
  if (ImGui::GetCurrentContext() && hands_at_work(ImGui::GetIO())) state.edited = true;
  if (!state.edited) return;
  if (state.last_end) {
    const SavesClock::duration wait =
        std::max<SavesClock::duration>(kMeasureIntervalMin, state.last_took * kMeasureIntervalFactor);
    if (SavesClock::now() - *state.last_end < wait) return;
  }
  editor_saves_measure(project_list());
}
