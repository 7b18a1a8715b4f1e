#include "ui/shader_editor.h"

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/held_nodes.h"
#include "engine/graph/project.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/strings.h"
#include "ui/editor_layout.h"
#include "ui/param_editor.h"

namespace {

EngineComponent* shader_editor_component_by_id(int32_t id) {
  ComponentList* components = current_components();
  if (!components) return nullptr;
  for (EngineComponent* c : *components) {
    if (c && c->id == id) return c;
  }
  return nullptr;
}

// The targeted parameter, looked up afresh: the component may have been deleted
// or another project made current since the last look.
Cvar* target_cvar(const ShaderEditorState& state, EngineComponent** component_out, CvarTreeNode** root_out) {
  if (state.target_uuid == 0) return nullptr;
  EngineComponent* component = shader_editor_component_by_id(state.target_component_id);
  CvarTreeNode* root = component ? component->GetCvarTree() : nullptr;
  if (component_out) *component_out = component;
  if (root_out) *root_out = root;
  return root ? CvarTreeFindByUuid(state.target_uuid, root) : nullptr;
}

// The parameter editor's view of this window.
uint64_t link_current_target() { return shader_editor_state().target_uuid; }
// A parameter sent to the window is to be seen and typed into: expanded, in
// front, its text focused. Also when it is sent again, after the user collapsed
// the window or put another one over it.
void link_show() {
  shader_editor_state().focus_text = true;
  editor_window_raise(kWindowShaderEditor);
}
void link_open(uint64_t uuid, int32_t component_id, const std::string& text) {
  shader_editor_target(shader_editor_state(), uuid, component_id, text);
  LOG_INFO("Shader editor: editing parameter %llu of component %d", static_cast<unsigned long long>(uuid),
           component_id);
  link_show();
}
void link_edited(uint64_t uuid, const std::string& text) {
  shader_editor_parameter_edited(shader_editor_state(), uuid, text);
}

// The editor shows a text set elsewhere, its cursor where it was as far as the
// text reaches (SetText would put it at the start).
void take_text(ShaderEditorState& state, const std::string& text) {
  const TextEditor::Coordinates cursor = state.editor.GetCursorPosition();
  state.editor.SetText(text);
  state.editor.SetCursorPosition(cursor);
}

}  // namespace

ShaderEditorState& shader_editor_state() { return process_state<ShaderEditorState>(); }

void shader_editor_target(ShaderEditorState& state, uint64_t uuid, int32_t component_id, const std::string& text) {
  // What was typed for the parameter edited so far is in it already; its owner
  // must not wait for a countdown that the new target starts again.
  shader_editor_write_back(state);
  state.target_uuid = uuid;
  state.target_component_id = component_id;
  state.untold = false;
  state.editor.SetText(text);
  state.countdown = kShaderEditorWriteBackFrames;
}

void shader_editor_reset(ShaderEditorState& state) {
  state.target_component_id = 0;
  state.target_uuid = 0;
  state.untold = false;
  state.editor.SetText(kShaderEditorNoTarget);
  state.countdown = kShaderEditorWriteBackFrames;
}

bool shader_editor_step(ShaderEditorState& state, bool text_changed) {
  if (text_changed) {
    state.countdown = kShaderEditorWriteBackFrames;
    // One text: the parameter holds what the editor shows from the frame it was
    // typed in (a target that is gone is reset at the check).
    if (Cvar* cvar = target_cvar(state, nullptr, nullptr)) {
      cvar->text = state.editor.GetText();
      state.untold = true;
    }
  }
  if (state.countdown > 0) --state.countdown;
  if (state.countdown != 0 || state.target_uuid == 0) return false;

  const Cvar* cvar = target_cvar(state, nullptr, nullptr);
  if (!cvar) {
    LOG_INFO("Shader editor: component %d or its parameter is gone; the editor is reset", state.target_component_id);
    shader_editor_reset(state);
    return false;
  }
  state.countdown = kShaderEditorWriteBackFrames;
  if (state.untold) return shader_editor_write_back(state);
  // Nothing typed since the owner was last told: a text that differs was set
  // elsewhere, and the editor shows it rather than writing its own over it.
  if (state.editor.GetText() != cvar->text) take_text(state, cvar->text);
  return false;
}

bool shader_editor_write_back(ShaderEditorState& state) {
  EngineComponent* component = nullptr;
  CvarTreeNode* root = nullptr;
  Cvar* cvar = state.untold ? target_cvar(state, &component, &root) : nullptr;
  if (!cvar) return false;
  state.untold = false;
  LOG_INFO("Shader editor: <%s> of <%s> written", text_shown(cvar->name).c_str(), text_shown(component->name).c_str());
  component_edited(component);
  CvarTreeNotifyOwner(root, cvar);
  return true;
}

void shader_editor_parameter_edited(ShaderEditorState& state, uint64_t uuid, const std::string& text) {
  if (uuid == 0 || uuid != state.target_uuid) return;
  take_text(state, text);
  // The row told the owner of the parameter's whole text, the editor's edits in it.
  state.untold = false;
}

void ui_shader_editor_window() {
  ShaderEditorState& state = shader_editor_state();
  // The first-use place and size come from the editor's layout, as for every
  // window of the editor.
  // A free window (no docking): a click brings it to the front like any other.
  const bool expanded =
      ImGui::Begin("Shader Editor", nullptr, ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNavFocus);
  // Drawn whether or not the window is collapsed: the write-back below must keep
  // its pace either way.
  ImGui::BeginChild("##TextRenderer", ImVec2(0, 0), false,
                    ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysHorizontalScrollbar |
                        ImGuiWindowFlags_HorizontalScrollbar);
  // The keys go to the text region, not to the window around it.
  if (state.focus_text && expanded) {
    ImGui::SetWindowFocus();
    state.focus_text = false;
  }
  // The text box is a child of this region, so its focus counts.
  state.focused = ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows);
  state.editor.SetImGuiChildIgnored(true);
  state.editor.SetErrorMarkers(shader_editor_markers(state));
  state.editor.Render("Shader Editor");
  shader_editor_step(state, state.editor.IsTextChanged());
  ImGui::EndChild();
  ImGui::End();
}

std::map<int, std::string> shader_editor_markers(const ShaderEditorState& state) {
  std::map<int, std::string> markers;
  const Cvar* cvar = target_cvar(state, nullptr, nullptr);
  if (!cvar) return markers;
  for (const CvarTextMessage& message : cvar->text_messages) {
    std::string& text = markers[message.line];
    if (!text.empty()) text += '\n';
    text += message.text;
  }
  return markers;
}

void shader_editor_install_link() {
  TextEditorLink& link = param_editor_text_link();
  link.current_target = link_current_target;
  link.open = link_open;
  link.show = link_show;
  link.edited = link_edited;
}
