// "ParticleRendererBlended": every particle of the connected container drawn as a
// camera-facing quad, added into the blended-particle target in the Deferred pass
// with the root material "flat_quad_instancing" (see particle_renderer.h).
#pragma once

#include <string>

#include "fx/particles/particle_renderer.h"

const ParticleRendererClass& particlerendererblended_class();

class particlerendererblendedfx final : public ParticleRendererNode {
 public:
  static constexpr const char* kTypeKey = "ParticleRendererBlended";
  explicit particlerendererblendedfx(const std::string& node_name)
      : ParticleRendererNode(particlerendererblended_class(), node_name) {}
};
