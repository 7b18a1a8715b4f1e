// How far the text of the current project's graph file may move from what a save
// writes now through the values that frames write into its parameters: the
// editor's saves at the end (or a backup's) come at whatever frame the timeline
// is at, so what is measured when the project is opened, or after an edit, must
// hold at every frame.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/hash_map.h"

class EngineComponent;
struct ProjectFileReach;

// The reach of the current project's graph file: `now` its text as
// graph_text_size counts it; `least` and `most` with every value that frames
// write taken at its shortest and longest written text (json_float_text_size),
// beside the value it holds now (an edit held until the frame changes, or a track
// not evaluated yet):
// - a parameter keyed on the timeline (a track with keys, active or not) takes
//   its keys' values, and between keys that differ, where the track
//   interpolates (spline, linear or rotations), any value;
// - a graph-exposed parameter whose input is linked takes whatever the link
//   gives: any value;
// - a parameter marked Cvar::frame_written (a camera controller's placement):
//   any value.
// Any value is kJsonFloatTextMinBytes to kJsonFloatTextMaxBytes characters. Costs
// the graph's size pass, a look-up per written parameter and the keys of its
// track.
ProjectFileReach graph_text_reach();

// How much shorter and longer the component's part of the graph file may be
// written than it is now, through its values as graph_text_reach takes them
// (nothing for a kept component).
struct ValueTextReach {
  std::size_t shorter = 0;
  std::size_t longer = 0;
};
ValueTextReach component_values_reach(EngineComponent& component);

// Adds to `uuids` the unique id of every parameter of the component whose
// value frames write, as component_values_reach takes them (keyed on the
// timeline, linked, or marked Cvar::frame_written; a parameter without a
// unique id is left out): where the graph file's text holds such a value, a
// save at another frame writes another one.
void component_frame_written_uuids(EngineComponent& component, HashSet<uint64_t>* uuids);
