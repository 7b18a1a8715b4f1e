// The node-graph editor's state and the operations that move positions and
// connections between the current project's components and the node canvas.
//
// `NodeEditor` keeps one canvas (node_canvas editor context) per project shown,
// the status messages components report during the frame (it is the program's
// ComponentStatusListener once the node-editor window registered it), the
// component ids selected on the canvas at the end of the last window frame, the
// drag state of a link being dragged and the Copy/Paste clipboard.
//
// Every node of a canvas is a component of the current project: the node id is
// the component's id and every attribute id is one of its pin ids.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/graph_manager.h"
#include "system/hash_map.h"
#include "ui/node_canvas.h"

struct Project;
struct Cvar;
class EngineComponent;

struct ComponentStatusMessage {
  int32_t status = 0;  // 2: error
  std::string text;
};

struct NodeClipboardEntry {
  std::string name;
  int32_t type_index = 0;
  std::string branch_name;  // the name of the parameter tree's root
  std::string parameters;   // the parameter tree as JSON text; empty without a tree
  float x = 0.0f;
  float y = 0.0f;
};

// At most this many status messages are kept per component and frame.
inline constexpr size_t kStatusMessagesPerComponent = 11;

// A group node and the nodes inside it, in column order, each with its place
// relative to the group node as it was made.
struct UnopenedGroup {
  int32_t group = 0;
  std::vector<int32_t> column;
  std::vector<ImVec2> shape;
};

class NodeEditor : public ComponentStatusListener {
 public:
  void OnComponentStatus(uint64_t component_uuid, int32_t status, const std::string& text) override;
  // Copies the canvas positions of the project into its components.
  void PersistLayoutForGraph(Project* project);

  std::vector<int32_t> drag_types;
  bool drag_from_output = false;
  int32_t drag_pin = 0;  // the pin the dragged link started at (0: none)
  HashMap<uint64_t, std::vector<ComponentStatusMessage>> status_messages;
  bool initialised = false;
  std::vector<int32_t> selected_ids;
  // The components of the current project whose selection flags (`selected`,
  // `in_panel`) may be set, by id: those the node editor's last frame left
  // flagged and those flagged since (node_editor_flags_set). The node editor's
  // frame looks at these, not at every component, unless the list or the
  // graph's structure changed since (a load sets the flags it reads).
  std::vector<int32_t> flagged;
  const void* flagged_list = nullptr;
  const void* flagged_data = nullptr;
  size_t flagged_size = 0;
  uint64_t flagged_structure = 0;
  // The canvas of each project shown, owned: it goes with the editor.
  HashMap<Project*, std::unique_ptr<node_canvas::EditorContext, node_canvas::EditorContextDeleter>> canvases;
  std::vector<NodeClipboardEntry> clipboard;
  // Groups of nodes placed (Clone, Paste, the toolbox, a scene's Add) before
  // the canvas measured them (node_placement.h), each a list of component ids.
  std::vector<std::vector<int32_t>> placing;
  // Groups added with their nodes inside never drawn (a scene's Add), whose
  // column is laid out by guessed sizes until the group is first opened
  // (node_placement.h).
  std::vector<UnopenedGroup> unopened_groups;
};

// Made by uiSetup (with the node canvas's widget context and its default editor
// context); a second call keeps the first. Lives until the process ends.
void node_editor_create();
// The one instance, or null before node_editor_create.
NodeEditor* node_editor();

// --- a node's status ------------------------------------------------------------
// What the node shows as its status (its title red, its tooltip): the failure of
// its last build while it stands (engine/graph/build_failure.h), then the
// messages told since the last window frame, without a second copy of that
// failure; a message of status 0 without text (all is well) shows nothing.
bool node_status_shown(const NodeEditor& editor, const EngineComponent& component);
std::vector<std::string_view> node_status_texts(const NodeEditor& editor, const EngineComponent& component);
// The node's tooltip: "Component Error" and its status texts, one a line, each
// cut for display on its own, within what a tooltip draws whole (so no text is
// cut twice); the texts left out are counted. Empty when the node shows none.
std::string node_status_tooltip(const NodeEditor& editor, const EngineComponent& component);

// --- what other editor windows read ------------------------------------------
// Component ids selected on the canvas at the end of the last node-editor
// window frame, in selection order (empty before the editor exists).
std::vector<int32_t> node_editor_selected_ids();
// The unique ids of the current project's components among them, in that order.
std::vector<uint64_t> node_editor_selected_uuids();
// Whoever sets a component's `selected` flag outside the node editor's frame
// (the configuration editor, the viewport's pick) tells the node editor here,
// so that its next frame finds the flag without looking at every component.
void node_editor_flags_set(const EngineComponent* component);
// The components of the current project the node editor knows may carry a
// `selected` flag (the flags its last frame left set, and those told since),
// each once, in the order they were told.
std::vector<int32_t> node_editor_flagged_ids();

// --- operations on the current project and the current canvas -----------------
// The current project's component with that id, or null. Like pin_owner, one
// look-up in the graph's index (graph_manager.h), not a search of the list.
EngineComponent* node_editor_component_by_id(int32_t id);
// The component of the current list with an input or output pin of that id.
EngineComponent* pin_owner(int32_t pin_id);
// Stored positions into the current canvas; components flagged selected are selected on it.
void SyncNodePositionsToEditor();
// Grid position (400 - panning x + offset x, 200 - panning y + offset y), also
// stored as the component's editor position.
void SetNodeEditorPosition(EngineComponent* component, float offset_x, float offset_y);
// Disconnects the components with those ids from the consumers that stay (each
// told once per input pin that lost links) and takes them out of the current
// list, in one pass over it however many go. Returns them in the order of the
// ids, each once (the caller destroys them); an id no component has is skipped.
std::vector<EngineComponent*> DeleteNodeAndLinks(const std::vector<int32_t>& component_ids);
// The component and everything upstream of it, each once (cycles end).
void SelectInputsRecursive(EngineComponent* component, HashSet<int32_t>& ids);
// An input that accepts one of the types, or an output of one of them; no wildcard.
bool PinMatchesTypes(int32_t pin_id, const std::vector<int32_t>& types);
// Whether a link dragged from one pin may be made on the other: one is an
// output and the other an input of another component, and the input accepts the
// output's type. The canvas lights a pin under a dragged link, and makes the link
// when it is dropped there, by this answer; pins without an owner refuse.
bool node_link_acceptable(int32_t dragged_pin, int32_t target_pin);
// Why node_link_acceptable refuses the link, for the user: "Cannot link
// <node>.<pin> (<types>) to <node>.<pin> (<types>): <reason>", the output side
// first when there is one, each pin with its type (an input with the types it
// accepts). Empty when the link is acceptable or a pin has no owner.
std::string node_link_refusal(int32_t dragged_pin, int32_t target_pin);
// A pin type's name as the editor shows it ("post effect", "texture"; "type N"
// for a code without a name).
std::string pin_type_name(int32_t type);
// Visitor for CvarTreeVisit: a non-zero uuid gets a fresh one. Returns false.
bool assign_fresh_cvar_uuid(Cvar* cvar);
