// Where the editor's windows go, and keeping them there.
//
// First-use layout: every window of the editor gets a place computed from the
// display size (editor_first_use_layout). The windows shown at start tile the
// screen below the main menu bar without overlapping, at every display size from
// 1280 x 720 to 3840 x 2160, each at least kEditorWindowMinWidth x kEditorWindowMinHeight (the
// toolbox wide enough for its longest button, the side columns for their labels):
//
//   +------------+---------------------------------+-------------------+
//   | Deferred   | Renderer                        | Node              |
//   |            |                                 | Configuration     |
//   +------------+                                 | Editor            |
//   | Resources- +-----------------------+---------+                   |
//   | Panel      | Simple node editor    | Graph   +-------------------+
//   | Gradient   |                       | Node    | Shader Editor     |
//   | Manager    |                       | Toolbox |                   |
//   | Resource   |                       |         |                   |
//   | Manager    |                       |         |                   |
//   +------------+-----------------------+---------+-------------------+
//   | Event log  | Sequencer                       | GPUQueries        |
//   +------------+---------------------------------+-------------------+
//
// On a small display the Sequencer reaches higher than the two windows beside
// it (kEditorSequencerMinHeight), so that it shows a few rows of the timeline
// below the lines its controls wrap onto.
//
// The two windows that start hidden ("Help", "Graph Render Passes") open over
// the Renderer and the configuration editor and are brought to the front when
// shown.
//
// Keeping the layout: editor_layout_place_next runs before each window's Begin
// and gives it its first-use place (or a place asked for below);
// editor_layout_end_frame, after the last window, remembers where each window
// is and at which display size the user put it there. When the display size
// changes (the program's window shrunk, restored, or a layout saved at another
// size loaded), every window is put back: a window still at its first-use place
// goes to the first-use place for the new size, any other is scaled with the
// display from where the user left it. Shrinking and restoring therefore gives
// the layout back exactly. The layout file ("imgui.ini" and the presets) keeps,
// beside the windows' current places, the display size it was saved at and each
// window's own place with its display size, so a layout saved while the window
// was small gives the full layout back when it is loaded at the full size. Display sizes below
// kEditorMinDisplayWidth x kEditorMinDisplayHeight (a minimised window) are
// ignored.
//
// Raising: editor_window_raise asks for a window to be shown in front, not
// collapsed and focused at the end of the frame (or of the first frame it is
// drawn in, within a few frames), also windows that keep themselves behind
// others when merely focused. A child region of the window that holds the focus
// keeps it.
//
// Main thread only.
#pragma once

#include <imgui.h>

#include <string>
#include <vector>

// Window titles of the editor.
inline constexpr const char* kWindowDeferred = "Deferred";
inline constexpr const char* kWindowResourcesPanel = "ResourcesPanel";
inline constexpr const char* kWindowGradientManager = "Gradient Manager";
inline constexpr const char* kWindowResourceManager = "Resource Manager";
inline constexpr const char* kWindowEventLog = "Event log";
inline constexpr const char* kWindowGpuQueries = "GPUQueries";
inline constexpr const char* kWindowRenderPasses = "Graph Render Passes";
inline constexpr const char* kWindowHelp = "Help";
inline constexpr const char* kWindowRenderer = "Renderer";
inline constexpr const char* kWindowNodeEditor = "Simple node editor";
inline constexpr const char* kWindowNodeConfiguration = "Node Configuration Editor";
inline constexpr const char* kWindowToolbox = "Graph Node Toolbox";
inline constexpr const char* kWindowShaderEditor = "Shader Editor";
inline constexpr const char* kWindowSequencer = "Sequencer";

// The smallest window of the first-use layout at any supported display size.
inline constexpr float kEditorWindowMinWidth = 240.0f;
inline constexpr float kEditorWindowMinHeight = 100.0f;
// The toolbox's width: its longest button ("Particle Modifier: Primitive
// Constraint") with the window's padding and scroll bar.
inline constexpr float kEditorToolboxWidth = 330.0f;
// The Sequencer's smallest first-use height: its title bar, three lines of
// controls and the timeline widget's smallest height (the ruler, three rows and
// the scroll bar) in the editor's style.
inline constexpr float kEditorSequencerMinHeight = 220.0f;
// The smallest display the layout is made for; smaller ones get it scaled down.
inline constexpr float kEditorSmallestDisplayWidth = 1280.0f;
inline constexpr float kEditorSmallestDisplayHeight = 720.0f;
// Smaller displays are not laid out (a minimised window reports 0 x 0).
inline constexpr float kEditorMinDisplayWidth = 320.0f;
inline constexpr float kEditorMinDisplayHeight = 200.0f;

struct EditorWindowPlace {
  const char* title;
  ImVec2 pos;
  ImVec2 size;
  bool shown_at_start;  // part of the tiling (the others open over it)
};

// The first-use places for a display of that size with the main menu bar
// `menu_height` tall, one per editor window.
std::vector<EditorWindowPlace> editor_first_use_layout(ImVec2 display, float menu_height);
// The place of one window in a layout; null when the title is not in it.
const EditorWindowPlace* editor_window_place(const std::vector<EditorWindowPlace>& layout, const char* title);
// The main menu bar's height with the current font.
float editor_menu_bar_height();

// Start of the editor frame (after the UI library's new frame, before any
// window): follows a change of the display size.
void editor_layout_begin_frame();
// Before the window's Begin: its first-use place, or the place it is to take now.
void editor_layout_place_next(const char* title);
// End of the editor frame: applies the raises asked for, remembers the windows'
// places.
void editor_layout_end_frame();

// Every window back to its first-use place for the current display, expanded,
// from the next frame on.
void editor_layout_reset();
// Shows the window in front, expanded and focused (see above).
void editor_window_raise(const char* title);
// The raises still waiting for their window.
std::vector<std::string> editor_window_raises_pending();

// Registers the layout file's record of the display size with the UI library
// (once per UI context, before its settings are loaded).
void editor_layout_install_settings();
