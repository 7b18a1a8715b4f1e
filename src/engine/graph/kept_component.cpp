/*
 * Keeps a component's saved JSON object and writes it back with only the members that this run
 * must change. The constructor makes pins from the object's lists and remembers the position and
 * selection it was loaded with. Both writers compare the component with those values, so an
 * untouched component gives back what the file said. to_json edits a copy of the whole object,
 * while put_pieces describes the same edits as a list of changes and can stop and resume. A change
 * to the rules of one writer has to be made in the other too, or their texts differ.
 */
#include "engine/graph/kept_component.h"

#include <functional>
#include <vector>

#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "system/json_input.h"
#include "system/json_output.h"

using nlohmann::json;

namespace {

// A missing name and one that is not a string both read as empty. The constructor and to_json both
// go through here, so such a component does not look renamed until it really is.
std::string held_name(const json& object) {
  auto it = object.find("name");
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether the component's name is the held one, without a copy of either (a name
// may be millions of characters long).
bool name_is_held(const json& object, const std::string& name) {
  auto it = object.find("name");
  // Same rule as held_name: with no usable name in the file, the component counts as unrenamed
  // while its name is empty.
  return it != object.end() && it->is_string() ? it->get_ref<const std::string&>() == name : name.empty();
}

// A position coordinate as the graph loader reads it (clamped to float range), so
// an untouched component compares equal to what was loaded.
float held_coordinate(const json& position, const char* key) {
  auto it = position.find(key);
  bool clamped = false;
  // A missing or non-numeric coordinate counts as 0. The clamped flag is required by the call and
  // not used here.
  return it != position.end() && it->is_number() ? json_number_to_float(it->get<double>(), &clamped) : 0.0f;
}

}  // namespace

// The base class is initialised before held_, so held_name reads the object before it is moved
// from.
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
      // find on an element that is not an object returns end(), so that element still gets a pin,
      // with an empty name, and the indexes after it stay in step.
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
  // A component without a parent gets "parent_id" 0 only if the file already had that member;
  // otherwise none is added.
  if (parent_id != 0 || object.contains("parent_id")) {
    object["parent_id"] = static_cast<uint32_t>(parent_id);
  }
  if (name != held_name(held_)) {
    object["name"] = name;
  }
  if (auto saved = object.find("outputs"); saved != object.end()) {
    // Bounded by both sizes: if the file's "outputs" was not an array, no pins were made and the
    // loop does nothing.
    for (size_t i = 0; i < saved->size() && i < outputs.size(); ++i) {
      (*saved)[i]["id"] = static_cast<uint32_t>(outputs[i]->id);
    }
  }
  if (auto saved = object.find("inputs"); saved != object.end()) {
    for (size_t i = 0; i < saved->size() && i < inputs.size(); ++i) {
      json& element = (*saved)[i];
      const InputPin* pin = inputs[i];
      element.erase("output");
      // An input with no connections keeps an "outputs" list only if the file had one. The list is
      // built anew from the pin, so connections removed since the load drop out.
      if (!pin->connections.empty() || element.contains("outputs")) {
        json ids = json::array();
        for (int32_t connection : pin->connections) {
          ids.push_back(static_cast<uint32_t>(connection));
        }
        element["outputs"] = std::move(ids);
      }
    }
  }
  // Compared as floats, so an unmoved component keeps the file's own numbers: 0.1 stays 0.1, where
  // writing the float back would give 0.10000000149011612.
  if (editor_x != loaded_x_ || editor_y != loaded_y_) {
    object["visual"]["position"] = json{{"x", static_cast<double>(editor_x)}, {"y", static_cast<double>(editor_y)}};
  }
  if (selected != loaded_selected_) {
    if (selected) {
      object["visual"]["selected"] = true;
    } else {
      // Reached only when loaded_selected_ is true, which the constructor sets only from an
      // existing "visual" object, so there is an object to erase from.
      object["visual"].erase("selected");
    }
  }
  return object;
}

namespace {

constexpr uint32_t kKeptPinsLevel = 0x4b500001;
constexpr uint32_t kKeptConnectionsLevel = 0x4b500002;

// A pin list of the held object ("outputs" or "inputs"), element i written
// with the changes `changes_of(i)` gives (none past the pins the component has).
bool put_held_pins(JsonPiecesWalk& walk, JsonPiecesWriter& out, const char* key, const json& held,
                   const std::function<std::vector<JsonPiecesChange>(std::size_t)>& changes_of) {
  std::size_t i = 0;
  // enter returns true when an earlier call already opened this list, and sets i to the element to
  // resume at; only a fresh start opens it.
  if (!walk.enter(kKeptPinsLevel, &i)) out.open_list(key);
  for (; i < held.size(); ++i) {
    // Returning early skips leave, so the walk still holds this level and its index for the next
    // call.
    if (!walk.go_on(i)) return false;
    // Made again when a later call resumes inside element i, so it must give the same changes for
    // the same i.
    const std::vector<JsonPiecesChange> changes = changes_of(i);
    if (!json_put_pieces(walk, out, JsonPiecesWriter::At::element(), held[i], changes)) return false;
  }
  out.end_list();
  walk.leave();
  return true;
}

// An input's connections: "outputs":[id, ...].
bool put_connections(JsonPiecesWalk& walk, JsonPiecesWriter& out, const InputPin* pin) {
  std::size_t i = 0;
  // Resumes as put_held_pins does, on its own level because this list lies inside an element of
  // that one.
  if (!walk.enter(kKeptConnectionsLevel, &i)) out.open_list("outputs");
  for (; i < pin->connections.size(); ++i) {
    if (!walk.go_on(i)) return false;
    out.element(static_cast<uint32_t>(pin->connections[i]));
  }
  out.end_list();
  walk.leave();
  return true;
}

}  // namespace

bool KeptComponent::put_pieces(JsonPiecesWalk& walk, JsonPiecesWriter& out, JsonPiecesWriter::At at,
                               std::size_t* start) const {
  // As to_json changes the held object, member by member, in key order.
  std::vector<JsonPiecesChange> changes;
  // nlohmann::json keeps members sorted by key, hence id, inputs, name, outputs, parent_id,
  // visual; a new change belongs at its sorted place.
  changes.push_back({"id", [this](JsonPiecesWalk&, JsonPiecesWriter& o) {
                       o.member("id", static_cast<uint32_t>(id));
                       return true;
                     }});
  if (auto saved = held_.find("inputs"); saved != held_.end()) {
    // Refers to a member inside held_, not to a local object, so the lambdas may use it after this
    // block ends.
    const json& held = *saved;
    changes.push_back({"inputs", [this, &held](JsonPiecesWalk& w, JsonPiecesWriter& o) {
                         return put_held_pins(w, o, "inputs", held, [this, &held](std::size_t i) {
                           std::vector<JsonPiecesChange> element;
                           // An element with no pin, or one that is not an object, is written as
                           // held.
                           if (i >= inputs.size() || !held[i].is_object()) return element;
                           const InputPin* pin = inputs[i];
                           // The older single "output" goes; "outputs" lists the connections now.
                           element.push_back({"output", nullptr});
                           if (!pin->connections.empty() || held[i].contains("outputs")) {
                             // The pin pointer is captured by value because this lambda runs after
                             // the function that made it has returned.
                             element.push_back({"outputs", [pin](JsonPiecesWalk& w2, JsonPiecesWriter& o2) {
                                                  return put_connections(w2, o2, pin);
                                                }});
                           }
                           return element;
                         });
                       }});
  }
  if (!name_is_held(held_, name)) {
    changes.push_back({"name", [this](JsonPiecesWalk& w, JsonPiecesWriter& o) {
                         return json_put_text_pieces(w, o, "name", name);
                       }});
  }
  if (auto saved = held_.find("outputs"); saved != held_.end()) {
    const json& held = *saved;
    changes.push_back({"outputs", [this, &held](JsonPiecesWalk& w, JsonPiecesWriter& o) {
                         return put_held_pins(w, o, "outputs", held, [this, &held](std::size_t i) {
                           std::vector<JsonPiecesChange> element;
                           if (i >= outputs.size() || !held[i].is_object()) return element;
                           const int32_t output_id = outputs[i]->id;
                           element.push_back({"id", [output_id](JsonPiecesWalk&, JsonPiecesWriter& o2) {
                                                o2.member("id", static_cast<uint32_t>(output_id));
                                                return true;
                                              }});
                           return element;
                         });
                       }});
  }
  if (parent_id != 0 || held_.contains("parent_id")) {
    changes.push_back({"parent_id", [this](JsonPiecesWalk&, JsonPiecesWriter& o) {
                         o.member("parent_id", static_cast<uint32_t>(parent_id));
                         return true;
                       }});
  }
  if (editor_x != loaded_x_ || editor_y != loaded_y_ || selected != loaded_selected_) {
    changes.push_back({"visual", [this](JsonPiecesWalk&, JsonPiecesWriter& o) {
                         // Small: made whole, as to_json makes it.
                         const auto held_visual = held_.find("visual");
                         // Without a held "visual" this starts as null, and the first assignment
                         // by key below turns it into an object.
                         json visual = held_visual != held_.end() ? *held_visual : json();
                         if (editor_x != loaded_x_ || editor_y != loaded_y_) {
                           visual["position"] = json{{"x", static_cast<double>(editor_x)},
                                                     {"y", static_cast<double>(editor_y)}};
                         }
                         if (selected != loaded_selected_) {
                           if (selected) {
                             visual["selected"] = true;
                           } else {
                             visual.erase("selected");
                           }
                         }
                         o.member("visual", visual);
                         return true;
                       }});
  }
  return json_put_pieces(walk, out, at, held_, changes, start);
}

HashSet<std::string> kept_component_types() {
  HashSet<std::string> types;
  auto collect = [&types](const ComponentList* list) {
    if (!list) {
      return;
    }
    for (EngineComponent* c : *list) {
      // dynamic_cast gives null for a null entry as well as for any other class, so both are
      // passed over.
      if (auto* kept = dynamic_cast<KeptComponent*>(c)) {
        types.insert(kept->GetTypeName());
      }
    }
  };
  for (const Project* project : project_list()) {
    collect(project ? project->components : nullptr);
  }
  // The current list may belong to a project already walked; the set still holds each type once.
  collect(current_components());
  return types;
}
