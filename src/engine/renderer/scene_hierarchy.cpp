#include "engine/renderer/scene_hierarchy.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource.h"
#include "engine/renderer/render_pass.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/strings.h"

namespace {

constexpr int32_t kCameraTypeIndex = node_type_index("Camera");
constexpr int32_t kReportInterval = 50;

// Messages that could repeat every frame: the first occurrence, then every 50th.
struct Throttle {
  int32_t countdown = 1;
  bool due() {
    if (--countdown > 0) return false;
    countdown = kReportInterval;
    return true;
  }
};

// What a tag map keeps of one component it was gathered from: its mask, and its
// tags' indices in the map, ascending, each with the tag's place in the
// component's list (a name that joined the map late shares index 0 with the
// first name gathered, so a found index is checked against the tag's text).
struct TaggedComponent {
  uint32_t mask = 0;
  std::vector<std::pair<int32_t, uint32_t>> indices;
};

// A tag map with what it keeps of the components it was gathered from.
struct TagTable {
  HashMap<std::string, int32_t> names;
  // Each listed component with tags: a draw finds its mask here instead of
  // looking up each of the component's tags.
  HashMap<const EngineComponent*, TaggedComponent> components;
  uint32_t carried_bits = 0;  // see component_tag_bits_carried
  uint64_t edits = 0;         // the tag edits it was made after
  uint64_t structure = 0;     // the structure generation it was made at
};

struct HierarchyState {
  // Node-based, so node addresses stay put while look-ups add entries.
  std::unordered_map<EngineComponent*, SceneHierarchyNode> nodes;
  // The table of each component list the frames rendered since the structure
  // last changed, each made once; `given` is the one component_tags_set hands in.
  HashMap<const ComponentList*, std::unique_ptr<TagTable>> tag_tables;
  uint64_t tag_tables_structure = 0;  // the structure generation they were made at
  uint64_t tag_edits = 0;
  TagTable given;
  TagTable* tags = &given;
  Throttle parent_self, parent, target_self, target, cycle;
};

HierarchyState& state() { return process_state<HierarchyState>(); }

void report(Throttle& throttle, const char* what, const EngineComponent* c) {
  if (throttle.due()) {
    LOG_ERROR("This should not happen! Problematic %sID : %d UUID:%lld (%s)", what, c->id,
              static_cast<long long>(c->uuid), text_shown(c->name).c_str());
  }
}

// A node that a request placed (look-up nodes carry no matrix to compose with).
SceneHierarchyNode* placed_node(EngineComponent* component) {
  auto it = state().nodes.find(component);
  return it != state().nodes.end() && it->second.request_transform ? &it->second : nullptr;
}

vec3 translation_of(const Matrix& m) { return vec3{m.m[3], m.m[7], m.m[11]}; }

// The owner of the output the "target obj" input's first connection names, when
// that output publishes an entity.
EngineComponent* target_of(EngineComponent* c) {
  InputPin* pin = c->FindInputPin("target obj");
  if (!pin || pin->connections.empty()) return nullptr;
  const int32_t id = pin->connections.front();
  const OutputPin* out = output_pin_find(id);
  if (!out) return nullptr;
  return out->record && out->record->type == ResourceType::Entity ? component_find_by_pin(id) : nullptr;
}

void compose_with_parent(EngineComponent* c, EngineComponent* p) {
  HierarchyState& s = state();
  SceneHierarchyNode* node = placed_node(c);
  SceneHierarchyNode* parent = placed_node(p);
  if (!node) {
    report(s.parent_self, "", c);
  } else if (!parent) {
    report(s.parent, "Parent ", p);
  } else {
    matrix_multiply(*node->request_transform, *node->request_transform, *parent->request_transform);
    matrix_multiply(node->world, node->world, parent->world);
  }
}

void look_at_target(EngineComponent* c, EngineComponent* t) {
  HierarchyState& s = state();
  SceneHierarchyNode* node = placed_node(c);
  SceneHierarchyNode* target = placed_node(t);
  if (!node) {
    report(s.target_self, "", c);
  } else if (!target) {
    report(s.target, "Target ", t);
  } else {
    Matrix& m = *node->request_transform;
    const vec3 e = translation_of(m);
    const vec3 to = translation_of(*target->request_transform);
    Matrix look{};
    Matrix inverse{};
    if (c->type_index == kCameraTypeIndex) {
      matrix_look_at_roll(look, e, to, 0.0f);
      matrix_inverse_rigid(look, inverse);
      inverse.m[3] = e.x;
      inverse.m[7] = e.y;
      inverse.m[11] = e.z;
      m = inverse;
    } else {
      matrix_look_at_roll(look, vec3{0.0f, 0.0f, 0.0f}, vec3{e.x - to.x, e.y - to.y, e.z - to.z}, 0.0f);
      matrix_inverse_rigid(look, inverse);
      matrix_multiply(inverse, m, m);  // m x inverse: the component's own matrix on the left
    }
  }
}

// Places a component after its parent and its look-at target, each of them
// first. The walk keeps its own stack: a chain of parents as long as a project
// can hold must not exhaust the thread's.
struct Placer {
  HashSet<EngineComponent*> placed;
  HashSet<EngineComponent*> in_progress;

  enum class Step : uint8_t { Parent, AfterParent, Target, AfterTarget, Done };
  struct Frame {
    EngineComponent* component;
    Step step;
    EngineComponent* other;  // the parent or target placed first
  };
  std::vector<Frame> stack;

  // Whether `other` can be taken as placed for `c`: placed already (true), on
  // the walk (a cycle: reported, false), or pushed to be placed first (false,
  // with `*pushed` set).
  bool ready(EngineComponent* other, EngineComponent* c, bool* pushed) {
    *pushed = false;
    if (placed.contains(other)) return true;
    if (in_progress.contains(other)) {
      if (state().cycle.due()) {
        LOG_ERROR("Scene hierarchy cycle: <%s> (ID %d) is its own parent or target through <%s>; the link is cut",
                  text_shown(c->name).c_str(), c->id, text_shown(other->name).c_str());
      }
      return false;
    }
    in_progress.insert(other);
    stack.push_back({other, Step::Parent, nullptr});
    *pushed = true;
    return false;
  }

  void place(EngineComponent* first) {
    if (placed.contains(first)) return;
    in_progress.insert(first);
    stack.push_back({first, Step::Parent, nullptr});
    while (!stack.empty()) {
      const size_t at = stack.size() - 1;
      EngineComponent* c = stack[at].component;
      bool pushed = false;
      switch (stack[at].step) {
        case Step::Parent:
          stack[at].step = Step::Target;
          if (EngineComponent* p = component_scene_parent(c)) {
            if (ready(p, c, &pushed)) {
              compose_with_parent(c, p);
            } else if (pushed) {
              stack[at].step = Step::AfterParent;
              stack[at].other = p;
            }
          }
          break;
        case Step::AfterParent:
          compose_with_parent(c, stack[at].other);
          stack[at].step = Step::Target;
          break;
        case Step::Target:
          stack[at].step = Step::Done;
          if (EngineComponent* t = target_of(c)) {
            if (ready(t, c, &pushed)) {
              look_at_target(c, t);
            } else if (pushed) {
              stack[at].step = Step::AfterTarget;
              stack[at].other = t;
            }
          }
          break;
        case Step::AfterTarget:
          look_at_target(c, stack[at].other);
          stack[at].step = Step::Done;
          break;
        case Step::Done:
          in_progress.erase(c);
          placed.insert(c);
          stack.pop_back();
          break;
      }
    }
  }
};

}  // namespace

SceneHierarchyNode& scene_hierarchy_node(EngineComponent* component) { return state().nodes[component]; }

const SceneHierarchyNode* scene_hierarchy_find(const EngineComponent* component) {
  auto it = state().nodes.find(const_cast<EngineComponent*>(component));
  return it == state().nodes.end() ? nullptr : &it->second;
}

void scene_hierarchy_clear() { state().nodes.clear(); }

void scene_hierarchy_build(RenderPassRequestList* list) {
  if (!list) return;
  for (RenderPassRequest& request : list->requests) {
    SceneHierarchyNode& node = scene_hierarchy_node(request.owner);
    node.request_transform = &request.transform;
    node.world = request.transform;
  }
  Placer placer;
  // Placing never adds map entries, so iterating the map while placing is safe.
  for (auto& [component, node] : state().nodes) {
    if (component) placer.place(component);
  }
}

namespace {

// Gathers the names of the list's components into `table` (indices in the order
// the names first appear: components in list order, each component's tags in
// order, so the same graph file gives the same bits at every load and a tag added
// later never moves the tags already in use) and, with `components`, what it
// keeps of each component, in one pass over the tags.
void gather_tags(const ComponentList* list, TagTable* table, bool components) {
  if (list) {
    // Room for every name at once: a map grown name by name spends most of a
    // gathering of millions of names moving them.
    std::size_t names = 0, tagged_components = 0;
    for (const EngineComponent* c : *list) {
      if (!c || c->tags.empty()) continue;
      names += c->tags.size();
      ++tagged_components;
    }
    table->names.reserve(names);
    if (components) table->components.reserve(tagged_components);
    for (const EngineComponent* c : *list) {
      if (!c || c->tags.empty()) continue;
      TaggedComponent* tagged = components ? &table->components[c] : nullptr;
      if (tagged) tagged->indices.reserve(c->tags.size());
      for (uint32_t place = 0; place < c->tags.size(); ++place) {
        const auto [it, added] = table->names.try_emplace(c->tags[place], static_cast<int32_t>(table->names.size()));
        if (!tagged) continue;
        tagged->mask |= 1u << (static_cast<uint32_t>(it->second) & 31u);
        tagged->indices.emplace_back(it->second, place);
      }
      if (tagged) std::sort(tagged->indices.begin(), tagged->indices.end());
    }
    // Components sharing their names: the map is kept, at its own size.
    if (table->names.size() < names / 4) table->names.rehash(0);
  }
  if (table->names.size() > 32) {
    LOG_WARN("More than 32 tags present. All tagging functionality might be malfunctioning");
  }
  for (const auto& [name, index] : table->names) table->carried_bits |= 1u << (static_cast<uint32_t>(index) & 31u);
}

}  // namespace

HashMap<std::string, int32_t> gather_engine_component_tags() {
  TagTable table;
  gather_tags(current_components(), &table, false);
  return std::move(table.names);
}

void component_tags_set(HashMap<std::string, int32_t> tags) {
  HierarchyState& s = state();
  s.given = TagTable{};
  s.given.names = std::move(tags);
  for (const auto& [name, index] : s.given.names) s.given.carried_bits |= 1u << (static_cast<uint32_t>(index) & 31u);
  s.tags = &s.given;
}

void component_tags_refresh() {
  HierarchyState& s = state();
  const ComponentList* list = current_components();
  // A component made or deleted may reuse another's address, or a list's: every
  // table goes, and each list's is made again when it is next rendered.
  if (s.tag_tables_structure != graph_structure_generation()) {
    s.tag_tables.clear();
    s.tag_tables_structure = graph_structure_generation();
  }
  std::unique_ptr<TagTable>& table = s.tag_tables[list];
  if (!table || table->edits != s.tag_edits) {
    table = std::make_unique<TagTable>();
    table->edits = s.tag_edits;
    table->structure = s.tag_tables_structure;
    gather_tags(list, table.get(), true);
  }
  s.tags = table.get();
}

void component_tags_edited() { ++state().tag_edits; }

uint32_t component_tag_bits_carried() { return state().tags->carried_bits; }

const HashMap<std::string, int32_t>& component_tags() { return state().tags->names; }

std::vector<std::string> component_tags_copy(const EngineComponent* component) {
  return component ? component->tags : std::vector<std::string>{};
}

namespace {

// What the table kept of the component, while nothing changed since it was made
// (a component made after a deletion may have the deleted one's address, and a
// tag edited in the frame waits for the next refresh); null otherwise.
const TaggedComponent* kept_component(const TagTable& table, const EngineComponent* component) {
  if (table.components.empty() || table.structure != graph_structure_generation() ||
      table.edits != state().tag_edits) {
    return nullptr;
  }
  const auto found = table.components.find(component);
  return found != table.components.end() ? &found->second : nullptr;
}

}  // namespace

uint32_t component_tag_mask(const EngineComponent* component) {
  uint32_t mask = 0;
  if (!component) return mask;
  TagTable& table = *state().tags;
  if (const TaggedComponent* kept = kept_component(table, component)) return kept->mask;
  // A component the table was not gathered from (none of the list, its tags
  // empty when it was made, or changed since): its names are looked up one by one.
  for (const std::string& name : component->tags) {
    auto [it, added] = table.names.try_emplace(name, 0);
    mask |= 1u << (static_cast<uint32_t>(it->second) & 31u);
  }
  table.carried_bits |= mask;
  return mask;
}

bool component_has_tag(const EngineComponent* component, const std::string& name) {
  if (!component || component->tags.empty()) return false;
  const TagTable& table = *state().tags;
  const TaggedComponent* kept = kept_component(table, component);
  if (!kept) return std::find(component->tags.begin(), component->tags.end(), name) != component->tags.end();
  const auto index = table.names.find(name);
  if (index == table.names.end()) return false;
  const std::vector<std::pair<int32_t, uint32_t>>& indices = kept->indices;
  auto at = std::lower_bound(indices.begin(), indices.end(), std::pair<int32_t, uint32_t>{index->second, 0u});
  for (; at != indices.end() && at->first == index->second; ++at) {
    if (at->second < component->tags.size() && component->tags[at->second] == name) return true;
  }
  return false;
}

uint32_t tag_name_mask(const std::string& name) {
  auto [it, added] = state().tags->names.try_emplace(name, 0);
  return 1u << (static_cast<uint32_t>(it->second) & 31u);
}
