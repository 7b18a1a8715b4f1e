#include "fx/modifiers/modifiers_nodes.h"

#include <array>

#include "fx/modifiers/modifierfactorabsolutefx.h"
#include "fx/modifiers/modifierfactorclampfx.h"
#include "fx/modifiers/modifierfactorcurvetransferfx.h"
#include "fx/modifiers/modifierfactordistanceplanefx.h"
#include "fx/modifiers/modifierfactordistanceradialfx.h"
#include "fx/modifiers/modifierfactorfromcolorfx.h"
#include "fx/modifiers/modifierfactorfromcustomfx.h"
#include "fx/modifiers/modifierfactorfrompositionfx.h"
#include "fx/modifiers/modifierfactorfrustumcullfx.h"
#include "fx/modifiers/modifierfactorhashfx.h"
#include "fx/modifiers/modifierfactorinstanceidfx.h"
#include "fx/modifiers/modifierfactormuladdfx.h"
#include "fx/modifiers/modifierfactornoisefx.h"
#include "fx/modifiers/modifierfactornormalfx.h"
#include "fx/modifiers/modifierfactorquantizepositionfx.h"
#include "fx/modifiers/modifierfactorrangeremapfx.h"
#include "fx/modifiers/modifierfactorsetfx.h"
#include "fx/modifiers/modifierfactoruselocalpositionfx.h"
#include "fx/modifiers/modifierfactoruseworldpositionfx.h"
#include "fx/modifiers/modifierfactorwavetransferfx.h"
#include "fx/modifiers/modifierfactorwrapfx.h"
#include "fx/modifiers/vertexmodifiercolorizefx.h"
#include "fx/modifiers/vertexmodifiercustomfx.h"
#include "fx/modifiers/vertexmodifierdisplacefx.h"
#include "fx/modifiers/vertexmodifiergerstnerwavesfx.h"
#include "fx/modifiers/vertexmodifiernoisefx.h"
#include "fx/modifiers/vertexmodifierquantizefx.h"
#include "fx/modifiers/vertexmodifiertexturedisplacefx.h"
#include "fx/modifiers/vertexmodifiertwistfx.h"
#include "fx/modifiers/vertexmodifieruvfx.h"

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
      // Modifier factors: distance and frustum, position sources, arithmetic, transfer, index and attribute.
      NodeClassEntry{"ModifierFactorDistancePlane", "modifierfactordistanceplanefx", modifierfactordistanceplane_factory},
      NodeClassEntry{"ModifierFactorDistanceRadial", "modifierfactordistanceradialfx", modifierfactordistanceradial_factory},
      NodeClassEntry{"ModifierFactorFrustumCull", "modifierfactorfrustumcullfx", modifierfactorfrustumcull_factory},
      NodeClassEntry{"ModifierFactorQuantizePosition", "modifierfactorquantizepositionfx", modifierfactorquantizeposition_factory},
      NodeClassEntry{"ModifierFactorFromPosition", "modifierfactorfrompositionfx", modifierfactorfromposition_factory},
      NodeClassEntry{"ModifierFactorNormal", "modifierfactornormalfx", modifierfactornormal_factory},
      NodeClassEntry{"ModifierFactorUseWorldPosition", "modifierfactoruseworldpositionfx", modifierfactoruseworldposition_factory},
      NodeClassEntry{"ModifierFactorUseLocalPosition", "modifierfactoruselocalpositionfx", modifierfactoruselocalposition_factory},
      NodeClassEntry{"ModifierFactorSet", "modifierfactorsetfx", modifierfactorset_factory},
      NodeClassEntry{"ModifierFactorMulAdd", "modifierfactormuladdfx", modifierfactormuladd_factory},
      NodeClassEntry{"ModifierFactorClamp", "modifierfactorclampfx", modifierfactorclamp_factory},
      NodeClassEntry{"ModifierFactorWrap", "modifierfactorwrapfx", modifierfactorwrap_factory},
      NodeClassEntry{"ModifierFactorRangeRemap", "modifierfactorrangeremapfx", modifierfactorrangeremap_factory},
      NodeClassEntry{"ModifierFactorAbsolute", "modifierfactorabsolutefx", modifierfactorabsolute_factory},
      NodeClassEntry{"ModifierFactorCurveTransfer", "modifierfactorcurvetransferfx", modifierfactorcurvetransfer_factory},
      NodeClassEntry{"ModifierFactorWaveTransfer", "modifierfactorwavetransferfx", modifierfactorwavetransfer_factory},
      NodeClassEntry{"ModifierFactorInstanceID", "modifierfactorinstanceidfx", modifierfactorinstanceid_factory},
      NodeClassEntry{"ModifierFactorHash", "modifierfactorhashfx", modifierfactorhash_factory},
      NodeClassEntry{"ModifierFactorFromCustom", "modifierfactorfromcustomfx", modifierfactorfromcustom_factory},
      NodeClassEntry{"ModifierFactorFromColor", "modifierfactorfromcolorfx", modifierfactorfromcolor_factory},
      NodeClassEntry{"VertexModifierColorize", "vertexmodifiercolorizefx", vertexmodifiercolorize_factory},
      NodeClassEntry{"VertexModifierQuantize", "vertexmodifierquantizefx", vertexmodifierquantize_factory},
      NodeClassEntry{"VertexModifierUV", "vertexmodifieruvfx", vertexmodifieruv_factory},
      NodeClassEntry{"VertexModifierCustom", "vertexmodifiercustomfx", vertexmodifiercustom_factory},
      NodeClassEntry{"ModifierFactorNoise", "modifierfactornoisefx", modifierfactornoise_factory},
  };
  return kClasses;
}

void register_modifiers_nodes() { node_types_register(modifiers_node_classes()); }
