#include "fx/texture/texture_nodes.h"

#include <array>

std::span<const NodeClassEntry> texture_node_classes() {
  // One entry per class of the family, added with the class's own file: made from
  // the class by node_class_entry<T>() (engine/graph/node_class.h).
  static constexpr std::array<NodeClassEntry, 0> kClasses{};
  return kClasses;
}

void register_texture_nodes() { node_types_register(texture_node_classes()); }
