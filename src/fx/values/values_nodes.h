// The value nodes: the family's node classes and their registration.
#pragma once

#include <span>

#include "engine/graph/node_types.h"

// Every node class of the family, one per source file in this folder.
std::span<const NodeClassEntry> values_node_classes();
// Puts the family's factories into the node-type table (called once by the wiring).
void register_values_nodes();
