#include "ui/editor_frame.h"

#include <cstring>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/renderer/frame_renderer.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/timer.h"
#include "ui/editor_flags.h"
#include "ui/editor_fonts.h"
#include "ui/editor_layout.h"
#include "ui/editor_save.h"
#include "ui/event_log_window.h"
#include "ui/gbuffer_previews.h"
#include "ui/gpu_queries_window.h"
#include "ui/gradient_manager.h"
#include "ui/layout_presets.h"
#include "ui/node_canvas.h"
#include "ui/node_config_editor.h"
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

const char* const kEditorHelpText =
    "\n\n\tGeneral UI:\n\n\tUI Presets: F9, F10 and F11 load the layouts saved as presets 0, 1 and 2.\n\tMain "
    "window will not move, only additional windows will change visibility/position.\n\n\tIn the scene preview, "
    "arrows allow for camera movement. Moving camera detaches it from the component.\n\tHolding Ctrl and clicking "
    "on the object should select it in the node graph (only the rendered object).\n\n\tSaving UI Setup: Shift+F9, "
    "Shift+F10 and Shift+F11 save the current layout as presets 0, 1 and 2 (and as imgui.ini).\n\n\tSequencer:\n\n"
    "\tCtrl-Left and Ctrl-Right move between keyframes.\n\tProject has to be active for this to work and mouse has "
    "to be over sequencer.\n\tWhen project is selected (no component) then all keyframes for active components "
    "(with white rect toggled) are iterated.\n\tWhen component is selected only keyframes for this component are "
    "used.\n\n\tMultiple keyframes can be (de)selected with Ctrl being pressed.\n\tMultiple keyframes can be moved "
    "using Shift key.\n\n\tSelecting project on the timeline and dragging it will not touch the keyframes.\n\t"
    "Dragging with Shift pressed will also move the keyframes associated with the project.\n\n"
    "\t\t\t\t\t\t\n\t\t\t\t\t\t\n\t\t\t\t";

namespace {

// GLFW key codes (the input back-end fills io.KeysDown by them; Space through
// the key map, as the timeline's keys).
constexpr int kKeyG = 'G';
constexpr int kKeyH = 'H';
constexpr int kKeyL = 'L';

struct EditorFrameState {
  ViewportToggles toggles;  // the renderer window's switches, for the whole run
  bool first_frame_logged = false;
};

ViewportToggles& viewport_toggles() { return process_state<EditorFrameState>().toggles; }

void place_next(const char* title) { editor_layout_place_next(title); }

void pause_key() {
  // A text field, and the shader editor while it has the focus, keep their spaces.
  if (ImGui::GetIO().WantTextInput || shader_editor_state().focused) {
    return;
  }
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false)) {
    sequencer_toggle_pause();
    LOG_INFO("Editor: timeline %s", System::Timer::frame_clock().paused ? "paused" : "playing");
  }
}

// A window flag turned on also brings its window to the front.
void toggle(bool& flag, const char* title) {
  flag = !flag;
  if (flag) editor_window_raise(title);
}

// Shows the window (whatever hides it: its flag, its close box, a collapsed
// panel) and brings it to the front.
void show_window(EditorFlags& flags, const char* title) {
  const auto is = [title](const char* other) { return std::strcmp(title, other) == 0; };
  if (is(kWindowEventLog)) flags.logger = true;
  if (is(kWindowGpuQueries)) flags.gpu_queries = true;
  if (is(kWindowRenderPasses)) flags.graph_processing = true;
  if (is(kWindowHelp)) flags.help = true;
  if (is(kWindowSequencer)) sequencer_window_visible() = true;
  if (is(kWindowRenderer)) renderer_window_visible() = true;
  if (is(kWindowGradientManager)) gradient_manager_open() = true;
  // The managers are drawn only while their panel is expanded.
  if (is(kWindowGradientManager) || is(kWindowResourceManager)) editor_window_raise(kWindowResourcesPanel);
  editor_window_raise(title);
}

void main_menu(EditorFlags& flags) {
  if (!ImGui::BeginMainMenuBar()) {
    return;
  }
  if (ImGui::BeginMenu("Windows")) {
    if (ImGui::MenuItem("Logger", "CTRL+L", flags.logger)) toggle(flags.logger, kWindowEventLog);
    if (ImGui::MenuItem("GPU Queries", "CTRL+G", flags.gpu_queries)) toggle(flags.gpu_queries, kWindowGpuQueries);
    if (ImGui::MenuItem("Graph Processing Debug", nullptr, flags.graph_processing)) {
      toggle(flags.graph_processing, kWindowRenderPasses);
    }
    if (ImGui::MenuItem("Help Window", nullptr, flags.help)) toggle(flags.help, kWindowHelp);
    // Every window, shown and brought to the front: none can be lost behind
    // another or by its close box.
    ImGui::Separator();
    for (const char* title : kEditorMenuWindows) {
      if (ImGui::MenuItem(title)) show_window(flags, title);
    }
    ImGui::Separator();
    if (ImGui::MenuItem(kMenuResetLayout)) {
      // The first-use screen: the windows shown at start open, those shown on
      // demand closed (they would open over the tiling).
      flags.logger = true;
      flags.gpu_queries = true;
      flags.graph_processing = false;
      flags.help = false;
      sequencer_window_visible() = true;
      renderer_window_visible() = true;
      gradient_manager_open() = true;
      editor_layout_reset();
    }
    ImGui::EndMenu();
  }
  // The chords work whether or not the menu is open, and over any window, but
  // not while a text field or the focused shader editor takes the keys: Ctrl+L
  // there is the text's.
  const bool typing = ImGui::GetIO().WantTextInput || shader_editor_state().focused;
  if (ImGui::GetIO().KeyCtrl && !typing) {
    if (ImGui::IsKeyPressed(kKeyL, false)) toggle(flags.logger, kWindowEventLog);
    if (ImGui::IsKeyPressed(kKeyG, false)) toggle(flags.gpu_queries, kWindowGpuQueries);
    if (ImGui::IsKeyPressed(kKeyH, false)) toggle(flags.help, kWindowHelp);
  }
  ImGui::EndMainMenuBar();
}

void deferred_window(EditorFlags& flags, Project* shown) {
  place_next("Deferred");
  if (ImGui::Begin("Deferred", &flags.deferred)) {
    DeferredContext* context = shown ? shown->deferred_context : nullptr;
    if (context) gbuffer_previews_draw(context, &flags.preview_tooltip);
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
  } else {
    // The gradient manager is not drawn: its name field has let go.
    gradient_manager_finish_edit();
  }
}

// The components the configuration editor lists besides the pinned ones. A
// component flagged selected by someone else since the node editor's frame (the
// viewport's picking) becomes the canvas's selection (the node editor hands it
// over from its next frame on); otherwise the node editor's own selection. The
// flags looked at are those the node editor knows may be set, not every
// component's.
std::vector<int32_t> selected_component_ids() {
  std::vector<int32_t> ids;
  if (!current_components()) return ids;
  for (int32_t id : node_editor_flagged_ids()) {
    const EngineComponent* c = node_editor_component_by_id(id);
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
  // Wrapped at the window's right edge: the longest lines are wider than the
  // window even at full size, and the window does not scroll sideways.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(kEditorHelpText);
  ImGui::PopTextWrapPos();
  ImGui::End();
}

}  // namespace

void uiSetup() {
  // The node editor's widget context belongs with the node editor window.
  ui_load_cvar_status();
  LOG_INFO("Initialize UI Modules...");
  // The event log exists from process start (system/event_log.h). The shader
  // editor, resource manager and gradient manager records are made here once
  // those windows exist.
  node_editor_create();
  shader_editor_install_link();
  // Once per process: a second set-up (a window made again) listens once.
  bool listening = false;
  for (const NodeDeletionListener& listener : node_deletion_listeners()) {
    auto* const* target = listener.target<void (*)(EngineComponent*)>();
    listening = listening || (target && *target == &unpin_deleted_component);
  }
  if (!listening) {
    node_deletion_listener_add(unpin_deleted_component);
  }
  editor_fonts_load();
  // Before the layout file is read (the UI library reads it at its first frame).
  if (ImGui::GetCurrentContext()) editor_layout_install_settings();
}

void uiFrame() {
  EditorFlags& flags = editor_flags();
  layout_presets_apply_pending();
  const EditorFonts& fonts = editor_fonts();
  const bool font_pushed = fonts.default_font != nullptr && fonts.default_font->IsLoaded();
  if (font_pushed) ImGui::PushFont(fonts.default_font);

  // After the preset (a layout of another display size is scaled to this one)
  // and with the font that sets the menu bar's height.
  editor_layout_begin_frame();
  layout_presets_keys();
  pause_key();

  sequence_get();
  Project* const previous = rendered_project();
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
  // that order.
  place_next("Simple node editor");
  ui_node_editor_window();
  place_next("Node Configuration Editor");
  {
    const std::vector<int32_t> selected = selected_component_ids();
    ui_node_configuration_editor(selected);
  }
  place_next("Graph Node Toolbox");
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
  ui_shader_editor_window();
  place_next("Sequencer");
  SequencerWindow();

  if (font_pushed) ImGui::PopFont();
  // Components deleted in this frame go now, after every window had its turn.
  node_deletion_flush();
  project_set_current(previous);
  // A pending path prompt (a file to write) shows over every window.
  path_prompt_draw();
  // What the saves will write, measured again after the hands' edits of this
  // frame (the deletions above included) once enough time has passed.
  editor_saves_frame();
  editor_layout_end_frame();

  bool& first_frame_logged = process_state<EditorFrameState>().first_frame_logged;
  if (!first_frame_logged) {
    first_frame_logged = true;
    LOG_INFO("Editor: first UI frame built");
  }
}
