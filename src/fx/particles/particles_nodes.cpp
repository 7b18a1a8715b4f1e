#include "fx/particles/particles_nodes.h"

#include <array>

#include "fx/particles/particleacceleratorfx.h"
#include "fx/particles/particlecontainerfx.h"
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
  };
  return kClasses;
}

void register_particles_nodes() { node_types_register(particles_node_classes()); }
