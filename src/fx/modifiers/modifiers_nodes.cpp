#include "fx/modifiers/modifiers_nodes.h"

#include <array>

#include "fx/modifiers/vertexmodifierdisplacefx.h"

std::span<const NodeClassEntry> modifiers_node_classes() {
  // One entry per class of the family ({type key, class, factory}), added with the
  // class's own file.
  static constexpr std::array kClasses{
      NodeClassEntry{"VertexModifierDisplace", "vertexmodifierdisplacefx", vertexmodifierdisplace_factory},
  };
  return kClasses;
}

void register_modifiers_nodes() { node_types_register(modifiers_node_classes()); }
