#include "fx/geometry/geometry_nodes.h"

#include <array>

#include "fx/geometry/primitivefx.h"

std::span<const NodeClassEntry> geometry_node_classes() {
  // One entry per class of the family ({type key, class, factory}), added with the
  // class's own file.
  static constexpr std::array kClasses{
      NodeClassEntry{"Primitive", "primitivefx", primitive_factory},
  };
  return kClasses;
}

void register_geometry_nodes() { node_types_register(geometry_node_classes()); }
