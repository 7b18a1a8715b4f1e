// The "Node Configuration Editor" window: for every pinned component (ascending
// uuid) and then every selected one (selection order, each listed once) a pin
// button, the tags panel, the name field (commits on Enter and republishes the
// component's outputs under the new name) and the parameter tree.
//
// Holding Shift while a parameter changes copies the change to the parameter of
// the same name, in the branch at the same path, of every other listed component
// of the same node type (value words of float, colour, vec3, vec2, int and bool
// parameters; every other kind only notifies the owner).
//
// The pinned set lives for the run, in memory only. The window takes the
// node-graph editor's selected component ids as an argument. Main thread only.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <vector>

class EngineComponent;
struct Cvar;

// The pinned components' uuids, ascending.
std::set<uint64_t>& pinned_component_uuids();

// The components to list from the current project: pinned first, then the
// selected ones not pinned; sets the selected flag of the selected ones.
std::vector<EngineComponent*> node_configuration_list(std::span<const int32_t> selected_ids);

// Shift-propagation of a change of `changed` (a parameter of `source`) to the
// other listed components of the same type.
void node_configuration_propagate(const std::vector<EngineComponent*>& listed, EngineComponent* source,
                                  Cvar* changed);

// Draws the window for one frame.
void ui_node_configuration_editor(std::span<const int32_t> selected_ids);

// The tags panel of one component: "Add Tag" (the new tag goes first) and a row
// per tag, drawn only for the rows in view, each editing or removing its tag in
// place; an edit tells the frame's tag tables (component_tags_edited).
void ui_component_tags(EngineComponent* component);

// The component's pinned flag: its uuid is pinned (kept with the pins rather
// than on the component). The gizmo requests treat it like the selected flag.
bool component_pinned(const EngineComponent* component);

// A component is being deleted: its pin goes with it.
void node_configuration_component_deleted(uint64_t uuid);
