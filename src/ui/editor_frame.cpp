#include "ui/editor_frame.h"

#include <cstring>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/project.h"
#include "engine/renderer/frame_renderer.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "system/log.h"
#include "ui/editor_flags.h"
#include "ui/editor_fonts.h"
#include "ui/editor_save.h"
#include "ui/event_log_window.h"
#include "ui/gbuffer_previews.h"
#include "ui/gpu_queries_window.h"
#include "ui/gradient_manager.h"
#include "ui/layout_presets.h"
#include "ui/node_config_editor.h"
#include "ui/node_canvas.h"
#include "ui/node_deletion.h"
#include "ui/node_editor.h"
#include "ui/node_editor_window.h"
#include "ui/node_toolbox.h"
#include "ui/path_prompt.h"
#include "ui/render_pass_window.h"
#include "ui/renderer_window.h"
#include "ui/resource_manager.h"
#include "ui/shader_editor.h"
#include "ui/timeline_window.h"
#include "ui/ui_state_file.h"

const EditorWindowPlace kEditorWindowPlaces[] = {
    // Left column: the previews; the Renderer beside them; the optional render-pass
    // log on the right; the log, the timeline and the statistics along the bottom.
    // Windows that ask for their own first-use size (Renderer 1280 x 720, Event log
    // and GPUQueries 500 x 400) get that size; the sizes here are for the others.
    {"Deferred", ImVec2(0, 20), ImVec2(200, 300)},
    {"Event log", ImVec2(0, 740), ImVec2(500, 400)},
    {"Graph Render Passes", ImVec2(1480, 20), ImVec2(440, 400)},
    {"Help", ImVec2(560, 200), ImVec2(800, 560)},
    {"GPUQueries", ImVec2(1420, 740), ImVec2(500, 400)},
    {"Renderer", ImVec2(200, 20), ImVec2(1280, 720)},
    {"Sequencer", ImVec2(500, 740), ImVec2(920, 340)},
    // Below the previews: the resource panel, and under its title the gradient
    // and resource managers (without docking windows of their own below the
    // panel); right of the Renderer, above the free area: the node configuration
    // editor.
    {"ResourcesPanel", ImVec2(0, 320), ImVec2(200, 40)},
    {"Gradient Manager", ImVec2(0, 360), ImVec2(200, 190)},
    {"Resource Manager", ImVec2(0, 550), ImVec2(200, 190)},
    {"Node Configuration Editor", ImVec2(1480, 20), ImVec2(440, 430)},
    // The node editor and the toolbox over the lower part of the Renderer (in
    // front of it from the second frame), short of the Renderer's right edge.
    {"Simple node editor", ImVec2(200, 300), ImVec2(1030, 440)},
    {"Graph Node Toolbox", ImVec2(1230, 300), ImVec2(200, 440)},
    // Right of the Renderer under the configuration editor (clear of the
    // Renderer, which may be in front), collapsed at first so the free area stays
    // free until a parameter is sent to it.
    {"Shader Editor", ImVec2(1480, 450), ImVec2(440, 290)},
};
const int kEditorWindowPlaceCount = static_cast<int>(sizeof(kEditorWindowPlaces) / sizeof(kEditorWindowPlaces[0]));

const char* const kEditorHelpText =
    "\n\n\tGeneral UI:\n\n\tUI Presets: Alt-F9 and Alt-F10 toggle between presets.\n\tMain window will not move, "
    "only additional windows will change visibility/position.\n\n\tIn the scene preview, arrows allow for camera "
    "movement. Moving camera detaches it from the component.\n\tHolding Ctrl and clicking on the object should "
    "select it in the node graph (only the rendered object).\n\n\tSaving UI Setup: Shift-F9 and Shift-F10 "
    "respectively.\n\n\tSequencer:\n\n\tCtrl-Left and Ctrl-Right move between keyframes.\n\tProject has to be "
    "active for this to work and mouse has to be over sequencer.\n\tWhen project is selected (no component) then "
    "all keyframes for active componentsd (with white rect toggled) are iterated.\n\tWhen component is selected "
    "only keyframes for this component are used.\n\n\tMultiple keyframes can be (de)selected with Ctrl being "
    "pressed.\n\tMultiple keyframes can be moved using Shift key.\n\n\tSelecting project on the timeline and "
    "dragging it will not touch the keyframes.\n\tDragging with Shift pressed will also move the keyframes "
    "associated with the project.\n\n\t\t\t\t\t\t\n\t\t\t\t\t\t\n\t\t\t\t";

namespace {

// GLFW key codes (the input back-end fills io.KeysDown by them; Space through
// the key map, as the timeline's keys).
constexpr int kKeyG = 'G';
constexpr int kKeyH = 'H';
constexpr int kKeyL = 'L';

// The renderer window's switches live for the whole run.
ViewportToggles& viewport_toggles() {
  static ViewportToggles toggles;
  return toggles;
}

// The next window's first-use place.
void place_next(const char* title) {
  for (const EditorWindowPlace& p : kEditorWindowPlaces) {
    if (std::strcmp(p.title, title) == 0) {
      ImGui::SetNextWindowPos(p.pos, ImGuiCond_FirstUseEver);
      ImGui::SetNextWindowSize(p.size, ImGuiCond_FirstUseEver);
      return;
    }
  }
}

void pause_key() {
  // A text field, and the shader editor while it has the focus, keep their spaces.
  if (ImGui::GetIO().WantTextInput || shader_editor_state().focused) {
    return;
  }
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), true)) {
    sequencer_toggle_pause();
  }
}

void main_menu(EditorFlags& flags) {
  if (!ImGui::BeginMainMenuBar()) {
    return;
  }
  if (ImGui::BeginMenu("Windows")) {
    if (ImGui::MenuItem("Logger", "CTRL+L", flags.logger)) flags.logger = !flags.logger;
    if (ImGui::MenuItem("GPU Queries", "CTRL+G", flags.gpu_queries)) flags.gpu_queries = !flags.gpu_queries;
    if (ImGui::MenuItem("Graph Processing Debug", nullptr, flags.graph_processing)) {
      flags.graph_processing = !flags.graph_processing;
    }
    if (ImGui::MenuItem("Help Window", nullptr, flags.help)) flags.help = !flags.help;
    ImGui::EndMenu();
  }
  // The chords work whether or not the menu is open, and over any window.
  if (ImGui::GetIO().KeyCtrl) {
    if (ImGui::IsKeyPressed(kKeyL, false)) flags.logger = !flags.logger;
    if (ImGui::IsKeyPressed(kKeyG, false)) flags.gpu_queries = !flags.gpu_queries;
    if (ImGui::IsKeyPressed(kKeyH, false)) flags.help = !flags.help;
  }
  ImGui::EndMainMenuBar();
}

void deferred_window(EditorFlags& flags, Project* shown) {
  place_next("Deferred");
  if (ImGui::Begin("Deferred", &flags.deferred)) {
    DeferredContext* context = shown ? shown->deferred_context : nullptr;
    if (context) {
      // The previews draw outside any frame: their quads' default block reads the
      // shown project's camera through the current context.
      const DeferredContextScope current(context);
      gbuffer_previews_draw(context, &flags.preview_tooltip);
    }
  }
  ImGui::End();
  // The close box does not hide this window: it holds the previews of every frame.
  flags.deferred = true;
}

// Without docking the panel is a window of its own and the gradient and resource
// managers are drawn as windows below it, while the panel is visible.
void resources_panel() {
  place_next("ResourcesPanel");
  const bool visible = ImGui::Begin("ResourcesPanel");
  ImGui::End();
  if (visible) {
    place_next("Gradient Manager");
    ui_gradient_manager_window(gradient_manager_state());
    place_next("Resource Manager");
    ui_resource_manager_window(resource_manager_state());
  }
}

// The components the configuration editor lists besides the pinned ones. A
// component flagged selected by someone else since the node editor's frame (the
// viewport's picking) becomes the canvas's selection (the node editor hands it
// over from its next frame on); otherwise the node editor's own selection.
std::vector<int32_t> selected_component_ids() {
  std::vector<int32_t> ids;
  ComponentList* components = current_components();
  if (!components) return ids;
  for (const EngineComponent* c : *components) {
    if (c && c->selected) ids.push_back(c->id);
  }
  if (!ids.empty() && node_canvas::ContextExists()) {
    node_canvas::ClearNodeSelection();
    for (int32_t id : ids) node_canvas::SelectNode(id);
    return ids;
  }
  return node_editor_selected_ids();
}

// A deleted component's pin goes with it.
void unpin_deleted_component(EngineComponent* component) {
  if (component) node_configuration_component_deleted(component->uuid);
}

void help_window(EditorFlags& flags) {
  place_next("Help");
  ImGui::Begin("Help", &flags.help);
  ImGui::TextUnformatted(kEditorHelpText);
  ImGui::End();
}

}  // namespace

void uiSetup() {
  // The node editor's widget context belongs with the node editor window.
  ui_load_cvar_status();
  // A second set-up in the same process (a window made again) saves only once.
  bool registered = false;
  for (const ExitCallback& callback : exit_callbacks()) {
    auto* const* target = callback.target<void (*)()>();
    registered = registered || (target && *target == &ui_save_graph_status);
  }
  if (!registered) {
    exit_callback_add(ui_save_graph_status);
  }
  LOG_INFO("Initialize UI Modules...");
  // The event log exists from process start (system/event_log.h). The shader
  // editor, resource manager and gradient manager records are made here once
  // those windows exist.
  node_editor_create();
  shader_editor_install_link();
  // Once per process, as the exit callbacks above.
  bool listening = false;
  for (const NodeDeletionListener& listener : node_deletion_listeners()) {
    auto* const* target = listener.target<void (*)(EngineComponent*)>();
    listening = listening || (target && *target == &unpin_deleted_component);
  }
  if (!listening) {
    node_deletion_listener_add(unpin_deleted_component);
  }
  editor_fonts_load();
}

void uiFrame() {
  EditorFlags& flags = editor_flags();
  layout_presets_apply_pending();
  const EditorFonts& fonts = editor_fonts();
  const bool font_pushed = fonts.default_font != nullptr && fonts.default_font->IsLoaded();
  if (font_pushed) ImGui::PushFont(fonts.default_font);

  layout_presets_keys();
  pause_key();

  sequence_get();
  Project* const previous = current_project();
  Project* shown = GetCurrentProject();
  if (shown) {
    project_set_current(shown);
  } else {
    shown = previous;
  }

  main_menu(flags);
  deferred_window(flags, shown);
  resources_panel();
  if (flags.logger) {
    place_next("Event log");
    ui_event_log_window(&flags.logger);
  }
  // The node editor, node configuration editor and node toolbox, every frame, in
  // that order. The node editor and the toolbox are brought in front of the
  // Renderer, which the layout puts over most of them, once all exist (the second
  // frame: a window made later in a frame is made in front).
  static int frames_before_focus = 2;
  const bool bring_to_front = frames_before_focus > 0 && --frames_before_focus == 0;
  place_next("Simple node editor");
  if (bring_to_front) ImGui::SetNextWindowFocus();
  ui_node_editor_window();
  place_next("Node Configuration Editor");
  {
    const std::vector<int32_t> selected = selected_component_ids();
    ui_node_configuration_editor(selected);
  }
  place_next("Graph Node Toolbox");
  if (bring_to_front) ImGui::SetNextWindowFocus();
  ui_graph_node_toolbox();
  if (flags.graph_processing) {
    place_next("Graph Render Passes");
    ui_render_pass_window(&flags.graph_processing);
  }
  if (flags.help) {
    help_window(flags);
  }
  if (flags.gpu_queries) {
    place_next("GPUQueries");
    ui_gpu_queries_window(&flags.gpu_queries);
  }

  // The Renderer shows the project that was current before the editor frame,
  // unless the timeline previews its selected project.
  const bool preview_selected = sequencer_time().preview_selected_project || !previous;
  if (!preview_selected) project_set_current(previous);
  place_next("Renderer");
  ui_renderer_window(viewport_toggles(), "Renderer");
  if (!preview_selected) project_set_current(shown);

  place_next("Shader Editor");
  ImGui::SetNextWindowCollapsed(true, ImGuiCond_FirstUseEver);
  ui_shader_editor_window();
  place_next("Sequencer");
  SequencerWindow();

  if (font_pushed) ImGui::PopFont();
  // Components deleted in this frame go now, after every window had its turn.
  node_deletion_flush();
  project_set_current(previous);
  // A pending path prompt (a file to write) shows over every window.
  path_prompt_draw();

  static bool first_frame_logged = false;
  if (!first_frame_logged) {
    first_frame_logged = true;
    LOG_INFO("Editor: first UI frame built");
  }
}

void editor_frame_test_reset() {
  editor_flags_test_reset();
  layout_presets_test_reset();
  gpu_queries_window_test_reset();
  event_log_window_test_reset();
  gradient_manager_test_reset();
  node_config_editor_test_reset();
  shader_editor_test_reset();
  resource_manager_test_reset();
  editor_fonts_test_reset();
}
