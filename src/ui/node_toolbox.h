// The "Graph Node Toolbox" window: one button per node type that has a factory,
// by category (0 first) and table order within it, coloured by category. A press
// creates a node of that type named after the type's display name (numbered
// when another component has that name), appends it to the current project and
// places it 400 right of and 200 below the visible corner of the node canvas,
// or, when that would cover a node, at the free place nearest to it
// (node_placement.h). Nothing is selected, connected or saved.
//
// Main thread only.
#pragma once

void ui_graph_node_toolbox();
