#include "ui/editor_save.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/graph/backups.h"
#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/project_files.h"
#include "engine/graph/variables_startup.h"
#include "sequencer/sequencer_file.h"
#include "sequencer/value_reach.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/work_clock.h"
#include "ui/gradient_manager.h"
#include "ui/node_canvas.h"
#include "ui/node_editor.h"
#include "ui/shader_editor.h"
#include "ui/ui_state_file.h"

namespace {

// The work clock: a test says how much time passes (system/work_clock.h).
using SavesClock = WorkClock;

// The shortest wait between the end of a measure and the start of the next.
constexpr std::chrono::milliseconds kMeasureIntervalMin{500};
// A measure's slice of a frame: a tenth of the time since the frame before,
// within these bounds.
constexpr std::chrono::milliseconds kMeasureSliceMin{2};
constexpr std::chrono::milliseconds kMeasureSliceMax{250};

// One file being measured: its maker counting lengths, what its values may add
// or take away (the graph's), and its largest part so far.
struct FileMeasure {
  const ProjectFileEntry* entry = nullptr;
  std::unique_ptr<ProjectFileMaker> maker;
  JsonPiecesWriter out{false};
  ProjectFilePartReach values;
  ProjectFileLargest largest;
};

// A measure of the listed projects' files, in the list's order, and then of the
// shared files; made whole, or a slice at a time.
struct SavesMeasure {
  std::vector<Project*> projects;
  std::size_t project = 0;  // past the last: the shared files
  std::size_t entry = 0;    // in project_files()
  std::unique_ptr<FileMeasure> file;
  // A file the same for every project (the one parameter tree) is measured once.
  std::vector<std::optional<std::size_t>> same_sizes;
};

// When the projects were last measured, the measure under way and whether an
// edit came that it does not cover.
struct EditorSavesState {
  std::optional<SavesClock::time_point> last_end;
  bool edited = false;
  // An edit told by editor_saves_edited since the last frame.
  bool edited_aside = false;
  std::unique_ptr<SavesMeasure> measure;
  std::optional<SavesClock::time_point> last_frame;
  std::optional<uint64_t> generations;
};

EditorSavesState& editor_saves_state() { return process_state<EditorSavesState>(); }

// The keys that change nothing alone (GLFW's Shift, Control, Alt and Super,
// left and right): held with a click or a key, that click or key counts.
constexpr int kFirstModifierKey = 340;
constexpr int kLastModifierKey = 347;

// A frame in which the user's hands may have changed what the project holds: a
// mouse button pressed or let go, the pointer moved with a button down, the
// wheel turned, a character typed, a key other than a modifier down or let go,
// or a widget that says it edited its value (a repeat button held down). A
// button held still, or a modifier alone, changes nothing: a backup or a
// measure under way goes on through them.
bool hands_may_have_edited(const ImGuiIO& io) {
  const bool moved = io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f;
  for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown); ++b) {
    if (io.MouseClicked[b] || io.MouseReleased[b] || (io.MouseDown[b] && moved)) return true;
  }
  if (io.MouseWheel != 0.0f || io.MouseWheelH != 0.0f || !io.InputQueueCharacters.empty()) return true;
  for (int k = 0; k < IM_ARRAYSIZE(io.KeysDown); ++k) {
    if (k >= kFirstModifierKey && k <= kLastModifierKey) continue;
    // Down, or let go in this frame.
    if (io.KeysDown[k] || io.KeysDownDurationPrev[k] >= 0.0f) return true;
  }
  const ImGuiContext* context = ImGui::GetCurrentContext();
  return context && context->ActiveIdHasBeenEditedThisFrame;
}

// The positions shown in the node editor go into the project's components, as a
// save puts them; the node canvas's context is the same afterwards. A measure
// puts them only for a project the node editor has shown.
void persist_layout(Project* project, ProjectFileUse use) {
  NodeEditor* editor = node_editor();
  if (!editor || (use == ProjectFileUse::kMeasure && !editor->canvases.contains(project))) return;
  node_canvas::EditorContext* const canvas = node_canvas::ContextExists() ? node_canvas::EditorContextGet() : nullptr;
  editor->PersistLayoutForGraph(project);
  if (canvas) node_canvas::EditorContextSet(canvas);
}

// The editor's list of the files a project's save writes, in the saves' order.
std::vector<ProjectFileEntry> editor_project_files() {
  std::vector<ProjectFileEntry> files;
  files.push_back(ui_state_file_entry());

  ProjectFileEntry graph = graph_file_entry();
  graph.prepare = [](Project* project, ProjectFileUse use) {
    if (use != ProjectFileUse::kMeasure) {
      // The message ends with a backslash and an "n", as it always has.
      LOG_INFO("Save Graph Status:%s\\n", project->name.c_str());
    }
    if (use == ProjectFileUse::kSave) {
      // Text still being typed is part of what the user did: the exit save ends
      // its edit. A backup ends none (a gradient's name being typed would be
      // given to the gradient, and Escape could no longer take it back); the
      // Shader Editor's text is in its parameter from the frame it was typed,
      // and the shared gradients are no file of a backup.
      gradient_manager_finish_edit();
      shader_editor_write_back(shader_editor_state());
    }
    persist_layout(project, use);
  };
  // A save may come at any frame: the values frames write into a component's
  // parameters move its text.
  graph.part_reach = [](const ProjectFilePart& part) {
    if (!part.component || part.kept) return ProjectFilePartReach{};
    const ValueTextReach one = component_values_reach(*part.component);
    return ProjectFilePartReach{one.shorter, one.longer};
  };
  files.push_back(std::move(graph));
  files.push_back(resources_file_entry());
  files.push_back(sequencer_file_entry());
  files.push_back(variables_file_entry());
  files.push_back(gradient_resources_file_entry());
  return files;
}

// Starts measuring the entry's file with its maker.
void measure_file(SavesMeasure& m, Project* project, const ProjectFileEntry& entry) {
  if (entry.prepare) entry.prepare(project, ProjectFileUse::kMeasure);
  m.file = std::make_unique<FileMeasure>();
  FileMeasure* f = m.file.get();
  f->entry = &entry;
  f->maker = entry.make(project);
  f->largest.parts_name = entry.parts_name;
  f->maker->on_part = [f](const ProjectFilePart& part) {
    ++f->largest.parts;
    if (f->entry->part_reach) {
      const ProjectFilePartReach one = f->entry->part_reach(part);
      f->values.shorter += one.shorter;
      f->values.longer += one.longer;
    }
    if (f->largest.kind == ProjectFileLargest::Kind::kUnknown || part.bytes > f->largest.bytes) {
      f->largest.bytes = part.bytes;
      if (f->entry->describe) f->entry->describe(part, f->largest);
    }
  };
}

// Hands a file's measured length to the check, for the project that holds it.
void measure_done(Project* holder, const std::string& path, const ProjectFileEntry& entry, std::size_t now,
                  const ProjectFilePartReach& values, const ProjectFileLargest& largest) {
  const ProjectFileReach reach =
      entry.reach ? entry.reach(now) : ProjectFileReach{now - values.shorter, now, now + values.longer};
  project_file_note_size(path, now);
  project_file_size_check(holder, entry.name, path, reach, largest);
}

// Measures the entry's file for the project (`holder` is the project whose
// folder holds it) until `more` says stop; true when it is done.
bool measure_entry(SavesMeasure& m, Project* project, Project* holder, std::size_t index,
                   const std::function<bool()>& more) {
  const ProjectFileEntry& entry = project_files()[index];
  const std::string path = project_file_full_path(project, entry);
  if (path.empty() || !holder) return true;
  std::optional<std::size_t>& same = m.same_sizes[index];
  if (m.file == nullptr && (entry.measure_size || (entry.same_for_every_project && same))) {
    const std::size_t now = same && entry.same_for_every_project ? *same : entry.measure_size(project);
    if (entry.same_for_every_project) same = now;
    ProjectFileLargest largest;
    ProjectFilePart whole;
    whole.bytes = now;
    if (entry.describe) entry.describe(whole, largest);
    largest.bytes = now;
    measure_done(holder, path, entry, now, ProjectFilePartReach{}, largest);
    return true;
  }
  if (!m.file) measure_file(m, project, entry);
  FileMeasure& f = *m.file;
  if (!f.maker->make(f.out, more)) return false;
  if (entry.same_for_every_project) same = f.out.size();
  measure_done(holder, path, entry, f.out.size(), f.values, f.largest);
  m.file.reset();
  return true;
}

// One step of the measure: a part of a file at least, or a file measured
// whole. True when the measure is done.
bool measure_step(SavesMeasure& m, const std::function<bool()>& more, bool* paused) {
  const std::vector<ProjectFileEntry>& entries = project_files();
  if (m.same_sizes.size() != entries.size()) m.same_sizes.assign(entries.size(), std::nullopt);
  const bool shared = m.project >= m.projects.size();
  // The shared files are saved with the last project current, into the global
  // project's folder.
  if (shared && (m.projects.empty() || !global_project())) return true;
  Project* project = shared ? m.projects.back() : m.projects[m.project];
  while (m.entry < entries.size() && entries[m.entry].shared != shared) ++m.entry;
  if (!project || m.entry == entries.size()) {
    if (shared) return true;
    ++m.project;
    m.entry = 0;
    return false;
  }
  project_set_current(project);
  *paused = !measure_entry(m, project, shared ? global_project() : project, m.entry, more);
  if (!*paused) ++m.entry;
  return false;
}

// Goes on with the measure until it is done (true) or `more` says stop; at
// least one part of a file is measured per call. The current project is the
// same afterwards.
bool measure_advance(SavesMeasure& m, const std::function<bool()>& more) {
  Project* const previous = rendered_project();
  bool done = false;
  for (bool first = true; first || more(); first = false) {
    bool paused = false;
    done = measure_step(m, more, &paused);
    if (done || paused) break;
  }
  project_set_current(previous);
  return done;
}

// A measure ended: when.
void measure_ended(EditorSavesState& state) { state.last_end = work_clock_now(); }

}  // namespace

void editor_project_files_install() { project_files_set(editor_project_files()); }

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

void editor_saves_edited() { editor_saves_state().edited_aside = true; }

bool editor_saves_measuring() { return editor_saves_state().measure != nullptr; }

void editor_saves_frame() {
  EditorSavesState& state = editor_saves_state();
  const SavesClock::time_point now = work_clock_now();
  const SavesClock::duration since_last_frame = state.last_frame ? now - *state.last_frame : SavesClock::duration{};
  state.last_frame = now;

  const uint64_t generations = project_files_data_generation();
  const bool changed = state.generations && *state.generations != generations;
  state.generations = generations;
  // An edit in this frame (not one still waiting for its measure).
  const bool edit =
      (ImGui::GetCurrentContext() && hands_may_have_edited(ImGui::GetIO())) || changed || state.edited_aside;
  state.edited_aside = false;
  if (edit) {
    state.edited = true;
    backups_note_edit();
  }
  // What it measured so far is of the project before the edit: its figure would
  // be of a project that never was. It begins again (its finished files keep
  // theirs, each of one frame's project).
  if (state.measure && edit) state.measure.reset();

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
  if (measure_advance(*state.measure, [until] { return work_clock_now() < until; })) {
    measure_ended(state);
    state.measure.reset();
  }
}
