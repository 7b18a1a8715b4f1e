/*
 * Holds the single editor object and the functions that connect graph components to their nodes on
 * a canvas. Positions travel both ways: stored coordinates go to the canvas when it is first shown
 * or a node is placed, and come back through PersistLayoutForGraph, with non-finite values caught
 * when placing and when reading back. Status texts collect under a component's uuid until the
 * window clears them at the end of its frame, so the tooltip functions must run before that. Link
 * checks and upstream walks go from pin ids to owners through the graph's look-ups, and deletion
 * here only unlinks components, leaving their destruction to the caller.
 */
#include "ui/node_editor.h"

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "engine/graph/build_failure.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/finite_values.h"
#include "engine/graph/identity.h"
#include "engine/graph/project.h"
#include "engine/graph/resource.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/strings.h"
#include "ui/node_canvas.h"
#include "ui/ui_text.h"

namespace {

// The one node editor (none until node_editor_create). Its canvases go through
// EditorContextFree, so the widget context, if it is still there, never points
// to a freed one.
struct NodeEditorState {
  std::unique_ptr<NodeEditor> editor;
  ~NodeEditorState() {
    if (!editor) return;
    // release() empties each owning pointer, so the map's own destruction afterwards finds nothing
    // left to free and no canvas is freed twice.
    for (auto& [project, canvas] : editor->canvases) node_canvas::EditorContextFree(canvas.release());
  }
};

std::unique_ptr<NodeEditor>& editor_slot() { return process_state<NodeEditorState>().editor; }

}  // namespace

EngineComponent* node_editor_component_by_id(int32_t id) { return component_find_by_id(id); }

void NodeEditor::OnComponentStatus(uint64_t component_uuid, int32_t status, const std::string& text) {
  std::vector<ComponentStatusMessage>& messages = status_messages[component_uuid];
  // The earliest messages win: with a limit of 11, a twelfth in the same frame is dropped. Room
  // comes back when the window clears the map.
  if (messages.size() >= kStatusMessagesPerComponent) return;
  messages.push_back(ComponentStatusMessage{status, text});
}

namespace {

// A message that is only the word that all is well.
bool says_nothing(const ComponentStatusMessage& m) { return m.status == 0 && m.text.empty(); }

}  // namespace

bool node_status_shown(const NodeEditor& editor, const EngineComponent& component) {
  // Asked first because a build failure outlasts the frame, while the messages below are cleared
  // with each window frame.
  if (!component_build_failure(&component).empty()) return true;
  const auto it = editor.status_messages.find(component.uuid);
  return it != editor.status_messages.end() &&
         std::any_of(it->second.begin(), it->second.end(), [](const auto& m) { return !says_nothing(m); });
}

// The result holds views, not copies. Those of messages point into editor.status_messages, so they
// must be used before that map is changed or cleared.
std::vector<std::string_view> node_status_texts(const NodeEditor& editor, const EngineComponent& component) {
  std::vector<std::string_view> texts;
  const std::string_view failure = component_build_failure(&component);
  const int32_t failure_status = component_build_failure_status(&component);
  if (!failure.empty()) texts.push_back(failure);
  const auto it = editor.status_messages.find(component.uuid);
  if (it == editor.status_messages.end()) return texts;
  for (const ComponentStatusMessage& m : it->second) {
    if (says_nothing(m)) continue;
    // The failure was also told in the frame it happened in.
    if (!failure.empty() && m.status == failure_status && m.text == failure) continue;
    texts.push_back(m.text);
  }
  return texts;
}

std::string node_status_tooltip(const NodeEditor& editor, const EngineComponent& component) {
  const std::vector<std::string_view> texts = node_status_texts(editor, component);
  if (texts.empty()) return {};
  // Room kept for the count of the texts left out.
  constexpr size_t kCountRoom = 32;
  constexpr size_t kLeastShown = 64;
  std::string tip = "Component Error";
  size_t shown = 0;
  for (const std::string_view text : texts) {
    // The subtraction is unsigned and would wrap if the tip outgrew the limit. It holds because
    // each piece added below is asked to fit the room computed here.
    const size_t room = kUiTextShownBytes - kCountRoom - tip.size();
    if (room < kLeastShown) break;
    // A quarter of the limit at most goes to one text, so a single long message cannot push out
    // those after it.
    tip += ui_text_shown_between("\n", text, "", std::min(room, kUiTextShownBytes / 4));
    ++shown;
  }
  // The fixed characters take 12 bytes and a 64-bit count at most 20 digits, which together just
  // fill kCountRoom.
  if (shown < texts.size()) tip += "\n... (" + std::to_string(texts.size() - shown) + " more)";
  return tip;
}

// The project picks the canvas, but the components come from current_components(), so the caller
// must pass the project whose list is current. The chosen canvas stays the current one afterwards.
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
    ImVec2 pos = node_canvas::GetNodeGridSpacePos(c->id);
    // The saved place is finite, and the canvas keeps the same one.
    if (component_position_keep_finite(c, &pos.x, &pos.y, FiniteSource::kEdit)) {
      node_canvas::SetNodeGridSpacePos(c->id, pos);
    }
    c->editor_x = pos.x;
    c->editor_y = pos.y;
  }
}

void node_editor_create() {
  if (editor_slot()) return;
  // The widget context has to exist before a canvas can be made in it; one that is already there
  // is kept.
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
    // An id whose component has left the graph is skipped, so the result can be shorter than the
    // list of selected ids.
    if (const EngineComponent* c = node_editor_component_by_id(id)) uuids.push_back(c->uuid);
  }
  return uuids;
}

void node_editor_flags_set(const EngineComponent* component) {
  NodeEditor* editor = node_editor();
  // The id is stored rather than the pointer, so a component deleted before the next frame is
  // simply not found. Repeats are allowed here and are dropped by the readers.
  if (editor && component) editor->flagged.push_back(component->id);
}

std::vector<int32_t> node_editor_flagged_ids() {
  std::vector<int32_t> ids;
  const NodeEditor* editor = node_editor();
  if (!editor) return ids;
  HashSet<int32_t> seen;
  for (int32_t id : editor->flagged) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

EngineComponent* pin_owner(int32_t pin_id) { return component_find_by_pin(pin_id); }

void SyncNodePositionsToEditor() {
  ComponentList* list = current_components();
  if (!list || !node_canvas::ContextExists()) return;
  for (EngineComponent* c : *list) {
    node_canvas::SetNodeGridSpacePos(c->id, ImVec2(c->editor_x, c->editor_y));
    // This only adds to the canvas selection and never clears it, which suits the fresh canvas the
    // window calls it for.
    if (c->selected) node_canvas::SelectNode(c->id);
  }
}

void SetNodeEditorPosition(EngineComponent* component, float offset_x, float offset_y) {
  if (!component) return;
  ImVec2 panning(0, 0);
  if (node_canvas::ContextExists()) panning = node_canvas::EditorContextGetPanning();
  // Taking the panning away puts the node at the same place in the view however far the canvas is
  // scrolled: with a panning of (-100, 50) and no offset, the node goes to grid position (500,
  // 150).
  float x = 400.0f - panning.x + offset_x;
  float y = 200.0f - panning.y + offset_y;
  // Runs before both writes, so the canvas and the component receive the same corrected position.
  component_position_keep_finite(component, &x, &y, FiniteSource::kEdit);
  if (node_canvas::ContextExists()) node_canvas::SetNodeGridSpacePos(component->id, ImVec2(x, y));
  component->editor_x = x;
  component->editor_y = y;
}

std::vector<EngineComponent*> DeleteNodeAndLinks(const std::vector<int32_t>& component_ids) {
  std::vector<EngineComponent*> doomed;
  ComponentList* list = current_components();
  if (!list) return doomed;
  // All of them at once: one pass over the project, however many go (a
  // deletion each would walk the project once per node).
  HashSet<const EngineComponent*> going;
  HashSet<int32_t> doomed_outputs;
  for (int32_t id : component_ids) {
    EngineComponent* c = node_editor_component_by_id(id);
    // Inserting into the set also filters repeated ids, so a component cannot appear twice in the
    // result and be destroyed twice.
    if (!c || !going.insert(c).second) continue;
    doomed.push_back(c);
    for (const OutputPin* pin : c->outputs) doomed_outputs.insert(pin->id);
  }
  if (doomed.empty()) return doomed;
  const auto from_doomed = [&](int32_t id) { return doomed_outputs.contains(id); };
  for (EngineComponent* consumer : *list) {
    // Links between two components that both go are left as they are, and neither is told of a
    // disconnection.
    if (going.contains(consumer)) continue;
    for (InputPin* pin : consumer->inputs) {
      // Consumers hear of the loss while the removed components still exist and are still in the
      // list.
      if (input_connections_remove_if(pin, from_doomed)) consumer->OnInputDisconnected(pin->id);
    }
  }
  // The components that stay keep their relative order.
  list->erase(std::remove_if(list->begin(), list->end(), [&](const EngineComponent* c) { return going.contains(c); }),
              list->end());
  graph_structure_changed();
  return doomed;
}

// The set doubles as the record of visited nodes. Calling this for several components with one set
// walks shared inputs once, but a component already in the set is not walked again.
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
        // Marked when pushed, not when popped, so a node reached by two paths is stacked once and
        // a loop such as A to B to A ends.
        if (owner && ids.insert(owner->id).second) pending.push_back(owner);
      }
    }
  }
}

bool PinMatchesTypes(int32_t pin_id, const std::vector<int32_t>& types) {
  const auto listed = [&](int32_t type) { return std::find(types.begin(), types.end(), type) != types.end(); };
  if (const InputPin* pin = input_pin_find(pin_id)) {
    return std::any_of(pin->accepted_types.begin(), pin->accepted_types.end(), listed);
  }
  const OutputPin* pin = output_pin_find(pin_id);
  return pin && listed(pin->type);
}

bool node_link_acceptable(int32_t dragged_pin, int32_t target_pin) {
  // Asked for every pin drawn while a link is dragged: each pin is one look-up,
  // never a walk through its node's pins.
  EngineComponent* dragged_owner = pin_owner(dragged_pin);
  EngineComponent* target_owner = pin_owner(target_pin);
  if (!dragged_owner || !target_owner || dragged_owner == target_owner) return false;
  const OutputPin* output = output_pin_find(dragged_pin);
  const InputPin* input = input_pin_find(target_pin);
  // The dragged pin is not an output, so the roles are tried the other way round. Two inputs still
  // leave output null, and two outputs leave input null; both are refused below.
  if (!output) {
    output = output_pin_find(target_pin);
    input = input_pin_find(dragged_pin);
  }
  if (!output || !input) return false;
  // Plain equality: ResourceType::Any gets no special treatment and must itself be listed to
  // match.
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
  // A code outside the table still gets a readable name, for example "type 99" for 99.
  return fmt::format("type {0}", type);
}

std::string node_link_refusal(int32_t dragged_pin, int32_t target_pin) {
  if (node_link_acceptable(dragged_pin, target_pin)) return {};
  const EngineComponent* dragged_owner = pin_owner(dragged_pin);
  const EngineComponent* target_owner = pin_owner(target_pin);
  if (!dragged_owner || !target_owner) return {};
  // "<node>.<pin> (<types>)" of either kind of pin.
  const auto describe = [](const EngineComponent* owner, int32_t id) {
    if (const OutputPin* out = output_pin_find(id)) {
      return fmt::format("{0}.{1} ({2})", text_shown(owner->name), text_shown(out->name), pin_type_name(out->type));
    }
    const InputPin* in = input_pin_find(id);
    if (!in) return fmt::format("{0}.{1}", text_shown(owner->name), id);
    std::string types;
    for (size_t k = 0; k < in->accepted_types.size(); ++k) {
      // The last type is joined by "or" and the earlier ones by commas, so three types read
      // "light, camera or value".
      if (k > 0) types += k + 1 == in->accepted_types.size() ? " or " : ", ";
      types += pin_type_name(in->accepted_types[k]);
    }
    return fmt::format("{0}.{1} ({2})", text_shown(owner->name), text_shown(in->name), types.empty() ? "none" : types);
  };
  const bool dragged_output = output_pin_find(dragged_pin) != nullptr;
  const bool target_output = output_pin_find(target_pin) != nullptr;
  // The output side first, as the link would run.
  const bool swap = !dragged_output && target_output;
  const std::string from = swap ? describe(target_owner, target_pin) : describe(dragged_owner, dragged_pin);
  const std::string to = swap ? describe(dragged_owner, dragged_pin) : describe(target_owner, target_pin);
  // The same-node case is tested first because such pins may also be of one kind. With owners and
  // directions ruled out, only the types are left to blame.
  const char* reason = dragged_owner == target_owner ? "both pins are on the same node"
                       : dragged_output == target_output
                           ? (dragged_output ? "both pins are outputs" : "both pins are inputs")
                           : "the types differ";
  return fmt::format("Cannot link {0} to {1}: {2}", from, to, reason);
}

bool assign_fresh_cvar_uuid(Cvar* cvar) {
  // Used on a copied parameter tree, whose uuids would otherwise equal those of the source. A zero
  // uuid stays zero.
  if (cvar && cvar->uuid != 0) cvar->uuid = uuid_counter_next();
  return false;
}
