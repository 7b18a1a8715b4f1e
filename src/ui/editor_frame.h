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
// ("Windows": the checkable "Logger" Ctrl+L, "GPU Queries" Ctrl+G, "Graph
// Processing Debug", "Help Window" Ctrl+H, each bringing its window to the front
// when it turns on; then one entry per editor window that shows it and brings it
// to the front; then kMenuResetLayout, which reopens the windows shown at start,
// closes those shown on demand ("Help", "Graph Render Passes") and puts every
// window back to its first-use place) and the windows in a fixed
// order: "Deferred" (G-buffer
// previews of the shown project), the resource panel with the "Gradient Manager"
// and "Resource Manager", "Event log", "Graph Render Passes", "Help",
// "GPUQueries", "Renderer" (the project current before the frame unless the
// timeline's "Preview Selected Project" is on), "Shader Editor", "Sequencer"; the
// path prompt on top. Each optional window has its flag (editor_flags.h). Every
// window gets its first-use place from the display size, and keeps its place
// when the display size changes (editor_layout.h; the presets save and restore
// the layout). The current project is restored at the end; the path prompt
// draws on top, and last the projects' saves are measured again when the frame
// may have edited them (editor_saves_frame).
//
// Main thread only.
#pragma once

#include <imgui.h>

#include "ui/editor_layout.h"

void uiSetup();
void uiFrame();

// The "Windows" menu's entries that show a window and bring it to the front
// (after the four checkable ones and a separator), in the order of the layout's
// columns; then a separator and kMenuResetLayout, which puts the first-use
// screen back.
inline constexpr const char* kEditorMenuWindows[] = {
    kWindowRenderer,          kWindowNodeEditor,     kWindowToolbox,
    kWindowNodeConfiguration, kWindowShaderEditor,   kWindowSequencer,
    kWindowDeferred,          kWindowResourcesPanel, kWindowGradientManager,
    kWindowResourceManager,   kWindowEventLog,       kWindowGpuQueries,
    kWindowRenderPasses,      kWindowHelp,
};
inline constexpr const char* kMenuResetLayout = "Reset Layout";

// The "Help" window's text, wrapped at the window's right edge.
extern const char* const kEditorHelpText;
