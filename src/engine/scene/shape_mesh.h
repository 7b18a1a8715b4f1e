// Shape meshes: the plain point and triangle lists of the shape kit (the
// subdivided sphere), and their conversion into a primitive mesh.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/scene/import/primitive_mesh.h"

struct ShapeMesh {
  std::vector<float> points;       // x, y, z per point
  std::vector<uint32_t> triangles;  // three point indices per triangle
  std::vector<float> normals;      // x, y, z per point, or empty

  uint32_t point_count() const { return static_cast<uint32_t>(points.size() / 3); }
  uint32_t triangle_count() const { return static_cast<uint32_t>(triangles.size() / 3); }
};

inline constexpr int kShapeSphereMaxSubdivisions = 10;

// The unit sphere as an icosahedron whose triangles are split into four,
// `subdivisions` times, the new points pushed onto the sphere: 10 * 4^k + 2
// points shared between triangles, 20 * 4^k triangles, closed and outward, with
// the exact sphere normals. k is clamped to 0..kShapeSphereMaxSubdivisions (logged).
ShapeMesh shape_mesh_create_subdivided_sphere(int subdivisions);

// The shape mesh as a primitive mesh with one surface: the caller's attributes
// without UV0 (none are produced); positions copied; normals copied when the
// mesh has them, else rebuilt; albedo (1, 1, 1). Triangles that name a point the
// mesh does not have are left out (logged), and so are normals whose count does
// not match the points (they are rebuilt).
PrimitiveMesh primitive_from_shape_mesh(const PrimitiveAttributes& attributes, const ShapeMesh& shape);
