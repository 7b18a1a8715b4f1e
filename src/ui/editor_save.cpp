#include "ui/editor_save.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/graph/backups.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/kept_component.h"
#include "engine/graph/pin_connections.h"
#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/project_file_maker.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "sequencer/sequencer_file.h"
#include "sequencer/value_reach.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/strings.h"
#include "ui/gradient_manager.h"
#include "ui/node_canvas.h"
#include "ui/node_editor.h"
#include "ui/shader_editor.h"
#include "ui/ui_state_file.h"

namespace {

using SavesClock = std::chrono::steady_clock;

// The shortest wait between the end of a measure and the start of the next.
constexpr std::chrono::milliseconds kMeasureIntervalMin{500};
// A measure's slice of a frame: a tenth of the time since the frame before,
// within these bounds.
constexpr std::chrono::milliseconds kMeasureSliceMin{2};
constexpr std::chrono::milliseconds kMeasureSliceMax{250};

// The project's file of that name, as its saves write it.
std::string project_file_path(const Project* project, const char* file) {
  return dataGetFullPath(fmt::format("{0}/{1}", project->path, file));
}

// One file being measured: its maker counting lengths, what its values may add
// or take away (the graph's), and its largest part so far.
struct FileMeasure {
  const char* file = nullptr;
  std::unique_ptr<ProjectFileMaker> maker;
  JsonPiecesWriter out{false};
  ValueTextReach values;
  ProjectFileLargest largest;
};

// A measure of the listed projects' files, in order, and then of the shared
// gradients; made whole, or a slice at a time.
struct SavesMeasure {
  enum Step { kGraph, kTimeline, kResources, kVariables, kEditorState, kNextProject };
  std::vector<Project*> projects;
  std::size_t project = 0;
  int step = kGraph;
  std::unique_ptr<FileMeasure> file;
  // Each timeline file holds the ranges of every project and the settings the
  // last file read gave, the same for all; the parameter tree every project's
  // "variables.json" receives whole is measured once.
  std::optional<std::size_t> variables_size;
  bool gradients_done = false;
};

// When the projects were last measured, the measure under way and whether an
// edit came that it does not cover.
struct EditorSavesState {
  std::optional<SavesClock::time_point> last_end;
  bool edited = false;
  std::unique_ptr<SavesMeasure> measure;
  std::optional<SavesClock::time_point> last_frame;
  std::optional<uint64_t> generations;
};

EditorSavesState& editor_saves_state() { return process_state<EditorSavesState>(); }

// A frame in which the user's hands did something the editor may act on.
bool hands_at_work(const ImGuiIO& io) {
  const auto any = [](const auto& flags) {
    return std::any_of(std::begin(flags), std::end(flags), [](bool f) { return f; });
  };
  return any(io.MouseDown) || any(io.MouseReleased) || any(io.KeysDown) || io.MouseWheel != 0.0f ||
         io.MouseWheelH != 0.0f || !io.InputQueueCharacters.empty();
}

// A number that changes whenever the graph's structure or connections or the
// entries of a project's resources change: each of those counts only goes up.
uint64_t saved_data_generations() {
  uint64_t sum = graph_structure_generation() + connections_generation();
  for (const Project* project : project_list()) {
    if (project && project->registry) sum += project->registry->records.generation();
  }
  if (const Project* global = global_project(); global && global->registry) {
    sum += global->registry->records.generation();
  }
  return sum;
}

// How the measure names a component.
std::string node_named(EngineComponent* component) {
  return fmt::format("the node <{0}> ({1})", text_shown(component->name), text_shown(component->GetTypeName()));
}

// Starts measuring a file with its maker; `describe` says what a part is when it
// is the largest so far. With `values`, each component's values that frames
// write are taken into the file's reach (the graph's).
FileMeasure* measure_file(SavesMeasure& m, const char* file, std::unique_ptr<ProjectFileMaker> maker,
                          const char* parts_name, bool values,
                          std::function<void(const ProjectFilePart&, ProjectFileLargest&)> describe) {
  m.file = std::make_unique<FileMeasure>();
  FileMeasure* f = m.file.get();
  f->file = file;
  f->maker = std::move(maker);
  f->largest.parts_name = parts_name;
  f->maker->on_part = [f, values, describe = std::move(describe)](const ProjectFilePart& part) {
    ++f->largest.parts;
    if (values && part.component && !part.kept) {
      const ValueTextReach one = component_values_reach(*part.component);
      f->values.shorter += one.shorter;
      f->values.longer += one.longer;
    }
    if (f->largest.kind == ProjectFileLargest::Kind::kUnknown || part.bytes > f->largest.bytes) {
      f->largest.bytes = part.bytes;
      describe(part, f->largest);
    }
  };
  return f;
}

// Measures the file under way until `more` says stop; true when it is done (and
// its sizes handed to the check).
bool measure_file_advance(SavesMeasure& m, Project* project, const std::function<bool()>& more) {
  FileMeasure& f = *m.file;
  if (!f.maker->make(f.out, more)) return false;
  const std::size_t now = f.out.size();
  ProjectFileReach reach;
  if (f.file == std::string_view("sequencer.json")) {
    reach = sequencer_text_reach_of(now);
  } else {
    reach = ProjectFileReach{now - f.values.shorter, now, now + f.values.longer};
  }
  const std::string path = project_file_path(project, f.file);
  project_file_note_size(path, now);
  project_file_size_check(project, f.file, path, reach, f.largest);
  m.file.reset();
  return true;
}

// One step of the measure: a part of a file at least, or a file measured
// whole. True when the measure is done.
bool measure_step(SavesMeasure& m, const std::function<bool()>& more, bool* paused) {
  using Kind = ProjectFileLargest::Kind;
  if (m.project >= m.projects.size()) {
    // The shared gradients are one set for every project, measured once; the
    // last project's save writes them.
    Project* global = global_project();
    if (m.gradients_done || !global || m.projects.empty()) return true;
    project_set_current(m.projects.back());
    if (!m.file) {
      measure_file(m, "resources.json", gradient_resources_file_maker(), "gradients", false,
                   [](const ProjectFilePart& part, ProjectFileLargest& largest) {
                     largest.kind = Kind::kPart;
                     largest.what = fmt::format("the gradient <{0}>", text_shown(std::string(part.name)));
                   });
    }
    *paused = !measure_file_advance(m, global, more);
    m.gradients_done = !*paused;
    return false;
  }
  Project* project = m.projects[m.project];
  if (!project) {
    ++m.project;
    return false;
  }
  project_set_current(project);
  switch (m.step) {
    case SavesMeasure::kGraph:
      if (!m.file) {
        // The positions shown in the node editor go into the components first,
        // as a save puts them.
        NodeEditor* editor = node_editor();
        if (editor && editor->canvases.contains(project)) editor->PersistLayoutForGraph(project);
        measure_file(m, "graph.json", graph_file_maker(project), "nodes", true,
                     [](const ProjectFilePart& part, ProjectFileLargest& largest) {
                       largest.kind = part.kept ? Kind::kKeptNode : Kind::kPart;
                       largest.what = part.component ? node_named(part.component) : std::string();
                     });
      }
      *paused = !measure_file_advance(m, project, more);
      break;
    case SavesMeasure::kTimeline:
      if (!m.file) {
        measure_file(
            m, "sequencer.json", sequencer_file_maker(project), "timeline entries", false,
            [](const ProjectFilePart& part, ProjectFileLargest& largest) {
              largest.kind = !part.kept ? Kind::kPart : part.component ? Kind::kKeptTracks : Kind::kKeptTimeline;
              largest.what =
                  part.component ? fmt::format("the timeline of {0}", node_named(part.component)) : std::string();
            });
      }
      *paused = !measure_file_advance(m, project, more);
      break;
    case SavesMeasure::kResources:
      if (!m.file) {
        measure_file(m, "resources.json", resources_file_maker(project), "entries", false,
                     [](const ProjectFilePart& part, ProjectFileLargest& largest) {
                       largest.kind = Kind::kPart;
                       largest.what = fmt::format("the entry <{0}>", text_shown(std::string(part.name)));
                     });
      }
      *paused = !measure_file_advance(m, project, more);
      break;
    case SavesMeasure::kVariables:
      if (!m.variables_size) m.variables_size = cvar_tree_text_size(CvarTreeGlobalRoot());
      project_file_size_check(project, "variables.json", project_file_path(project, "variables.json"),
                              project_file_reach_exact(*m.variables_size));
      break;
    case SavesMeasure::kEditorState: {
      // Only keys of the state this build does not use, kept as read, make it large.
      ProjectFileLargest kept;
      kept.kind = Kind::kKeptEditorState;
      const std::string path = project_file_path(project, "ui_state.json");
      project_file_size_check(project, "ui_state.json", path, project_file_reach_exact(ui_state_text_size(path)), kept);
      break;
    }
    default:
      break;
  }
  if (!*paused) {
    if (++m.step == SavesMeasure::kNextProject) {
      m.step = SavesMeasure::kGraph;
      ++m.project;
    }
  }
  return false;
}

// Goes on with the measure until it is done (true) or `more` says stop; at
// least one part of a file is measured per call. The current project and the
// node canvas's context are the same afterwards.
bool measure_advance(SavesMeasure& m, const std::function<bool()>& more) {
  Project* const previous = rendered_project();
  node_canvas::EditorContext* const canvas = node_canvas::ContextExists() ? node_canvas::EditorContextGet() : nullptr;
  bool done = false;
  for (bool first = true; first || more(); first = false) {
    bool paused = false;
    done = measure_step(m, more, &paused);
    if (done || paused) break;
  }
  if (canvas) node_canvas::EditorContextSet(canvas);
  project_set_current(previous);
  return done;
}

// A measure ended: when.
void measure_ended(EditorSavesState& state) { state.last_end = SavesClock::now(); }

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
  EditorSavesState& state = editor_saves_state();
  state.measure.reset();
  SavesMeasure m;
  m.projects = projects;
  while (!measure_advance(m, project_file_maker_always)) {
  }
  measure_ended(state);
  state.edited = false;
}

void editor_saves_edited() { editor_saves_state().edited = true; }

bool editor_saves_measuring() { return editor_saves_state().measure != nullptr; }

void editor_saves_frame() {
  EditorSavesState& state = editor_saves_state();
  const SavesClock::time_point now = SavesClock::now();
  const SavesClock::duration since_last_frame = state.last_frame ? now - *state.last_frame : SavesClock::duration{};
  state.last_frame = now;

  const uint64_t generations = saved_data_generations();
  const bool changed = state.generations && *state.generations != generations;
  state.generations = generations;
  if ((ImGui::GetCurrentContext() && hands_at_work(ImGui::GetIO())) || changed) state.edited = true;
  if (state.edited) backups_note_edit();

  if (!state.measure) {
    if (!state.edited) return;
    if (state.last_end && now - *state.last_end < kMeasureIntervalMin) return;
    state.measure = std::make_unique<SavesMeasure>();
    state.measure->projects = project_list();
    state.edited = false;
  }
  const SavesClock::duration slice = std::clamp<SavesClock::duration>(
      since_last_frame / 10, SavesClock::duration(kMeasureSliceMin), SavesClock::duration(kMeasureSliceMax));
  const SavesClock::time_point until = now + slice;
  if (measure_advance(*state.measure, [until] { return SavesClock::now() < until; })) {
    measure_ended(state);
    state.measure.reset();
  }
}
