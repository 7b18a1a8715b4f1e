/*
 * Builds CPU meshes and derives their normals. A mesh starts with its arrays sized and filled with
 * defaults, triangles are appended per surface, and the normals are rebuilt last because they are
 * read off the positions and indices. All surfaces index one vertex set, so a vertex used by
 * several of them averages over all.
 */
#include "engine/scene/import/primitive_mesh.h"

#include <algorithm>

uint32_t PrimitiveSurface::add_triangle(uint32_t i0, uint32_t i1, uint32_t i2) {
  // Taken before the insert: with 6 indices stored, the new triangle is number 2.
  const uint32_t index = triangle_count();
  indices.insert(indices.end(), {i0, i1, i2});
  return index;
}

uint32_t PrimitiveMesh::triangle_count() const {
  uint32_t total = 0;
  for (const PrimitiveSurface& surface : surfaces) {
    total += surface.triangle_count();
  }
  return total;
}

PrimitiveMesh primitive_mesh_make(const PrimitiveAttributes& attributes, uint32_t vertex_count,
                                  uint32_t surface_count) {
  PrimitiveMesh mesh;
  mesh.attributes = attributes;
  mesh.positions.assign(vertex_count, vec3{0.0f, 0.0f, 0.0f});
  if (attributes.normals) {
    mesh.normals.assign(vertex_count, vec3{0.0f, 0.0f, 0.0f});
  }
  if (attributes.albedo) {
    mesh.albedo.assign(vertex_count, vec3{1.0f, 1.0f, 1.0f});
  }
  if (attributes.uv0) {
    mesh.uv0.assign(vertex_count, vec2{0.0f, 0.0f});
  }
  mesh.surfaces.resize(std::max<uint32_t>(surface_count, 1));
  return mesh;
}

void normals_rebuild(std::span<const vec3> positions, std::span<const std::span<const uint32_t>> surfaces,
                     std::span<vec3> normals) {
  // The smaller size bounds every index below, so neither span is accessed past its end.
  const size_t vertex_count = std::min(positions.size(), normals.size());
  std::fill(normals.begin(), normals.end(), vec3{0.0f, 0.0f, 0.0f});
  std::vector<uint32_t> counters(vertex_count, 0);
  for (std::span<const uint32_t> indices : surfaces) {
    // An incomplete tail is left out: 7 indices give t = 0 and 3.
    for (size_t t = 0; t + 2 < indices.size(); t += 3) {
      const uint32_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
      if (a >= vertex_count || b >= vertex_count || c >= vertex_count) {
        continue;
      }
      // Unit length before summing, so a triangle's area does not weigh in.
      const vec3 n = vec3_normalize(cross(positions[b] - positions[a], positions[c] - positions[a]));
      for (uint32_t v : {a, b, c}) {
        normals[v] = normals[v] + n;
        ++counters[v];
      }
    }
  }
  for (size_t v = 0; v < vertex_count; ++v) {
    // Avoids 0 / 0 for unused vertices. Normals (1, 0, 0) and (0, 1, 0) average to (0.5, 0.5, 0),
    // shorter than unit length.
    if (counters[v] > 0) {
      const float count = static_cast<float>(counters[v]);
      normals[v] = {normals[v].x / count, normals[v].y / count, normals[v].z / count};
    }
  }
}

void primitive_rebuild_normals(PrimitiveMesh& mesh) {
  if (!mesh.attributes.normals) {
    return;
  }
  // Positions may have been added since the mesh was made.
  mesh.normals.resize(mesh.positions.size());
  std::vector<std::span<const uint32_t>> lists;
  lists.reserve(mesh.surfaces.size());
  for (const PrimitiveSurface& surface : mesh.surfaces) {
    lists.emplace_back(surface.indices);
  }
  normals_rebuild(mesh.positions, lists, mesh.normals);
}
