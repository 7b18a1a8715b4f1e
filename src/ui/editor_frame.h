// The top level of the editor UI.
//
// uiSetup runs once, in every mode, right after the window shell made the UI
// library context: it reads the editor state file of the current project and
// registers its saver and the project-file saver as the first exit callbacks,
// and loads the editor's fonts. The window flags exist from then on, so the
// state file round-trips in any run (only editor runs write it).
//
// uiFrame runs once per editor frame, between the UI library's new frame and its
// draw data. In order: a layout preset asked for in the last frame is applied;
// the default font is pushed; the preset keys (Shift+F9..F11 save, F9..F11 load)
// and Space (pause or resume the music and the frame clock together, not while a
// text field has the keyboard nor while the shader editor has the focus) are
// handled; the project the timeline shows is made current; then the main menu
// ("Windows": "Logger" Ctrl+L, "GPU Queries" Ctrl+G, "Graph Processing Debug",
// "Help Window" Ctrl+H) and the windows in a fixed order: "Deferred" (G-buffer
// previews of the shown project), the resource panel with the "Gradient Manager"
// and "Resource Manager", "Event log", "Graph Render Passes", "Help",
// "GPUQueries", "Renderer" (the project current before the frame unless the
// timeline's "Preview Selected Project" is on), "Shader Editor" (collapsed on
// first use), "Sequencer"; the path prompt on top. Each optional window has its
// flag (editor_flags.h). Every window gets a fixed place on first use (the layout
// the presets then save and restore). The current project is restored at the end.
//
// Main thread only.
#pragma once

#include <imgui.h>

void uiSetup();
void uiFrame();

// Where a window goes on first use (no saved layout).
struct EditorWindowPlace {
  const char* title;
  ImVec2 pos;
  ImVec2 size;
};
// The first-use layout, laid out for a 1920 x 1080 display.
extern const EditorWindowPlace kEditorWindowPlaces[];
extern const int kEditorWindowPlaceCount;

// The "Help" window's text.
extern const char* const kEditorHelpText;

// Test hook: the frame's own state as at start-up (flags, pending preset).
void editor_frame_test_reset();
