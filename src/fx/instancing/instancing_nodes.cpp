#include "fx/instancing/instancing_nodes.h"

#include <array>

std::span<const NodeClassEntry> instancing_node_classes() {
  // One entry per class of the family ({type key, class, factory}), added with the
  // class's own file.
  static constexpr std::array<NodeClassEntry, 0> kClasses{};
  return kClasses;
}

void register_instancing_nodes() { node_types_register(instancing_node_classes()); }
