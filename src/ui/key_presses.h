// How many times a key counts as pressed in this UI frame: its press, or the
// repeats of a held key that fell in the frame. The UI library's own
// IsKeyPressed(key, true) answers only whether there was one; the editor's
// input queue hands all the repeats a held key earned since the last frame in
// one frame (a frame a second gives about twenty), as the span from
// io.KeysDownDurationPrev to io.KeysDownDuration, so a widget that acts once
// per repeat (a text field's Backspace, the Sequencer's Ctrl+Right) reads the
// count here and acts that often.
//
// Typed text in order: while a text field holds the keyboard, the input queue
// hands every character typed before a frame in that frame, and Return, Tab
// and Backspace typed between them (presses and repeats) as the characters
// below among them in io.InputQueueCharacters, where the field takes them as
// text; their presses are then not seen as presses (IsKeyPressed, the count
// here), so no widget acts on them twice. Which of the three a field takes
// as text: the editor's text widget all three; the UI library's field
// Backspace, Return when it is multi-line and Tab when it allows tab input
// (the input queue applies those typed before the frame's first character
// to the field's edit state itself; one typed after a character reaches the
// field as its key press, after the characters, and ends the frame's text).
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

inline constexpr ImWchar kTypedReturn = '\n';
inline constexpr ImWchar kTypedTab = '\t';
inline constexpr ImWchar kTypedBackspace = '\b';

inline int ui_key_presses(int key_index) {
  const ImGuiIO& io = ImGui::GetIO();
  if (key_index < 0 || key_index >= IM_ARRAYSIZE(io.KeysDownDuration)) return 0;
  const float t = io.KeysDownDuration[key_index];
  if (t == 0.0f) return 1;
  if (t <= io.KeyRepeatDelay) return 0;
  return ImGui::CalcTypematicRepeatAmount(io.KeysDownDurationPrev[key_index], t, io.KeyRepeatDelay, io.KeyRepeatRate);
}

// The editor's text widget says, in each UI frame it holds the keyboard, that
// it takes the frame's typed text in order, Return, Tab and Backspace included.
void ui_text_widget_claim_keyboard();
// Whether the text widget claimed the keyboard in the current context's last
// UI frame; the claim is read once (the input queue reads it before the next
// frame). Main thread only.
bool ui_text_widget_claimed_keyboard();
