// The process-wide raytracing partition filled the way the geometry renderers fill
// it: unit cubes drawn through the "flat" material's partition program and
// submitted surface by surface, for suites that check nodes against a real
// partition. Needs the material shaders in the asset folder and the built-in roots.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/partition_submit.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"

namespace realpart {

// The cube's six faces as corner quads (outward, counter-clockwise).
inline const std::array<std::array<uint32_t, 4>, 6>& cube_quads() {
  static const std::array<std::array<uint32_t, 4>, 6> quads = {
      {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}}};
  return quads;
}

// A unit cube of 8 shared vertices and 12 outward-wound triangles, one surface.
inline GeometryInformation* make_cube() {
  GeometryInformation* g = geometry_create(
      8, 1, 1024, 1, {vertex_attribute_builtin(VertexSlot::Coords), vertex_attribute_builtin(VertexSlot::Normals)});
  if (!g) return nullptr;
  for (uint32_t i = 0; i < 8; ++i) {
    const float p[3] = {(i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f, (i & 4) ? 0.5f : -0.5f};
    std::memcpy(geometry_attribute_data(g, VertexSlot::Coords, i), p, 12);
    std::memcpy(geometry_attribute_data(g, VertexSlot::Normals, i), p, 12);
  }
  for (const auto& q : cube_quads()) {
    surface_add_triangle(g->surfaces[0], q[0], q[1], q[2]);
    surface_add_triangle(g->surfaces[0], q[0], q[2], q[3]);
  }
  geometry_upload_dirty(g);
  return g;
}

// Corner i of the unit cube: bit 0 x, bit 1 y, bit 2 z (set: +0.5).
inline std::array<float, 3> cube_corner(uint32_t i, const float centre[3]) {
  return {centre[0] + ((i & 1) ? 0.5f : -0.5f), centre[1] + ((i & 2) ? 0.5f : -0.5f),
          centre[2] + ((i & 4) ? 0.5f : -0.5f)};
}

// The frame's material and light tables as the deferred renderer binds them.
inline void bind_frame_tables(GpuBuffer* materials, GpuBuffer* lights) {
  DeferredPropertyBindings& tables = deferred_property_bindings();
  tables.material_properties = buffer_binding_whole(materials);
  tables.light_properties = buffer_binding_whole(lights);
}

// Draws the object's vertices at `centre` and submits its surfaces; the slots taken.
inline std::vector<int32_t> submit(RaytracerPartition* partition, Object* object, const float centre[3],
                                   bool raytraced = true, bool voxelized = false,
                                   const InstanceBufferSet* set = nullptr) {
  float transform[132] = {};
  for (int m : {0, 1, 2, 3, 4, 5, 7}) {
    for (int d = 0; d < 4; ++d) transform[m * 16 + d * 5] = 1.0f;
  }
  for (int k = 0; k < 3; ++k) transform[4 * k + 3] = centre[k];  // model translation
  BindingMap bindings;
  geometry_bindings_add(object->geometry, &bindings, "");
  instance_bindings(&bindings, set);
  bindings["TransformParamsBuffer"] = buffer_binding_inline(transform, sizeof(transform));
  Program* program = material_program_for_pass(findRootMaterial("flat"), kMaterialPassPartition);
  EXPECT_NE(program, nullptr);
  partition_draw_transformed(program, bindings, object, partition, set);
  std::vector<int32_t> slots;
  for (std::size_t i = 0; i < object->geometry->surfaces.size(); ++i) {
    const std::string name = "cube " + std::to_string(partition->surface_count) + " SRF:" + std::to_string(i);
    slots.push_back(partition_submit_surface(object, name, static_cast<int32_t>(i), partition, 1, set, raytraced,
                                             voxelized));
  }
  return slots;
}

}  // namespace realpart
