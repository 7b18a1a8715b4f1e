#include "fx/particles/particles_nodes.h"

#include <array>

#include "fx/particles/particleacceleratorfx.h"
#include "fx/particles/particlecontainerfx.h"
#include "fx/particles/particlemodifieralongpathfx.h"
#include "fx/particles/particleemittergeometryfx.h"
#include "fx/particles/particleemitterinstancesfx.h"
#include "fx/particles/particleemitterprimitivefx.h"
#include "fx/particles/particleemitterscreenfx.h"
#include "fx/particles/particlemodifierattractorfx.h"
#include "fx/particles/particlemodifiercolorizefx.h"
#include "fx/particles/particlemodifiercurlfx.h"
#include "fx/particles/particlemodifiergeometryattractorfx.h"
#include "fx/particles/particlemodifierkillfx.h"
#include "fx/particles/particlemodifiernoisekillfx.h"
#include "fx/particles/particlemodifierprimitiveconstraintfx.h"
#include "fx/particles/particlemodifierswirlfx.h"
#include "fx/particles/particlemodifiervelocityfx.h"
#include "fx/particles/particlerendererblendedfx.h"
#include "fx/particles/particlerendererinstancedfx.h"
#include "fx/particles/particlerendererribbonfx.h"

std::span<const NodeClassEntry> particles_node_classes() {
  // One entry per class of the family ({type key, class, factory}), added with the
  // class's own file.
  static constexpr std::array kClasses{
      NodeClassEntry{"ParticleContainer", "particlecontainerfx", particlecontainer_factory},
      NodeClassEntry{"ParticleRendererInstanced", "particlerendererinstancedfx", particlerendererinstanced_factory},
      NodeClassEntry{"ParticleRendererBlended", "particlerendererblendedfx", particlerendererblended_factory},
      NodeClassEntry{"ParticleAccelerator", "particleacceleratorfx", particleaccelerator_factory},
      NodeClassEntry{"ParticleRendererRibbon", "particlerendererribbonfx", particlerendererribbon_factory},
      NodeClassEntry{"ParticleEmitterPrimitive", "particleemitterprimitivefx", particleemitterprimitive_factory},
      NodeClassEntry{"ParticleEmitterScreen", "particleemitterscreenfx", particleemitterscreen_factory},
      NodeClassEntry{"ParticleEmitterInstances", "particleemitterinstancesfx", particleemitterinstances_factory},
      NodeClassEntry{"ParticleModifierAttractor", "particlemodifierattractorfx", particlemodifierattractor_factory},
      NodeClassEntry{"ParticleModifierKill", "particlemodifierkillfx", particlemodifierkill_factory},
      NodeClassEntry{"ParticleModifierColorize", "particlemodifiercolorizefx", particlemodifiercolorize_factory},
      NodeClassEntry{"ParticleModifierSwirl", "particlemodifierswirlfx", particlemodifierswirl_factory},
      NodeClassEntry{"ParticleModifierVelocity", "particlemodifiervelocityfx", particlemodifiervelocity_factory},
      NodeClassEntry{"ParticleModifierNoiseKill", "particlemodifiernoisekillfx", particlemodifiernoisekill_factory},
      NodeClassEntry{"ParticleModifierCurl", "particlemodifiercurlfx", particlemodifiercurl_factory},
      NodeClassEntry{"ParticleModifierAlongPath", "particlemodifieralongpathfx", particlemodifieralongpath_factory},
      NodeClassEntry{"ParticleModifierPrimitiveConstraint", "particlemodifierprimitiveconstraintfx",
                     particlemodifierprimitiveconstraint_factory},
      NodeClassEntry{"ParticleEmitterGeometry", "particleemittergeometryfx", particleemittergeometry_factory},
      NodeClassEntry{"ParticleModifierGeometryAttractor", "particlemodifiergeometryattractorfx",
                     particlemodifiergeometryattractor_factory},
  };
  return kClasses;
}

void register_particles_nodes() { node_types_register(particles_node_classes()); }
