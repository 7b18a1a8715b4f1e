// The records that camera, light and shadow-capture nodes publish on their outputs.
#pragma once

#include <string>

#include "engine/graph/resource.h"

class Camera;
class Light;

// Type 7, on a camera node's "cmr" output: "camerafx/Camera" for every camera node
// (a consumer tells camera nodes apart by connection); never registered.
struct CameraResource : Resource {
  Camera* camera = nullptr;
  explicit CameraResource(Camera* published) : Resource(ResourceType::Camera, "camerafx/Camera"), camera(published) {}
};

// Type 6, "<node name>/light", on the "light" output of light and shadow-capture nodes.
struct LightResource : Resource {
  Light* light = nullptr;
  LightResource(const std::string& node_name, Light* published)
      : Resource(ResourceType::Light, node_name + "/light"), light(published) {}
};
