#include "engine/graph/graph_file.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/cvar_index.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/cvar_json_internal.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/identity.h"
#include "engine/graph/kept_component.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/project_file_maker.h"
#include "engine/graph/resource_registry.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/hash_map.h"
#include "system/json_input.h"
#include "system/json_output.h"
#include "system/json_unknown_members.h"
#include "system/load_stop.h"
#include "system/log.h"
#include "system/log_lines.h"
#include "system/strings.h"

using nlohmann::json;

namespace {

// --- checking a document before anything is built --------------------------------

bool is_id(const json& value) { return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0); }

// Where a check is in the document. It is made into text only when a check
// fails: a node's name may be millions of characters long, and a text naming the
// node for each member checked would cost that length for each of them. Names
// are quoted cut, as the editor shows them (text_shown).
struct Where {
  size_t index = 0;                    // the component's place in "components"
  const std::string* name = nullptr;   // its name, once that is known to be a string
  const char* part = "";               // " input", " position", " variables", ...
  const std::string* input = nullptr;  // an input's name, after the part
};

std::string where_text(const Where& w) {
  std::string text = "component " + std::to_string(w.index);
  if (w.name) text += " <" + text_shown(*w.name) + ">";
  text += w.part;
  if (w.input) text += " <" + text_shown(*w.input) + ">";
  return text;
}

Where part_of(const Where& where, const char* part) {
  Where in = where;
  in.part = part;
  return in;
}

bool check_member(const json& object, const char* key, bool (*ok)(const json&), const char* expected, bool required,
                  const Where& where, std::string* why) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) {
      *why = where_text(where) + ": missing \"" + key + "\"";
      return false;
    }
    return true;
  }
  if (!ok(*it)) {
    *why = where_text(where) + ": \"" + key + "\" is not " + expected;
    return false;
  }
  return true;
}

// The array under `key`, or an empty one (also when `object` is no object): a
// reference either way, so no part of the document is copied while it is read.
const json& array_or_empty(const json& object, const char* key) {
  static const json kEmpty = json::array();
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : kEmpty;
}

bool is_string(const json& v) { return v.is_string(); }
bool is_array(const json& v) { return v.is_array(); }
bool is_object(const json& v) { return v.is_object(); }
// A null in a number's place is what an earlier build wrote for an infinity or
// NaN: the load takes it as the value's default.
bool is_number_or_null(const json& v) { return v.is_number() || v.is_null(); }
bool is_bool(const json& v) { return v.is_boolean(); }

bool check_component(const json& element, size_t index, std::string* why) {
  Where where{index};
  if (!element.is_object()) {
    *why = where_text(where) + " is not an object";
    return false;
  }
  if (!check_member(element, "type", is_string, "a string", true, where, why) ||
      !check_member(element, "name", is_string, "a string", true, where, why) ||
      !check_member(element, "id", is_id, "an unsigned integer", true, where, why) ||
      !check_member(element, "parent_id", is_id, "an unsigned integer", false, where, why) ||
      !check_member(element, "uuid", is_id, "an unsigned integer", false, where, why) ||
      !check_member(element, "inputs", is_array, "an array", false, where, why) ||
      !check_member(element, "outputs", is_array, "an array", false, where, why) ||
      !check_member(element, "tags", is_array, "an array", false, where, why) ||
      !check_member(element, "variables", is_object, "an object", false, where, why) ||
      !check_member(element, "visual", is_object, "an object", false, where, why)) {
    return false;
  }
  where.name = &element["name"].get_ref<const std::string&>();
  if (auto visual = element.find("visual"); visual != element.end()) {
    if (!check_member(*visual, "position", is_object, "an object", false, where, why) ||
        !check_member(*visual, "selected", is_bool, "a boolean", false, where, why)) {
      return false;
    }
    if (auto position = visual->find("position"); position != visual->end()) {
      const Where at_position = part_of(where, " position");
      if (!check_member(*position, "x", is_number_or_null, "a number", true, at_position, why) ||
          !check_member(*position, "y", is_number_or_null, "a number", true, at_position, why)) {
        return false;
      }
    }
  }
  const Where at_output = part_of(where, " output");
  for (const json& output : array_or_empty(element, "outputs")) {
    if (!output.is_object() || !check_member(output, "id", is_id, "an unsigned integer", true, at_output, why)) {
      if (why->empty()) *why = where_text(where) + ": an output is not an object";
      return false;
    }
  }
  const Where at_tag = part_of(where, " tag");
  for (const json& tag : array_or_empty(element, "tags")) {
    if (!tag.is_object() || !check_member(tag, "tag", is_string, "a string", true, at_tag, why)) {
      if (why->empty()) *why = where_text(where) + ": a tag is not an object";
      return false;
    }
  }
  const Where at_input = part_of(where, " input");
  for (const json& input : array_or_empty(element, "inputs")) {
    if (!input.is_object()) {
      *why = where_text(where) + ": an input is not an object";
      return false;
    }
    if (!check_member(input, "name", is_string, "a string", true, at_input, why) ||
        !check_member(input, "outputs", is_array, "an array", false, at_input, why) ||
        !check_member(input, "cvar_uuid", is_id, "an unsigned integer", false, at_input, why) ||
        !check_member(input, "output", is_id, "an unsigned integer", false, at_input, why)) {
      return false;
    }
    for (const json& id : array_or_empty(input, "outputs")) {
      if (!is_id(id)) {
        Where named = at_input;
        named.input = &input["name"].get_ref<const std::string&>();
        *why = where_text(named) + ": a connection is not an unsigned integer";
        return false;
      }
    }
  }
  if (auto variables = element.find("variables"); variables != element.end()) {
    std::string error;
    if (!cvar_json_validate(*variables, &error, [&where] { return where_text(part_of(where, " variables")); })) {
      *why = error;
      return false;
    }
  }
  return true;
}

bool check_document(const json& document, std::string* why) {
  if (document.is_null()) {
    return true;
  }
  if (!document.is_object()) {
    *why = "the document is neither an object nor null";
    return false;
  }
  auto components = document.find("components");
  if (components == document.end() || components->is_null()) {
    return true;
  }
  if (!components->is_array()) {
    *why = "\"components\" is not an array";
    return false;
  }
  for (size_t i = 0; i < components->size(); ++i) {
    if (!check_component((*components)[i], i, why)) {
      return false;
    }
  }
  return true;
}

// Ids of the file are unsigned; anything outside int32 can name no pin of this run.
int64_t file_id(const json& value) { return value.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), INT64_MAX)) : value.get<int64_t>(); }

// An id this program cannot have written (beyond int32) becomes -1, which no
// output of the file maps from, so it ends as 0 like any unknown id.
int32_t id_as_connection(int64_t id) { return (id > 0 && id <= INT32_MAX) ? static_cast<int32_t>(id) : -1; }

// Logs once per type in a run that its components are kept as loaded.
void report_kept_type(const std::string& type, int32_t row, HashSet<std::string>* reported) {
  if (!reported->insert(type).second) {
    return;
  }
  const NodeTypeEntry* entry = node_type_entry(row);
  const std::string shown = text_shown(type);
  if (!entry) {
    LOG_WARN("Unknown node type <%s>: its components are kept as loaded and saved unchanged", shown.c_str());
  } else if (entry->node_class) {
    LOG_WARN(
        "Node type <%s> (%s) is not available in this build: its components are kept as loaded and saved unchanged",
        shown.c_str(), entry->node_class);
  } else {
    LOG_WARN("Node type <%s> has no node class: its components are kept as loaded and saved unchanged", shown.c_str());
  }
}

// The component of a checked element: built by its node type's class, or kept as
// loaded when this build has no class for the type or the class made nothing.
EngineComponent* create_or_keep(const json& element, HashSet<std::string>* reported) {
  const std::string type = element["type"].get<std::string>();
  const std::string name = element["name"].get<std::string>();
  const int32_t row = node_type_find(type);
  if (row >= 0 && node_type_factory(row)) {
    if (EngineComponent* c = node_type_create(row, name)) {
      return c;
    }
    LOG_WARN("Component <%s> of type <%s> could not be created: it is kept as loaded and saved unchanged",
             text_shown(name).c_str(), text_shown(type).c_str());
  } else {
    report_kept_type(type, row, reported);
  }
  return new KeptComponent(element);
}

// A kept component's connections, in the file's order: element i of "inputs" is
// its input pin i, whatever the names (the ids are still the file's).
void connect_kept_inputs(KeptComponent* kept, const json& element) {
  auto inputs = element.find("inputs");
  if (inputs == element.end()) {
    return;
  }
  for (size_t i = 0; i < inputs->size() && i < kept->inputs.size(); ++i) {
    const json& input = (*inputs)[i];
    std::vector<int64_t> ids;
    if (input.contains("output")) {
      ids.push_back(file_id(input["output"]));
    }
    for (const json& id : array_or_empty(input, "outputs")) {
      ids.push_back(file_id(id));
    }
    InputPin* pin = kept->inputs[i];
    // Looked up in a set: an input may list as many ids as the file holds.
    HashSet<int32_t> listed(pin->connections.begin(), pin->connections.end());
    for (int64_t id : ids) {
      const int32_t connection = id_as_connection(id);
      if (id != 0 && listed.insert(connection).second) {
        input_connection_append(pin, connection);
      }
    }
  }
}

// The "child" input and "entity" output as component_add_child_input and
// component_add_entity_output make them, for a node whose saved graph holds them
// while its parameters (loaded later) do not ask for them yet.
void add_saved_gizmo_pins(EngineComponent* c) {
  if (!c->child_input) {
    c->child_input = new InputPin("child", {ResourceType::Entity}, 1);
  }
  if (!c->entity_output) {
    c->entity_output = new OutputPin("entity", ResourceType::Entity);
    c->entity_output->record = new EntityResource(c);
  }
  component_lists_rebuild(c);
}

// The inputs of one component as the load connects them by name: the first
// input of each name (as EngineComponent::FindInputPin finds it) and the ids
// each input already lists, kept in tables, so that an element that lists many
// inputs, or an input that lists many ids, costs its own size and not its
// square. Connections are made as EngineComponent::ConnectInput makes them one
// at a time: each id once per input, appended in the file's order.
class LoadedInputs {
 public:
  LoadedInputs(EngineComponent* c, LogLineCount* unknown) : c_(c), unknown_(unknown) {
    for (InputPin* pin : c->inputs) by_name_.try_emplace(pin->name, pin);
  }

  // An exposed parameter's input as component_add_exposed_input makes it
  // (named later by the caller): it goes before the "child" input, so it
  // becomes the first of its name where only that input had the name. The
  // component's lists are made again once, by finish().
  InputPin* add_exposed(const std::string& name) {
    auto* pin = new InputPin("<dummy>", {ResourceType::Value}, 1);
    pin->name = name;
    c_->dynamic_inputs.push_back(pin);
    auto [it, fresh] = by_name_.try_emplace(name, pin);
    if (!fresh && it->second == c_->child_input) it->second = pin;
    added_ = true;
    return pin;
  }

  void connect(const std::string& name, int32_t id) {
    auto found = by_name_.find(name);
    if (found == by_name_.end()) {
      if (unknown_->take()) {
        // Cut once: the name is quoted in each of these lines.
        if (!shown_) shown_ = text_shown(c_->name);
        LOG_WARN("No pin %s found in component %s", text_shown(name).c_str(), shown_->c_str());
      }
      return;
    }
    InputPin* pin = found->second;
    auto [listed, fresh] = listed_.try_emplace(pin);
    if (fresh) listed->second.insert(pin->connections.begin(), pin->connections.end());
    if (listed->second.insert(id).second) input_connection_append(pin, id);
  }

  void finish() {
    if (added_) component_lists_rebuild(c_);
  }

 private:
  EngineComponent* c_;
  LogLineCount* unknown_;
  std::optional<std::string> shown_;  // the component's name as the lines quote it
  HashMap<std::string, InputPin*> by_name_;
  HashMap<InputPin*, HashSet<int32_t>> listed_;
  bool added_ = false;
};

// Reports each parent loop among the built components once, in one walk over
// them: a walk up from a component stops at one an earlier walk finished, so a
// chain of n components costs n steps, not n for each of them (as a walk of
// component_parent_chain from each one would).
void report_parent_loops(const std::vector<EngineComponent*>& built) {
  LogLineCount loops("Parent cycles cut", LogLevel::kError);
  HashMap<EngineComponent*, bool> walked;  // false while on the current walk, true once finished
  std::vector<EngineComponent*> path;
  for (EngineComponent* c : built) {
    path.clear();
    for (EngineComponent* p = c; p; p = component_parent(p)) {
      auto [it, fresh] = walked.try_emplace(p, false);
      if (!fresh) {
        if (!it->second && !p->parent_cycle_reported) {
          p->parent_cycle_reported = true;
          if (loops.take()) {
            LOG_ERROR("Parent cycle in graph: component %d <%s> is its own ancestor; the chain is cut there", p->id,
                      text_shown(p->name).c_str());
          }
        }
        break;
      }
      path.push_back(p);
    }
    for (EngineComponent* p : path) walked[p] = true;
  }
}

// What this reader knows of a graph file: what component_to_json writes, and an
// input's single "output" an earlier build wrote. A kept component's object goes
// back whole, so only a built one's members are looked at.
constexpr auto kGraphKeys = json_known_keys({"components"});
constexpr auto kComponentKeys =
    json_known_keys({"id", "inputs", "name", "outputs", "parent_id", "tags", "type", "uuid", "variables", "visual"});
constexpr auto kVisualKeys = json_known_keys({"collapsed", "position", "selected"});
constexpr auto kPositionKeys = json_known_keys({"x", "y"});
constexpr auto kInputKeys = json_known_keys({"cvar_uuid", "name", "output", "outputs"});
constexpr auto kOutputKeys = json_known_keys({"id"});
constexpr auto kTagKeys = json_known_keys({"tag"});

// Counts the members of a checked component element, its visual, pins, tags
// and parameters that this build does not know (its next save leaves them out).
void count_unknown_members(const json& element, JsonUnknownMembers* found) {
  // "the node <name> (type)", made only for the first member found.
  const auto node = [&element] {
    return "the node <" + text_shown(element["name"].get_ref<const std::string&>()) + "> (" +
           text_shown(element["type"].get_ref<const std::string&>()) + ")";
  };
  found->check(element, kComponentKeys, [&node] { return "in " + node(); });
  if (auto visual = element.find("visual"); visual != element.end()) {
    found->check(*visual, kVisualKeys, [&node] { return "in \"visual\" of " + node(); });
    if (auto position = visual->find("position"); position != visual->end()) {
      found->check(*position, kPositionKeys, [&node] { return "in \"visual\" \"position\" of " + node(); });
    }
  }
  for (const json& input : array_or_empty(element, "inputs")) {
    found->check(input, kInputKeys, [&node, &input] {
      return "in the input <" + text_shown(input["name"].get_ref<const std::string&>()) + "> of " + node();
    });
  }
  for (const json& output : array_or_empty(element, "outputs")) {
    found->check(output, kOutputKeys, [&node] { return "in an output of " + node(); });
  }
  for (const json& tag : array_or_empty(element, "tags")) {
    found->check(tag, kTagKeys, [&node] { return "in a tag of " + node(); });
  }
  if (auto variables = element.find("variables"); variables != element.end()) {
    cvar_json_unknown_members(*variables, found, [&node] { return "of " + node(); });
  }
}

// Says, per component, what of its saved parameters its node did not keep
// once configured (branches a mesh renderer's model has no surface for, a
// parameter a node no longer declares): its next save leaves them out.
void report_not_kept(const std::vector<EngineComponent*>& built, const ComponentVariablesMap& variables) {
  LogLineCount lines("Components that keep less than their file holds", LogLevel::kWarning);
  for (EngineComponent* c : built) {
    const auto it = variables.find(c);
    if (it == variables.end() || !it->second) continue;
    const CvarTreeNode* tree = c->GetCvarTree();
    CvarNotKept not_kept;
    if (tree) {
      not_kept = cvar_tree_json_not_kept(*it->second, tree);
    } else {
      not_kept.branches = 1;
    }
    if (not_kept.branches + not_kept.parameters == 0 || !lines.take()) continue;
    const NodeTypeEntry* entry = node_type_entry(c->type_index);
    const auto counted = [](std::size_t n, const char* one, const char* many) {
      return n == 0 ? std::string() : count_grouped(n) + " " + (n == 1 ? one : many);
    };
    const std::string branches = counted(not_kept.branches, "parameter branch", "parameter branches");
    const std::string parameters = counted(not_kept.parameters, "parameter", "parameters");
    const char* both = !branches.empty() && !parameters.empty() ? " and " : "";
    LOG_WARN("Component <%s> (%s) keeps less than the file holds: its next save leaves out %s%s%s (the first: <%s>)",
             text_shown(c->name).c_str(), entry ? entry->type_key.c_str() : "?", branches.c_str(), both,
             parameters.c_str(), text_shown(not_kept.first).c_str());
  }
}

// An object resource parameter names the record a component draws or reads
// while no link brings it an object. Names one that no record of the current
// project holds with an object: a model whose scene entry does not load it at
// start, a file that did not load. The component is kept as the file holds it
// (a mesh renderer its material branches); the load only says so, once per
// component past the first lines counted, and once in the Event log.
void report_objects_not_loaded(const std::vector<EngineComponent*>& built, const std::string& source) {
  const ResourceRegistry* registry = current_registry();
  LogLineCount lines("Components naming an object that is not loaded", LogLevel::kWarning);
  std::string first;
  for (EngineComponent* c : built) {
    if (dynamic_cast<KeptComponent*>(c)) continue;
    CvarTreeNode* tree = c->GetCvarTree();
    if (!tree) continue;
    const bool linked = std::any_of(c->inputs.begin(), c->inputs.end(), [](const InputPin* pin) {
      return !pin->connections.empty() && std::find(pin->accepted_types.begin(), pin->accepted_types.end(),
                                                    ResourceType::Object) != pin->accepted_types.end();
    });
    if (linked) continue;
    for (const Cvar* cvar : CvarTreeCollectCvars(tree, CvarType::Resource)) {
      if (cvar->resource_type != ResourceType::Object || cvar->text.empty()) continue;
      const Resource* record = registry_find(registry, cvar->text);
      const auto* objects =
          record && record->type == ResourceType::Object ? static_cast<const ObjectResource*>(record) : nullptr;
      if (objects && !objects->objects.empty() && objects->objects.front()) continue;
      if (lines.take()) {
        const NodeTypeEntry* entry = node_type_entry(c->type_index);
        LOG_WARN(
            "Component <%s> (%s) names the object <%s> in <%s>, which is not loaded: %s; it draws nothing of it, and "
            "its save keeps what the file holds for it",
            text_shown(c->name).c_str(), entry ? entry->type_key.c_str() : "?", text_shown(cvar->text).c_str(),
            text_shown(cvar->name).c_str(),
            objects ? "its file did not load (said above)"
                    : "no resource of the project holds it (the Resource Manager's \"Load On Startup\" of the scene "
                      "entry that gives it loads it at start, \"Load Resources\" now)");
      }
      if (first.empty()) first = "<" + text_shown(c->name) + "> naming <" + text_shown(cvar->text) + ">";
      break;
    }
  }
  if (lines.count() > 0) {
    EventLog::AddLogLine("<%s>: %s %s objects that are not loaded (the first: %s); the log says which",
                         text_shown(source).c_str(), count_grouped(lines.count()).c_str(),
                         lines.count() == 1 ? "component names" : "components name", first.c_str());
  }
}

bool build(const json& document, const std::string& source) {
  ComponentList* list = current_components();
  if (!list) {
    LOG_ERROR("No current project to load <%s> into", source.c_str());
    return false;
  }
  ComponentVariablesMap variables;
  HashMap<int64_t, int32_t> output_ids;     // old output id -> new
  HashMap<int64_t, int32_t> component_ids;  // old component id -> new
  HashMap<InputPin*, uint64_t> exposed_uuids;
  HashMap<EngineComponent*, int64_t> old_parents;  // old parent ids until remapped
  std::vector<EngineComponent*> built;

  // Sorting by owners' positions is meaningless while connections still hold
  // the file's ids; it runs once they are remapped.
  ConnectionSortSuspension suspend_sorting;
  const json& components = array_or_empty(document, "components");
  HashSet<std::string> reported_kept = kept_component_types();
  // A file may list hundreds of thousands of components: the lines written per
  // component or connection are counted past their first ones.
  LogLineCount built_lines("Components built or kept");
  LogLineCount unknown_inputs("Connections to an input the component does not have", LogLevel::kWarning);
  LogLineCount collapsed_lines("Components whose collapsed flag is not read", LogLevel::kWarning);
  CvarApplyLines apply_lines;
  JsonUnknownMembers unknown;
  unknown.check(document, kGraphKeys, [] { return std::string("at the top level"); });
  bool stopped = false;
  for (const json& element : components) {
    if (load_stop_requested()) {
      stopped = true;
      break;
    }
    EngineComponent* c = create_or_keep(element, &reported_kept);
    auto* kept = dynamic_cast<KeptComponent*>(c);
    if (!kept) {
      count_unknown_members(element, &unknown);
      // A node whose gizmo pins depend on a parameter (a constrained region) was
      // saved with them: they are made before the connections are read, while its
      // parameters still hold their defaults.
      bool saved_with_pins = false;
      for (const json& input : array_or_empty(element, "inputs")) {
        if (input.is_object() && input.value("name", std::string()) == "child") saved_with_pins = true;
      }
      component_add_child_input(c);
      component_add_entity_output(c);
      if (saved_with_pins) add_saved_gizmo_pins(c);
    }
    list->push_back(c);
    built.push_back(c);

    component_ids[file_id(element["id"])] = c->id;
    if (element.contains("parent_id")) {
      old_parents[c] = file_id(element["parent_id"]);
    }
    if (element.contains("uuid")) {
      c->uuid = element["uuid"].get<uint64_t>();
    }
    if (auto visual = element.find("visual"); visual != element.end()) {
      if (auto position = visual->find("position"); position != visual->end()) {
        c->editor_x =
            json_float(position->at("x"), "visual position x", &apply_lines.clamped, 0.0f, &apply_lines.nulls);
        c->editor_y =
            json_float(position->at("y"), "visual position y", &apply_lines.clamped, 0.0f, &apply_lines.nulls);
      }
      if (auto selected = visual->find("selected"); selected != visual->end()) {
        c->selected = selected->get<bool>();
      }
      // Read back as the save writes it, so that a group the editor collapsed
      // (a scene added from the Resource Manager) is saved again the same.
      if (auto collapsed = visual->find("collapsed"); collapsed != visual->end()) {
        const auto v = collapsed->is_object() ? collapsed->find("v") : collapsed->end();
        if (collapsed->is_object() && v != collapsed->end() && v->is_boolean()) {
          c->collapsed = v->get<bool>();
        } else if (collapsed_lines.take()) {
          LOG_WARN(
              "Component <%s>: its \"visual\" \"collapsed\" is not {\"v\": true} or {\"v\": false}: the node is "
              "shown open, and its next save leaves that out",
              text_shown(c->name).c_str());
        }
      }
    }
    if (built_lines.take()) {
      if (kept) {
        LOG_INFO("Kept component %d : <%s>", c->id, text_shown(c->name).c_str());
      } else {
        LOG_INFO("Created component %d : <%s>", c->id, text_shown(c->name).c_str());
      }
    }

    if (auto outputs = element.find("outputs"); outputs != element.end()) {
      for (size_t i = 0; i < outputs->size() && i < c->outputs.size(); ++i) {
        output_ids[file_id((*outputs)[i]["id"])] = c->outputs[i]->id;
      }
    }
    if (auto tags = element.find("tags"); tags != element.end()) {
      HashSet<std::string> listed(c->tags.begin(), c->tags.end());
      for (const json& tag : *tags) {
        std::string text = tag["tag"].get<std::string>();
        if (listed.insert(text).second) {
          c->tags.push_back(text);
        }
      }
    }
    if (kept) {
      // Its parameters stay in the held object; its inputs are the file's.
      connect_kept_inputs(kept, element);
      continue;
    }
    if (auto vars = element.find("variables"); vars != element.end()) {
      variables[c] = &*vars;
    }
    if (auto inputs = element.find("inputs"); inputs != element.end()) {
      LoadedInputs loaded(c, &unknown_inputs);
      for (const json& input : *inputs) {
        std::string pin_name = input["name"].get<std::string>();
        uint64_t cvar_uuid = input.contains("cvar_uuid") ? input["cvar_uuid"].get<uint64_t>() : 0;
        if (cvar_uuid != 0) {
          exposed_uuids[loaded.add_exposed(pin_name)] = cvar_uuid;
        }
        std::vector<int64_t> ids;
        if (input.contains("output")) {
          ids.push_back(file_id(input["output"]));
        }
        for (const json& id : array_or_empty(input, "outputs")) {
          ids.push_back(file_id(id));
        }
        // Connected by name with the old ids; remapped below once every
        // component of the file exists.
        for (int64_t id : ids) {
          if (id != 0) {
            loaded.connect(pin_name, id_as_connection(id));
          }
        }
      }
      loaded.finish();
    }
  }
  suspend_sorting.end();
  built_lines.end();
  unknown_inputs.end();

  // Connections of the components built here, by the new output ids (0 when the
  // output was not built). Components that were in the list before keep theirs.
  for (EngineComponent* c : built) {
    for (InputPin* pin : c->inputs) {
      if (pin->connections.empty()) continue;
      std::vector<int32_t> ids = pin->connections.ids();
      for (int32_t& id : ids) {
        auto mapped = output_ids.find(id);
        id = mapped == output_ids.end() ? 0 : mapped->second;
      }
      input_connections_set(pin, std::move(ids));
    }
  }
  // A kept component keeps its connections in the file's order.
  for (EngineComponent* c : built) {
    if (!dynamic_cast<KeptComponent*>(c)) {
      input_connections_sort(c);
    }
  }
  for (EngineComponent* c : built) {
    auto it = old_parents.find(c);
    if (it == old_parents.end() || it->second == 0) {
      c->parent_id = 0;
      continue;
    }
    auto mapped = component_ids.find(it->second);
    c->parent_id = mapped == component_ids.end() ? 0 : mapped->second;
  }
  report_parent_loops(built);
  // Stopped: what was built keeps the connections and parents the file gives
  // among it, and is neither resolved nor configured (its caller releases it).
  if (stopped) {
    LOG_INFO("Loading <%s> stopped (interrupted) after %zu of its %zu components", source.c_str(), built.size(),
             components.size());
    return false;
  }

  // Id check: an input id that an earlier component's pin and some output also use.
  {
    LogLineCount collisions("Input ids used before", LogLevel::kError);
    HashSet<int32_t> earlier_pins;
    HashSet<int32_t> all_outputs;
    for (EngineComponent* c : *list) {
      for (OutputPin* pin : c->outputs) all_outputs.insert(pin->id);
    }
    for (EngineComponent* c : *list) {
      for (InputPin* pin : c->inputs) {
        if (earlier_pins.contains(pin->id) && all_outputs.contains(pin->id) && collisions.take()) {
          LOG_ERROR("would assign ID = %d", id_counter_peek());
        }
      }
      for (InputPin* pin : c->inputs) earlier_pins.insert(pin->id);
      for (OutputPin* pin : c->outputs) earlier_pins.insert(pin->id);
    }
  }

  registry_add_modified_listener(current_registry(), &graph_manager());
  ComponentList copy = *list;
  {
    ResolutionLines resolution;
    resolution.apply = &apply_lines;
    for (EngineComponent* c : copy) {
      if (load_stop_requested()) {
        LOG_INFO("Loading <%s> stopped (interrupted) while its components were resolved", source.c_str());
        return false;
      }
      resolve_for_component(c, variables, &resolution);
    }
  }
  apply_lines.mismatched.end();
  apply_lines.clamped.end();
  json_null_numbers_said(apply_lines.nulls, source);
  cvar_apply_lines_said(apply_lines, source);
  json_unknown_members_said(unknown, source);

  for (EngineComponent* c : copy) {
    // The node's parameters by uuid, indexed by one walk of its tree at its first
    // exposed input: a walk per input made a node of many exposed parameters
    // cost their number squared.
    std::optional<CvarIndex> parameters;
    for (InputPin* pin : c->inputs) {
      auto it = exposed_uuids.find(pin);
      if (it == exposed_uuids.end()) {
        continue;
      }
      if (!parameters) parameters = cvar_index_make(c->GetCvarTree());
      Cvar* cvar = cvar_index_find(*parameters, it->second);
      if (!cvar) {
        continue;
      }
      cvar->graph_exposed = true;
      pin->exposed = cvar;
      pin->name = cvar->name;
      // As component_add_exposed_input makes it: a resource input takes one link.
      const bool resource = cvar->type == CvarType::Resource;
      pin->accepted_types.assign(1, resource ? cvar->resource_type : ResourceType::Value);
      pin->multi = resource ? 0 : 1;
    }
  }
  // A parameter saved as exposed whose input the file does not list (a file
  // written while a clone or paste left it without one, or edited by hand) gets
  // its input, unconnected, so its node shows the pin its parameter claims.
  for (EngineComponent* c : built) {
    if (!dynamic_cast<KeptComponent*>(c)) {
      component_add_exposed_inputs(c);
    }
  }
  report_not_kept(built, variables);
  report_objects_not_loaded(built, source);
  // Not a fault: the id the next new component or pin gets, for tracing ids
  // across a load (the collision check above logs the same text as an error).
  LOG_INFO("would assign ID = %d", id_counter_peek());
  registry_add_replaced_listener(current_registry(), &graph_manager());
  return true;
}

}  // namespace

namespace {

// The kinds of the levels a component's walk enters.
constexpr uint32_t kComponentLevel = 0x47460001;
constexpr uint32_t kInputsLevel = 0x47460002;
constexpr uint32_t kInputLevel = 0x47460003;
constexpr uint32_t kConnectionsLevel = 0x47460004;
constexpr uint32_t kOutputsLevel = 0x47460005;
constexpr uint32_t kTagsLevel = 0x47460006;
constexpr uint32_t kTagLevel = 0x47460007;

// An input's object: "cvar_uuid", "name", "outputs" (its connections).
bool put_input(JsonPiecesWalk& walk, JsonPiecesWriter& out, const InputPin* pin) {
  std::size_t stage = 0;
  if (!walk.enter(kInputLevel, &stage)) out.open_object(JsonPiecesWriter::At::element());
  for (; stage < 3; ++stage) {
    if (!walk.go_on(stage)) return false;
    if (stage == 0) {
      if (pin->exposed) out.member("cvar_uuid", pin->exposed->uuid);
    } else if (stage == 1) {
      if (!json_put_text_pieces(walk, out, "name", pin->name)) return false;
    } else if (walk.resuming() || !pin->connections.empty()) {
      std::size_t i = 0;
      if (!walk.enter(kConnectionsLevel, &i)) out.open_list("outputs");
      for (; i < pin->connections.size(); ++i) {
        if (!walk.go_on(i)) return false;
        out.element(static_cast<uint32_t>(pin->connections[i]));
      }
      out.end_list();
      walk.leave();
    }
  }
  out.end_object();
  walk.leave();
  return true;
}

bool put_inputs(JsonPiecesWalk& walk, JsonPiecesWriter& out, const EngineComponent* c) {
  std::size_t i = 0;
  if (!walk.enter(kInputsLevel, &i)) out.open_list("inputs");
  for (; i < c->inputs.size(); ++i) {
    if (!walk.go_on(i)) return false;
    if (!put_input(walk, out, c->inputs[i])) return false;
  }
  out.end_list();
  walk.leave();
  return true;
}

bool put_outputs(JsonPiecesWalk& walk, JsonPiecesWriter& out, const EngineComponent* c) {
  std::size_t i = 0;
  if (!walk.enter(kOutputsLevel, &i)) out.open_list("outputs");
  for (; i < c->outputs.size(); ++i) {
    if (!walk.go_on(i)) return false;
    out.open_object(JsonPiecesWriter::At::element());
    out.member("id", static_cast<uint32_t>(c->outputs[i]->id));
    out.end_object();
  }
  out.end_list();
  walk.leave();
  return true;
}

// "tags":[{"tag":...}, ...]; a long tag's text in pieces.
bool put_tags(JsonPiecesWalk& walk, JsonPiecesWriter& out, const EngineComponent* c) {
  std::size_t i = 0;
  if (!walk.enter(kTagsLevel, &i)) out.open_list("tags");
  for (; i < c->tags.size(); ++i) {
    if (!walk.go_on(i)) return false;
    std::size_t stage = 0;
    if (!walk.enter(kTagLevel, &stage)) out.open_object(JsonPiecesWriter::At::element());
    for (; stage < 1; ++stage) {
      if (!walk.go_on(stage)) return false;
      if (!json_put_text_pieces(walk, out, "tag", c->tags[i])) return false;
    }
    out.end_object();
    walk.leave();
  }
  out.end_list();
  walk.leave();
  return true;
}

// A component's object, over as many calls as it takes: its members in key order ("id", "inputs", "name", "outputs",
// "parent_id", "tags", "type", "uuid", "variables", "visual"), its lists and
// texts in pieces. `start` receives where its text begins.
bool put_component(JsonPiecesWalk& walk, JsonPiecesWriter& out, EngineComponent* c, std::size_t* start) {
  if (const auto* kept = dynamic_cast<const KeptComponent*>(c)) {
    return kept->put_pieces(walk, out, JsonPiecesWriter::At::element(), start);
  }
  std::size_t stage = 0;
  if (!walk.enter(kComponentLevel, &stage)) *start = out.open_object(JsonPiecesWriter::At::element());
  for (; stage < 10; ++stage) {
    if (!walk.go_on(stage)) return false;
    switch (stage) {
      case 0:
        out.member("id", static_cast<uint32_t>(c->id));
        break;
      case 1:
        if ((walk.resuming() || !c->inputs.empty()) && !put_inputs(walk, out, c)) return false;
        break;
      case 2:
        if (!json_put_text_pieces(walk, out, "name", c->name)) return false;
        break;
      case 3:
        if ((walk.resuming() || !c->outputs.empty()) && !put_outputs(walk, out, c)) return false;
        break;
      case 4:
        out.member("parent_id", static_cast<uint32_t>(c->parent_id));
        break;
      case 5:
        if ((walk.resuming() || !c->tags.empty()) && !put_tags(walk, out, c)) return false;
        break;
      case 6:
        if (!json_put_text_pieces(walk, out, "type", c->GetTypeName())) return false;
        break;
      case 7:
        out.member("uuid", c->uuid);
        break;
      case 8: {
        const CvarTreeNode* root = c->GetCvarTree();
        if (root && (walk.resuming() || root->saved) && !cvar_tree_put_pieces(walk, out, "variables", root)) {
          return false;
        }
        // A tree gone while its text was under way: the walk cannot go on in it.
        if (!root && walk.resuming()) walk.break_off();
        break;
      }
      default: {
        json visual;
        visual["position"] = json{{"x", json_float_value(c->editor_x)}, {"y", json_float_value(c->editor_y)}};
        if (c->collapsed) visual["collapsed"] = json{{"v", true}};
        if (c->selected) visual["selected"] = true;
        out.member("visual", visual);
        break;
      }
    }
  }
  out.end_object();
  walk.leave();
  return true;
}

// {"components":[ one component a line ]}, or null without components. A
// component is put over as many calls as it takes (its lists, parameters, keys
// and texts in pieces: a slice of a frame is bounded by its work, however large
// one component is). Between two calls it is found again by its place and told
// by its id: one that left its place meanwhile (deleted, or moved) is not read
// again; what was put of it is taken back, and the component now at the place
// is put from its start.
class GraphFileMaker final : public ProjectFileMaker {
 public:
  explicit GraphFileMaker(Project* project) : project_(project) {}

  bool make(JsonPiecesWriter& out, const std::function<bool()>& more) override {
    pieces_.begin_call(out, more);
    if (!started_) {
      out.begin_object(true);
      out.begin_list("components", true);
      started_ = true;
    }
    const ComponentList* list = project_ ? project_->components : nullptr;
    while (list && next_ < list->size()) {
      EngineComponent* c = (*list)[next_];
      if (!c) {
        pieces_.drop();
        ++next_;
        continue;
      }
      if (!pieces_.begin(static_cast<uint32_t>(c->id))) return false;
      const auto after = pieces_.after(put_component(pieces_.walk(), out, c, pieces_.start()));
      if (after == ProjectFilePieces::After::kAgain) continue;
      if (after == ProjectFilePieces::After::kStop) return false;
      ++next_;
      ProjectFilePart part;
      part.component = c;
      part.kept = dynamic_cast<const KeptComponent*>(c) != nullptr;
      part.bytes = pieces_.bytes();
      tell(part);
    }
    // A component under way that left the end of the list.
    pieces_.drop();
    out.end_list();
    out.end_object();
    return true;
  }

 private:
  Project* project_;
  bool started_ = false;
  std::size_t next_ = 0;
  ProjectFilePieces pieces_;
};

}  // namespace

std::unique_ptr<ProjectFileMaker> graph_file_maker(Project* project) {
  return std::make_unique<GraphFileMaker>(project);
}

std::string graph_to_text() {
  JsonPiecesWriter out(true);
  GraphFileMaker maker(rendered_project());
  while (!maker.make(out, project_file_maker_always)) {
  }
  return std::move(out.text());
}

std::size_t graph_text_size() {
  GraphFileMaker maker(rendered_project());
  return project_file_made_size(maker);
}

bool graph_save(const std::string& path) {
  // Made component by component: a graph past the limit is refused by its
  // length, without a copy of the held object of a kept component past it.
  return project_file_write_made(path, graph_file_maker(rendered_project()));
}

bool graph_load_text(std::string_view text, const std::string& source) {
  json document;
  std::string message;
  if (!json_parse_checked(text, &document, &message)) {
    LOG_ERROR("Failed to parse graph file <%s>: %s", source.c_str(), message.c_str());
    return false;
  }
  std::string why;
  if (!check_document(document, &why)) {
    LOG_ERROR("Malformed graph file <%s>: %s", source.c_str(), why.c_str());
    return false;
  }
  return build(document, source);
}

bool Load(const std::string& path) {
  LOG_INFO("------------ Loading Graph for %s --------------------------", path.c_str());
  auto file = project_file_read(path);
  if (!file) {
    return false;
  }
  std::string full = dataGetFullPath(path);
  if (!graph_load_text(file->view(), full)) {
    // A load that stopped on request refused nothing.
    if (!load_stop_requested()) project_file_refused(full);
    return false;
  }
  LOG_INFO("------------ Loading Graph for %s Done----------------------", path.c_str());
  return true;
}
