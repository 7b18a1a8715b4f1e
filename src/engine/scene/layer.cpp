#include "engine/scene/layer.h"

LayerResource::LayerResource(std::string layer_name, const Camera* source_camera)
    : Resource(ResourceType::Layer, std::move(layer_name)) {
  if (source_camera) {
    camera = &embedded_camera;
    embedded_camera = *source_camera;
  }
}
