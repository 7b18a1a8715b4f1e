// Where the node editor puts nodes it makes or arranges, so that none covers
// another: nodes are measured as the node canvas last drew them and kept apart
// by the gaps below, the rule the bundled production's layout follows too.
//
// All positions are grid positions of the current canvas; a placed component
// gets the position on the canvas and as its stored editor position. Operates
// on the current project's components. What a place would cover is looked for
// among the nodes near it (a grid of the nodes' rectangles made per call), so a
// placement costs in proportion to the project, not to its square. Main thread
// only.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "system/hash_map.h"

class EngineComponent;
class NodeEditor;

// Room kept between nodes placed side by side and one above the other.
inline constexpr float kNodeGapX = 40.0f;
inline constexpr float kNodeGapY = 20.0f;
// The size taken for a node the canvas has not drawn yet when no node of its
// type was drawn either.
inline constexpr float kUnmeasuredNodeWidth = 160.0f;
inline constexpr float kUnmeasuredNodeHeight = 140.0f;

// Names for nodes about to be made: none is the name of a component of the
// current project (but `except`) or one reserved here. Made with one pass over
// the project's names, each name asked for then costs look-ups of the names it
// tries, not a search of the project. Holds views of the components' names:
// the components must keep their names while it is used (new ones may be added).
class NodeNameChooser {
 public:
  explicit NodeNameChooser(const EngineComponent* except = nullptr);
  // `wanted` when it is free, else the first free of "wanted 2", "wanted 3", ...
  std::string choose(const std::string& wanted);
  // The name is not free from now on.
  void reserve(const std::string& name);

 private:
  HashSet<std::string_view> taken_;
  std::deque<std::string> reserved_;  // the names reserved (stable for the views)
  HashMap<std::string, int> next_number_;
};

// `wanted` when no component of the current project is named so, else the first
// of "wanted 2", "wanted 3", ... that none is named.
std::string node_placement_unique_name(const std::string& wanted);
// For each of the components in turn (each sees the names the ones before it
// took), in one pass over the project's names: when another component of the
// current project has the component's name, the component takes the first of
// "name 2", "name 3", ... that none has; its parameter tree's root is renamed
// with it and its outputs are published again under the new name, as a name
// typed in the configuration editor is.
void node_placement_rename_unique(const std::vector<EngineComponent*>& components);

// The grid position new nodes go to when it is free: 400 right of and 200 below
// the top-left corner of the current canvas's view.
ImVec2 node_placement_new_spot();

// Places new nodes as one group, each at its offset from the group's origin: the
// origin is `preferred` when the group covers no other node there (gaps
// included), else the free place nearest to it among those the canvas shows
// whole, else the free place nearest to it, and the canvas then pans to show
// the group. The places weighed lie beside the 128 nodes nearest to `preferred`
// or right of every node (always free): in a larger project a free place
// beyond those nodes may be passed over for one a little farther. The group is
// remembered in the editor: nodes not drawn yet had
// their size guessed, and node_placement_settle moves the group again once the
// canvas measured them.
void node_placement_place_group(NodeEditor& editor, const std::vector<EngineComponent*>& nodes,
                                const std::vector<ImVec2>& offsets, ImVec2 preferred);
// After the canvas drew its nodes: an unopened group (node_placement_unopened_group)
// whose nodes inside were all drawn has its column laid out again by their
// drawn sizes (node_placement_spread_column) and is then placed again as a new
// group is; a group placed since the last call that covers another node as drawn
// goes to the free place nearest to where it is, as node_placement_place_group
// chooses and shows it.
void node_placement_settle(NodeEditor& editor);

// The nodes a group node holds (drawn only while it is open) go into a column
// left of it in their order, each at its place in `shape` (relative to the group
// node's position) except where one would cover another: each moves down until
// it lies a vertical gap below the one before (keeping at least the step the
// shape gives), and the column moves left until its widest node lies a
// horizontal gap left of the group node (no further). A node's size is the one
// the current canvas last drew it at; for a node not drawn yet, the largest drawn
// node of the same type, else the unmeasured size. `shape` has one place per node of the column.
void node_placement_spread_column(const EngineComponent* group, const std::vector<EngineComponent*>& column,
                                  const std::vector<ImVec2>& shape);
// Remembers a group whose column was spread by guessed sizes because its nodes
// inside were never drawn: node_placement_settle spreads it again from the same
// shape once they were all drawn (the user opened the group). A group no
// project holds any more is forgotten.
void node_placement_unopened_group(NodeEditor& editor, const EngineComponent* group,
                                   const std::vector<EngineComponent*>& column, const std::vector<ImVec2>& shape);

// The direct inputs of each selected node of the canvas, in selection order,
// go into a column left of it: the owners of its connected outputs in pin and
// connection order, each once, left-aligned one gap left of the column's widest
// node, the first level with the node and each next one below the one before
// by its drawn height and a gap. A place that would cover any other node (one
// this call placed where it was placed, one it moves not yet) moves further
// down.
void node_placement_organize_inputs();
