#include "fx/modifiers/modifiers_nodes.h"

#include <array>

#include "fx/modifiers/vertexmodifierdisplacefx.h"
#include "fx/modifiers/vertexmodifiergerstnerwavesfx.h"
#include "fx/modifiers/vertexmodifiernoisefx.h"
#include "fx/modifiers/vertexmodifiertexturedisplacefx.h"
#include "fx/modifiers/vertexmodifiertwistfx.h"

std::span<const NodeClassEntry> modifiers_node_classes() {
  // One entry per class of the family ({type key, class, factory}), added with the
  // class's own file.
  static constexpr std::array kClasses{
      NodeClassEntry{"VertexModifierDisplace", "vertexmodifierdisplacefx", vertexmodifierdisplace_factory},
      NodeClassEntry{"VertexModifierNoise", "vertexmodifiernoisefx", vertexmodifiernoise_factory},
      NodeClassEntry{"VertexModifierTwist", "vertexmodifiertwistfx", vertexmodifiertwist_factory},
      NodeClassEntry{"VertexModifierTextureDisplace", "vertexmodifiertexturedisplacefx",
                     vertexmodifiertexturedisplace_factory},
      NodeClassEntry{"VertexModifierGerstnerWaves", "vertexmodifiergerstnerwavesfx",
                     vertexmodifiergerstnerwaves_factory},
  };
  return kClasses;
}

void register_modifiers_nodes() { node_types_register(modifiers_node_classes()); }
