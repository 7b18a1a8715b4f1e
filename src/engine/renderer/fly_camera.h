// The camera controller ("fly camera"): the free camera of a scene player or a
// camera node, and the one the editor steers with the mouse.
//
// A controller either follows a camera (copying that camera's placement every
// frame) or, once the user has moved it, is detached and keeps its own position,
// direction and up vector. Its own camera is what a scene player renders through.
// With "follow detached" on, a detached controller writes its placement back into
// the followed camera's node every frame.
//
// The current project's `fly_camera` names the controller the editor steers.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/graph/cvar.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/scene/camera.h"
#include "system/mathlib.h"

struct CameraController {
  std::unique_ptr<Camera> camera;  // its own camera (fov 90, aspect of the render size)
  Camera* followed = nullptr;      // not owned; null: nothing to follow or write back to
  // Rows right, up, direction, with the position in the fourth column once rebuilt.
  Matrix matrix{};
  Cvar sensitivity;      // "sensitivity": factor of every move, 0.01..10
  Cvar position;         // "position"
  Cvar direction;        // "direction"
  Cvar up;               // "up"
  Cvar detached;         // "detached": on (> 0.5) keeps its own placement
  Cvar follow_detached;  // "follow detached": write the placement back while detached
};

// Builds the controller: its own camera named after `word`, no followed camera, a
// zero matrix, and its six parameters declared in the child branch `word` of the
// current branch (reused when it exists; values already there are taken over),
// "position", "direction" and "up" marked as written by the frames
// (Cvar::frame_written). The current branch is the same afterwards.
void camera_controller_init(CameraController* controller, std::string_view word);

// Moves by `delta` (camera space) times "sensitivity", turned into world space by
// the controller matrix's rotation; `delta` holds the world-space step afterwards.
// Turns "detached" on.
void fly_camera_move(CameraController* controller, vec3& delta);
// Turns "direction" and "up" about the camera's right axis (up x direction) by the
// angle in degrees, right-handed, and normalises both. Turns "detached" on.
void fly_camera_pitch(CameraController* controller, float angle_degrees);
// The per-frame update: follow (while not detached), take the followed camera's
// lens, rebuild the controller matrix from "position", "direction" and "up", write
// it back (detached with "follow detached" on: into the followed camera's node
// parameters, position then rotation, each notified; or into the camera entity)
// and place the own camera.
void fly_camera_update(CameraController* controller);
// Puts the followed camera where "position", "direction" and "up" place the
// controller, as the write-back of a flight does: into the camera's node
// parameters when a node owns it, else into the camera itself. Nothing without
// a followed camera.
void fly_camera_place_followed(CameraController* controller);

// One step of direction-cosine renormalisation of rows 0 to 2 (x, y, z parts),
// computed in double precision: keeps nearly orthonormal rows orthonormal.
void matrix_renormalise(Matrix& matrix);

// A mouse drag over the renderer viewport from (px, py) to (x, y): mode 1 pitches by
// (py - y) / 10 degrees and turns the direction about "up" by (px - x) / 10 degrees;
// mode 2 rolls "up" about the direction by (px - x) / 10 degrees and moves along the
// camera's y axis by (py - y) / 10. Other modes do nothing. Null does nothing.
void fly_camera_drag(CameraController* controller, int32_t mode, float px, float py, float x, float y);

// A copy of the scene-hierarchy node of the current project's component with the
// id; a zeroed node is inserted when it has none (a missing component is looked
// up as the null key).
SceneHierarchyNode scene_hierarchy_node_by_id(int32_t component_id);
