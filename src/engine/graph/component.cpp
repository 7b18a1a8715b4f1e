/*
 * Creates, lists and destroys a node's pins and orders the connections of its inputs. The static
 * and dynamic vectors, child_input and entity_output own the pins; `inputs` and `outputs` are flat
 * copies of those pointers, so a change to an owner must be followed by component_lists_rebuild
 * before lookups and sorting can see it. An input pin holds each connection as the id of an output
 * pin, and input_connections_sort places it by the editor y of that pin's owner.
 */
#include "engine/graph/component.h"

#include <algorithm>

#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/identity.h"
#include "engine/graph/node_types.h"
#include "system/hash_map.h"
#include "system/log.h"

InputPin::InputPin(std::string pin_name, std::vector<int32_t> accepted, int32_t multi_flag)
    : id(id_counter_next()), multi(multi_flag), name(std::move(pin_name)), accepted_types(std::move(accepted)) {}

// Whoever deletes a pin, its listings leave the consumer index with it.
InputPin::~InputPin() { input_connections_forget(this); }

OutputPin::OutputPin(std::string pin_name, int32_t resource_type)
    : id(id_counter_next()), name(std::move(pin_name)), type(resource_type) {}

EngineComponent::EngineComponent(int32_t type, std::string component_name)
    : type_index(type), name(std::move(component_name)) {
  id = id_counter_next();
  uuid = uuid_counter_next();
  graph_structure_changed();
}

EngineComponent::~EngineComponent() {
  // Pins are deleted through their owners and not through `inputs` and `outputs`, which hold the
  // same pointers and would delete each pin a second time.
  for (InputPin* pin : static_inputs) delete pin;
  for (InputPin* pin : dynamic_inputs) delete pin;
  for (OutputPin* pin : static_outputs) delete pin;
  for (OutputPin* pin : dynamic_outputs) delete pin;
  delete child_input;
  if (entity_output) {
    // OutputPin does not delete its record. This one was allocated by component_add_entity_output
    // for this component, so it is freed here, before the pin that points to it.
    delete entity_output->record;
    delete entity_output;
  }
  graph_structure_changed();
}

bool EngineComponent::GetTransformCvars(Cvar**, Cvar**, Cvar**) { return false; }
bool EngineComponent::GetInstanceTransformCvars(int, Cvar**, Cvar**, Cvar**) { return false; }

std::string EngineComponent::GetTypeName() {
  const NodeTypeEntry* entry = node_type_entry(type_index);
  return entry ? entry->type_key : std::string();
}

InputPin* EngineComponent::FindInputPin(const std::string& pin_name) {
  for (InputPin* pin : inputs) {
    if (pin->name == pin_name) {
      return pin;
    }
  }
  return nullptr;
}

bool EngineComponent::ConnectInput(const std::string& input_name, int32_t output_pin_id) {
  InputPin* pin = nullptr;
  for (InputPin* candidate : inputs) {
    if (candidate->name == input_name) {
      pin = candidate;
      break;
    }
  }
  if (!pin) {
    LOG_WARN("No pin %s found in component %s", input_name.c_str(), name.c_str());
    return false;
  }
  const auto& list = pin->connections;
  // An id that is already listed counts as connected, and the list keeps its order. Unlike
  // component_connect_from_editor, this path does not look at `multi` and does not call
  // OnInputConnected.
  if (std::find(list.begin(), list.end(), output_pin_id) != list.end()) {
    return true;
  }
  input_connection_append(pin, output_pin_id);
  input_connections_sort(this);
  return true;
}

void EngineComponent::RefreshInputs() {}
void EngineComponent::ConfigurationLoaded() {}
void EngineComponent::Process(RenderPassRequestList*, Timestep) {}
void EngineComponent::BuildScenePasses(ScenePassCollection*, ScenePassContext*) {}
void EngineComponent::OnCvarChanged(Cvar*) {}
bool EngineComponent::VariableResourceReplaced(Cvar*, Resource*, Resource*) { return false; }

// Brings the dynamic inputs in line with the parameter's graph_exposed flag: when it is set the
// parameter gets a pin, when it is clear the pin standing for it is removed.
void EngineComponent::OnCvarExposureChanged(Cvar* cvar) {
  if (!cvar) {
    return;
  }
  if (cvar->graph_exposed) {
    // An existing uuid is kept, so exposing a parameter again does not change its identity.
    if (cvar->uuid == 0) {
      cvar->uuid = uuid_counter_next();
    }
    component_add_exposed_input(this, cvar);
    return;
  }
  for (InputPin* pin : inputs) {
    if (pin->exposed != cvar) {
      continue;
    }
    auto it = std::find(dynamic_inputs.begin(), dynamic_inputs.end(), pin);
    if (it != dynamic_inputs.end()) {
      dynamic_inputs.erase(it);
      delete pin;
      // Until this rebuild, `inputs` still holds the pointer just deleted.
      component_lists_rebuild(this);
    }
    // Leaving here is required after a removal, since the rebuild has refilled the very vector
    // this loop walks.
    return;
  }
}

void EngineComponent::OnInputChanged(int) {}
void EngineComponent::SetSelected(bool) {}
void EngineComponent::RepublishOutputs() {}
bool EngineComponent::SkipFrameUpdate() { return true; }
bool EngineComponent::ReservedQuery() { return true; }
std::vector<int32_t> EngineComponent::GetTransformedSurfaceIds() { return {}; }

OutputPin* EngineComponentAddPin(EngineComponent* component, std::string pin_name, int32_t resource_type) {
  auto* pin = new OutputPin(std::move(pin_name), resource_type);
  component->static_outputs.push_back(pin);
  component_lists_rebuild(component);
  return pin;
}

InputPin* component_add_input(EngineComponent* component, std::string pin_name, std::vector<int32_t> accepted,
                              int32_t multi) {
  auto* pin = new InputPin(std::move(pin_name), std::move(accepted), multi);
  component->static_inputs.push_back(pin);
  component_lists_rebuild(component);
  return pin;
}

void component_lists_rebuild(EngineComponent* c) {
  // Only pointers are copied, so clearing frees nothing. The order matters to FindInputPin and
  // ConnectInput, which take the first match: a static input wins over a dynamic one of the same
  // name.
  c->inputs.clear();
  c->inputs.insert(c->inputs.end(), c->static_inputs.begin(), c->static_inputs.end());
  c->inputs.insert(c->inputs.end(), c->dynamic_inputs.begin(), c->dynamic_inputs.end());
  if (c->child_input) {
    c->inputs.push_back(c->child_input);
  }
  c->outputs.clear();
  c->outputs.insert(c->outputs.end(), c->static_outputs.begin(), c->static_outputs.end());
  c->outputs.insert(c->outputs.end(), c->dynamic_outputs.begin(), c->dynamic_outputs.end());
  if (c->entity_output) {
    c->outputs.push_back(c->entity_output);
  }
  graph_structure_changed();
}

InputPin* component_add_child_input(EngineComponent* c) {
  Cvar *position = nullptr, *rotation = nullptr, *scale = nullptr;
  // GetTransformCvars serves as a yes or no question here, and the three pointers it fills are not
  // used. With an existing pin the call returns that pin; without transform parameters it returns
  // null.
  if (c->child_input || !c->GetTransformCvars(&position, &rotation, &scale)) {
    return c->child_input;
  }
  c->child_input = new InputPin("child", {ResourceType::Entity}, 1);
  component_lists_rebuild(c);
  return c->child_input;
}

OutputPin* component_add_entity_output(EngineComponent* c) {
  Cvar *position = nullptr, *rotation = nullptr, *scale = nullptr;
  if (c->entity_output || !c->GetTransformCvars(&position, &rotation, &scale)) {
    return c->entity_output;
  }
  c->entity_output = new OutputPin("entity", ResourceType::Entity);
  c->entity_output->record = new EntityResource(c);
  component_lists_rebuild(c);
  return c->entity_output;
}

namespace {

// The exposed parameter's input, appended to the dynamic inputs; the caller
// rebuilds the component's lists.
InputPin* append_exposed_input(EngineComponent* c, Cvar* cvar) {
  InputPin* pin;
  // A resource parameter gets a single input that accepts just its own resource type, so a new
  // editor connection replaces the old one. Other parameters, and a null one, get a list input for
  // values.
  if (cvar && cvar->type == CvarType::Resource) {
    pin = new InputPin(cvar->name, {cvar->resource_type}, 0);
  } else {
    pin = new InputPin(cvar ? cvar->name : std::string("<dummy>"), {ResourceType::Value}, 1);
  }
  pin->exposed = cvar;
  c->dynamic_inputs.push_back(pin);
  return pin;
}

}  // namespace

InputPin* component_add_exposed_input(EngineComponent* c, Cvar* cvar) {
  InputPin* pin = append_exposed_input(c, cvar);
  component_lists_rebuild(c);
  return pin;
}

void component_add_exposed_inputs(EngineComponent* c) {
  CvarTreeNode* tree = c ? c->GetCvarTree() : nullptr;
  if (!tree) {
    return;
  }
  HashSet<const Cvar*> with_input;
  // Seeding the set from the present pins makes the call repeatable: a second run finds each
  // exposed parameter already in it and adds nothing.
  for (const InputPin* pin : c->inputs) {
    if (pin->exposed) with_input.insert(pin->exposed);
  }
  bool added = false;
  CvarTreeVisit(tree, [&](Cvar* cvar) {
    // The insert both tests and records, so a parameter that the walk meets twice still gets one
    // input.
    if (cvar->graph_exposed && with_input.insert(cvar).second) {
      if (cvar->uuid == 0) {
        cvar->uuid = uuid_counter_next();
      }
      append_exposed_input(c, cvar);
      added = true;
    }
    return false;  // on through the whole tree
  });
  // Once, not per input: a node with many exposed parameters costs their number.
  if (added) {
    component_lists_rebuild(c);
  }
}

namespace {
// A count and not a flag, so suspensions may overlap: with two alive it is 2, and ending one
// leaves 1, which still blocks sorting.
int sort_suspensions = 0;
}  // namespace

ConnectionSortSuspension::ConnectionSortSuspension() { ++sort_suspensions; }

void ConnectionSortSuspension::end() {
  // The destructor calls end() again after an explicit call; without this check the count would
  // drop twice and release another holder's suspension.
  if (active_) {
    active_ = false;
    --sort_suspensions;
  }
}

bool input_connections_sort(EngineComponent* c) {
  if (sort_suspensions > 0) {
    return false;
  }
  bool changed = false;
  std::vector<size_t> slots;
  std::vector<std::pair<float, int32_t>> known;
  for (InputPin* pin : c->inputs) {
    const auto& list = pin->connections;
    if (list.size() < 2) {
      continue;
    }
    // Ids whose owner is not found keep their places; the others are ordered
    // among the remaining places by their owners' editor y.
    slots.clear();
    known.clear();
    for (size_t i = 0; i < list.size(); ++i) {
      if (EngineComponent* owner = component_find_by_pin(list[i])) {
        slots.push_back(i);
        known.emplace_back(owner->editor_y, list[i]);
      }
    }
    // Stable, so connections whose owners share the same y keep their present order and repeated
    // sorts do not swap them.
    std::stable_sort(known.begin(), known.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<int32_t> sorted;
    // slots[k] is the k-th place that may change and known[k] the id that belongs there. For ids
    // {7, 9, 5}, with 7 at y 300, 5 at y 100 and no owner for 9, slots is {0, 2} and known becomes
    // 5, 7, which gives {5, 9, 7}.
    for (size_t k = 0; k < slots.size(); ++k) {
      if (list[slots[k]] == known[k].second) continue;
      // The list is copied at the first difference only. An empty `sorted` therefore means the
      // order was already right, and the pin's connections are not set again.
      if (sorted.empty()) sorted = list.ids();
      sorted[slots[k]] = known[k].second;
    }
    if (!sorted.empty()) {
      input_connections_set(pin, std::move(sorted));
      changed = true;
    }
  }
  return changed;
}

bool component_connect_from_editor(EngineComponent* c, InputPin* pin, int32_t output_pin_id) {
  if (!c || !pin) {
    return false;
  }
  if (pin->multi == 0) {
    input_connections_set(pin, {output_pin_id});
  } else if (std::find(pin->connections.begin(), pin->connections.end(), output_pin_id) ==
             pin->connections.end()) {
    input_connection_append(pin, output_pin_id);
  }
  // Sorting comes before the callback, so OnInputConnected sees the final order. The callback also
  // runs when the id was already listed.
  input_connections_sort(c);
  c->OnInputConnected(pin->id);
  return true;
}

bool component_disconnect_from_editor(EngineComponent* c, InputPin* pin, int32_t output_pin_id) {
  if (!c || !pin) {
    return false;
  }
  const auto& list = pin->connections;
  auto it = std::find(list.begin(), list.end(), output_pin_id);
  if (it == list.end()) {
    return false;
  }
  // One listing, as before: an id listed twice (a kept component's file) keeps its other.
  std::vector<int32_t> rest = list.ids();
  // The iterator belongs to the pin's own list, so it is turned into an index before being used on
  // the copy. Removing one id leaves the others in order, so no sort follows.
  rest.erase(rest.begin() + (it - list.begin()));
  input_connections_set(pin, std::move(rest));
  // Called once the list no longer holds this listing, so the component reads the remaining
  // connections.
  c->OnInputDisconnected(pin->id);
  return true;
}
