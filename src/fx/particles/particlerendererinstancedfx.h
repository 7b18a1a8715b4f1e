// "ParticleRendererInstanced": every particle of the connected container drawn as a
// small opaque tetrahedron into the G-buffer and the shadow maps, with the root
// material "flat_cube_instancing" (see particle_renderer.h for the shared frame).
#pragma once

#include <string>

#include "fx/particles/particle_renderer.h"

struct GeometryInformation;

const ParticleRendererClass& particlerendererinstanced_class();
// The tetrahedron of one particle, scaled by 0.15, with normals and white albedo.
GeometryInformation* particle_tetrahedron_shape();

class particlerendererinstancedfx final : public ParticleRendererNode {
 public:
  static constexpr const char* kTypeKey = "ParticleRendererInstanced";
  explicit particlerendererinstancedfx(const std::string& node_name)
      : ParticleRendererNode(particlerendererinstanced_class(), node_name) {}
};
