#include "fx/modifiers/modifiers_nodes.h"

#include <array>

#include "fx/modifiers/modifierfactornoisefx.h"
#include "fx/modifiers/vertexmodifiercolorizefx.h"
#include "fx/modifiers/vertexmodifiercustomfx.h"
#include "fx/modifiers/vertexmodifierdisplacefx.h"
#include "fx/modifiers/vertexmodifierquantizefx.h"
#include "fx/modifiers/vertexmodifieruvfx.h"

std::span<const NodeClassEntry> modifiers_node_classes() {
  // One entry per class of the family ({type key, class, factory}), added with the
  // class's own file.
  static constexpr std::array kClasses{
      NodeClassEntry{"VertexModifierDisplace", "vertexmodifierdisplacefx", vertexmodifierdisplace_factory},
      NodeClassEntry{"VertexModifierColorize", "vertexmodifiercolorizefx", vertexmodifiercolorize_factory},
      NodeClassEntry{"VertexModifierQuantize", "vertexmodifierquantizefx", vertexmodifierquantize_factory},
      NodeClassEntry{"VertexModifierUV", "vertexmodifieruvfx", vertexmodifieruv_factory},
      NodeClassEntry{"VertexModifierCustom", "vertexmodifiercustomfx", vertexmodifiercustom_factory},
      NodeClassEntry{"ModifierFactorNoise", "modifierfactornoisefx", modifierfactornoise_factory},
  };
  return kClasses;
}

void register_modifiers_nodes() { node_types_register(modifiers_node_classes()); }
