/*
 * Turns the constant rows into a lookup table and keeps, in process state, two factory slots for
 * each row: a registered one and a test one. A row's position ties everything together:
 * node_type_find turns a key into that index, and the table, both slot arrays and the set of
 * reported types use it. node_types_register has to fill the slots before node_type_create can
 * build anything from them, otherwise creation returns null.
 */
#include "engine/graph/node_types.h"

#include <cmath>

#include "system/hash_map.h"
#include "system/log.h"
#include "system/process_state.h"

namespace {

// Built from the rows before main runs; never changed.
const std::array<NodeTypeEntry, kNodeTypeCount> kTable = [] {
  std::array<NodeTypeEntry, kNodeTypeCount> table;
  for (int32_t i = 0; i < kNodeTypeCount; ++i) {
    const NodeTypeRow& row = kNodeTypeRows[i];
    table[i] = NodeTypeEntry{row.type_key, row.category, row.display_name, row.node_class};
  }
  return table;
}();

// The node types' process state: the factories the wiring registered, a test's
// stand-ins, and the types already reported as unavailable.
struct NodeTypeFactories {
  std::array<NodeFactory, kNodeTypeCount> registered{};
  std::array<NodeFactory, kNodeTypeCount> test_factories{};
  HashSet<int32_t> reported_unavailable;
};

NodeTypeFactories& node_type_factories() { return process_state<NodeTypeFactories>(); }

}  // namespace

// An index of -1 from node_type_find comes back as null here, so callers can chain the two lookups
// and test once. The pointer stays valid because the table never changes.
const NodeTypeEntry* node_type_entry(int32_t type_index) {
  if (type_index < 0 || type_index >= kNodeTypeCount) {
    return nullptr;
  }
  return &kTable[type_index];
}

int32_t node_type_find(std::string_view type_key) {
  for (int32_t i = 0; i < kNodeTypeCount; ++i) {
    if (kTable[i].type_key == type_key) {
      return i;
    }
  }
  return -1;
}

NodeFactory node_type_factory(int32_t type_index) {
  if (type_index < 0 || type_index >= kNodeTypeCount) {
    return nullptr;
  }
  const NodeTypeFactories& f = node_type_factories();
  // An empty test slot falls through to the registered factory, so setting a null test factory
  // removes the override.
  return f.test_factories[type_index] ? f.test_factories[type_index] : f.registered[type_index];
}

EngineComponent* node_type_create(int32_t type_index, const std::string& name) {
  NodeFactory factory = node_type_factory(type_index);
  if (factory) {
    return factory(name);
  }
  const NodeTypeEntry* entry = node_type_entry(type_index);
  // The insert comes last so that only rows with a node class enter the set, and its result lets
  // just the first failure through to the log.
  if (entry && entry->node_class && node_type_factories().reported_unavailable.insert(type_index).second) {
    LOG_WARN("Node type <%s> (%s) is not available in this build",
             entry->type_key.c_str(), entry->node_class);
  }
  return nullptr;
}

std::array<float, 4> node_type_category_color(int32_t category, float value) {
  // Dividing by 9.75 keeps categories 0 to 9 below a full turn, so 9 does not wrap to the hue of
  // 0. Category 4 gives 0.41, times 6 is 2.46: sector 2, f 0.46, hence about (0.6v, v, 0.78v).
  float h = static_cast<float>(category) / 9.75f;
  float s = 0.4f;
  float v = value;
  h = std::fmod(h, 1.0f) * 6.0f;
  int sector = static_cast<int>(h);
  float f = h - static_cast<float>(sector);
  float p = v * (1.0f - s);
  float q = v * (1.0f - s * f);
  float t = v * (1.0f - s * (1.0f - f));
  switch (sector) {
    case 0: return {v, t, p, 1.0f};
    case 1: return {q, v, p, 1.0f};
    case 2: return {p, v, t, 1.0f};
    case 3: return {p, q, v, 1.0f};
    case 4: return {t, p, v, 1.0f};
    default: return {v, p, q, 1.0f};
  }
}

int32_t node_types_register(std::span<const NodeClassEntry> classes) {
  int32_t count = 0;
  for (const NodeClassEntry& entry : classes) {
    const int32_t index = entry.type_key ? node_type_find(entry.type_key) : -1;
    const NodeTypeEntry* row = node_type_entry(index);
    if (!row || !entry.factory) {
      LOG_ERROR("Node registration: <%s> is not a node type of the table or has no factory; skipped",
                entry.type_key ? entry.type_key : "");
      continue;
    }
    // Class names are compared by content, not by pointer. A row without a node class never
    // accepts a factory.
    if (!row->node_class || !entry.node_class || std::string_view(row->node_class) != entry.node_class) {
      LOG_ERROR("Node registration: <%s> is class %s in the table, not %s; skipped", entry.type_key,
                row->node_class ? row->node_class : "(none)", entry.node_class ? entry.node_class : "(none)");
      continue;
    }
    // Registering the same factory again passes this check and is counted again; only a different
    // one is refused.
    NodeFactory& registered = node_type_factories().registered[index];
    if (registered && registered != entry.factory) {
      LOG_ERROR("Node registration: <%s> already has a factory; the second one is skipped", entry.type_key);
      continue;
    }
    registered = entry.factory;
    ++count;
  }
  return count;
}

// Drops the set of reported types as well, so a missing factory can be logged again afterwards.
void node_types_test_clear() { process_state_drop<NodeTypeFactories>(); }

void node_types_test_set_factory(int32_t type_index, NodeFactory factory) {
  if (type_index >= 0 && type_index < kNodeTypeCount) {
    node_type_factories().test_factories[type_index] = factory;
  }
}

