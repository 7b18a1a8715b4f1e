/*
 * Lists the particle node classes and hands them to the node type registry. Each entry is made
 * from its class at compile time, so a new class needs its header included here and a line in the
 * table. register_particles_nodes passes that same table on, which leaves no second list to keep
 * in step. Until it has been called, nothing here has registered these types.
 */
#include "fx/particles/particles_nodes.h"

#include <array>

#include "engine/graph/node_class.h"
#include "fx/particles/particleacceleratorfx.h"
#include "fx/particles/particlecontainerfx.h"
#include "fx/particles/particleemittergeometryfx.h"
#include "fx/particles/particleemitterinstancesfx.h"
#include "fx/particles/particleemitterprimitivefx.h"
#include "fx/particles/particleemitterscreenfx.h"
#include "fx/particles/particlemodifieralongpathfx.h"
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

// The span points into a static array, so it stays valid for the whole run and callers needn't
// copy it.
std::span<const NodeClassEntry> particles_node_classes() {
  // One entry per class of the family, added with the class's own file: made from
  // the class by node_class_entry<T>() (engine/graph/node_class.h).
  static constexpr std::array kClasses{
      node_class_entry<particlecontainerfx>(),
      node_class_entry<particlerendererinstancedfx>(),
      node_class_entry<particlerendererblendedfx>(),
      node_class_entry<particleacceleratorfx>(),
      node_class_entry<particlerendererribbonfx>(),
      node_class_entry<particleemitterprimitivefx>(),
      node_class_entry<particleemitterscreenfx>(),
      node_class_entry<particleemitterinstancesfx>(),
      node_class_entry<particlemodifierattractorfx>(),
      node_class_entry<particlemodifierkillfx>(),
      node_class_entry<particlemodifiercolorizefx>(),
      node_class_entry<particlemodifierswirlfx>(),
      node_class_entry<particlemodifiervelocityfx>(),
      node_class_entry<particlemodifiernoisekillfx>(),
      node_class_entry<particlemodifiercurlfx>(),
      node_class_entry<particlemodifieralongpathfx>(),
      node_class_entry<particlemodifierprimitiveconstraintfx>(),
      node_class_entry<particleemittergeometryfx>(),
      node_class_entry<particlemodifiergeometryattractorfx>(),
  };
  // The array's length is deduced from its entries and carried by the span, so adding an entry
  // needs no count changed.
  return kClasses;
}

// Registers the whole family in one call, in table order.
void register_particles_nodes() { node_types_register(particles_node_classes()); }
