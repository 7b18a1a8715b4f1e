// The layer record (resource type 14): a colour and a depth target with the
// camera they were rendered with. Scene players, output nodes and the frame driver
// publish layers; a project's layers are listed by layer_resources_collect.
#pragma once

#include <string>
#include <vector>

#include "engine/graph/resource.h"
#include "engine/scene/camera.h"

struct LayerResource : Resource {
  // Both null at construction; set by whoever publishes the layer.
  Texture* color_target = nullptr;
  Texture* depth_target = nullptr;
  Camera embedded_camera;
  // &embedded_camera when the layer was made with a camera, else null.
  Camera* camera = nullptr;
  uint8_t hidden = 0;

  // The embedded camera starts as a default camera with no owner; given a camera,
  // it is then assigned from it (every Entity and Camera field, the name included).
  LayerResource(std::string layer_name, const Camera* source_camera);
};

// The layer a project shows: the last of the layer records (in the registry's name
// order, as layer_resources_collect lists them) whose hidden flag is clear; null
// when every one is hidden or there is none. The player copies its colour target to
// the screen and the editor's renderer window shows it.
const LayerResource* layer_last_visible(const std::vector<Resource*>& layers);
