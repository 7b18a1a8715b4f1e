/*
 * Lists the value node classes in one constant table and registers them together; a new class
 * needs its header and an entry here.
 */
#include "fx/values/values_nodes.h"

#include <array>

#include "engine/graph/node_class.h"
#include "fx/values/valuelinearfx.h"
#include "fx/values/valuemanualfx.h"
#include "fx/values/valuemultiplyaddfx.h"
#include "fx/values/valuenoisefx.h"
#include "fx/values/valuequantizefx.h"
#include "fx/values/valuewavefx.h"

std::span<const NodeClassEntry> values_node_classes() {
  // One entry per class of the family, in the order of the node-type table.
  static constexpr std::array kClasses{
      node_class_entry<valuewavefx>(),        node_class_entry<valuelinearfx>(),
      node_class_entry<valuemanualfx>(),      node_class_entry<valuenoisefx>(),
      node_class_entry<valuemultiplyaddfx>(), node_class_entry<valuequantizefx>(),
  };
  // The returned span refers to static storage, so callers may keep it.
  return kClasses;
}

// Until this has run, the table above has not been handed to the registry.
void register_values_nodes() { node_types_register(values_node_classes()); }
