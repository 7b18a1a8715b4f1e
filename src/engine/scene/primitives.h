// Procedural meshes of the primitive node and a few other nodes, built on the CPU.
//
// Conventions: s is an edge length and n a subdivision count; the lattice
// coordinate x(i) is i * s / n - s/2. Triangles are three vertex indices; outward
// means the normal (P1 - P0) x (P2 - P0) of the stored order points away from the
// shape's centre. Rotations are right-handed, in degrees (rotate_axis_angle).
//
// The grid rule: a grid of (n + 1) x (n + 1) vertices numbered
// start + row * (n + 1) + column is split, cell by cell in row-major order, with
// A = (r, c), B = (r, c + 1), C = (r + 1, c), D = (r + 1, c + 1), into the
// triangles (C, B, A) and (D, B, C).
//
// Generators that take attributes fill exactly those (positions always; albedo
// (1, 1, 1)); the others use their own. Subdivision and triangle counts below 1
// (rings and segments of the torus below 3) are raised to that minimum with a
// warning; a mesh above kPrimitiveMaxVertices vertices or kPrimitiveMaxTriangles
// triangles is refused with an error and comes back empty (no vertices, one empty
// surface). All generators are deterministic.
#pragma once

#include <cstdint>

#include "engine/scene/import/primitive_mesh.h"

inline constexpr uint64_t kPrimitiveMaxVertices = uint64_t{1} << 24;
inline constexpr uint64_t kPrimitiveMaxTriangles = uint64_t{1} << 25;

// Torus around the y axis: ring radius R, tube radius r, N1 rings, N2 segments;
// N1 * N2 vertices (no duplicated seam), 2 * N1 * N2 triangles, outward. Normal:
// position minus the ring centre, normalised; UV0 (segment / N2, ring / N1).
PrimitiveMesh primitive_torus(const PrimitiveAttributes& attributes, float ring_radius, float tube_radius,
                              int rings, int segments);

// Six separate face grids of (n + 1)^2 vertices in the order -z, -x, +z, +x, -y,
// +y; 12 n^2 triangles, outward; UV0 the turned x and y; normals rebuilt (flat).
PrimitiveMesh primitive_cube_split_faces(const PrimitiveAttributes& attributes, float size, int subdivisions);

// Cube of the lattice points on its surface, each once: 6 n^2 + 2 vertices,
// 12 n^2 triangles, closed and outward; UV0 (x / s + 0.5, y / s + 0.5); normals
// rebuilt (smooth across the edges).
PrimitiveMesh primitive_cube(const PrimitiveAttributes& attributes, float size, int subdivisions);

// The same box with nz divisions along z: (n + 1)^2 (nz + 1) - (n - 1)^2 (nz - 1)
// vertices, 4 n^2 + 8 n nz triangles, closed and outward.
PrimitiveMesh primitive_cube_z_split(const PrimitiveAttributes& attributes, float size, int subdivisions,
                                     int z_subdivisions);

// Six inset face grids of side (1 - bevel) * s (bevel clamped to 0..1) joined by
// bevel strips along the twelve edges and one triangle at each corner:
// 6 (n + 1)^2 vertices, 12 n^2 + 24 n + 8 triangles, closed and outward. Normals
// come from the face triangles only, so the bevel blends the face normals.
PrimitiveMesh primitive_beveled_cube(const PrimitiveAttributes& attributes, float size, float bevel,
                                     int subdivisions);

// Plane grid of (n + 1)^2 vertices in the XY plane (normal (0, 0, -1), triangles
// facing -z) or the XZ plane (normal (0, 1, 0), facing +y); UV0 (column / n,
// row / n). Double-sided: a second surface with the reversed triangles.
PrimitiveMesh primitive_plane(const PrimitiveAttributes& attributes, float size, int subdivisions,
                              bool double_sided, bool xz);

// Ring between the square of half-size 1 and the square of half-size `size` in
// the XZ plane: 8 vertices, 8 triangles; normals (0, 1, 0), albedo (1, 1, 1), no UVs.
PrimitiveMesh primitive_infinite_ground_plane(float size);

// `count` randomly turned triangles of edge size t within `spread` of the origin,
// the same every call (the shared xorshf96 state is reset on entry); 3 * count
// vertices with positions and unnormalised face normals. Triangle i is stored as
// (3i + 2, 3i + 1, 3i), opposite to its normal.
PrimitiveMesh primitive_triangle_cloud(float spread, float triangle_size, int count);

// One-surface quad in the XY plane: positions and UV0 only, 4 vertices, 2 triangles.
PrimitiveMesh primitive_quad(float width, float height);
