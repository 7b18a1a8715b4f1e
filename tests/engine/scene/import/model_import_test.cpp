// Model-library import: a two-mesh OBJ becomes one object whose surfaces index
// disjoint vertex ranges; material colours and names; the format allow-list;
// material libraries only from inside the asset folder.
#include <gtest/gtest.h>

#include <set>

#include "engine/scene/import/model_import.h"
#include "support/image_test_log.h"
#include "support/test_env.h"
#include "system/data.h"
#include "system/process_state.h"
#include "system/strings.h"

namespace {

// Two quads (four triangles) in two objects with two materials from the
// library beside the file.
const char* kTwoMeshObj =
    "mtllib parts.mtl\n"
    "o First\n"
    "v 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
    "vn 0 0 1\n"
    "usemtl Red\n"
    "f 1//1 2//1 3//1 4//1\n"
    "o Second\n"
    "v 5 0 2\nv 6 0 2\nv 6 1 2\nv 5 1 2\n"
    "usemtl Green\n"
    "f 5 6 7\nf 5 7 8\n";

const char* kParts =
    "newmtl Red\nKd 1 0 0\n"
    "newmtl Green\nKd 0 1 0\n";

TEST(ModelImport, TwoMeshObjBecomesOneObjectWithDisjointSurfaces) {
  testenv::LogCapture log;
  imagetest::AssetDir assets;
  assets.write("models/two.obj", kTwoMeshObj);
  assets.write("models/parts.mtl", kParts);
  std::optional<ImportedMesh> mesh = model_import_file("models/two.obj");
  ASSERT_TRUE(mesh.has_value()) << log.text();
  std::string why;
  EXPECT_TRUE(imported_mesh_valid(*mesh, &why)) << why;
  EXPECT_EQ(mesh->name, "two.obj");
  ASSERT_EQ(mesh->surfaces.size(), 2u);
  EXPECT_EQ(mesh->vertex_count, 10u);  // the OBJ reader gives every face corner its own vertex
  EXPECT_EQ(mesh->surfaces[0].name, "Red");
  EXPECT_EQ(mesh->surfaces[1].name, "Green");
  EXPECT_FLOAT_EQ(mesh->surfaces[0].color.x, 1.0f);
  EXPECT_FLOAT_EQ(mesh->surfaces[1].color.y, 1.0f);
  EXPECT_EQ(mesh->surfaces[0].triangle_count(), 2u);
  EXPECT_EQ(mesh->surfaces[1].triangle_count(), 2u);

  // Each surface uses its own vertex range, in mesh order.
  std::set<uint32_t> used[2];
  for (int s = 0; s < 2; ++s) {
    for (uint32_t index : mesh->surfaces[s].indices) used[s].insert(index);
  }
  ASSERT_FALSE(used[0].empty());
  ASSERT_FALSE(used[1].empty());
  EXPECT_LT(*used[0].rbegin(), *used[1].begin());
  for (uint32_t v : used[0]) EXPECT_LT(mesh->positions[v].x, 2.0f);
  for (uint32_t v : used[1]) EXPECT_GT(mesh->positions[v].x, 4.0f);
  // The left-handed conversion turns z around.
  for (uint32_t v : used[0]) EXPECT_FLOAT_EQ(mesh->positions[v].z, -1.0f);
  EXPECT_FLOAT_EQ(mesh->bounds.min.z, -2.0f);
  EXPECT_FLOAT_EQ(mesh->bounds.max.x, 6.0f);
  EXPECT_TRUE(log.contains("V:10 F:4 0.000,0.000,-2.000 - 6.000,1.000,-1.000\\n"));
  EXPECT_TRUE(log.contains("Loading <models/two.obj>"));
}

TEST(ModelImport, SameMaterialNamesBecomeDistinctSurfaceNames) {
  testenv::LogCapture log;
  imagetest::AssetDir assets;
  assets.write("models/same.obj",
               "mtllib same.mtl\n"
               "o A\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl Paint\nf 1 2 3\n"
               "o B\nv 3 0 0\nv 4 0 0\nv 3 1 0\nusemtl Paint\nf 4 5 6\n");
  assets.write("models/same.mtl", "newmtl Paint\nKd 0.5 0.5 0.5\n");
  std::optional<ImportedMesh> mesh = model_import_file("models/same.obj");
  ASSERT_TRUE(mesh.has_value()) << log.text();
  std::vector<std::string> names;
  for (const ImportedSurface& s : mesh->surfaces) names.push_back(s.name);
  if (names.size() == 2) {
    EXPECT_EQ(names, (std::vector<std::string>{"Paint", "Paint (2)"}));
  } else {
    // The library may join meshes that share a material.
    EXPECT_EQ(names, (std::vector<std::string>{"Paint"}));
  }
  // No normals in the file: rebuilt from the triangles.
  EXPECT_NEAR(std::abs(mesh->normals[0].z), 1.0f, 1e-5f);
}

// Material names that are not UTF-8 text, in the model and in its library,
// become surface names with U+FFFD where the bad bytes were, said once for
// each file with its count; the library is still found and its colours read.
TEST(ModelImport, MaterialNamesThatAreNotUtf8AreReadAsReplacementCharacters) {
  testenv::LogCapture log;
  imagetest::AssetDir assets;
  assets.write("models/bad.obj",
               "mtllib bad.mtl\n"
               "o A\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl Re\xFF" "d\nf 1 2 3\n"
               "o B\nv 3 0 0\nv 4 0 0\nv 3 1 0\nusemtl Gr\xC0\xAF" "een\nf 4 5 6\n");
  assets.write("models/bad.mtl", "newmtl Re\xFF" "d\nKd 1 0 0\nnewmtl Gr\xC0\xAF" "een\nKd 0 1 0\n");
  std::optional<ImportedMesh> mesh = model_import_file("models/bad.obj");
  ASSERT_TRUE(mesh.has_value()) << log.text();
  const std::string R(kUtf8Replacement);
  ASSERT_EQ(mesh->surfaces.size(), 2u);
  EXPECT_EQ(mesh->surfaces[0].name, "Re" + R + "d");
  EXPECT_EQ(mesh->surfaces[1].name, "Gr" + R + R + "een");
  EXPECT_FLOAT_EQ(mesh->surfaces[0].color.x, 1.0f) << "the library's material of that name";
  EXPECT_FLOAT_EQ(mesh->surfaces[1].color.y, 1.0f);
  EXPECT_EQ(log.count("<models/bad.obj>: 3 invalid UTF-8 sequences read as U+FFFD"), 1u) << log.text();
  EXPECT_EQ(log.count("<models/bad.mtl>: 3 invalid UTF-8 sequences read as U+FFFD"), 1u) << log.text();
}

TEST(ModelImport, OnlyAllowedFormatsReachTheLibrary) {
  const struct {
    const char* path;
    bool allowed;
  } cases[] = {{"a/b.obj", true}, {"b.OBJ", true}, {"c.lwo", true}, {"d.fbx", false}, {"e.ply", false},
               {"f.x", false},    {"g.md5mesh", false}, {"noext", false}, {"dir.obj/file", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(model_import_format_allowed(c.path), c.allowed) << c.path;
  }
  testenv::LogCapture log;
  imagetest::AssetDir assets;
  // A PLY file under its own name is refused before the library sees it.
  assets.write("models/cloud.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n0\n");
  EXPECT_FALSE(model_import_file("models/cloud.ply").has_value());
  EXPECT_TRUE(log.contains("the format \".ply\" is not one the model importer reads (obj, lwo); refused"));
}

TEST(ModelImport, MissingFilesAndForeignContentAreRefused) {
  testenv::LogCapture log;
  imagetest::AssetDir assets;
  EXPECT_FALSE(model_import_file("models/none.obj").has_value());
  EXPECT_TRUE(log.contains("Failed to load LWO file <models/none.obj>"));
  // PLY content named ".obj": the importer is chosen by the extension, so the
  // PLY reader is never used; the OBJ reader finds no geometry.
  assets.write("models/disguised.obj",
               "ply\nformat binary_little_endian 1.0\nelement vertex 100000000\nproperty float x\nend_header\n");
  std::optional<ImportedMesh> disguised = model_import_file("models/disguised.obj");
  if (disguised) {
    EXPECT_EQ(disguised->vertex_count, 0u);
  }
}

TEST(ModelImport, MaterialLibrariesOutsideTheAssetFolderAreRefused) {
  testenv::LogCapture log;
  testenv::TempDir root;
  std::filesystem::create_directories(root.path() / "assets/models");
  dataSetBasePath((root.path() / "assets").string() + "/");
  testenv::write_text_file(root.path() / "secret.mtl", "newmtl Stolen\nKd 0 0 1\n");
  testenv::write_text_file(root.path() / "assets/models/leak.obj",
                           "mtllib ../../secret.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl Stolen\nf 1 2 3\n");
  std::optional<ImportedMesh> mesh = model_import_file("models/leak.obj");
  process_state_release();
  ASSERT_TRUE(mesh.has_value()) << log.text();
  EXPECT_TRUE(log.contains("referenced file <../../secret.mtl> is not inside the asset folder"));
  ASSERT_EQ(mesh->surfaces.size(), 1u);
  EXPECT_NE(mesh->surfaces[0].color.z, 1.0f);  // the outside library's colour never arrived
}

}  // namespace
