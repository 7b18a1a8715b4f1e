#include "ui/node_editor.h"

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/identity.h"
#include "engine/graph/project.h"
#include "engine/graph/resource.h"
#include "system/log.h"
#include "system/process_state.h"
#include "ui/node_canvas.h"

namespace {

// The one node editor (none until node_editor_create). Its canvases go through
// EditorContextFree, so the widget context, if it is still there, never points
// to a freed one.
struct NodeEditorState {
  std::unique_ptr<NodeEditor> editor;
  ~NodeEditorState() {
    if (!editor) return;
    for (auto& [project, canvas] : editor->canvases) node_canvas::EditorContextFree(canvas.release());
  }
};

std::unique_ptr<NodeEditor>& editor_slot() { return process_state<NodeEditorState>().editor; }

const OutputPin* output_of(const EngineComponent* c, int32_t id) {
  for (const OutputPin* pin : c->outputs) {
    if (pin->id == id) return pin;
  }
  return nullptr;
}

const InputPin* input_of(const EngineComponent* c, int32_t id) {
  for (const InputPin* pin : c->inputs) {
    if (pin->id == id) return pin;
  }
  return nullptr;
}

}  // namespace

EngineComponent* node_editor_component_by_id(int32_t id) {
  ComponentList* list = current_components();
  if (!list) return nullptr;
  for (EngineComponent* c : *list) {
    if (c && c->id == id) return c;
  }
  return nullptr;
}

void NodeEditor::OnComponentStatus(uint64_t component_uuid, int32_t status, const std::string& text) {
  std::vector<ComponentStatusMessage>& messages = status_messages[component_uuid];
  if (messages.size() >= kStatusMessagesPerComponent) return;
  messages.push_back(ComponentStatusMessage{status, text});
}

void NodeEditor::PersistLayoutForGraph(Project* project) {
  const auto it = canvases.find(project);
  if (it == canvases.end()) {
    LOG_WARN("No NodeEditor for project <%s>. Do not update graph layout", project ? project->name.c_str() : "");
    return;
  }
  node_canvas::EditorContextSet(it->second.get());
  ComponentList* list = current_components();
  if (!list) return;
  for (EngineComponent* c : *list) {
    // A node the canvas never showed keeps its stored position.
    if (!node_canvas::HasNode(c->id)) node_canvas::SetNodeGridSpacePos(c->id, ImVec2(c->editor_x, c->editor_y));
    const ImVec2 pos = node_canvas::GetNodeGridSpacePos(c->id);
    c->editor_x = pos.x;
    c->editor_y = pos.y;
  }
}

void node_editor_create() {
  if (editor_slot()) return;
  if (!node_canvas::ContextExists()) node_canvas::CreateContext();
  editor_slot() = std::make_unique<NodeEditor>();
}

NodeEditor* node_editor() { return editor_slot().get(); }

std::vector<int32_t> node_editor_selected_ids() {
  const NodeEditor* editor = node_editor();
  return editor ? editor->selected_ids : std::vector<int32_t>{};
}

std::vector<uint64_t> node_editor_selected_uuids() {
  std::vector<uint64_t> uuids;
  for (int32_t id : node_editor_selected_ids()) {
    if (const EngineComponent* c = node_editor_component_by_id(id)) uuids.push_back(c->uuid);
  }
  return uuids;
}

EngineComponent* pin_owner(int32_t pin_id) {
  ComponentList* list = current_components();
  if (!list) return nullptr;
  for (EngineComponent* c : *list) {
    for (const InputPin* pin : c->inputs) {
      if (pin->id == pin_id) return c;
    }
    for (const OutputPin* pin : c->outputs) {
      if (pin->id == pin_id) return c;
    }
  }
  return nullptr;
}

void SyncNodePositionsToEditor() {
  ComponentList* list = current_components();
  if (!list || !node_canvas::ContextExists()) return;
  for (EngineComponent* c : *list) {
    node_canvas::SetNodeGridSpacePos(c->id, ImVec2(c->editor_x, c->editor_y));
    if (c->selected) node_canvas::SelectNode(c->id);
  }
}

void SetNodeEditorPosition(EngineComponent* component, float offset_x, float offset_y) {
  if (!component) return;
  ImVec2 panning(0, 0);
  if (node_canvas::ContextExists()) panning = node_canvas::EditorContextGetPanning();
  const float x = 400.0f - panning.x + offset_x;
  const float y = 200.0f - panning.y + offset_y;
  if (node_canvas::ContextExists()) node_canvas::SetNodeGridSpacePos(component->id, ImVec2(x, y));
  component->editor_x = x;
  component->editor_y = y;
}

EngineComponent* DeleteNodeAndLinks(int32_t component_id) {
  ComponentList* list = current_components();
  EngineComponent* doomed = node_editor_component_by_id(component_id);
  if (!list || !doomed) return nullptr;
  std::vector<int32_t> doomed_outputs;
  for (const OutputPin* pin : doomed->outputs) doomed_outputs.push_back(pin->id);
  for (EngineComponent* consumer : *list) {
    if (consumer == doomed) continue;
    for (InputPin* pin : consumer->inputs) {
      auto& ids = pin->connections;
      const auto from_doomed = [&](int32_t id) {
        return std::find(doomed_outputs.begin(), doomed_outputs.end(), id) != doomed_outputs.end();
      };
      if (std::none_of(ids.begin(), ids.end(), from_doomed)) continue;
      ids.erase(std::remove_if(ids.begin(), ids.end(), from_doomed), ids.end());
      consumer->OnInputDisconnected(pin->id);
    }
  }
  list->erase(std::remove(list->begin(), list->end(), doomed), list->end());
  graph_structure_changed();
  return doomed;
}

void SelectInputsRecursive(EngineComponent* component, HashSet<int32_t>& ids) {
  // An explicit stack: a project file can chain as many nodes as it holds, far
  // more than calls nest on a thread's stack.
  std::vector<EngineComponent*> pending;
  if (component && ids.insert(component->id).second) pending.push_back(component);
  while (!pending.empty()) {
    EngineComponent* next = pending.back();
    pending.pop_back();
    for (const InputPin* pin : next->inputs) {
      for (int32_t output_id : pin->connections) {
        EngineComponent* owner = pin_owner(output_id);
        if (owner && ids.insert(owner->id).second) pending.push_back(owner);
      }
    }
  }
}

bool PinMatchesTypes(int32_t pin_id, const std::vector<int32_t>& types) {
  EngineComponent* owner = pin_owner(pin_id);
  if (!owner) return false;
  const auto listed = [&](int32_t type) { return std::find(types.begin(), types.end(), type) != types.end(); };
  for (const InputPin* pin : owner->inputs) {
    if (pin->id == pin_id) return std::any_of(pin->accepted_types.begin(), pin->accepted_types.end(), listed);
  }
  for (const OutputPin* pin : owner->outputs) {
    if (pin->id == pin_id) return listed(pin->type);
  }
  return false;
}

bool node_link_acceptable(int32_t dragged_pin, int32_t target_pin) {
  EngineComponent* dragged_owner = pin_owner(dragged_pin);
  EngineComponent* target_owner = pin_owner(target_pin);
  if (!dragged_owner || !target_owner || dragged_owner == target_owner) return false;
  const OutputPin* output = output_of(dragged_owner, dragged_pin);
  const InputPin* input = input_of(target_owner, target_pin);
  if (!output) {
    output = output_of(target_owner, target_pin);
    input = input_of(dragged_owner, dragged_pin);
  }
  if (!output || !input) return false;
  return std::find(input->accepted_types.begin(), input->accepted_types.end(), output->type) !=
         input->accepted_types.end();
}

std::string pin_type_name(int32_t type) {
  struct TypeName {
    int32_t type;
    const char* name;
  };
  static constexpr TypeName kNames[] = {
      {ResourceType::Any, "any"},
      {ResourceType::EnvironmentMap, "environment map"},
      {ResourceType::Component, "component"},
      {ResourceType::Object, "object"},
      {ResourceType::Light, "light"},
      {ResourceType::Camera, "camera"},
      {ResourceType::Value, "value"},
      {ResourceType::Particles, "particles"},
      {ResourceType::ParticleModifier, "particle modifier"},
      {ResourceType::Instances, "instances"},
      {ResourceType::PostEffect, "post effect"},
      {ResourceType::Layer, "layer"},
      {ResourceType::Texture, "texture"},
      {ResourceType::VertexModifier, "vertex modifier"},
      {ResourceType::Material, "material"},
      {ResourceType::SceneReference, "scene reference"},
      {ResourceType::Gradient, "gradient"},
      {ResourceType::InstanceModifier, "instance modifier"},
      {ResourceType::Entity, "entity"},
      {ResourceType::ModifierFactor, "modifier factor"},
  };
  for (const TypeName& n : kNames) {
    if (n.type == type) return n.name;
  }
  return fmt::format("type {0}", type);
}

std::string node_link_refusal(int32_t dragged_pin, int32_t target_pin) {
  if (node_link_acceptable(dragged_pin, target_pin)) return {};
  const EngineComponent* dragged_owner = pin_owner(dragged_pin);
  const EngineComponent* target_owner = pin_owner(target_pin);
  if (!dragged_owner || !target_owner) return {};
  // "<node>.<pin> (<types>)" of either kind of pin.
  const auto describe = [](const EngineComponent* owner, int32_t id) {
    if (const OutputPin* out = output_of(owner, id)) {
      return fmt::format("{0}.{1} ({2})", owner->name, out->name, pin_type_name(out->type));
    }
    const InputPin* in = input_of(owner, id);
    if (!in) return fmt::format("{0}.{1}", owner->name, id);
    std::string types;
    for (size_t k = 0; k < in->accepted_types.size(); ++k) {
      if (k > 0) types += k + 1 == in->accepted_types.size() ? " or " : ", ";
      types += pin_type_name(in->accepted_types[k]);
    }
    return fmt::format("{0}.{1} ({2})", owner->name, in->name, types.empty() ? "none" : types);
  };
  const bool dragged_output = output_of(dragged_owner, dragged_pin) != nullptr;
  const bool target_output = output_of(target_owner, target_pin) != nullptr;
  // The output side first, as the link would run.
  const bool swap = !dragged_output && target_output;
  const std::string from = swap ? describe(target_owner, target_pin) : describe(dragged_owner, dragged_pin);
  const std::string to = swap ? describe(dragged_owner, dragged_pin) : describe(target_owner, target_pin);
  const char* reason = dragged_owner == target_owner ? "both pins are on the same node"
                       : dragged_output == target_output
                           ? (dragged_output ? "both pins are outputs" : "both pins are inputs")
                           : "the types differ";
  return fmt::format("Cannot link {0} to {1}: {2}", from, to, reason);
}

bool assign_fresh_cvar_uuid(Cvar* cvar) {
  if (cvar && cvar->uuid != 0) cvar->uuid = uuid_counter_next();
  return false;
}
