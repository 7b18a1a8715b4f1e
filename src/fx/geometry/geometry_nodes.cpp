/*
 * Lists the geometry node classes in a table built at compile time and passes that table to the
 * node type registry.
 */
#include "fx/geometry/geometry_nodes.h"

#include <array>

#include "engine/graph/node_class.h"
#include "fx/geometry/geometryanimationbakerfx.h"
#include "fx/geometry/geometrycopydeformfx.h"
#include "fx/geometry/geometrycreateattributefx.h"
#include "fx/geometry/geometrymirrorfx.h"
#include "fx/geometry/geometryrebuildnormalsfx.h"
#include "fx/geometry/geometryseparatefx.h"
#include "fx/geometry/geometrysubdividefx.h"
#include "fx/geometry/geometrytracebouncesfx.h"
#include "fx/geometry/primitivefx.h"

// The table is static, so the returned span stays valid after the call. A class missing from it is
// not registered by register_geometry_nodes.
std::span<const NodeClassEntry> geometry_node_classes() {
  // One entry per class of the family, added with the class's own file: made from
  // the class by node_class_entry<T>() (engine/graph/node_class.h).
  static constexpr std::array kClasses{
      node_class_entry<primitivefx>(),
      node_class_entry<geometrymirrorfx>(),
      node_class_entry<geometryrebuildnormalsfx>(),
      node_class_entry<geometrycreateattributefx>(),
      node_class_entry<geometrycopydeformfx>(),
      node_class_entry<geometrysubdividefx>(),
      node_class_entry<geometryanimationbakerfx>(),
      node_class_entry<geometrytracebouncesfx>(),
      node_class_entry<geometryseparatefx>(),
  };
  return kClasses;
}

// Registers the whole table in one call; nodes of these types depend on it having run.
void register_geometry_nodes() { node_types_register(geometry_node_classes()); }
