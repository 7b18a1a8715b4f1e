/*
 * Builds a layer around its own copy of a camera and picks the layer to show with one forward
 * scan.
 */
#include "engine/scene/layer.h"

LayerResource::LayerResource(std::string layer_name, const Camera* source_camera)
    : Resource(ResourceType::Layer, std::move(layer_name)) {
  if (source_camera) {
    camera = &embedded_camera;
    embedded_camera = *source_camera;
  }
}

const LayerResource* layer_last_visible(const std::vector<Resource*>& layers) {
  const LayerResource* shown = nullptr;
  for (const Resource* r : layers) {
    if (r && r->type == ResourceType::Layer) {
      const auto* layer = static_cast<const LayerResource*>(r);
      // No early exit: a later visible layer replaces an earlier one.
      if (!layer->hidden) shown = layer;
    }
  }
  return shown;
}
