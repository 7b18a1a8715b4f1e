// The editor's transform gizmo: a small immediate-mode widget on Dear ImGui draw
// lists that draws translate arrows, rotation rings and scale handles over a 3-D
// view and turns mouse drags on them into a new model matrix.
//
// A frame is BeginFrame, then for every gizmo SetID, SetDrawlist, SetRect,
// optionally DrawGrid, then Manipulate; IsUsing tells whether the gizmo named by
// the last SetID is being dragged. The matrices handed in are column-major
// (float[16], element (row r, column c) at [4 * c + r]): the transposes of the
// program's row-major `Matrix`. Views look along +z or -z alike: everything is
// done by unprojecting through the inverse of projection x view, with the
// projected y axis pointing up on screen.
//
// Handles: an arrow per translate axis, a ring per rotation axis (in the plane
// normal to the axis) and an outer screen-facing ring, a small square per scale
// axis half-way along it. A press of the left button on a handle starts a drag
// that stays with that gizmo identity until the button is released, even when
// other gizmos are drawn in between:
// - translate: the matrix's translation moves along the axis by the amount the
//   pointer's ray moved along it (in the plane through the axis that faces the
//   camera most);
// - rotate: the upper 3x3 turns about the axis through the origin by the angle
//   the pointer turned around it (world axes in world mode, the matrix's own
//   normalised axes in local mode);
// - scale: the matrix's own axis (always local) is scaled by the ratio of the
//   pointer's distance along it to its distance at the press.
// With axis flipping allowed, an axis pointing away from the camera is drawn and
// dragged reversed, so its handle stays in view; the result does not depend on
// it. Nothing is snapped or bounded.
//
// Main thread only; one process-wide widget state.
#pragma once

#include <imgui.h>

#include <cstdint>

#include "system/mathlib.h"

namespace transform_gizmo {

// Operation bits; a gizmo draws the handles of the bits it is given.
enum Operation : int {
  TRANSLATE_X = 1 << 0,
  TRANSLATE_Y = 1 << 1,
  TRANSLATE_Z = 1 << 2,
  ROTATE_X = 1 << 3,
  ROTATE_Y = 1 << 4,
  ROTATE_Z = 1 << 5,
  ROTATE_SCREEN = 1 << 6,
  SCALE_X = 1 << 7,
  SCALE_Y = 1 << 8,
  SCALE_Z = 1 << 9,
  TRANSLATE = TRANSLATE_X | TRANSLATE_Y | TRANSLATE_Z,      // 7
  ROTATE = ROTATE_X | ROTATE_Y | ROTATE_Z | ROTATE_SCREEN,  // 0x78
  SCALE = SCALE_X | SCALE_Y | SCALE_Z,                      // 0x380
};

enum Mode : int { LOCAL = 0, WORLD = 1 };

// Starts the widget's frame: opens and closes the transparent, input-less
// full-display window "gizmo" whose draw list is the default one, and forgets the
// per-frame settings (draw list, rectangle, identity). A drag in progress stays.
void BeginFrame();
// Whether axes pointing away from the camera are reversed (default true).
void AllowAxisFlip(bool allow);
// The identity of the next gizmo; a drag stays attached to it.
void SetID(uint64_t id);
// Where the next gizmos draw; null draws nothing (handles still work).
void SetDrawlist(ImDrawList* draw_list);
// The screen rectangle the view's clip space maps to.
void SetRect(float x, float y, float width, float height);
// Grey lines in the XZ plane of `matrix`, every `step` units out to +-extent,
// with the given alpha; the two lines through the origin darker and thicker.
// Lines are clipped at the camera's near side, so none wraps round behind it.
void DrawGrid(const float* view, const float* projection, const float* matrix, float extent, float step, float alpha);
// Draws the gizmo of `operation` over `matrix` and applies a drag on it. Returns
// the operation group the matrix was changed by in this frame (TRANSLATE,
// ROTATE or SCALE), 0 when it was not changed. `mode` is LOCAL or WORLD; scale
// handles always work on the matrix's own axes.
int Manipulate(const float* view, const float* projection, int operation, int mode, float* matrix);
// Whether the gizmo of the current identity is being dragged.
bool IsUsing();
// Whether any gizmo is being dragged.
bool IsUsingAny();

// ----- the projection maths behind the widget (tests and the viewport's label)

// A view: row-major view and projection and the screen rectangle.
struct ScreenView {
  Matrix view{};
  Matrix projection{};
  float x = 0.0f;
  float y = 0.0f;
  float width = 1.0f;
  float height = 1.0f;
};

// Screen position of a world point; false when it lies at or behind the camera
// (clip w not above a small epsilon), the position is then unspecified.
bool world_to_screen(const ScreenView& v, const vec3& p, ImVec2* out);
// The pointer's ray through the screen position: origin on the near side, unit
// direction into the view. False when the view cannot be inverted.
bool screen_ray(const ScreenView& v, ImVec2 screen, vec3* origin, vec3* direction);
// Where the ray meets the plane through `point` with normal `normal`; false when
// it is parallel to it (or the hit is behind the ray's origin).
bool ray_plane(const vec3& origin, const vec3& direction, const vec3& point, const vec3& normal, vec3* hit);
// The segment a-b clipped to the part in front of the camera, on screen; false
// when no part of it is in front.
bool segment_to_screen(const ScreenView& v, const vec3& a, const vec3& b, ImVec2* sa, ImVec2* sb);
// World length of a handle (an arrow) of a gizmo at `origin`: the length whose
// projection there spans the handle's pixel size; 0 when it cannot be measured.
float handle_world_length(const ScreenView& v, const vec3& origin);
// General 4x4 inverse of a row-major matrix; false for a singular one.
bool matrix_inverse_general(const Matrix& in, Matrix& out);
// Column-major float[16] to the row-major `Matrix` and back (transposes).
Matrix from_column_major(const float* m);
void to_column_major(const Matrix& m, float* out);

}  // namespace transform_gizmo
