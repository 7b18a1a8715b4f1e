/*
 * Builds a unit sphere by repeatedly splitting an icosahedron, and turns flat point and triangle
 * lists into a one-surface primitive mesh. The sphere is refined on an indexed vec3 list and
 * flattened to floats only at the end. The conversion trusts neither indices nor normal counts: it
 * filters triangles first, then copies or rebuilds normals.
 */
#include "engine/scene/shape_mesh.h"

#include <cmath>
#include <unordered_map>

#include "system/log.h"

ShapeMesh shape_mesh_create_subdivided_sphere(int subdivisions) {
  int k = subdivisions;
  // Each level quadruples the triangles: level 10 already gives 10,485,762 points and 20,971,520
  // triangles.
  if (k < 0 || k > kShapeSphereMaxSubdivisions) {
    const int clamped = k < 0 ? 0 : kShapeSphereMaxSubdivisions;
    LOG_WARN("Subdivided sphere: %d subdivisions is outside 0..%d; %d is used", k, kShapeSphereMaxSubdivisions,
             clamped);
    k = clamped;
  }

  const float g = static_cast<float>((1.0 + std::sqrt(5.0)) / 2.0);
  std::vector<vec3> points = {{-1, g, 0}, {1, g, 0}, {-1, -g, 0}, {1, -g, 0}, {0, -1, g}, {0, 1, g},
                              {0, -1, -g}, {0, 1, -g}, {g, 0, -1}, {g, 0, 1}, {-g, 0, -1}, {-g, 0, 1}};
  // The corners start sqrt(1 + g * g), about 1.902, from the origin.
  for (vec3& p : points) {
    p = vec3_normalize(p);
  }
  std::vector<uint32_t> triangles = {0, 11, 5, 0, 5,  1,  0, 1, 7, 0, 7,  10, 0, 10, 11, 1, 5, 9, 5, 11,
                                     4, 11, 10, 2, 10, 7,  6, 7, 1, 8, 3,  9,  4, 3,  4,  2, 3, 2, 6, 3,
                                     6, 8,  3,  8, 9,  4,  9, 5, 2, 4, 11, 6,  2, 10, 8,  6, 7, 9, 8, 1};
  // Every face of the starting solid turns outward; splitting keeps the winding.
  for (size_t t = 0; t < triangles.size(); t += 3) {
    const vec3 a = points[triangles[t]], b = points[triangles[t + 1]], c = points[triangles[t + 2]];
    // The solid is centred on the origin, so a + b + c points out through the face; a negative
    // product means inward winding, which swapping two corners reverses.
    if (dot(cross(b - a, c - a), a + b + c) < 0.0f) {
      std::swap(triangles[t + 1], triangles[t + 2]);
    }
  }

  for (int level = 0; level < k; ++level) {
    std::unordered_map<uint64_t, uint32_t> midpoints;
    midpoints.reserve(triangles.size());
    auto midpoint = [&](uint32_t a, uint32_t b) {
      // Neighbouring triangles walk a shared edge in opposite directions; ordering the ends gives
      // (7, 3) and (3, 7) one key, hence one shared midpoint and no seam. The first level adds 30
      // points, one per edge: 12 becomes 42.
      const uint64_t key = (uint64_t{std::min(a, b)} << 32) | std::max(a, b);
      auto [it, added] = midpoints.try_emplace(key, static_cast<uint32_t>(points.size()));
      if (added) {
        const vec3 mid = (points[a] + points[b]) * 0.5f;
        points.push_back(vec3_normalize(mid));
      }
      return it->second;
    };
    std::vector<uint32_t> next;
    next.reserve(triangles.size() * 4);
    for (size_t t = 0; t < triangles.size(); t += 3) {
      const uint32_t a = triangles[t], b = triangles[t + 1], c = triangles[t + 2];
      const uint32_t ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
      // Three corner triangles, then the middle one, all in the parent's turning order.
      next.insert(next.end(), {a, ab, ca, ab, b, bc, ca, bc, c, ab, bc, ca});
    }
    triangles = std::move(next);
  }

  ShapeMesh mesh;
  mesh.points.reserve(points.size() * 3);
  mesh.normals.reserve(points.size() * 3);
  for (const vec3& p : points) {
    mesh.points.insert(mesh.points.end(), {p.x, p.y, p.z});
    // On a unit sphere about the origin a point is its own normal.
    mesh.normals.insert(mesh.normals.end(), {p.x, p.y, p.z});
  }
  mesh.triangles = std::move(triangles);
  return mesh;
}

PrimitiveMesh primitive_from_shape_mesh(const PrimitiveAttributes& attributes, const ShapeMesh& shape) {
  PrimitiveAttributes layout = attributes;
  layout.uv0 = false;
  const uint32_t count = shape.point_count();
  PrimitiveMesh mesh = primitive_mesh_make(layout, count, 1);
  for (uint32_t i = 0; i < count; ++i) {
    mesh.positions[i] = {shape.points[3 * i], shape.points[3 * i + 1], shape.points[3 * i + 2]};
  }

  bool has_normals = !shape.normals.empty();
  // A short normal list would be read past its end by the copy below.
  if (has_normals && shape.normals.size() != 3 * size_t{count}) {
    LOG_WARN("Shape mesh has %zu normal values for %u points; normals are rebuilt", shape.normals.size(), count);
    has_normals = false;
  }

  PrimitiveSurface& surface = mesh.surfaces[0];
  surface.indices.reserve(shape.triangles.size());
  uint32_t dropped = 0;
  // One or two leftover indices are ignored: 7 indices give two triangles.
  for (size_t t = 0; t + 2 < shape.triangles.size(); t += 3) {
    const uint32_t a = shape.triangles[t], b = shape.triangles[t + 1], c = shape.triangles[t + 2];
    if (a >= count || b >= count || c >= count) {
      ++dropped;
      continue;
    }
    surface.add_triangle(a, b, c);
  }
  if (dropped > 0) {
    LOG_ERROR("Shape mesh: %u of %u triangles name a point past the %u points and are left out", dropped,
              shape.triangle_count(), count);
  }

  if (!layout.normals) {
    return mesh;
  }
  if (has_normals) {
    for (uint32_t i = 0; i < count; ++i) {
      mesh.normals[i] = {shape.normals[3 * i], shape.normals[3 * i + 1], shape.normals[3 * i + 2]};
    }
  } else {
    // Comes after the surface is filled, because the normals are derived from its triangles.
    primitive_rebuild_normals(mesh);
  }
  return mesh;
}
