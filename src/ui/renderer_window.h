// The editor's "Renderer" window: shows the picture of the project shown on the
// timeline (its last visible layer, as the player shows it) below its row of
// controls (which wraps onto further lines in a narrow window), fitted to the
// window's height, never magnified beyond its own size (the "Zoom" check box
// shows its central half twice as large, which changes only the picture), and
// hands the viewport's settings to the renderer:
// - the "BBox" choice (`viewport_bbox_mode`, read by the wireframe overlay and
//   kept in the editor state file) and the "Main" view list
//   (`viewport_debug_view`, read by the composite);
// - to the shown scene player (the first "Sceneplayer" of the project): its gizmo
//   switch from the "Gizmos" check box every frame, its picking position (the
//   render pixel under the mouse, or none), and Ctrl + D turns its controller's
//   "detached" off (the view goes back to the scene camera);
// - the arrow keys move the shown project's fly camera (Shift: five times the
//   step) unless Ctrl is held or a text field has the keyboard, whether or not
//   the window has focus, by the time each was down (viewport_key_hooks), so a
//   released key moves it no further however many frames still see it down;
// - the transform gizmos of the components that asked for one (viewport_gizmos),
//   in world or local axes ("Transform World Space"), over a grid ("Grid");
//   while one is dragged the window's own mouse handling stays off;
// - Ctrl + left click on the picture asks the scene player's picking pass about
//   the clicked pixel and selects the component its answer names once it comes
//   back (a few frames later; until then the pass keeps looking at that pixel),
//   so the pick is what lies under the pointer at the click, paused or not; no
//   camera drag starts while Ctrl is held;
// - a press of the left or right button on the picture, the moves while it is
//   held (also off the picture) and its release go to the shell's mouse-button
//   and motion callbacks (viewport_mouse_hooks), which steer the fly camera:
//   the window's own button events are held back while the UI has the mouse,
//   and the picture always lies under this window.
//
// The window works on the current project; the editor frame makes the shown
// project current around it. Main thread only.
#pragma once

#include <cstdint>

#include "system/mathlib.h"

class EngineComponent;
class sceneplayerfx;
struct Project;

// The window's own switches, made once for the run and not saved.
struct ViewportToggles {
  bool dragging = false;    // a camera drag started on the picture is in progress
  bool world_space = true;  // check box "Transform World Space"
  bool grid = false;        // check box "Grid"
  bool gizmos = true;       // check box "Gizmos"
  bool zoom = false;        // check box "Zoom"
};

// The window's visibility flag (initially true; the window has no close box, and
// the "Windows" menu sets it again). While the window is hidden the scene player
// still gets the gizmo switch, and no picking position.
bool& renderer_window_visible();

// The labels of the "Main" view list, index = `viewport_debug_view`.
inline constexpr int32_t kViewportDebugViewCount = 20;
extern const char* const kViewportDebugViewNames[kViewportDebugViewCount];

// Where the window hands the picture's clicks and drags: the shell's mouse-button
// callback (button code 0 left or 2 right, state 4 pressed or 3 released, the
// cursor in whole window pixels) and motion callback (the cursor while a button
// is held). Installed by the one wiring place; null ones are skipped.
struct ViewportMouseHooks {
  void (*button)(int code, int state, int x, int y) = nullptr;
  void (*motion)(float x, float y) = nullptr;
};
ViewportMouseHooks& viewport_mouse_hooks();

// How long a key (GLFW code) was down in the wall time this frame's input
// covers: the shell's input queue counts it from the window system's reports.
// Installed by the one wiring place; without it a key down in the frame counts
// as down for the frame's time step.
struct ViewportKeyHooks {
  double (*held_seconds)(int key) = nullptr;
};
ViewportKeyHooks& viewport_key_hooks();

// Draws and handles the window for this UI frame.
void ui_renderer_window(ViewportToggles& toggles, const char* title);

// ----- the logic behind the window

// Where the picture lies in the window (screen coordinates); empty without one.
struct ViewportImageRect {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  bool empty() const { return !(width > 0.0f && height > 0.0f); }
};

// The picture of texture_width x texture_height pixels fitted to the height of
// the area at (x, y) of the given size: its aspect kept, never magnified beyond
// its own size, centred on the area (a picture wider than the area reaches past
// both sides, where the window clips it). Empty for an empty texture or area.
ViewportImageRect viewport_image_rect(float x, float y, float area_width, float area_height, int32_t texture_width,
                                      int32_t texture_height);

// The texture coordinates the picture is drawn with, top-left and bottom-right
// of the rectangle in the order DrawTextureImage takes them (it flips v, so the
// picture shows upright): (0, 1) - (1, 0), or with zoom the central half
// (0.25, 0.75) - (0.75, 0.25).
void viewport_image_uvs(bool zoom, float uv_min[2], float uv_max[2]);

// The arrow keys' camera speed: a step a frame at a 60 Hz display, the same
// distance per second held at any frame rate.
inline constexpr double kViewportArrowStepsPerSecond = 60.0;

// The camera moves of the arrow keys this frame, in camera space, in the order
// Down, Up, Left, Right for the keys held that were down some time this frame:
// (0, 0, -h), (0, 0, h), (-h, 0, 0), (h, 0, 0) times the steps the time down
// earned (kViewportArrowStepsPerSecond a second), with h = 5 when Shift is
// held, else 1. None while Ctrl is held or a text field has the keyboard.
// Returns the number of moves written (at most 4).
struct ViewportArrowKeys {
  bool down = false, up = false, left = false, right = false;
  bool shift = false, ctrl = false, text_input = false;
  // Seconds each was down this frame: Down, Up, Left, Right.
  double held[4] = {0.0, 0.0, 0.0, 0.0};
};
int viewport_arrow_steps(const ViewportArrowKeys& keys, vec3 steps_out[4]);
// The arrows as this UI frame sees them: held (down in the UI library, or down
// some time this frame by viewport_key_hooks), for how long, and the modifiers
// and text-input flag.
ViewportArrowKeys viewport_arrow_keys_now();

// The arrows a Ctrl chord took: an arrow held in a frame with Ctrl held belongs
// to the chord (Ctrl+Left / Ctrl+Right in the Sequencer) until it is let go, so
// letting Ctrl go first does not turn the rest of its press into camera steps.
struct ViewportArrowChords {
  bool down = false, up = false, left = false, right = false;
};
// Notes which held arrows Ctrl takes this frame, forgets the arrows let go,
// and clears from `keys` every arrow a chord took. Call once per frame, before
// viewport_arrow_steps.
void viewport_arrow_chords_apply(ViewportArrowChords& chords, ViewportArrowKeys& keys);

// The render pixel under the mouse, for a picture of the render size drawn over
// the rectangle. False, with (-1, -1), when the mouse is outside the picture (the
// bars beside a letterboxed picture included) or the rectangle is empty.
bool viewport_pick_pixel(const ViewportImageRect& rect, float mouse_x, float mouse_y, int32_t render_width,
                         int32_t render_height, int32_t pixel_out[2]);

// The scene player the window talks to: the project's first component of the
// scene-player type, in component-list order; null when it has none.
sceneplayerfx* viewport_scene_player(const Project* project);

// Makes `picked` the only selected component of the project: every other one is
// deselected, the project's viewport requests of this frame are dropped (they were
// made for the old selection) and the picked one is selected. Null picks nothing
// and changes nothing.
void viewport_select_component(Project* project, EngineComponent* picked);

// What the last ui_renderer_window call laid out (tests and diagnostics).
struct RendererWindowRecord {
  bool drawn = false;             // the window was begun and not collapsed
  int32_t shown_texture = 0;      // texture id of the picture, 0 without one
  ViewportImageRect image;        // where the picture was drawn
  ViewportImageRect bbox_combo;   // the "BBox" list
  ViewportImageRect main_combo;   // the "Main" list
  ViewportImageRect world_box;    // the "Transform World Space" check box
  ViewportImageRect grid_box;     // the "Grid" check box
  ViewportImageRect gizmos_box;   // the "Gizmos" check box
  ViewportImageRect zoom_box;     // the "Zoom" check box
  bool gizmo_used = false;        // a gizmo was being dragged in this frame
  float uv_min[2] = {0, 0};       // texture coordinates the picture was drawn with
  float uv_max[2] = {0, 0};
};
const RendererWindowRecord& renderer_window_last();
