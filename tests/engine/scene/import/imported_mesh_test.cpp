// Helpers on imported CPU meshes: unique surface names, the validity check the
// GPU upload relies on, and simplification into levels of detail.
#include <gtest/gtest.h>

#include "engine/scene/import/imported_mesh.h"

namespace {

// A flat grid of n x n quads in the z = 0 plane, split into `surfaces` bands of rows.
ImportedMesh grid(int n, int surfaces) {
  ImportedMesh mesh;
  mesh.name = "grid";
  for (int y = 0; y <= n; ++y) {
    for (int x = 0; x <= n; ++x) {
      mesh.positions.push_back({static_cast<float>(x), static_cast<float>(y), 0.0f});
      mesh.normals.push_back({0.0f, 0.0f, 1.0f});
      mesh.uv0.push_back({static_cast<float>(x), static_cast<float>(y)});
    }
  }
  mesh.vertex_count = static_cast<uint32_t>(mesh.positions.size());
  mesh.surfaces.resize(surfaces);
  for (int s = 0; s < surfaces; ++s) mesh.surfaces[s].name = "band " + std::to_string(s);
  for (int y = 0; y < n; ++y) {
    ImportedSurface& surface = mesh.surfaces[y * surfaces / n];
    for (int x = 0; x < n; ++x) {
      const uint32_t i = static_cast<uint32_t>(y * (n + 1) + x);
      surface.indices.insert(surface.indices.end(), {i, i + 1, i + n + 2, i, i + n + 2, i + n + 1});
    }
  }
  return mesh;
}

TEST(ImportedMesh, UniqueSurfaceNamesCountThePrefix) {
  ImportedMesh mesh;
  const char* expected[] = {"Unnamed", "Unnamed (2)", "Unnamed (3)", "Unnamed (4)"};
  for (const char* want : expected) {
    ImportedSurface s;
    s.name = imported_unique_surface_name(mesh, "Unnamed");
    EXPECT_EQ(s.name, want);
    mesh.surfaces.push_back(s);
  }
  EXPECT_EQ(imported_unique_surface_name(mesh, "Other"), "Other");
}

TEST(ImportedMesh, ValidityCatchesWhatTheUploadCannotTake) {
  const struct {
    const char* what;
    void (*spoil)(ImportedMesh&);
    const char* reason;
  } cases[] = {
      {"index past the vertices", [](ImportedMesh& m) { m.surfaces[0].indices[4] = 999; }, "uses vertex 999"},
      {"partial triangle", [](ImportedMesh& m) { m.surfaces[0].indices.push_back(0); }, "not whole triangles"},
      {"short normals", [](ImportedMesh& m) { m.normals.pop_back(); }, "must both hold the vertex count"},
      {"short uv", [](ImportedMesh& m) { m.uv0.pop_back(); }, "uv0 holds"},
      {"short weights", [](ImportedMesh& m) { m.bones_weights.assign(3, 0); }, "bones_weights hold 3"},
      {"no surface", [](ImportedMesh& m) { m.surfaces.clear(); }, "no surface"},
  };
  std::string why;
  EXPECT_TRUE(imported_mesh_valid(grid(2, 1), &why)) << why;
  for (const auto& c : cases) {
    ImportedMesh mesh = grid(2, 1);
    c.spoil(mesh);
    EXPECT_FALSE(imported_mesh_valid(mesh, &why)) << c.what;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
  }
}

TEST(ImportedMesh, SimplifiedLevelsKeepSurfacesAndAttributes) {
  const ImportedMesh mesh = grid(16, 2);
  std::vector<ImportedMesh> lods = imported_build_lods(mesh);
  ASSERT_FALSE(lods.empty());
  EXPECT_LE(lods.size(), 4u);
  for (const ImportedMesh& lod : lods) {
    std::string why;
    ASSERT_TRUE(imported_mesh_valid(lod, &why)) << why;
    ASSERT_EQ(lod.surfaces.size(), 2u);
    EXPECT_EQ(lod.surfaces[1].name, "band 1");
    EXPECT_LT(lod.vertex_count, mesh.vertex_count);
    // Attributes travel with their vertex: uv equals the position here.
    for (uint32_t v = 0; v < lod.vertex_count; ++v) {
      EXPECT_FLOAT_EQ(lod.uv0[v].x, lod.positions[v].x);
      EXPECT_FLOAT_EQ(lod.uv0[v].y, lod.positions[v].y);
    }
  }
  // A single triangle cannot lose half its indices: no level at all.
  ImportedMesh one = grid(1, 1);
  one.surfaces[0].indices.resize(3);
  EXPECT_FALSE(imported_simplify(one, 0.5f, 0.01f).has_value());
}

}  // namespace
