// Deleting components from the editor without leaving a pointer to them behind.
//
// A deletion is asked for during the UI frame (the component is already out of
// its project's list) and carried out by node_deletion_flush at the end of the
// frame: first every holder is told (the scene players' cached raytracer,
// voxelizer and picked component, the current scene player, the timeline's
// tracks, rows and selected keys of its parameters, the node editor's selection
// and status messages, and every listener added here, such as the configuration
// editor's pinned panels), then the component is destroyed. Its consumers were
// told when it left the list (DeleteNodeAndLinks); the records it published
// leave the registries in its own destructor. The components waiting go
// together: each holder is walked once per flush, however many go.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class EngineComponent;

// The component goes at the end of the frame. Asking twice deletes it once.
void node_deletion_defer(EngineComponent* component);
// Components waiting for the end of the frame.
size_t node_deletion_pending();
// Tells every holder and destroys the waiting components (end of the UI frame).
void node_deletion_flush();

// Called for each component just before it is destroyed.
using NodeDeletionListener = std::function<void(EngineComponent*)>;
void node_deletion_listener_add(NodeDeletionListener listener);
// The listeners added so far, in order.
const std::vector<NodeDeletionListener>& node_deletion_listeners();
