// The Renderer window's gizmo pass: a transform gizmo (transform_gizmo) over the
// picture for every component that asked for one this frame (a gizmo request of
// the current project that is active: selected in the node graph, or pinned in
// the configuration editor), one at each key of its position besides the one at
// the timeline's current frame (as many as can be told apart on the picture:
// key_gizmo_frames), and the write-back of what the user drags into the
// component's "Position", "Rotation" and "Scale" parameters, or into their
// keyframes when auto-keying.
//
// For each frame J of a component's gizmos the gizmo sits at P x L(J): L(J) the
// local transform its parameter tracks give at J (translation x rotation x
// scale), P = world x local^-1 of the request, the parent's part of the rendered
// matrix (a camera node's world matrix is rebuilt from its current Position and
// Rotation values). A dragged matrix G' becomes the local L' = P^-1 x G' and is
// split into translation, Euler angles (degrees, the math library's Ry Rx Rz
// order) and per-axis scale.
//
// Main thread only; reads the frame's request list after the frame rendered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sequencer/keyframes.h"
#include "system/mathlib.h"
#include "ui/transform_gizmo.h"

class EngineComponent;
struct Cvar;
struct UiRequest;

// The frame that stands for "no keyframes" in a component's frame set; never shown.
inline constexpr int32_t kGizmoNoKeyFrames = 12345678;

// The gizmo identity of (component, sub-part, frame): each value zero-extended to
// 64 bits and mixed by the MurmurHash3 finaliser, combined in that order by the
// golden-ratio combination seed ^ (h + 0x9e3779b97f4a7c15 + (seed << 6) + (seed >> 2)).
uint64_t gizmo_mix(uint64_t v);
uint64_t gizmo_combine(uint64_t seed, uint64_t h);
uint64_t gizmo_id(int32_t component_id, int32_t subcomponent, int32_t frame);

// The key gizmos a pass draws of a position track's keys: the gizmo of a key sits
// at `parent` x its value. Keys whose gizmo would sit behind the camera or off
// the picture of `view` are left out, and so are keys that `shown_at` refuses
// (when given) and the key at `current` (the timeline's gizmo stands there); of
// keys whose gizmos fall in the same cell of kKeyGizmoCellPixels square only
// the one nearest in time to `current` is kept (the earlier of two as near),
// and at most kMaxKeyGizmos in all, the nearest in time first. So a track of any
// length costs a pass a bounded number of gizmos, and at most one pass over its
// keys when they are chosen. Returns their frames, ascending.
inline constexpr float kKeyGizmoCellPixels = 8.0f;
inline constexpr int32_t kKeyGizmoCellsMax = 1024;  // cells along either side of the picture
inline constexpr std::size_t kMaxKeyGizmos = 1024;
std::vector<int32_t> key_gizmo_frames(std::span<const Keyframe> keys, const Matrix& parent,
                                      const transform_gizmo::ScreenView& view, int32_t current,
                                      const std::function<bool(int32_t)>& shown_at = {});

// The operation bits of the gizmo at frame J (`current`: J is the frame the
// timeline stands on): translation with a position parameter when current or when
// the position track has a key at exactly J; rotation with a rotation parameter
// when current; scale with a scale parameter when current and not in world space.
int gizmo_operations(const Cvar* position, const Cvar* rotation, const Cvar* scale, bool world_space, bool current,
                     int32_t frame);

// The local transform the tracks give at the frame: position (zero without one),
// rotation (zero without one), scale (one without one); a parameter without keys
// gives its current value.
Matrix gizmo_local_matrix(const Cvar* position, const Cvar* rotation, const Cvar* scale, int32_t frame);

// The parent part of the request's rendered matrix: world x local^-1. For a camera
// node the world matrix is its current Rotation and Position (no scale).
Matrix gizmo_parent_matrix(const UiRequest& request, const EngineComponent* component, const Cvar* position,
                           const Cvar* rotation);

// A local matrix split into translation, Euler angles in degrees and scale (the
// lengths of its axis columns). The pitch's sine is clamped to [-1, 1] ("error
// pos" / "error neg" on standard output when it was outside), so no angle is NaN.
struct GizmoTransform {
  vec3 translation{};
  vec3 rotation{};
  vec3 scale{};
};
GizmoTransform gizmo_decompose(const Matrix& local);

// Writes a dragged value into the component's parameter. With "Auto Keyframes" on,
// the frame clock paused, the parameter keyable and already keyed, the value is
// keyed at `key_frame` (the parameter gets its unique id first). The parameter's
// value then follows its track at the timeline's current frame when it has keys,
// else takes the value; the owner of the component's parameter tree is told.
void gizmo_write_back(EngineComponent* component, Cvar* parameter, const vec3& value, int32_t key_frame);

// The pass over the picture rectangle (screen coordinates): draws and drags the
// gizmos of the current project's active gizmo requests. A request's key gizmos
// are chosen again only when its position track, its parent part, the view, the
// picture or the timeline's frame changed since the last pass that drew it; a
// key gizmo being dragged is drawn until the drag ends. Returns whether any
// gizmo was being dragged in this frame.
bool viewport_gizmos_draw(float x0, float y0, float dw, float dh, bool world_space, bool grid);
