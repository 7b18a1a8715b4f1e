#include "fx/scene/scene_nodes.h"

#include <array>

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
      NodeClassEntry{"Sceneplayer", "sceneplayerfx", sceneplayer_factory},
      NodeClassEntry{"Camera", "camerafx", camera_node_create},
      NodeClassEntry{"Meshrenderer", "meshrendererfx", meshrenderer_factory},
      NodeClassEntry{"Light", "lightcomponent", light_node_create},
      NodeClassEntry{"Multiplexer", "multiplexercomponent", multiplexer_node_create},
      NodeClassEntry{"Null", "nullcomponent", null_node_create},
      NodeClassEntry{"ShadowmapCapture", "shadowmapcapturefx", shadow_capture_create},
      NodeClassEntry{"SceneGroup", "scenegroupfx", scenegroup_factory},
      NodeClassEntry{"Material", "materialnode", material_node_create},
      NodeClassEntry{"OutputBuffer", "outputbufferfx", outputbuffer_factory},
  };
  return kClasses;
}

void register_scene_nodes() { node_types_register(scene_node_classes()); }
