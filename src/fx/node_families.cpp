/*
 * Ties each family name to the function that returns its node classes, in one table built on the
 * first call and shared by reference afterwards.
 */
#include "fx/node_families.h"

#include "fx/geometry/geometry_nodes.h"
#include "fx/instancing/instancing_nodes.h"
#include "fx/modifiers/modifiers_nodes.h"
#include "fx/particles/particles_nodes.h"
#include "fx/raytracing/raytracing_nodes.h"
#include "fx/scene/scene_nodes.h"
#include "fx/texture/texture_nodes.h"
#include "fx/values/values_nodes.h"

const std::vector<NodeFamily>& node_families() {
  // Holds function pointers, not spans, so building the table asks no family for its classes.
  static const std::vector<NodeFamily> families = {
      {"scene", scene_node_classes},
      {"modifiers", modifiers_node_classes},
      {"instancing", instancing_node_classes},
      {"particles", particles_node_classes},
      {"geometry", geometry_node_classes},
      {"texture", texture_node_classes},
      {"raytracing", raytracing_node_classes},
      {"values", values_node_classes},
  };
  return families;
}
