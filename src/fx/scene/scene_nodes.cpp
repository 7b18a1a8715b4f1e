/*
 * Lists the scene family's node classes in one constant table and hands it to the node type
 * registration. A class missing from the table is not registered by this call.
 */
#include "fx/scene/scene_nodes.h"

#include <array>

#include "engine/graph/node_class.h"
#include "fx/scene/camerafx.h"
#include "fx/scene/lightcomponent.h"
#include "fx/scene/materialnode.h"
#include "fx/scene/meshrendererfx.h"
#include "fx/scene/multiplexercomponent.h"
#include "fx/scene/nullcomponent.h"
#include "fx/scene/outputbufferfx.h"
#include "fx/scene/scenegroupfx.h"
#include "fx/scene/sceneplayerfx.h"
#include "fx/scene/shadowmapcapturefx.h"

std::span<const NodeClassEntry> scene_node_classes() {
  // One entry per class of the family, added with the class's own file: made from
  // the class by node_class_entry<T>() (engine/graph/node_class.h).
  static constexpr std::array kClasses{
      node_class_entry<sceneplayerfx>(),
      node_class_entry<camerafx>(),
      node_class_entry<meshrendererfx>(),
      node_class_entry<lightcomponent>(),
      node_class_entry<multiplexercomponent>(),
      node_class_entry<nullcomponent>(),
      node_class_entry<shadowmapcapturefx>(),
      node_class_entry<scenegroupfx>(),
      node_class_entry<materialnode>(),
      node_class_entry<outputbufferfx>(),
  };
  // The span points into the array, which stays valid after the return only because it is static;
  // a plain local would leave the span dangling.
  return kClasses;
}

void register_scene_nodes() { node_types_register(scene_node_classes()); }
