// The "Shader Editor" window: a code editor bound to one text parameter of one
// component (usually a node's GLSL text). The parameter editor's "-> Editor"
// button targets it; from then on the editor and the parameter hold one text.
// An edit in the editor is written into the parameter in the frame it is made,
// so every view of the parameter (the Node Configuration Editor's field, the
// save) shows what the editor shows; the component that owns the parameter's
// tree is told (OnCvarChanged) 50 frames after the last keystroke, so a node that
// rebuilds its program on a text change does so once the user pauses. An edit
// of the parameter's own field is handed to the editor at once (the link's
// `edited` hook); any other change of the parameter's text is taken into the
// editor at the next check, every 50 frames while a parameter is targeted.
// Sending the editor another parameter, and the save, first tell the owner of
// the text edited so far, so no edit waits on a countdown that is gone.
//
// The target is held by ids only (component id, parameter uuid) and looked up
// in the current project's component list whenever it is written or checked: a
// deleted component, a parameter gone from its tree, or another project made
// current resets the editor at the next check (no target, the text
// kShaderEditorNoTarget). What the owner's last compile said about the text's
// lines (Cvar::text_messages) is marked beside those lines.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ui/text_editor.h"

// Frames from the last edit (or the last check) to the owner being told (the
// next check).
inline constexpr int32_t kShaderEditorWriteBackFrames = 50;
// The editor's text after its target was lost.
inline constexpr const char* kShaderEditorNoTarget = "<engine component and variable no assigned>";

struct ShaderEditorState {
  int32_t target_component_id = -1;  // owner of the edited parameter; 0 after a reset
  uint64_t target_uuid = 0;          // uuid of the edited parameter; 0 = no target
  int32_t countdown = 0;             // frames left until the next check
  bool untold = false;               // the parameter holds edits its owner has not been told of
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
// the editor, and starts the countdown. The owner of the parameter edited so far
// is told first of edits it has not been told of (shader_editor_write_back).
void shader_editor_target(ShaderEditorState& state, uint64_t uuid, int32_t component_id, const std::string& text);
// The frame's work after the editor was drawn; `text_changed` is whether the
// editor's text changed in this frame (it is then written into the parameter at
// once). When the countdown runs out, the owner is told of the edits written
// since it was last told; with no such edits, a parameter text that differs
// from the editor's (changed elsewhere) is taken into the editor. Returns true
// when the owner was told.
bool shader_editor_step(ShaderEditorState& state, bool text_changed);
// Makes the targeted parameter hold the editor's text now, when it is in the
// current project, and tells its owner of every edit it has not been told of;
// false when there was nothing to tell. The save calls it first, so text typed
// just before the program ends is saved and compiled without waiting.
bool shader_editor_write_back(ShaderEditorState& state);
// The parameter `uuid` was edited elsewhere (its row's field) and now holds
// `text`: when it is the target, the editor shows that text (its cursor kept
// where it can be) and its owner, told by the row, is not told again.
void shader_editor_parameter_edited(ShaderEditorState& state, uint64_t uuid, const std::string& text);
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
