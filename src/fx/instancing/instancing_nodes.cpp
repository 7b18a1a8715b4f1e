#include "fx/instancing/instancing_nodes.h"

#include <array>

#include "fx/instancing/instancemodifierfactortocolorfx.h"
#include "fx/instancing/instancemodifierfactortoflipbookfx.h"
#include "fx/instancing/instancemodifierfactortoscalefx.h"
#include "fx/instancing/instancemodifierlookatfx.h"
#include "fx/instancing/instancemodifierrandomizer2fx.h"
#include "fx/instancing/instancemodifierrandomizerfx.h"
#include "fx/instancing/instancinggeometryfx.h"
#include "fx/instancing/instancingimagefx.h"
#include "fx/instancing/instancinglightfx.h"
#include "fx/instancing/instancingmanualfx.h"
#include "fx/instancing/instancingparticlesfx.h"
#include "fx/instancing/instancingpathfx.h"
#include "fx/instancing/instancingribbonfx.h"
#include "fx/instancing/instancingtracebouncesfx.h"
#include "fx/instancing/instancingvolumefx.h"
#include "fx/instancing/instancingvoxelizerfx.h"
#include "fx/instancing/replicatorfx.h"

std::span<const NodeClassEntry> instancing_node_classes() {
  // One entry per class of the family ({type key, class, factory}), added with the
  // class's own file.
  static constexpr std::array kClasses{
      NodeClassEntry{"Replicator", "replicatorfx", replicator_factory},
      NodeClassEntry{"InstancingPath", "instancingpathfx", instancingpath_factory},
      NodeClassEntry{"InstancingManual", "instancingmanualfx", instancingmanual_factory},
      NodeClassEntry{"InstanceModifierRandomizer", "instancemodifierrandomizerfx", instancemodifierrandomizer_factory},
      NodeClassEntry{"InstanceModifierRandomizer2", "instancemodifierrandomizer2fx",
                     instancemodifierrandomizer2_factory},
      NodeClassEntry{"InstanceModifierFactorToColor", "instancemodifierfactortocolorfx",
                     instancemodifierfactortocolor_factory},
      NodeClassEntry{"InstanceModifierFactorToScale", "instancemodifierfactortoscalefx",
                     instancemodifierfactortoscale_factory},
      NodeClassEntry{"InstanceModifierFactorToFlipbook", "instancemodifierfactortoflipbookfx",
                     instancemodifierfactortoflipbook_factory},
      NodeClassEntry{"InstanceModifierLookAt", "instancemodifierlookatfx", instancemodifierlookat_factory},
      NodeClassEntry{"InstancingImage", "instancingimagefx", instancingimage_factory},
      NodeClassEntry{"InstancingVolume", "instancingvolumefx", instancingvolume_factory},
      NodeClassEntry{"InstancingLight", "instancinglightfx", instancinglight_factory},
      NodeClassEntry{"InstancingVoxelizer", "instancingvoxelizerfx", instancingvoxelizer_factory},
      NodeClassEntry{"InstancingTraceBounces", "instancingtracebouncesfx", instancingtracebounces_factory},
      NodeClassEntry{"InstancingParticles", "instancingparticlesfx", instancingparticles_factory},
      NodeClassEntry{"InstancingRibbon", "instancingribbonfx", instancingribbon_factory},
      NodeClassEntry{"InstancingGeometry", "instancinggeometryfx", instancinggeometry_factory},
  };
  return kClasses;
}

void register_instancing_nodes() { node_types_register(instancing_node_classes()); }
