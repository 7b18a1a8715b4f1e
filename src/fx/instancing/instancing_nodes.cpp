/*
 * Lists the node classes of the instancing family in one constant table and hands that table to
 * the node type registry. Each entry is made from its class at compile time, so the includes above
 * must supply the full class definitions. A class that is included but has no entry in the table
 * is not registered by register_instancing_nodes.
 */
#include "fx/instancing/instancing_nodes.h"

#include <array>

#include "engine/graph/node_class.h"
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

// The returned span points straight into the table. Because the table is static it outlives the
// call; a plain local array would leave the span dangling.
std::span<const NodeClassEntry> instancing_node_classes() {
  // One entry per class of the family, added with the class's own file: made from
  // the class by node_class_entry<T>() (engine/graph/node_class.h).
  static constexpr std::array kClasses{
      node_class_entry<replicatorfx>(),
      node_class_entry<instancingpathfx>(),
      node_class_entry<instancingmanualfx>(),
      node_class_entry<instancemodifierrandomizerfx>(),
      node_class_entry<instancemodifierrandomizer2fx>(),
      node_class_entry<instancemodifierfactortocolorfx>(),
      node_class_entry<instancemodifierfactortoscalefx>(),
      node_class_entry<instancemodifierfactortoflipbookfx>(),
      node_class_entry<instancemodifierlookatfx>(),
      node_class_entry<instancingimagefx>(),
      node_class_entry<instancingvolumefx>(),
      node_class_entry<instancinglightfx>(),
      node_class_entry<instancingvoxelizerfx>(),
      node_class_entry<instancingtracebouncesfx>(),
      node_class_entry<instancingparticlesfx>(),
      node_class_entry<instancingribbonfx>(),
      node_class_entry<instancinggeometryfx>(),
  };
  // The array's length is deduced from its entries, so adding or removing one needs no count to be
  // changed elsewhere.
  return kClasses;
}

void register_instancing_nodes() { node_types_register(instancing_node_classes()); }
