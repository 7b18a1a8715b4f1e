// The base of every node: `EngineComponent`, with its identity, pins, tags,
// editor placement and the 21 virtual operations through which the graph core,
// the frame renderer, the timeline and the editor drive it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/graph/pin_connections.h"
#include "engine/graph/resource.h"
#include "system/timestep.h"

struct Cvar;
struct CvarTreeNode;
// Per-frame request lists of the frame renderer; the update pass hands them through.
struct RenderPassRequestList;
// The frame renderer's pass collection (only the scene player answers it).
struct ScenePassCollection;
struct ScenePassContext;

// Forbids copying and assignment.
class NonAssignable {
 protected:
  NonAssignable() = default;
  ~NonAssignable() = default;

 public:
  NonAssignable(const NonAssignable&) = delete;
  NonAssignable& operator=(const NonAssignable&) = delete;
};

struct InputPin {
  Cvar* exposed = nullptr;  // the graph-exposed parameter this input stands for, or null
  int32_t id = 0;
  int32_t multi = 0;  // non-zero: the input takes a list of connections
  std::string name;   // inputs are found by exact, case-sensitive name
  std::vector<int32_t> accepted_types;
  // Ids of connected output pins; changed only through the calls of
  // engine/graph/pin_connections.h.
  PinConnections connections;

  InputPin(std::string pin_name, std::vector<int32_t> accepted, int32_t multi_flag);
  ~InputPin();
  InputPin(const InputPin&) = delete;
  InputPin& operator=(const InputPin&) = delete;
};

// Flags of an output pin that the node editor reads: the canvas draws a thumbnail
// of the texture a pin with kPinFlagThumbnail publishes (the last such texture
// output of a node), 64 x 64 with kPinFlagSquare, else 64 high with the texture's
// aspect. Nodes set them when they add their outputs.
inline constexpr int32_t kPinFlagThumbnail = 1;
inline constexpr int32_t kPinFlagSquare = 2;

struct OutputPin {
  int32_t id = 0;
  std::string name;
  int32_t type = 0;
  Resource* record = nullptr;  // the published record; null until the node sets it
  int32_t flags = 0;           // kPinFlagThumbnail, kPinFlagSquare

  OutputPin(std::string pin_name, int32_t resource_type);
};

// Load states (graph manager).
enum ComponentLoadState : int32_t { kComponentNew = 0, kComponentResolving = 2, kComponentReady = 4 };

class EngineComponent : public NonAssignable {
 public:
  EngineComponent(int32_t type_index, std::string component_name);
  virtual ~EngineComponent();

  // --- virtual operations, in slot order -------------------------------------
  /* 0 */ virtual CvarTreeNode* GetCvarTree() = 0;
  /* 1 */ virtual bool GetTransformCvars(Cvar** position, Cvar** rotation, Cvar** scale);
  /* 2 */ virtual bool GetInstanceTransformCvars(int instance, Cvar** position, Cvar** rotation, Cvar** scale);
  /* 3 */ virtual void OnInputConnected(int input_pin_id) = 0;
  /* 4 */ virtual void OnInputDisconnected(int input_pin_id) = 0;
  /* 5 */ virtual std::string GetTypeName();
  /* 6 */ virtual InputPin* FindInputPin(const std::string& name);
  /* 7 */ virtual bool ConnectInput(const std::string& input_name, int32_t output_pin_id);
  /* 8 */ virtual void RefreshInputs();
  /* 9 */ virtual void ConfigurationLoaded();
  /* 10 */ virtual void Process(RenderPassRequestList* requests, Timestep timestep);
  // Asked by a project frame of the components of the scene player's node type
  // only (engine/renderer/frame_renderer.h).
  /* 11 */ virtual void BuildScenePasses(ScenePassCollection* passes, ScenePassContext* context);
  /* 12 */ virtual void OnCvarChanged(Cvar* cvar);
  /* 13 */ virtual bool VariableResourceReplaced(Cvar* cvar, Resource* old_record, Resource* new_record);
  /* 14 */ virtual void OnCvarExposureChanged(Cvar* cvar);
  /* 15 */ virtual void OnInputChanged(int input_pin_id);
  /* 16 */ virtual void SetSelected(bool selected);
  /* 17 */ virtual void RepublishOutputs();
  /* 18 */ virtual bool SkipFrameUpdate();
  /* 19 */ virtual bool ReservedQuery();
  /* 20 */ virtual std::vector<int32_t> GetTransformedSurfaceIds();

  // --- fields ---------------------------------------------------------------
  int32_t frame_stamp = 0;     // stamp of the update pass that last processed it
  int32_t type_index = 120;    // row of the node-type table ("Invalid" until set)
  int32_t load_state = kComponentNew;
  int32_t id = 0;
  int32_t parent_id = 0;       // 0 = none; saved as "parent_id"
  bool selected = false;
  bool in_panel = false;
  uint64_t uuid = 0;
  std::string name;
  std::vector<InputPin*> static_inputs;
  std::vector<OutputPin*> static_outputs;
  std::vector<InputPin*> dynamic_inputs;
  std::vector<OutputPin*> dynamic_outputs;
  std::vector<InputPin*> inputs;    // static, dynamic, then "child"
  std::vector<OutputPin*> outputs;  // static, dynamic, then "entity"
  std::vector<std::string> tags;
  InputPin* child_input = nullptr;
  OutputPin* entity_output = nullptr;
  float editor_x = 0.0f;
  float editor_y = 0.0f;
  bool collapsed = false;
  // Why the frame skips its work (its text held the device in an earlier run,
  // engine/graph/held_nodes.h); empty while it runs. Not saved.
  std::string kept_from_running;
  // Why the last build of its own program failed, with the status told with it,
  // and whether the node shows it (engine/graph/build_failure.h); empty after a
  // build that succeeded. Not saved.
  std::string build_failure;
  int32_t build_failure_status = 0;
  bool build_failure_shown = false;

  // Bookkeeping of the graph manager's walks (cycle detection); not saved.
  int32_t walk_stamp = 0;
  bool cycle_reported = false;         // the update pass found it on its own walk
  bool parent_cycle_reported = false;  // its parent chain loops back to it
  // Its position was said to be made finite where it was stored
  // (engine/graph/finite_values.h); not saved.
  bool nonfinite_position_said = false;
};

// Creates an output pin, appends it to the static outputs and rebuilds the lists.
OutputPin* EngineComponentAddPin(EngineComponent* component, std::string name, int32_t resource_type);
// Creates an input pin, appends it to the static inputs and rebuilds the lists.
InputPin* component_add_input(EngineComponent* component, std::string name, std::vector<int32_t> accepted,
                              int32_t multi);
// Refills the all-inputs and all-outputs lists.
void component_lists_rebuild(EngineComponent* component);
// The "child" input (multi, type 21) for a component with transform parameters, else null.
InputPin* component_add_child_input(EngineComponent* component);
// The "entity" output (type 21) publishing an EntityResource, else null.
OutputPin* component_add_entity_output(EngineComponent* component);
// A dynamic input standing for a graph-exposed parameter (null: "<dummy>", a value input).
InputPin* component_add_exposed_input(EngineComponent* component, Cvar* cvar);
// Makes the input of every graph-exposed parameter of the component's tree that
// no input stands for yet, as exposing it by hand does (a parameter without a
// unique id gets one), in the tree's order, and rebuilds the lists once. For a
// component whose parameters were read with their exposed flags (a paste, a
// clone, a graph file that lists no input for the parameter). Nothing for a
// null component or one without a tree.
void component_add_exposed_inputs(EngineComponent* component);
// Sorts every connection list by the editor y of the connected outputs' owners
// (in the current project); true when any order changed.
bool input_connections_sort(EngineComponent* component);

// While one of these lives, input_connections_sort does nothing (the graph
// loader connects by the file's ids first and sorts once they are remapped).
class ConnectionSortSuspension {
 public:
  ConnectionSortSuspension();
  ~ConnectionSortSuspension() { end(); }
  void end();
  ConnectionSortSuspension(const ConnectionSortSuspension&) = delete;
  ConnectionSortSuspension& operator=(const ConnectionSortSuspension&) = delete;

 private:
  bool active_ = true;
};

// The editor's connect and disconnect rules: a single input's list is replaced,
// a multi input gets the id appended unless present; then the lists are sorted
// and OnInputConnected runs. Disconnecting removes the id and calls OnInputDisconnected.
bool component_connect_from_editor(EngineComponent* component, InputPin* pin, int32_t output_pin_id);
bool component_disconnect_from_editor(EngineComponent* component, InputPin* pin, int32_t output_pin_id);
