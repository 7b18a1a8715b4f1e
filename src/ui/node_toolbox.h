// The "Graph Node Toolbox" window: one button per node type that has a factory,
// by category (0 first) and table order within it, coloured by category. A press
// creates a node of that type named after the type's display name, appends it to
// the current project and places it 400 right of and 200 below the visible
// corner of the node canvas. Nothing is selected, connected or saved.
//
// Main thread only.
#pragma once

void ui_graph_node_toolbox();
