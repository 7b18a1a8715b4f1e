// The "Shader Editor" window: a code editor bound to one text parameter of one
// component (usually a node's GLSL text). The parameter editor's "-> Editor"
// button targets it; from then on the editor's text is the master copy and is
// written into the parameter 50 frames after the last keystroke, and again every
// 50 frames while a parameter is targeted, whenever the two texts differ. The
// component that owns the parameter's tree is then told (OnCvarChanged), so a
// node that rebuilds its program on a text change does so once the user pauses.
//
// The target is held by ids only (component id, parameter uuid) and looked up
// in the current project's component list at every write-back: a deleted
// component, a parameter gone from its tree, or another project made current
// resets the editor (no target, the text kShaderEditorNoTarget). What the
// owner's last compile said about the text's lines (Cvar::text_messages) is
// marked beside those lines.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ui/text_editor.h"

// Frames from the last edit (or the last write-back) to the next write-back.
inline constexpr int32_t kShaderEditorWriteBackFrames = 50;
// The editor's text after its target was lost.
inline constexpr const char* kShaderEditorNoTarget = "<engine component and variable no assigned>";

struct ShaderEditorState {
  int32_t target_component_id = -1;  // owner of the edited parameter; 0 after a reset
  uint64_t target_uuid = 0;          // uuid of the edited parameter; 0 = no target
  int32_t countdown = 0;             // frames left until the next write-back
  bool focused = false;              // the editor's region holds the keyboard focus
  bool focus_text = false;           // give the region the focus when next shown expanded
  TextEditor editor;
};

// The record the editor set-up makes for the run.
ShaderEditorState& shader_editor_state();

// Draws the window for one frame and runs the write-back (the editor frame calls
// it every frame).
void ui_shader_editor_window();

// Makes the parameter (uuid, owner's component id) the target with its text in
// the editor, and starts the countdown.
void shader_editor_target(ShaderEditorState& state, uint64_t uuid, int32_t component_id, const std::string& text);
// The frame's countdown and write-back after the editor was drawn; `text_changed`
// is whether the editor's text changed in this frame. Returns true when the
// parameter was written (and its owner told).
bool shader_editor_step(ShaderEditorState& state, bool text_changed);
// Writes the editor's text into the targeted parameter now, when it is in the
// current project and the two texts differ, and tells its owner; false when
// nothing was written. The save calls it first, so text typed just before the
// program ends is saved without waiting for the write-back.
bool shader_editor_write_back(ShaderEditorState& state);
// The targeted parameter's compile messages (Cvar::text_messages) by line, the
// messages of one line joined by line breaks; none without a target. The window
// shows them beside the text's lines every frame.
std::map<int, std::string> shader_editor_markers(const ShaderEditorState& state);
// Forgets the target and shows kShaderEditorNoTarget.
void shader_editor_reset(ShaderEditorState& state);

// Installs the parameter editor's "-> Editor" hooks for this window (once per
// process is enough; installing again changes nothing). Each press shows the
// window expanded, in front, with its text taking the keys.
void shader_editor_install_link();
