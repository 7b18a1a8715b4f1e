// Window-layout presets: the UI library's ini settings (window positions,
// sizes, collapsed states) saved to and loaded from files in the working
// directory.
//
// - Shift+F9, Shift+F10, Shift+F11 write the current layout to "imgui.ini" and
//   then to "imgui_preset_0.ini", "imgui_preset_1.ini", "imgui_preset_2.ini"
//   (every key pressed in the frame writes).
// - F9, F10, F11 without Shift ask for "imgui_preset_0.ini" .. "imgui_preset_2.ini"
//   (the last key tested wins: F11 over F10 over F9); the file is applied at the
//   start of the next UI frame. Alt is not tested.
//
// A missing or empty preset file changes nothing. Files are written atomically; a
// failed write is logged and leaves the old file.
//
// Keys are GLFW key codes (the GLFW input back-end fills io.KeysDown by them).
// Main thread only.
#pragma once

inline constexpr const char* kLayoutIniFile = "imgui.ini";
inline constexpr const char* kLayoutPresetFiles[3] = {"imgui_preset_0.ini", "imgui_preset_1.ini", "imgui_preset_2.ini"};
inline constexpr int kGlfwKeyF9 = 298;
inline constexpr int kGlfwKeyF10 = 299;
inline constexpr int kGlfwKeyF11 = 300;

// Applies the preset asked for in an earlier frame, if any, and forgets the ask.
// The main loop calls it before the UI library's new frame; the UI frame calls it
// again first thing (nothing left to do then, except in frames driven without
// the main loop).
void layout_presets_apply_pending();
// Handles the preset keys of this frame.
void layout_presets_keys();

// The preset file waiting for the next frame (null: none).
const char* layout_preset_pending();

// Writes the current layout to the file; false (logged) when it failed.
bool layout_preset_save(const char* path);
// Applies the layout held in the file; false when the file is missing or empty.
bool layout_preset_load(const char* path);
