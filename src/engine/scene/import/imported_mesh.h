// Meshes as the importers produce them on the CPU, before they become GPU
// geometry: one vertex stream per attribute, surfaces as triangle lists into
// that stream, plus the helpers the importers need on this data (bounds,
// normals from triangles, unique surface names, simplified levels of detail).
//
// Beside the procedural generators' PrimitiveMesh this carries what imported
// files have and generated shapes do not: the mesh and surface names, each
// surface's material and colour, and the joints and weights for skinning.
//
// The attribute arrays carry the names of the GPU attributes they become:
// positions "VTXCoords", normals "VTXNormals", colors "VTXAlbedo", uv0 "VTXUV0",
// bones_weights "VTXBonesWeights". An empty array means the attribute is absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/scene/import/bounds.h"
#include "system/mathlib.h"

// Values per vertex in bones_weights: joint 0, weight 0, ..., joint 3, weight 3.
inline constexpr uint32_t kBonesWeightsPerVertex = 8;

// Surfaces one imported mesh may have: the GPU record of a geometry holds no
// more (kGeometryMaxSurfaces, which the GPU upload checks is the same). The
// importers count a model's surfaces before they read its vertices and refuse
// one past this, so that no work is spent on a mesh that can never be drawn.
inline constexpr uint32_t kImportedMaxSurfaces = 64;

struct ImportedSurface {
  std::string name;
  // Index of the model file's material this surface draws with; -1 for none.
  int32_t material = -1;
  // Colour of the surface's material values (the glTF import uses 1, 1, 1, the
  // model-library import the material's diffuse colour).
  vec3 color{1.0f, 1.0f, 1.0f};
  // Opacity of the surface's material (1 where the file says opaque or says nothing).
  float opacity = 1.0f;
  // Three vertex indices per triangle, each below the mesh's vertex count.
  std::vector<uint32_t> indices;

  uint32_t triangle_count() const { return static_cast<uint32_t>(indices.size() / 3); }
};

struct ImportedMesh {
  std::string name;
  uint32_t vertex_count = 0;
  std::vector<vec3> positions;  // vertex_count entries
  std::vector<vec3> normals;    // vertex_count entries
  std::vector<vec3> colors;     // vertex_count entries or empty
  std::vector<vec2> uv0;        // vertex_count entries or empty
  // vertex_count x kBonesWeightsPerVertex values or empty. A joint is its index
  // in the skin; a weight is the float weight times 65535, truncated.
  std::vector<uint16_t> bones_weights;
  // At least one.
  std::vector<ImportedSurface> surfaces;
  Bounds bounds{};
  bool has_skinning() const { return !bones_weights.empty(); }
};

// A mesh followed by its lighter copies: levels[0] is the full mesh.
struct ImportedObject {
  std::vector<ImportedMesh> levels;
};

// Sum of the surfaces' triangle counts.
uint32_t imported_triangle_count(const ImportedMesh& mesh);

// Box of the positions; `out` is left as it was when the mesh has no vertices.
void imported_compute_bounds(const ImportedMesh& mesh, Bounds* out);

// Every normal becomes the mean of the unit normals of the triangles that use
// the vertex (not normalised again); vertices no triangle uses get (0, 0, 0).
// Triangles with an index outside the mesh are skipped.
void imported_rebuild_normals(ImportedMesh& mesh);

// The name itself when no surface has it yet; otherwise "{name} ({c + 2})" with c
// the number of surfaces whose names begin with "{name} (". Costs the mesh's
// surfaces; an importer naming many surfaces uses imported_unique_surface_names.
std::string imported_unique_surface_name(const ImportedMesh& mesh, const std::string& name);

// The names of surfaces named from `bases` in order, starting from a mesh
// without surfaces: names[i] is imported_unique_surface_name of bases[i] with the
// surfaces before it named names[0], ..., names[i - 1]. Each name costs about its
// length, however many names come before it.
std::vector<std::string> imported_unique_surface_names(const std::vector<std::string>& bases);

// Indices of a surface past which it is simplified in pieces (imported_simplify).
inline constexpr std::size_t kSimplifyPieceIndices = std::size_t{1} << 19;

// A simplified copy: each surface's triangles reduced towards `ratio` of their
// index count within `target_error` (borders locked when the mesh has more than
// one surface or a surface is simplified in pieces), the vertices each surface still uses renumbered surface by
// surface and every attribute carried over. Nothing when the result keeps more
// than ratio x 1.1 of the indices, or when the mesh has no triangles.
//
// Each surface is simplified over its own vertices (and the few others it needs
// to be simplified as over the whole mesh, see the .cpp), so a simplification
// costs the mesh's vertices and indices, not the vertices times the surfaces.
// The triangles kept are those the simplifier keeps given the whole mesh's
// vertex buffer for each surface (each piece). A surface of more than kSimplifyPieceIndices
// indices is simplified in pieces of at most that many, made by halving its
// triangles across the longest side of their box until they fit, each piece's
// border kept as a surface's is: the simplifier's working memory (about 40
// bytes an index) is then bounded by a piece, not by the mesh. Nothing once a
// load stop is requested (looked at before each surface and each piece).
std::optional<ImportedMesh> imported_simplify(const ImportedMesh& mesh, float ratio, float target_error);

// Up to four lighter copies of the mesh: ratio 0.5 and error 0.01 first, then
// the ratio halved and the error multiplied by 1.5 while a copy results. A load
// stop (system/load_stop.h) is looked at before each surface of each level: one
// requested while a level is made ends the list before that level, and the
// levels made so far are returned. (The simplification of one surface, or of one
// piece of a surface past kSimplifyPieceIndices, is not cut short: about 1.2 s
// per million triangles, docs/options.md.)
std::vector<ImportedMesh> imported_build_lods(const ImportedMesh& mesh);

// Checks the invariants the GPU upload relies on: every attribute array empty or
// of the vertex count (positions and normals always of it), at least one
// surface, every index below the vertex count and whole triangles. On failure
// `reason` says what is wrong.
bool imported_mesh_valid(const ImportedMesh& mesh, std::string* reason);
