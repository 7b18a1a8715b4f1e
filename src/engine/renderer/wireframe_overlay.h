// The editor's wireframe overlay: one wire shape per viewport overlay request of the
// current project (a box over the request's bounds, a sphere, a light cone or a
// camera frustum) and the motion trail of every keyed position with axis crosses
// along it, drawn as line lists into the shared "fbWireframe" target, which the
// editor's composite lays over the picture.
//
// The four line meshes are made once and kept as long as the device. The trail buffer
// is a ring of line vertices; there is one per frame slot, so the trails written
// for a frame never land in memory that the work of an earlier frame still reads.
// Within a frame the ring's start moves on from draw to draw and every draw uploads
// only its own range, recorded in order with the draws.
//
// What the overlay needs of the scene player above this layer (its material, its
// gizmo switch, the pass camera and the transform record of a draw) is handed in
// by the caller.
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/binding.h"
#include "system/mathlib.h"
#include "system/timestep.h"

class Camera;
class EngineComponent;
class Material;
class Object;
struct Cvar;
struct GeometryInformation;

// ----- line meshes

// A line list on the CPU: each consecutive pair of positions is one segment; one
// RGB colour per position.
struct WireLines {
  std::vector<vec3> positions;
  std::vector<vec3> colours;
};

// The 12 edges of the unit cube (0, 0, 0)..(1, 1, 1): the face z = 0, the face
// z = 1, then the edges along z; white. 24 vertices.
WireLines wire_cube_lines();
// The square (-1, -1, 2), (1, -1, 2), (1, 1, 2), (-1, 1, 2) edge by edge, then each
// corner to the origin; white. 16 vertices.
WireLines wire_frustum_lines();
// Ten steps round a cone from a tiny circle at z = 0 to the unit circle at z = 2:
// per step the rim segment (green), the tip segment (white) and the side line from
// the rim (green) to the tip (white). 60 vertices.
WireLines wire_cone_lines();
// Three circles of radius 0.5, 64 segments each: x-z green, x-y blue, y-z red.
// 384 vertices.
WireLines wire_sphere_lines();

enum class WireShape : int32_t { Cube = 0, Sphere = 1, Cone = 2, Frustum = 3 };

// The line meshes as objects around geometry with "VTXCoords" and "VTXAlbedo"
// (3 floats each), uploaded. Made by the first call; later calls return at once.
// Without a device nothing is made.
void wireframe_meshes_init();
// The mesh object of a shape; null before wireframe_meshes_init or when it failed.
Object* wire_mesh(WireShape shape);

// ----- the trail buffer

inline constexpr uint32_t kWireLineCapacity = 65536;
// A draw that leaves the start this close to the end wraps it to 0.
inline constexpr uint32_t kWireLineWrapMargin = 1024;

struct WireLineList {
  GeometryInformation* geometry = nullptr;  // capacity vertices, "VTXCoords" and "VTXAlbedo"
  uint32_t capacity = 0;
  uint32_t start = 0;  // first vertex of the pending segments
  uint32_t count = 0;  // pending vertices
  uint32_t dropped = 0;  // segments refused since the last draw (warned once)
};

// Makes the per-slot trail buffers when they do not exist (no device: nothing).
void wire_line_list_init();
// The trail buffer of the current frame slot; null before wire_line_list_init.
WireLineList* wire_line_list_current();
// Appends the segment in the colour. A segment that would reach the end of the
// buffer is dropped (false), with one warning until the next draw of the buffer.
bool wire_line_list_add(WireLineList* list, const vec3& from, const vec3& to, const vec3& colour);

// The trail of a keyed position (nothing without a key): every 10 frames from the
// start frame to the end frame, the evaluated position moved by `parent`, in grey;
// at every multiple of 100 an axis cross of the evaluated rotation (green y, red x,
// blue z, 2.5 times the last step long). With one key the trail runs from 1500
// frames before to 1500 frames after the timeline's published frame (rounded down
// to 10, not before 0); with more keys from the first key (rounded down to 100) to
// the frame before the last key. Stops once the buffer is full. The rotation may be
// null (no crosses).
void motion_trail_append(Cvar* position, Cvar* rotation, WireLineList* list, const Matrix& parent);

// ----- records and placement

// One drawn request, rebuilt at every overlay draw.
struct WireframeOverlayRecord {
  EngineComponent* component = nullptr;
  void* user_data = nullptr;
  Matrix local_matrix{};
  Matrix world_matrix{};
  float bounds[6] = {0, 0, 0, 0, 0, 0};
  int32_t mode = 0;
  uint8_t active = 0;
};

// The records of this frame's requests whose project is the current project and
// whose component is in it, in request order.
std::vector<WireframeOverlayRecord> wireframe_overlay_records();

struct WirePlacement {
  WireShape shape = WireShape::Cube;
  Matrix model{};
  bool drawn = false;  // cameras and lights always, the rest when active
};

// Shape and model matrix of a record. A camera component takes its position and
// rotation evaluated on their tracks at the published frame and is scaled by the
// bounds size (100 with empty bounds); otherwise the mode picks the shape: 0 the
// unit cube laid onto the bounds, 1 the sphere and 2 the cone scaled by the bounds
// size (unscaled with empty bounds), anything else the frustum, all in the world
// matrix.
WirePlacement wireframe_record_placement(const WireframeOverlayRecord& record);

// The parent frame a component's trail is drawn in: its world matrix (a camera's
// from its current position and rotation values) times the inverse of its own
// transform.
Matrix wireframe_trail_parent(const WireframeOverlayRecord& record);

// ----- drawing

// "TransformParamsBuffer" for a draw of `model` seen by the camera.
using WireTransformBinding = BufferBinding (*)(const Camera* camera, const Matrix& model);

struct WireframeOverlayInputs {
  Material* material = nullptr;  // the scene player's wireframe material; null: nothing is drawn
  bool gizmos = false;           // the scene player's gizmo switch
  Camera* camera = nullptr;      // the camera of the pass
  Timestep timestep{};
  WireTransformBinding transform = nullptr;  // null: nothing is drawn
};

// The editor's bounding-box choice: 0 "None", 1 "All", 2 "Selected" (the default).
// Anything but 0 draws the overlay.
int32_t& viewport_bbox_mode();

// The overlay pass: with the depth compare "less", makes "fbWireframe" current,
// clears it (colour 0, depth 1) and, with the gizmo switch on, draws the overlay;
// the framebuffer and render state are restored afterwards. Labelled and timed as
// "UI: Wireframe". Nothing without the shared deferred targets.
void wireframe_pass_run(const WireframeOverlayInputs& inputs);
// Draws the records of this frame into the current framebuffer (nothing when the
// bounding-box choice is "None"); makes the trail buffers on first use.
void wireframe_overlay_draw(const WireframeOverlayInputs& inputs);

// What the last wireframe_pass_run did (tests and diagnostics).
struct WireframePassRecord {
  bool cleared = false;
  uint32_t shapes_drawn = 0;
  uint32_t trail_vertices_drawn = 0;
};
const WireframePassRecord& wireframe_pass_last();
