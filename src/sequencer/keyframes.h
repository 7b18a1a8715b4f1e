// Keyframe tracks over parameters and their evaluation.
//
// Any parameter (`Cvar`) can carry a track: four-float values at timeline frames
// (1/100 s). One process-wide map, keyed by the parameter's identity, holds the
// tracks; a track is made by the first key and is only removed when its
// component's parameters are forgotten (keyframe_tracks_forget_branch). Main
// thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "system/mathlib.h"

class EngineComponent;
struct Cvar;
struct CvarTreeNode;
struct Project;

using KeyValue = std::array<float, 4>;

struct Keyframe {
  float v[4] = {0, 0, 0, 0};
  int32_t frame = 0;
};

struct KeyframeTrack {
  // Sorted by frame with at most one key per frame after every edit (adding,
  // dragging, shifting, deleting): evaluation and every edit find a key by
  // this order (a binary search), never by a scan of the track.
  std::vector<Keyframe> keys;
  bool highlighted = true;   // legend name drawn bright; not saved
  bool active = true;        // "Value Evaluation": off leaves the parameter alone
  bool interpolated = true;  // spline, and evaluation at fractional frames
  bool linear = false;       // linear interpolation; wins over interpolated
  bool spherical = false;    // v0..v2 are Euler angles in degrees, blended as rotations
  // The value the owner was last told about by EvaluateSequence; not saved.
  KeyValue notified{};
  bool notified_valid = false;
  // The value the last evaluation wrote into the parameter, until the timeline's
  // current frame changes; not saved. A parameter that no longer holds it was
  // edited since, and keeps its live value (editor runs only).
  KeyValue written{};
  bool written_valid = false;
};

// Keys the parameter's current value at the frame (replacing a key at that
// frame), then sorts the keys. A parameter without a unique id gets one, so the
// timeline file can name it. A number of the key's value that is not finite is
// keyed finite, and said once naming `owner` (engine/graph/finite_values.h).
void AddKeyframe(Cvar* cvar, int32_t frame, const EngineComponent* owner = nullptr);
// The same with an explicit value.
void AddKeyframeValue(Cvar* cvar, int32_t frame, const KeyValue& value, const EngineComponent* owner = nullptr);
// Removes the key at that frame; false when there is none.
bool RemoveKeyframe(Cvar* cvar, int32_t frame);
// Removes the keys at every listed frame (a frame without a key, or listed
// twice, is passed over) in one pass over the track; returns how many went.
size_t keyframe_track_remove_frames(Cvar* cvar, std::vector<int32_t> frames);

// Moves the keys at `frames` (each at most once) by `delta` frames. A moved key
// replaces a key that stays where it is at its new frame; the track is sorted
// afterwards. Returns, for each entry of `frames`, the key's new frame, or the
// entry unchanged when the track has no key there.
std::vector<int32_t> MoveKeyframes(Cvar* cvar, const std::vector<int32_t>& frames, int32_t delta);

// Sorts the keys by frame and keeps one key per frame: of keys that share a
// frame, the last one in stored order.
void keyframe_track_sort_unique(KeyframeTrack& track);

// Keys many frames of the parameter at once, as a timeline file lists them:
// `keys` in the file's order are added after the track's own and the track is
// sorted once, so that of keys that share a frame the last one listed wins (as
// keying them one by one with AddKeyframeValue would leave the track) in time
// proportional to the keys rather than to their square. Nothing happens for an
// empty list; a parameter without a unique id gets one, as for AddKeyframe.
void keyframe_track_add_keys(Cvar* cvar, const std::vector<Keyframe>& keys);

// A number that changes with every edit of any track's keys (adding, removing,
// moving, replacing and loading keys, and forgetting tracks): a holder of
// something made from keys compares it to know when to make it again.
uint64_t keyframe_tracks_edits();

// Puts back keys the parameter's track held before (sorted, one key a frame, as
// every track's are): a drag of keys on the timeline starts each step from them.
// Nothing happens for a parameter without a track.
void keyframe_track_set_keys(Cvar* cvar, const std::vector<Keyframe>& keys);

// The parameter has a track with at least one key.
bool HasKeyframes(const Cvar* cvar);
// The parameter's track, or null when it never had a key.
KeyframeTrack* keyframe_track_find(const Cvar* cvar);

// The track's value at frame time t; the parameter's own value when it has no
// keys. Keys far apart can give a number past the float range: EvaluateSequence
// stores it finite.
KeyValue EvaluateTrack(const Cvar* cvar, float t);

// The project's components whose parameter trees hold a parameter with a
// track (with keys or not), in component-list order: what the evaluation, the
// timeline's rows and its lanes walk instead of every component. Made by one
// walk of the project's parameters, and again only after the project's list,
// the graph's structure (graph_structure_generation) or the set of parameters
// with a track changed; a frame without such a change looks at these
// components only. Valid until the next call or such a change.
std::span<EngineComponent* const> keyed_components(const Project* project);

// Evaluates every active track of every listed project's keyed components
// (keyed_components) at frame time t. With "Export Variables" on the values are written into the
// parameters, and the components of the project that was current at the call are
// told through OnCvarChanged, only for a value that differs from the parameter's
// value before the write or from the last value told (a keyed value that holds
// still costs its node nothing). The current project is restored afterwards.
// In an editor run a parameter edited since the last write keeps its live value
// until keyframe_holds_release (the timeline's current frame changed), so that
// keying it afterwards keys what the user set.
void EvaluateSequence(double t);
// The same, telling the components of every project in `notified` (the frame
// driver evaluates once per frame for all the projects it renders).
void EvaluateSequence(double t, const std::vector<Project*>& notified);

// The timeline's current frame changed: every keyed parameter takes its track's
// value again at the next evaluation, edited or not.
void keyframe_holds_release();

// Euler angles in degrees (x, y, z with the Ry * Rx * Rz convention of the math
// library) of the rotation in the upper 3x3 of m; columns are normalised first.
std::array<float, 3> MatrixToEulerDegrees(const Matrix& m);

// Drops the tracks of every parameter in the branch and below it. Deleting a
// component must call this with its parameter tree: the map is keyed by address,
// and a later parameter at the same address would otherwise inherit the track.
void keyframe_tracks_forget_branch(const CvarTreeNode* branch);

// Test hook: no tracks, the rest of the process state kept (a test that keys the
// same parameter afresh, or loads a timeline as a new run would).
void keyframe_tracks_test_clear();

