#include "ui/node_editor_window.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "sequencer/sequencer_file.h"
#include "system/data.h"
#include "system/hash_map.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/strings.h"
#include "ui/node_canvas.h"
#include "ui/node_deletion.h"
#include "ui/node_editor.h"
#include "ui/node_graph_canvas.h"
#include "ui/node_placement.h"
#include "ui/shader_editor.h"
#include "ui/ui_text.h"
#include "ui/wrapping_row.h"

namespace {

// Selections this large hide the selection commands and are not kept.
constexpr int kMaxSelection = 4095;
// GLFW key codes (the input back-end fills io.KeysDown by them).
constexpr int kKeyF = 'F';
constexpr int kKeyR = 'R';

// The project whose canvas is current (none yet at start).
struct NodeEditorWindowState {
  Project* shown = nullptr;
};

Project*& shown_project() { return process_state<NodeEditorWindowState>().shown; }

bool selection_in_range() {
  const int n = node_canvas::NumSelectedNodes();
  return n >= 1 && n <= kMaxSelection;
}

void first_frame(NodeEditor& editor) {
  if (editor.initialised) return;
  node_canvas::IO& io = node_canvas::GetIO();
  io.emulate_three_button_mouse = false;
  io.emulate_three_button_modifier = &ImGui::GetIO().KeyShift;
  io.link_detach_modifier = &ImGui::GetIO().KeyCtrl;
  component_status_listener_add(&editor);
  editor.initialised = true;
}

void switch_canvas(NodeEditor& editor) {
  Project* project = rendered_project();
  if (project == shown_project()) return;
  auto& canvas = editor.canvases[project];
  const bool fresh = canvas == nullptr;
  if (fresh) canvas.reset(node_canvas::EditorContextCreate());
  node_canvas::EditorContextSet(canvas.get());
  // A canvas seen before keeps what the user did on it (moves not yet stored in
  // the components); a fresh one takes the stored positions and selection.
  if (fresh) SyncNodePositionsToEditor();
  shown_project() = project;
}

// The components of the list whose selection flags may be set, each once: those
// the editor knows of (the flags its last frame left, and those told since), or
// every component found flagged after the list or the graph's structure changed
// (a load sets the flags it reads). Taken from the editor, which knows of none
// after this.
std::vector<EngineComponent*> take_flagged_components(NodeEditor& editor, const ComponentList& list) {
  std::vector<EngineComponent*> found;
  const uint64_t structure = graph_structure_generation();
  if (editor.flagged_list != &list || editor.flagged_data != list.data() || editor.flagged_size != list.size() ||
      editor.flagged_structure != structure) {
    for (EngineComponent* c : list) {
      if (c && (c->selected || c->in_panel)) found.push_back(c);
    }
  } else {
    HashSet<int32_t> seen;
    for (int32_t id : editor.flagged) {
      if (!seen.insert(id).second) continue;
      if (EngineComponent* c = node_editor_component_by_id(id)) found.push_back(c);
    }
  }
  editor.flagged.clear();
  editor.flagged_list = &list;
  editor.flagged_data = list.data();
  editor.flagged_size = list.size();
  editor.flagged_structure = structure;
  return found;
}

// A node its collapsed group hides takes no part in the canvas, which drops it
// from the selection at the end of the frame: the node editor's selection, the
// panel and the canvas would all lose a node selected elsewhere (the Renderer's
// pick) inside a group that "Add" left collapsed. Its group opens, as a double
// click opens it, so the node is selected and shown.
void open_group_holding(EngineComponent* c) {
  EngineComponent* group = component_parent(c);
  if (!group || !group->collapsed) return;
  group->collapsed = false;
  LOG_INFO("Group <%s> opened to show <%s>, selected outside the node editor", text_shown(group->name).c_str(),
           text_shown(c->name).c_str());
}

void clear_selection_flags(const std::vector<EngineComponent*>& flagged) {
  for (EngineComponent* c : flagged) {
    c->selected = false;
    c->in_panel = false;
    c->SetSelected(false);
  }
}

void save_graph_layout(NodeEditor& editor) {
  Project* project = rendered_project();
  if (!project) return;
  editor.PersistLayoutForGraph(project);
  graph_save(dataGetFullPath(fmt::format("{0}/graph.json", project->path)));
  SequencerManager::Save(dataGetFullPath(fmt::format("{0}/sequencer.json", project->path)));
}

void add_inputs_to_selection() {
  const std::vector<int> before = node_canvas::GetSelectedNodes();
  for (int id : before) {
    EngineComponent* c = node_editor_component_by_id(id);
    if (!c) continue;
    for (const InputPin* pin : c->inputs) {
      for (int32_t output_id : pin->connections) {
        if (EngineComponent* owner = pin_owner(output_id)) node_canvas::SelectNode(owner->id);
      }
    }
  }
}

void clone(NodeEditor& editor) {
  if (editor.selected_ids.size() != 1) return;
  EngineComponent* source = node_editor_component_by_id(editor.selected_ids.front());
  if (!source) return;
  CvarTreeNode* tree = source->GetCvarTree();
  const std::string parameters = tree ? CvarTreeToJsonString(tree) : std::string();
  EngineComponent* made =
      node_editor_make_component(source->type_index, node_placement_unique_name(fmt::format("{0} Clone", source->name)),
                                 tree ? tree->name : std::string(), parameters);
  if (made) node_placement_place_group(editor, {made}, {ImVec2(0, 0)}, node_placement_new_spot());
}

void copy(NodeEditor& editor) {
  editor.clipboard.clear();
  for (int32_t id : editor.selected_ids) {
    EngineComponent* c = node_editor_component_by_id(id);
    if (!c) continue;
    CvarTreeNode* tree = c->GetCvarTree();
    NodeClipboardEntry entry;
    entry.name = c->name;
    entry.type_index = c->type_index;
    entry.branch_name = tree ? tree->name : std::string();
    entry.parameters = tree ? CvarTreeToJsonString(tree) : std::string();
    entry.x = c->editor_x;
    entry.y = c->editor_y;
    editor.clipboard.push_back(std::move(entry));
  }
}

// Pasted nodes keep their offsets from each other and go, as one group, to the
// free place nearest to the spot for new nodes, each with a name of its own.
void paste(NodeEditor& editor) {
  if (editor.clipboard.empty()) return;
  const NodeClipboardEntry& first = editor.clipboard.front();
  std::vector<EngineComponent*> made;
  std::vector<ImVec2> offsets;
  // One look at the project's names for the whole paste, not one per pasted node.
  NodeNameChooser names;
  for (const NodeClipboardEntry& entry : editor.clipboard) {
    EngineComponent* c = node_editor_make_component(
        entry.type_index, names.choose(fmt::format("{0} Clone", entry.name)), entry.branch_name, entry.parameters);
    if (!c) continue;
    names.reserve(c->name);
    made.push_back(c);
    offsets.emplace_back(entry.x - first.x, entry.y - first.y);
  }
  node_placement_place_group(editor, made, offsets, node_placement_new_spot());
}

void delete_ids(const std::vector<int32_t>& ids) {
  for (EngineComponent* removed : DeleteNodeAndLinks(ids)) node_deletion_defer(removed);
}

void delete_selected(const NodeEditor& editor) { delete_ids(editor.selected_ids); }

void delete_with_inputs(const NodeEditor& editor) {
  if (editor.selected_ids.empty()) return;
  HashSet<int32_t> ids;
  for (int32_t id : editor.selected_ids) {
    if (EngineComponent* c = node_editor_component_by_id(id)) SelectInputsRecursive(c, ids);
  }
  // In list order, so the deletions do not depend on the set's order.
  std::vector<int32_t> ordered;
  if (ComponentList* list = current_components()) {
    for (EngineComponent* c : *list) {
      if (ids.contains(c->id)) ordered.push_back(c->id);
    }
  }
  delete_ids(ordered);
}

void stack_nodes() {
  node_canvas::EditorContextResetPanning(ImVec2(0, 0));
  ComponentList* list = current_components();
  if (!list) return;
  float step = 10.0f;
  for (EngineComponent* c : *list) {
    node_canvas::SetNodeGridSpacePos(c->id, ImVec2(step, step));
    step += 10.0f;
  }
}

// The markers' colours: a file that no save writes, and one that a save at some
// frames does not.
const ImVec4 kUnsavableMarkerColor(1.0f, 0.45f, 0.3f, 1.0f);
const ImVec4 kMayNotSaveMarkerColor(1.0f, 0.8f, 0.3f, 1.0f);

// Every command of the row, in its order; some are shown only when they can act.
constexpr const char* kCommands[] = {"SaveGraphLayout", "First",  "Next", "Prev",   "Add Inputs To Selection",
                                     "Organize Child",  "Clone",  "Copy", "Paste",  "Delete",
                                     "Delete With Inputs"};

void button_row(NodeEditor& editor) {
  ComponentList* list = current_components();
  const float top = ImGui::GetCursorPosY();
  const float available = ImGui::GetContentRegionAvail().x;
  // The row wraps, so no command is cut off in a narrow window.
  bool first = true;
  const auto button = [&first](const char* label) {
    if (!first) row_next(row_button_width(label));
    first = false;
    return ImGui::Button(label);
  };
  if (button("SaveGraphLayout")) save_graph_layout(editor);
  if (button("First") && list && !list->empty()) {
    const ImVec2 pos = node_canvas::GetNodeGridSpacePos(list->front()->id);
    node_canvas::EditorContextResetPanning(ImVec2(-pos.x, -pos.y));
  }
  button("Next");
  button("Prev");
  if (button("Add Inputs To Selection") && selection_in_range()) add_inputs_to_selection();
  if (selection_in_range()) {
    if (button("Organize Child")) node_placement_organize_inputs();
    if (button("Clone")) clone(editor);
    if (button("Copy")) copy(editor);
  }
  if (!editor.clipboard.empty()) {
    if (button("Paste")) paste(editor);
  }
  if (selection_in_range()) {
    if (button("Delete")) delete_selected(editor);
    if (button("Delete With Inputs")) delete_with_inputs(editor);
  }
  Project* project = rendered_project();
  // Cut to the row's width, so the note of a long name's length stays in view.
  const std::string project_text =
      ui_text_shown_between("Project:", project ? std::string_view(project->name) : "", "", UiFitWidth{available});
  row_next(ui_text_size(project_text).x);
  ui_text(project_text);
  const char* const marker = node_editor_unsavable_marker(project);
  if (marker) {
    row_next(ui_text_size(marker).x);
    ui_text_colored(marker == kUnsavableMarker ? kUnsavableMarkerColor : kMayNotSaveMarkerColor, marker);
    if (ImGui::IsItemHovered()) {
      // Wrapped: each file's line says what grows in it and what clears it.
      ImGui::BeginTooltip();
      ImGui::PushTextWrapPos(ImGui::GetFontSize() * 40.0f);
      ui_text(node_editor_unsavable_text(project));
      ImGui::PopTextWrapPos();
      ImGui::EndTooltip();
    }
  }

  // The canvas starts below the lines that every command would take, so that it
  // stays put (under the pointer) when a selection shows more commands.
  std::vector<float> widths;
  for (const char* label : kCommands) widths.push_back(row_button_width(label));
  widths.push_back(ui_text_size(project_text).x);
  if (marker) widths.push_back(ui_text_size(marker).x);
  const float bottom = top + static_cast<float>(row_line_count(widths, available)) * ImGui::GetFrameHeightWithSpacing();
  const float below = bottom - ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
  if (below > 0.0f) ImGui::Dummy(ImVec2(0.0f, below));
}

// After a drag: consumers of the moved nodes re-order their connection lists by
// the new heights of their sources.
void after_drag(NodeEditor& editor) {
  ComponentList* list = current_components();
  if (!list) return;
  HashSet<int32_t> moved_outputs;
  for (int32_t id : editor.selected_ids) {
    if (EngineComponent* c = node_editor_component_by_id(id)) {
      for (const OutputPin* pin : c->outputs) moved_outputs.insert(pin->id);
    }
  }
  std::vector<EngineComponent*> consumers;
  for (EngineComponent* c : *list) {
    const bool consumes = std::any_of(c->inputs.begin(), c->inputs.end(), [&](const InputPin* pin) {
      return std::any_of(pin->connections.begin(), pin->connections.end(),
                         [&](int32_t id) { return moved_outputs.contains(id); });
    });
    if (consumes) consumers.push_back(c);
  }
  if (consumers.empty()) return;
  editor.PersistLayoutForGraph(rendered_project());
  for (EngineComponent* c : consumers) {
    if (input_connections_sort(c)) c->RefreshInputs();
  }
}

}  // namespace

namespace {

// The recorded files of the project, then of the shared one, each with what the
// line names it by ("graph.json", "The shared resources.json").
template <class Visit>
void visit_unsavable_files(const Project* project, Visit&& visit) {
  if (project) {
    for (const UnsavableFile& f : project->unsavable_files) visit(f, "");
  }
  const Project* global = global_project();
  if (global && global != project) {
    for (const UnsavableFile& f : global->unsavable_files) visit(f, "The shared ");
  }
}

std::string megabytes(uint64_t bytes) { return fmt::format("{0:.1f} MB", static_cast<double>(bytes) / 1e6); }

// The limit as a line gives it: in bytes too beside sizes given in bytes.
std::string size_limit(bool in_bytes) {
  return in_bytes ? fmt::format("{0} MiB ({1} bytes)", kProjectFileMaxBytes >> 20, kProjectFileMaxBytes)
                  : fmt::format("{0} MiB", kProjectFileMaxBytes >> 20);
}

}  // namespace

std::string node_editor_unsavable_text(const Project* project) {
  std::string text;
  visit_unsavable_files(project, [&text](const UnsavableFile& f, const char* shared) {
    const std::string hint = project_file_growth_hint(f);
    const std::string hint_after = hint.empty() ? std::string() : " " + hint;
    // Sizes that read the same in megabytes are given in bytes, with the limit
    // in bytes beside them: the file's beside its largest part's (which the hint
    // gives in bytes), its sizes now and at other frames.
    const uint64_t part = project_file_growth_hint_bytes(f);
    const auto alike_with_part = [part](uint64_t bytes) { return part != 0 && megabytes(part) == megabytes(bytes); };
    if (unsavable_file_certain(f)) {
      const bool in_bytes = alike_with_part(f.written_bytes);
      const std::string size = in_bytes ? fmt::format("{0} ({1} bytes)", megabytes(f.written_bytes), f.written_bytes)
                                        : megabytes(f.written_bytes);
      text += fmt::format(
          "{0}{1} would be written at {2}, past the {3} a project file may hold: edits to it cannot be saved.{4}\n",
          shared, f.file, size, size_limit(in_bytes), hint_after);
    } else {
      std::string now = megabytes(f.written_bytes);
      std::string most = megabytes(f.most_bytes());
      const bool in_bytes = now == most || alike_with_part(f.written_bytes) || alike_with_part(f.most_bytes());
      if (in_bytes) {
        now = fmt::format("{0} bytes", f.written_bytes);
        most = fmt::format("{0} bytes", f.most_bytes());
      }
      text += fmt::format(
          "{0}{1} would be written at {2} now, and at up to {3} at other frames of the timeline, with the values "
          "keys, links and cameras give it: past the {4} a project file may hold, a save at such a frame is "
          "refused, so edits to it may not be saved. {5}{6}\n",
          shared, f.file, now, most, size_limit(in_bytes), kProjectFileReachHint, hint_after);
    }
  });
  if (!text.empty()) text += "The Event log names each file.";
  return text;
}

const char* node_editor_unsavable_marker(const Project* project) {
  const char* marker = nullptr;
  visit_unsavable_files(project, [&marker](const UnsavableFile& f, const char*) {
    if (unsavable_file_certain(f)) {
      marker = kUnsavableMarker;
    } else if (!marker) {
      marker = kMayNotSaveMarker;
    }
  });
  return marker;
}

EngineComponent* node_editor_make_component(int32_t type_index, const std::string& name,
                                            const std::string& branch_name, const std::string& parameters) {
  EngineComponent* made = node_type_create(type_index, name);
  if (!made) return nullptr;
  component_add_child_input(made);
  component_add_entity_output(made);
  if (ComponentList* list = current_components()) {
    list->push_back(made);
    graph_structure_changed();
  }
  // Configured as a load configures the node it builds (its inputs refreshed,
  // its parameters applied, then its configuration loaded), so the node is
  // what the next load of its save makes: a mesh renderer, for one, keeps
  // only the material branches of its model's surfaces.
  made->RefreshInputs();
  CvarTreeNode* tree = made->GetCvarTree();
  if (tree && !parameters.empty()) {
    tree->name = branch_name;
    CvarTreeFromJson(parameters, kCvarGiven, tree);
    // The copied parameters are the node's own from here on.
    CvarTreeVisit(tree, [](Cvar* cvar) { return assign_fresh_cvar_uuid(cvar); });
  }
  if (tree) tree->name = made->name;
  made->ConfigurationLoaded();
  made->load_state = kComponentReady;
  // The copied parameters keep their exposed flags: each needs its input, as
  // exposing it by hand makes it (the source's links stay the source's).
  component_add_exposed_inputs(made);
  graph_structure_changed();
  return made;
}

void ui_node_editor_window() {
  node_editor_create();
  NodeEditor& editor = *node_editor();
  first_frame(editor);
  switch_canvas(editor);
  component_debug_break_clear_current_project();
  if (auto it = editor.canvases.find(rendered_project()); it != editor.canvases.end()) {
    node_canvas::EditorContextSet(it->second.get());
  }
  ComponentList* list = current_components();
  // A component selected elsewhere since the last frame (picking in the viewport)
  // becomes the canvas selection; the flags of the node editor's own selection
  // are set again every frame by the configuration editor. Only the components
  // whose flags may be set are looked at, not every component.
  const HashSet<int32_t> ours(editor.selected_ids.begin(), editor.selected_ids.end());
  std::vector<EngineComponent*> flagged;
  if (list) {
    flagged = take_flagged_components(editor, *list);
    std::vector<int32_t> picked;
    for (const EngineComponent* c : flagged) {
      if (c->selected && !ours.contains(c->id)) picked.push_back(c->id);
    }
    if (!picked.empty()) {
      for (int32_t id : picked) open_group_holding(node_editor_component_by_id(id));
      node_canvas::ClearNodeSelection();
      for (int32_t id : picked) node_canvas::SelectNode(id);
      // Also the selection a collapsed window keeps below: the pick must not be
      // undone by the selection it replaced.
      editor.selected_ids = picked;
    }
  }

  if (!ImGui::Begin("Simple node editor", nullptr, 0)) {
    if (list) {
      clear_selection_flags(flagged);
      for (int32_t id : editor.selected_ids) {
        EngineComponent* c = node_editor_component_by_id(id);
        if (!c) continue;
        c->selected = true;
        c->SetSelected(true);
        editor.flagged.push_back(id);
      }
    }
    ImGui::End();
    editor.status_messages.clear();
    return;
  }

  Project* project = rendered_project();
  ImGui::PushID(project ? project->path.c_str() : "");
  bool collapse_requested = false;
  // Keys typed into a text field (the shader editor's included) are text, not
  // canvas commands.
  const bool typing = ImGui::GetIO().WantTextInput || shader_editor_state().focused;
  if (ImGui::GetIO().KeyCtrl && !typing) {
    if (ImGui::IsKeyPressed(kKeyR, true)) stack_nodes();
    if (ImGui::IsKeyPressed(kKeyF, true)) collapse_requested = true;
  }
  button_row(editor);
  const bool drag_ended = node_graph_canvas_draw(editor, collapse_requested);

  clear_selection_flags(flagged);
  editor.selected_ids.clear();
  if (selection_in_range()) {
    for (int id : node_canvas::GetSelectedNodes()) editor.selected_ids.push_back(id);
  }
  if (drag_ended) after_drag(editor);

  ImGui::PopID();
  ImGui::End();
  editor.status_messages.clear();
}
