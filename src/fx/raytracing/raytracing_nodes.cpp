#include "fx/raytracing/raytracing_nodes.h"

#include <array>

#include "engine/graph/node_class.h"
#include "fx/raytracing/raymarchproceduralfx.h"
#include "fx/raytracing/raytracerfx.h"
#include "fx/raytracing/voxelizationfx.h"

std::span<const NodeClassEntry> raytracing_node_classes() {
  // One entry per class of the family, added with the class's own file: made from
  // the class by node_class_entry<T>() (engine/graph/node_class.h).
  static constexpr std::array kClasses{
      node_class_entry<raymarchproceduralfx>(),
      // The raytracer's factory refuses to make a node when its programs are missing.
      NodeClassEntry{raytracerfx::kTypeKey, kNodeTypeRows[node_type_of<raytracerfx>()].node_class,
                     &raytracerfx_create},
      node_class_entry<voxelizationfx>(),
  };
  return kClasses;
}

void register_raytracing_nodes() { node_types_register(raytracing_node_classes()); }
