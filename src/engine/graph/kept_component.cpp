#include "engine/graph/kept_component.h"

#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "system/json_input.h"

using nlohmann::json;

namespace {

std::string held_name(const json& object) {
  auto it = object.find("name");
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A position coordinate as the graph loader reads it (clamped to float range), so
// an untouched component compares equal to what was loaded.
float held_coordinate(const json& position, const char* key) {
  auto it = position.find(key);
  bool clamped = false;
  return it != position.end() && it->is_number() ? json_number_to_float(it->get<double>(), &clamped) : 0.0f;
}

}  // namespace

KeptComponent::KeptComponent(json object) : EngineComponent(kNodeTypeInvalid, held_name(object)), held_(std::move(object)) {
  if (auto visual = held_.find("visual"); visual != held_.end() && visual->is_object()) {
    if (auto position = visual->find("position"); position != visual->end() && position->is_object()) {
      loaded_x_ = held_coordinate(*position, "x");
      loaded_y_ = held_coordinate(*position, "y");
    }
    loaded_selected_ = visual->value("selected", false);
  }
  // The pins the file lists, in its order, so element i of "outputs" and
  // "inputs" is pin i of the combined lists, as it was for the class that saved it.
  // The lists are made once, after the last pin: a file may list a million.
  if (auto outputs = held_.find("outputs"); outputs != held_.end() && outputs->is_array()) {
    static_outputs.reserve(outputs->size());
    for (size_t i = 0; i < outputs->size(); ++i) {
      static_outputs.push_back(new OutputPin(std::string(), ResourceType::Any));
    }
  }
  if (auto inputs = held_.find("inputs"); inputs != held_.end() && inputs->is_array()) {
    static_inputs.reserve(inputs->size());
    for (const json& input : *inputs) {
      const auto it = input.find("name");
      static_inputs.push_back(new InputPin(
          it != input.end() && it->is_string() ? it->get<std::string>() : std::string(), {ResourceType::Any}, 1));
    }
  }
  component_lists_rebuild(this);
}

std::string KeptComponent::GetTypeName() {
  auto it = held_.find("type");
  return it != held_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json KeptComponent::to_json() const {
  json object = held_;
  object["id"] = static_cast<uint32_t>(id);
  if (parent_id != 0 || object.contains("parent_id")) {
    object["parent_id"] = static_cast<uint32_t>(parent_id);
  }
  if (name != held_name(held_)) {
    object["name"] = name;
  }
  if (auto saved = object.find("outputs"); saved != object.end()) {
    for (size_t i = 0; i < saved->size() && i < outputs.size(); ++i) {
      (*saved)[i]["id"] = static_cast<uint32_t>(outputs[i]->id);
    }
  }
  if (auto saved = object.find("inputs"); saved != object.end()) {
    for (size_t i = 0; i < saved->size() && i < inputs.size(); ++i) {
      json& element = (*saved)[i];
      const InputPin* pin = inputs[i];
      element.erase("output");
      if (!pin->connections.empty() || element.contains("outputs")) {
        json ids = json::array();
        for (int32_t connection : pin->connections) {
          ids.push_back(static_cast<uint32_t>(connection));
        }
        element["outputs"] = std::move(ids);
      }
    }
  }
  if (editor_x != loaded_x_ || editor_y != loaded_y_) {
    object["visual"]["position"] = json{{"x", static_cast<double>(editor_x)}, {"y", static_cast<double>(editor_y)}};
  }
  if (selected != loaded_selected_) {
    if (selected) {
      object["visual"]["selected"] = true;
    } else {
      object["visual"].erase("selected");
    }
  }
  return object;
}

HashSet<std::string> kept_component_types() {
  HashSet<std::string> types;
  auto collect = [&types](const ComponentList* list) {
    if (!list) {
      return;
    }
    for (EngineComponent* c : *list) {
      if (auto* kept = dynamic_cast<KeptComponent*>(c)) {
        types.insert(kept->GetTypeName());
      }
    }
  };
  for (const Project* project : project_list()) {
    collect(project ? project->components : nullptr);
  }
  collect(current_components());
  return types;
}
