/*
 * Supplies the mesh and the class description behind the instanced particle renderer. The
 * description names the shape function, so the shared renderer code can make the mesh through that
 * pointer. The shape is built at unit size, shrunk on the CPU copy and then completed with
 * whichever of albedo and normals it still lacks.
 */
#include "fx/particles/particlerendererinstancedfx.h"

#include <cstring>

#include "engine/api/grd_buffer.h"
#include "engine/scene/geometry.h"
#include "engine/scene/geometry_primitives.h"
#include "engine/scene/shape_mesh.h"

namespace {

constexpr float kTetrahedronScale = 0.15f;

}  // namespace

GeometryInformation* particle_tetrahedron_shape() {
  ShapeMesh shape;
  // The base lies at y = 0 and the apex at 1.333, so after scaling by 0.15 a particle stands about
  // 0.2 high on its origin.
  shape.points = {0.0f, 1.333f, 0.0f, 0.943f, 0.0f, 0.0f, -0.471f, 0.0f, 0.816f, -0.471f, 0.0f, -0.816f};
  shape.triangles = {2, 1, 0, 3, 2, 0, 1, 3, 0, 1, 2, 3};
  const VertexLayout layout = {vertex_attribute_builtin(VertexSlot::Coords),
                               vertex_attribute_builtin(VertexSlot::Normals)};
  GeometryInformation* geometry = geometry_from_shape_mesh(layout, shape);
  if (!geometry) return nullptr;
  for (uint32_t i = 0; i < geometry->vertex_count; ++i) {
    if (uint8_t* p = geometry_attribute_data(geometry, VertexSlot::Coords, i)) {
      float v[3];
      // The attribute is handed out as raw bytes, so the floats go through a local copy.
      std::memcpy(v, p, sizeof(v));
      for (float& c : v) c *= kTetrahedronScale;
      std::memcpy(p, v, sizeof(v));
    }
  }
  if (GpuBuffer* coords = geometry_find_attribute(geometry, "VTXCoords")) coords->dirty = 1;
  if (!geometry_has_attribute(geometry, VertexSlot::Albedo)) {
    geometry_add_attribute(geometry, vertex_attribute_builtin(VertexSlot::Albedo));
    for (uint32_t i = 0; i < geometry->vertex_count; ++i) {
      if (uint8_t* p = geometry_attribute_data(geometry, VertexSlot::Albedo, i)) {
        const float white[3] = {1.0f, 1.0f, 1.0f};
        std::memcpy(p, white, sizeof(white));
      }
    }
    if (GpuBuffer* albedo = geometry_find_attribute(geometry, "VTXAlbedo")) albedo->dirty = 1;
  }
  // The uniform scale above keeps directions, so normals that came with the shape stay valid and
  // only missing ones are rebuilt.
  if (!geometry_has_attribute(geometry, VertexSlot::Normals)) {
    geometry_add_attribute(geometry, vertex_attribute_builtin(VertexSlot::Normals));
    geometry_rebuild_normals(geometry);
  }
  return geometry;
}

const ParticleRendererClass& particlerendererinstanced_class() {
  static const ParticleRendererClass cls{
      .type_index = node_type_index(particlerendererinstancedfx::kTypeKey),
      .class_name = "particlerendererinstancedfx",
      .root_material = "flat_cube_instancing",
      .block_reset_mode = 1,
      .size_keyable = false,
      .target = kRenderTargetDeep,
      .draws_shadow_maps = true,
      .blended = false,
      .make_shape = particle_tetrahedron_shape,
  };
  return cls;
}
