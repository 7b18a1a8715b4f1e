/*
 * Supplies the settings that make the shared particle renderer draw blended quads: the material,
 * the target, the blending and shadow switches, and the shape.
 */
#include "fx/particles/particlerendererblendedfx.h"

#include "engine/scene/geometry_primitives.h"

namespace {

// Stored as a function pointer, so building the class creates no geometry.
GeometryInformation* unit_quad() { return geometry_create_quad(1.0f, 1.0f); }

}  // namespace

const ParticleRendererClass& particlerendererblended_class() {
  static const ParticleRendererClass cls{
      .type_index = node_type_index(particlerendererblendedfx::kTypeKey),
      .class_name = "particlerendererblendedfx",
      .root_material = "flat_quad_instancing",
      .block_reset_mode = 0,
      .size_keyable = true,
      .target = kRenderTargetParticles,
      .draws_shadow_maps = false,
      .blended = true,
      .make_shape = unit_quad,
  };
  return cls;
}
