// The graph manager: works on the current project's component list as a graph.
// Resolves components after a graph load (upstream first, then each one's saved
// parameters), runs the per-frame update pass, copies values and resource names
// along connections into exposed parameters (telling the owner when a copy
// changed one), tells the consumers of an output of its changes, and fans
// registry events out to the components whose parameters name the affected
// record.
//
// Cycles (connections that lead back to a component already on the walk, parent
// chains that loop) are reported once and never entered again.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/graph/resource_registry.h"
#include "system/hash_map.h"
#include "system/log_lines.h"
#include "system/timestep.h"

class EngineComponent;
struct CvarApplyLines;
struct CvarTreeNode;
struct Cvar;
struct InputPin;
struct OutputPin;
struct RenderPassRequestList;

// Tells the current project's components of a record's change: those whose
// resource parameters name it by its own name or by one of its aliases in the
// current registry (RegistryRecords::add_alias); for a replacement, by the old
// record's name or the aliases the new one took over.
class GraphManager : public ResourceModifiedListener, public ResourceReplacedListener {
 public:
  void OnResourceModified(Resource* record) override;
  void OnResourceReplaced(Resource* old_record, Resource* new_record) override;
};
// The one process-wide graph manager.
GraphManager& graph_manager();

class ComponentStatusListener {
 public:
  virtual void OnComponentStatus(uint64_t component_uuid, int32_t status, const std::string& text) = 0;
  virtual ~ComponentStatusListener() = default;
};
void component_status_listener_add(ComponentStatusListener* listener);
// Calls every registered listener with the component's unique id, the status and the text.
void component_status_notify(EngineComponent* component, int32_t status, const std::string& text);

// The owning component of a pin id (input or output) in the current project, or null.
EngineComponent* component_find_by_pin(int32_t pin_id);
// The output pin with that id in the current project, or null.
OutputPin* output_pin_find(int32_t pin_id);
// The input pin with that id in the current project, or null.
InputPin* input_pin_find(int32_t pin_id);
// The component with that id in the current project, or null. Like the pin
// look-ups, one look-up in an index kept in step with the list (no scan).
EngineComponent* component_find_by_id(int32_t id);
// The current project's components of the node type, in list order, from the
// same index (valid until the structure changes): nodes that ask every frame
// whether their kind is alone cost the kind's count, not the project.
std::span<EngineComponent* const> component_type_list(int32_t type_index);
// Tells a change of the output: calls OnInputChanged for every input pin (of the
// current components) that lists the output id. The pins are found in the graph's
// consumer index (pin_connections.h), which every change of a connection keeps
// current: the cost is the output's consumers, not the list, in a frame, a load
// or the editor alike.
//
// The outermost call opens a change, which it tells before it returns. A call
// made while a change is told (a consumer's callback, such as a relay telling its
// own consumers) joins that change: its consumers are queued and told before the
// outermost call returns, not before this call returns. Within one change each
// input pin is told at most once, however many of the change's outputs it lists
// and however many paths lead to it (the outputs an input is told of are gathered
// at a constant cost each: K relays told into one input cost K, not K^2); waiting
// inputs are told upstream first (an input is told after every waiting input of a
// component upstream of it), then in the order of the list and of each
// component's inputs. A cycle is told round once. A consumer removed, or whose input no longer lists the output, by an
// earlier callback of the change is not told.
void notify_output_consumers(int32_t output_pin_id);
// While the change being told calls the component's OnInputChanged for that
// input: the outputs listed by the input whose change it is told of, each once,
// valid until the callback returns. Empty for any other call (OnInputChanged
// called directly): the consumer then takes all its inputs again.
std::span<const int32_t> notified_outputs(const EngineComponent* component, int32_t input_pin_id);

// The components of the current list that hold `name` in a parameter of type
// Resource, each once, in list order (the order in which a change of the record
// is told). Found from the parameters that hold the name (cvar_resource_holders)
// and their owners, so the cost is those parameters, not the list nor every
// component's parameters. The parameters are the component's to find in its tree:
// a component is listed when the tree's calls last put such a parameter in its
// tree, and may hold it no longer.
std::vector<EngineComponent*> components_naming_resource(std::string_view name);

// One listing of an output by an input pin.
struct OutputConsumer {
  EngineComponent* component = nullptr;
  InputPin* pin = nullptr;
};
// The listings of the output by inputs of the current components, one per
// listing, in the order of the component list and of each component's inputs
// (an input's listings follow each other), from the consumer index.
std::vector<OutputConsumer> output_consumers(int32_t output_pin_id);
// The scene parent of the component: the first component, in list order, whose
// "child" input lists the component's entity output, or null. From the consumer
// index: the cost of the entity output's consumers.
EngineComponent* component_scene_parent(const EngineComponent* component);

// Saved "variables" of the components of one graph load.
using ComponentVariablesMap = HashMap<EngineComponent*, const nlohmann::json*>;
// The lines that the resolution of one load writes per component and per
// connection, each kind counted past its first lines (system/log_lines.h), and
// the counts of its parameter applies (null: each apply counts its own).
struct ResolutionLines {
  LogLineCount resolving{"Components resolved"};
  LogLineCount configured{"Components configured"};
  LogLineCount followed{"Connections followed"};
  LogLineCount missing{"Connections to no component", LogLevel::kWarning};
  CvarApplyLines* apply = nullptr;
};
// Dependency resolution of one component after a load: its upstream components
// first, then RefreshInputs, the saved parameters and ConfigurationLoaded. The
// lines it writes are counted in `lines` (null: a count of its own).
void resolve_for_component(EngineComponent* component, const ComponentVariablesMap& variables,
                           ResolutionLines* lines = nullptr);

// The per-frame update of one component and everything upstream of it, each at
// most once per stamp.
void process_engine_component(RenderPassRequestList* requests, EngineComponent* component, Timestep timestep,
                              int32_t stamp);

// The process-wide frame stamp counter (0 at start): advanced by one for every
// project render; returns the new stamp.
int32_t frame_stamp_advance();
int32_t frame_stamp_current();
// One update pass over the current project: a new stamp, then every component of
// the current list, in order, that does not skip per-frame updates.
void graph_update_pass(RenderPassRequestList* requests, Timestep timestep);

// The component whose id is the component's parent id, in the current project, or null.
EngineComponent* component_parent(EngineComponent* component);
// The parent chain from the component's parent upwards; a loop is reported once
// and cut where it closes.
std::vector<EngineComponent*> component_parent_chain(EngineComponent* component);
// Every component downstream (consumers of its outputs, theirs and so on), each
// once, breadth-first; one downstream of itself is reported once per run.
std::vector<EngineComponent*> component_downstream(EngineComponent* component);

// Anything that adds or removes components or pins calls this, so the pin
// look-up index is rebuilt (component construction, destruction and
// component_lists_rebuild do it themselves).
void graph_structure_changed();
// A number that changes with every graph_structure_changed: holders of something
// looked up in a component list compare it to know when to look again.
uint64_t graph_structure_generation();
