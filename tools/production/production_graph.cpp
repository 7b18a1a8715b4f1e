/*
 * Edits a project's node graph from code: nodes are created by type key, pins and parameters are
 * found by name, and values and keyframes are written to what was found. A failed lookup throws
 * BuildError with the name that was not found, so a misspelt path stops the build. Nodes must
 * exist before they are connected, and a parameter needs a key before its track can be made
 * linear. Nothing is rolled back on a throw: nodes and connections made earlier stay in the
 * project.
 */
#include "production/production_graph.h"

#include <algorithm>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "sequencer/keyframes.h"

namespace production {
namespace {

// The parts are views into the caller's text, so they must not outlive it. "Volumetric Fog/Trace
// Step" gives two parts, "a/" gives just "a", and an empty path gives none.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    // Must leave before the next line: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string describe(const EngineComponent* component) {
  return component ? "<" + component->name + ">" : "<null component>";
}

}  // namespace

EngineComponent* node_add(std::string_view type_key, const std::string& name, float x, float y) {
  const int32_t row = node_type_find(type_key);
  if (row < 0) throw BuildError("no node type " + std::string(type_key));
  EngineComponent* component = node_type_create(row, name);
  if (!component) throw BuildError("node type " + std::string(type_key) + " has no class in this build");
  component_add_child_input(component);
  component_add_entity_output(component);
  component->editor_x = x;
  component->editor_y = y;
  // From here on, searches through the component list can find the node, so its pins and position
  // are set first.
  current_components()->push_back(component);
  graph_structure_changed();
  return component;
}

void connect(EngineComponent* from, std::string_view output, EngineComponent* to, std::string_view input) {
  if (!from || !to) throw BuildError("connection with a missing component");
  auto out = std::find_if(from->outputs.begin(), from->outputs.end(),
                          [&](const OutputPin* pin) { return pin->name == output; });
  if (out == from->outputs.end()) throw BuildError(describe(from) + " has no output " + std::string(output));
  InputPin* in = to->FindInputPin(std::string(input));
  if (!in) throw BuildError(describe(to) + " has no input " + std::string(input));
  if (!component_connect_from_editor(to, in, (*out)->id)) {
    throw BuildError("could not connect " + describe(from) + " to " + describe(to));
  }
  graph_structure_changed();
}

// Wires the snippet's first static output, whatever its name, so the caller names just the
// renderer's input.
EngineComponent* snippet_attach(std::string_view type_key, const std::string& name, EngineComponent* renderer,
                                std::string_view input, float x, float y) {
  EngineComponent* snippet = node_add(type_key, name, x, y);
  if (snippet->static_outputs.empty()) throw BuildError("<" + name + "> publishes nothing");
  connect(snippet, snippet->static_outputs.front()->name, renderer, input);
  return snippet;
}

// All parts but the last pick child branches; the last is looked up in the branch reached.
// "materials/Material 0/roughness" descends twice, then finds "roughness".
Cvar* param(EngineComponent* component, std::string_view path) {
  if (!component || !component->GetCvarTree()) throw BuildError(describe(component) + " has no parameters");
  const std::vector<std::string_view> parts = split(path);
  const CvarTreeNode* branch = component->GetCvarTree();
  // Written as i + 1 < size because size() - 1 would wrap around for an empty path.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto child = std::find_if(branch->children.begin(), branch->children.end(),
                              [&](const CvarTreeNode* node) { return node->name == parts[i]; });
    if (child == branch->children.end()) {
      throw BuildError(describe(component) + " has no parameter branch " + std::string(parts[i]));
    }
    branch = *child;
  }
  Cvar* cvar = parts.empty() ? nullptr : CvarTreeNodeFindCvar(parts.back(), branch);
  if (!cvar) throw BuildError(describe(component) + " has no parameter " + std::string(path));
  return cvar;
}

// Components not listed keep their value: {2.0f} changes value[0] alone. Values past the fourth
// are ignored, and the component is notified once, after the last write.
void set(EngineComponent* component, Cvar* cvar, std::initializer_list<float> values) {
  if (!cvar) throw BuildError(describe(component) + ": no parameter to set");
  size_t i = 0;
  for (float v : values) {
    if (i < 4) cvar->value[i++] = v;
  }
  component->OnCvarChanged(cvar);
}

void set(EngineComponent* component, std::string_view path, std::initializer_list<float> values) {
  set(component, param(component, path), values);
}

void set_text(EngineComponent* component, std::string_view path, const std::string& text) {
  Cvar* cvar = param(component, path);
  cvar->text = text;
  component->OnCvarChanged(cvar);
}

void key(Cvar* cvar, int32_t frame, std::initializer_list<float> values) {
  if (!cvar) throw BuildError("no parameter to key");
  // Starts from the parameter's present value, so a short list keys the rest as they stand: {9} on
  // {1, 2, 3, 4} stores {9, 2, 3, 4}. Any set() meant to show in the key has to come first.
  KeyValue value{cvar->value[0], cvar->value[1], cvar->value[2], cvar->value[3]};
  size_t i = 0;
  for (float v : values) {
    if (i < 4) value[i++] = v;
  }
  AddKeyframeValue(cvar, frame, value);
}

void key(EngineComponent* component, std::string_view path, int32_t frame, std::initializer_list<float> values) {
  key(param(component, path), frame, values);
}

// The flag belongs to the whole track, not to single keys.
void key_linear(Cvar* cvar, bool linear) {
  KeyframeTrack* track = keyframe_track_find(cvar);
  if (!track) throw BuildError("parameter " + (cvar ? cvar->name : std::string("?")) + " has no keys");
  track->linear = linear;
}

}  // namespace production
