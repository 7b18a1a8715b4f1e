// The node-type table: 122 fixed rows (120 node types, "Invalid" and "Any"). A
// row's position is its type index; node classes pass it to the EngineComponent
// constructor. The "type" stored in "graph.json" is the row's type key.
//
// The table holds no factories. Node classes live in src/fx/<family>/, one class
// per file; each family lists its classes (type key, class name, factory) and
// registers them with node_types_register from its registration function, which
// the program's wiring calls at start-up. A row whose node class is named but has
// no registered factory is "not available" in this build: the graph loader logs
// that once per type and goes on.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class EngineComponent;

using NodeFactory = EngineComponent* (*)(const std::string& name);

struct NodeTypeEntry {
  std::string type_key;      // compared exactly (case-sensitive)
  int32_t category = 4;      // 0 to 9
  std::string display_name;  // toolbox label and default component name
  const char* node_class = nullptr;  // the node class of the row; null for rows that have none
};

inline constexpr int32_t kNodeTypeCount = 122;
inline constexpr int32_t kNodeTypeInvalid = 120;
inline constexpr int32_t kNodeTypeAny = 121;

// The row at a type index, or null outside 0..121.
const NodeTypeEntry* node_type_entry(int32_t type_index);
// Rows compared in table order by length and bytes; -1 when no row has the key.
int32_t node_type_find(std::string_view type_key);
// One node class of a family: the row it fills and its factory.
struct NodeClassEntry {
  const char* type_key = nullptr;
  const char* node_class = nullptr;  // must be the row's node class
  NodeFactory factory = nullptr;
};
// Puts the factories of the classes into their rows. An entry whose key is not in
// the table, whose class is not the row's, or whose row already has another
// factory is skipped with a logged error. Returns how many were registered.
int32_t node_types_register(std::span<const NodeClassEntry> classes);

// The factory of the row (a test override first, then the registered one), or null.
NodeFactory node_type_factory(int32_t type_index);
// Creates a component of the row through its factory; null when the row has no
// factory. A row with a node class but no factory yet is logged once as not
// available; rows without a node class are skipped silently.
EngineComponent* node_type_create(int32_t type_index, const std::string& name);

// The category colour: HSV with hue = category / 9.75, saturation 0.4 and the
// given value, as RGBA with alpha 1.
std::array<float, 4> node_type_category_color(int32_t category, float value);

// Test hooks: a factory for a row (fake node types), and back to the table without
// any factory (test overrides and registrations go).
void node_types_test_set_factory(int32_t type_index, NodeFactory factory);
void node_types_test_reset();
