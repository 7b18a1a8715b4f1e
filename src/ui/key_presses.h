// How many times a key counts as pressed in this UI frame: its press, or the
// repeats of a held key that fell in the frame. The UI library's own
// IsKeyPressed(key, true) answers only whether there was one; the editor's
// input queue hands all the repeats a held key earned since the last frame in
// one frame (a frame a second gives about twenty), as the span from
// io.KeysDownDurationPrev to io.KeysDownDuration, so a widget that acts once
// per repeat (a text field's Backspace, the Sequencer's Ctrl+Right) reads the
// count here and acts that often.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

inline int ui_key_presses(int key_index) {
  const ImGuiIO& io = ImGui::GetIO();
  if (key_index < 0 || key_index >= IM_ARRAYSIZE(io.KeysDownDuration)) return 0;
  const float t = io.KeysDownDuration[key_index];
  if (t == 0.0f) return 1;
  if (t <= io.KeyRepeatDelay) return 0;
  return ImGui::CalcTypematicRepeatAmount(io.KeysDownDurationPrev[key_index], t, io.KeyRepeatDelay, io.KeyRepeatRate);
}
