// The "Simple node editor" window: a row of commands over the current project's
// components ("SaveGraphLayout", "First", "Next", "Prev", "Add Inputs To
// Selection", "Organize Child", "Clone", "Copy", "Paste", "Delete", "Delete With
// Inputs", then "Project:<name>", followed by "[cannot save]" or "[may not
// save]" with a tooltip when a file of the project or the shared one cannot, or
// may not, be saved (below); the row wraps onto further lines in a narrow
// window, and the canvas starts below the lines all of it would take, so a
// selection that shows more commands does not move the canvas), Ctrl+R (stack
// the nodes from (10, 10)) and Ctrl+F (collapse the node under the mouse), and
// the graph canvas below them (node_graph_canvas.h).
//
// Each project shown gets a canvas of its own the first time; switching projects
// switches canvases, also while the window is hidden, so panning and positions
// survive. At the end of every frame the canvas selection becomes the
// components' selected flags and the NodeEditor's selected ids.
//
// Deleted components leave their project's list at once (their consumers are
// told) and are destroyed at the end of the UI frame (node_deletion.h).
//
// Main thread only.
#pragma once

#include <string>

class EngineComponent;
struct Project;

void ui_node_editor_window();

// What the marker beside the project's name says: one line for each file of the
// project, then of the shared (global) project, whose written form is past the
// size limit of a project file (Project::unsavable_files, as last measured:
// editor_save.h), with its written size (in megabytes; the size now and the
// largest in bytes when the two read alike in megabytes), whether every save of
// it or a save at some frames only is refused, and what is largest in it
// (project_file_growth_hint); empty when there is none.
std::string node_editor_unsavable_text(const Project* project);
// The marker itself: kUnsavableMarker when a file listed there cannot be saved at
// any frame, else kMayNotSaveMarker when one may not be saved at some frames
// (past the limit only with the values frames give it), else null (none is
// drawn).
const char* node_editor_unsavable_marker(const Project* project);
inline constexpr const char* kUnsavableMarker = "[cannot save]";
inline constexpr const char* kMayNotSaveMarker = "[may not save]";

// A component of the type made for the toolbox, Clone and Paste, as a load
// makes one: the factory with the name, the "child" input and "entity" output
// when the type has a transform, appended to the current project; then
// RefreshInputs, the parameters (when `parameters` is not empty) loaded into a
// tree whose root is renamed `branch_name` first and given fresh uuids, the
// root renamed after the component, ConfigurationLoaded, and an input for
// every graph-exposed parameter (no connections). Null when the factory makes
// nothing.
EngineComponent* node_editor_make_component(int32_t type_index, const std::string& name,
                                            const std::string& branch_name, const std::string& parameters);
