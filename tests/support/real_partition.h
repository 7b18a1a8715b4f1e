// The process-wide raytracing partition filled the way the geometry renderers fill
// it: unit cubes drawn through the "flat" material's partition program and
// submitted surface by surface, for suites that check nodes against a real
// partition. Needs the material shaders in the asset folder and the built-in roots.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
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

// Quads given by their four corners in order (any orientation), two triangles
// each (corners 0 1 2 and 0 2 3), 32 quads to a surface; each vertex carries its
// quad's unit normal. Quad q's faces are 2q and 2q + 1 of the frame
// when the object takes the first slots.
using Quad = std::array<std::array<float, 3>, 4>;
inline GeometryInformation* make_quads(const std::vector<Quad>& quads) {
  constexpr std::size_t kQuadsPerSurface = 32;
  const auto vertex_count = static_cast<int32_t>(quads.size() * 4);
  const auto surfaces = static_cast<uint32_t>(std::max<std::size_t>((quads.size() + kQuadsPerSurface - 1) / kQuadsPerSurface, 1));
  GeometryInformation* g = geometry_create(vertex_count, 1, 1024, surfaces,
                                           {vertex_attribute_builtin(VertexSlot::Coords),
                                            vertex_attribute_builtin(VertexSlot::Normals)});
  if (!g) return nullptr;
  uint32_t v = 0;
  for (std::size_t i = 0; i < quads.size(); ++i) {
    const Quad& q = quads[i];
    float e1[3], e2[3];
    for (int k = 0; k < 3; ++k) {
      e1[k] = q[1][k] - q[0][k];
      e2[k] = q[2][k] - q[0][k];
    }
    float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (float& c : n) c = length > 0.0f ? c / length : 0.0f;
    for (uint32_t corner = 0; corner < 4; ++corner) {
      std::memcpy(geometry_attribute_data(g, VertexSlot::Coords, v + corner), q[corner].data(), 12);
      std::memcpy(geometry_attribute_data(g, VertexSlot::Normals, v + corner), n, 12);
    }
    Surface* surface = g->surfaces[i / kQuadsPerSurface];
    surface_add_triangle(surface, v, v + 1, v + 2);
    surface_add_triangle(surface, v, v + 2, v + 3);
    v += 4;
  }
  geometry_upload_dirty(g);
  return g;
}

// A ramp in a flat box, the common case of a floor with objects on it: quad 0 a
// floor of 100 x 100 at y = -5, quad 1 over x -40..40 a slope rising from the floor
// at z = -30 to y = 5 at z = 10 (a world slope of 1 in 4). The scene box is
// 100 x 10 x 100, in which the slope is steeper than 45 degrees.
inline std::vector<Quad> ramp_in_a_flat_box() {
  return {Quad{{{-50.0f, -5.0f, -50.0f}, {50.0f, -5.0f, -50.0f}, {50.0f, -5.0f, 50.0f}, {-50.0f, -5.0f, 50.0f}}},
          Quad{{{-40.0f, -5.0f, -30.0f}, {40.0f, -5.0f, -30.0f}, {40.0f, 5.0f, 10.0f}, {-40.0f, 5.0f, 10.0f}}}};
}

// The cells of a grid of n cells per axis over the box lo..hi that the ramp's slope
// crosses through their middle (the plane passes through the cell shrunk to 80 %
// on every axis), inside the slope's borders and above the floor's layer: cells a
// voxelization or cell list of the slope must hold.
inline std::vector<std::array<int, 3>> ramp_crossed_cells(const float lo[3], const float hi[3], const int n[3]) {
  float size[3];
  for (int k = 0; k < 3; ++k) size[k] = (hi[k] - lo[k]) / static_cast<float>(n[k]);
  auto ramp = [](float y, float z) { return y + 5.0f - (z + 30.0f) * 0.25f; };
  std::vector<std::array<int, 3>> out;
  for (int z = 0; z < n[2]; ++z) {
    const float z0 = lo[2] + (z + 0.1f) * size[2], z1 = lo[2] + (z + 0.9f) * size[2];
    if (z0 < -30.0f || z1 > 10.0f) continue;
    for (int y = 1; y < n[1]; ++y) {
      const float y0 = lo[1] + (y + 0.1f) * size[1], y1 = lo[1] + (y + 0.9f) * size[1];
      const float a = ramp(y0, z0), b = ramp(y0, z1), c = ramp(y1, z0), d = ramp(y1, z1);
      if (std::min(std::min(a, b), std::min(c, d)) >= 0.0f || std::max(std::max(a, b), std::max(c, d)) <= 0.0f) {
        continue;
      }
      for (int x = 0; x < n[0]; ++x) {
        if (lo[0] + x * size[0] >= -40.0f && lo[0] + (x + 1) * size[0] <= 40.0f) out.push_back({x, y, z});
      }
    }
  }
  return out;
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
