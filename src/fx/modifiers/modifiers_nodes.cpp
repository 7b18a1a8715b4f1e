/*
 * Gathers the node classes of the modifier family into one compile-time table and hands it to the
 * node type registry. Each entry is generated from a class type, which is why the headers of all
 * listed classes are included here. No node is created at this point: the SnippetNode constructor
 * later looks its type up by type key, so registration has to come before the first node is made.
 */
#include "fx/modifiers/modifiers_nodes.h"

#include <array>

#include "engine/graph/node_class.h"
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

// A new class needs both its include above and an entry in this table; without the entry,
// register_modifiers_nodes does not pass it on. The array deduces its length from the entries, so
// there is no count to keep in step. The comment on modifier factors does not cover everything
// below it: four vertex modifier classes follow the factors, and modifierfactornoisefx stands
// last, apart from the others.
std::span<const NodeClassEntry> modifiers_node_classes() {
  // One entry per class of the family, added with the class's own file: made from
  // the class by node_class_entry<T>() (engine/graph/node_class.h).
  static constexpr std::array kClasses{
      node_class_entry<vertexmodifierdisplacefx>(),
      node_class_entry<vertexmodifiernoisefx>(),
      node_class_entry<vertexmodifiertwistfx>(),
      node_class_entry<vertexmodifiertexturedisplacefx>(),
      node_class_entry<vertexmodifiergerstnerwavesfx>(),
      // Modifier factors: distance and frustum, position sources, arithmetic, transfer, index and attribute.
      node_class_entry<modifierfactordistanceplanefx>(),
      node_class_entry<modifierfactordistanceradialfx>(),
      node_class_entry<modifierfactorfrustumcullfx>(),
      node_class_entry<modifierfactorquantizepositionfx>(),
      node_class_entry<modifierfactorfrompositionfx>(),
      node_class_entry<modifierfactornormalfx>(),
      node_class_entry<modifierfactoruseworldpositionfx>(),
      node_class_entry<modifierfactoruselocalpositionfx>(),
      node_class_entry<modifierfactorsetfx>(),
      node_class_entry<modifierfactormuladdfx>(),
      node_class_entry<modifierfactorclampfx>(),
      node_class_entry<modifierfactorwrapfx>(),
      node_class_entry<modifierfactorrangeremapfx>(),
      node_class_entry<modifierfactorabsolutefx>(),
      node_class_entry<modifierfactorcurvetransferfx>(),
      node_class_entry<modifierfactorwavetransferfx>(),
      node_class_entry<modifierfactorinstanceidfx>(),
      node_class_entry<modifierfactorhashfx>(),
      node_class_entry<modifierfactorfromcustomfx>(),
      node_class_entry<modifierfactorfromcolorfx>(),
      node_class_entry<vertexmodifiercolorizefx>(),
      node_class_entry<vertexmodifierquantizefx>(),
      node_class_entry<vertexmodifieruvfx>(),
      node_class_entry<vertexmodifiercustomfx>(),
      node_class_entry<modifierfactornoisefx>(),
  };
  // The span points into the static array, so it stays valid for the whole run and callers may
  // keep it.
  return kClasses;
}

// Passes on the whole family in one call, so entries added to the table need no change here.
void register_modifiers_nodes() { node_types_register(modifiers_node_classes()); }
