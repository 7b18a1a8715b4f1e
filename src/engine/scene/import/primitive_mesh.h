// A mesh built on the CPU by the procedural generators: per-vertex arrays of the
// attributes the caller asked for and one index list per surface. The geometry
// layer copies it into a GPU geometry container ("VTXCoords", "VTXNormals",
// "VTXAlbedo", "VTXUV0"; any other attribute of the container stays zeroed).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "system/mathlib.h"

// Which attributes a mesh carries besides its positions (always present). A
// generator that takes the caller's layout fills exactly the ones set here.
struct PrimitiveAttributes {
  bool normals = true;
  bool albedo = true;
  bool uv0 = true;
};

struct PrimitiveSurface {
  std::vector<uint32_t> indices;  // three vertex indices per triangle

  uint32_t triangle_count() const { return static_cast<uint32_t>(indices.size() / 3); }
  // Appends a triangle and returns its index.
  uint32_t add_triangle(uint32_t i0, uint32_t i1, uint32_t i2);
};

struct PrimitiveMesh {
  PrimitiveAttributes attributes;
  std::vector<vec3> positions;
  std::vector<vec3> normals;  // vertex count entries when attributes.normals, else empty
  std::vector<vec3> albedo;   // likewise
  std::vector<vec2> uv0;      // likewise
  std::vector<PrimitiveSurface> surfaces;  // at least one

  uint32_t vertex_count() const { return static_cast<uint32_t>(positions.size()); }
  // Sum over the surfaces.
  uint32_t triangle_count() const;
};

// A mesh with `vertex_count` vertices at the origin, the requested attributes
// sized alike (zero normals and UVs, albedo (1, 1, 1)) and `surface_count`
// (at least one) empty surfaces.
PrimitiveMesh primitive_mesh_make(const PrimitiveAttributes& attributes, uint32_t vertex_count,
                                  uint32_t surface_count);

// Recomputes per-vertex normals as the mean of the unit normals
// normalise((Pb - Pa) x (Pc - Pa)) of the triangles around each vertex (not
// normalised again); a vertex on no triangle gets (0, 0, 0). Triangles with an
// index at or past the vertex count are skipped. `normals` holds as many entries
// as `positions`.
void normals_rebuild(std::span<const vec3> positions, std::span<const std::span<const uint32_t>> surfaces,
                     std::span<vec3> normals);

// normals_rebuild over all surfaces of the mesh; nothing happens without normals.
void primitive_rebuild_normals(PrimitiveMesh& mesh);
