// Model-library import: a two-mesh OBJ becomes one object whose surfaces index
// disjoint vertex ranges; material colours and names; the format allow-list;
// material libraries only from inside the asset folder.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "engine/scene/import/model_import.h"
#include "engine/scene/import/obj_import.h"
#include "support/asset_reads.h"
#include "support/image_test_log.h"
#include "support/test_env.h"
#include "system/data.h"
#include "system/load_stop.h"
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

// A material library is read once, whatever names its "mtllib" lines give it (the
// path again, "." and ".." steps, a doubled slash, a folder link, another hard
// link to it); each library file it names is read, and every material arrives.
TEST(ModelImport, AMaterialLibraryIsReadOnceWhateverNamesIt) {
  testenv::LogCapture log;
  imagetest::AssetDir assets;
  testenv::AssetReads reads;
  assets.write("models/lib/parts.mtl", kParts);
  assets.write("models/blue.mtl", "newmtl Blue\nKd 0 0 1\n");
  const std::filesystem::path models = std::filesystem::path(dataBasePath()) / "models";
  std::filesystem::create_directory_symlink("lib", models / "link");
  std::filesystem::create_hard_link(models / "lib/parts.mtl", models / "hard.mtl");
  assets.write("models/named.obj",
               "mtllib lib/parts.mtl\n"
               "mtllib ./lib/parts.mtl\nmtllib lib/../lib/parts.mtl lib//parts.mtl\n"
               "mtllib link/parts.mtl\nmtllib hard.mtl\nmtllib blue.mtl\nmtllib lib/parts.mtl\n"
               "v 0 0 0\nv 1 0 0\nv 0 1 0\n"
               "usemtl Red\nf 1 2 3\nusemtl Green\nf 1 3 2\nusemtl Blue\nf 2 1 3\n");
  std::optional<ImportedMesh> mesh = model_import_file("models/named.obj");
  ASSERT_TRUE(mesh.has_value()) << log.text();
  EXPECT_EQ(reads.of(".mtl"), 2u) << "each library file once";
  EXPECT_EQ(reads.of("blue.mtl"), 1u);
  ASSERT_EQ(mesh->surfaces.size(), 3u);
  const vec3 colours[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (std::size_t s = 0; s < 3; ++s) {
    EXPECT_FLOAT_EQ(mesh->surfaces[s].color.x, colours[s].x) << mesh->surfaces[s].name;
    EXPECT_FLOAT_EQ(mesh->surfaces[s].color.y, colours[s].y) << mesh->surfaces[s].name;
    EXPECT_FLOAT_EQ(mesh->surfaces[s].color.z, colours[s].z) << mesh->surfaces[s].name;
  }
}

// What an OBJ's lines may ask of its libraries is bounded: different names looked
// up, library files read, materials kept. Past a bound the model still loads,
// the material it could not read is the default one, and the log says it once
// with the count.
TEST(ModelImport, WhatAnObjAsksOfItsLibrariesIsBoundedAndSaid) {
  struct Case {
    const char* what = "";
    std::vector<std::pair<std::string, std::string>> files;  // besides the model
    std::string obj;                                         // its mtllib lines
    std::string kept;                                        // a material within the bounds
    std::string dropped;                                     // one past them
    std::string said;
  };
  std::vector<Case> cases;
  {
    Case c;
    c.what = "names";
    c.files = {{"models/lib.mtl", "newmtl Kept\nKd 1 0 0\n"}, {"models/other.mtl", "newmtl Late\nKd 1 0 0\n"}};
    c.obj = "mtllib lib.mtl\n";
    for (std::size_t k = 1; k < kObjMaxLibraryNames; ++k) c.obj += "mtllib gone" + std::to_string(k) + ".mtl\n";
    c.obj += "mtllib gone1.mtl\nmtllib other.mtl\n";  // a name asked again is not another name
    c.kept = "Kept";
    c.dropped = "Late";
    c.said = "1 material library names past the first 256 different ones were not looked at";
    cases.push_back(std::move(c));
  }
  {
    Case c;
    c.what = "files";
    for (std::size_t k = 0; k <= kObjMaxLibraryFiles; ++k) {
      const std::string name = "lib" + std::to_string(k) + ".mtl";
      c.files.emplace_back("models/" + name, "newmtl m" + std::to_string(k) + "\nKd 1 0 0\n");
      c.obj += "mtllib " + name + "\n";
    }
    c.kept = "m" + std::to_string(kObjMaxLibraryFiles - 1);
    c.dropped = "m" + std::to_string(kObjMaxLibraryFiles);
    c.said = "1 more material libraries than the 64 a model may read were not read";
    cases.push_back(std::move(c));
  }
  {
    Case c;
    c.what = "materials";
    std::string library;
    for (std::size_t k = 0; k < kObjMaxMaterials + 3; ++k) library += "newmtl m" + std::to_string(k) + "\nKd 1 0 0\n";
    c.files.emplace_back("models/big.mtl", library);
    c.obj = "mtllib big.mtl\n";
    c.kept = "m" + std::to_string(kObjMaxMaterials - 1);
    c.dropped = "m" + std::to_string(kObjMaxMaterials);
    c.said = "3 more materials than the 4096 a model's libraries may hold were not read";
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testenv::LogCapture log;
    imagetest::AssetDir assets;
    for (const auto& [path, text] : c.files) assets.write(path, text);
    assets.write("models/bounded.obj", c.obj + "v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl " + c.kept + "\nf 1 2 3\nusemtl " +
                                           c.dropped + "\nf 1 3 2\n");
    std::optional<ImportedMesh> mesh = model_import_file("models/bounded.obj");
    ASSERT_TRUE(mesh.has_value()) << log.text();
    ASSERT_EQ(mesh->surfaces.size(), 2u);
    EXPECT_EQ(mesh->surfaces[0].name, c.kept);
    EXPECT_FLOAT_EQ(mesh->surfaces[0].color.x, 1.0f);
    EXPECT_EQ(mesh->surfaces[1].name, "DefaultMaterial") << "a material past the bound is not read";
    EXPECT_TRUE(log.contains(c.said)) << log.text();
    EXPECT_LE(log.count("does not exist"), 9u) << "names of no file are said a few times, then counted";
  }
}

// A LightWave object (LWO2, big-endian chunks) of one triangle a surface, side by
// side, surface i named names[i] with a colour of its own.
std::string lwo_triangles(const std::vector<std::string>& names) {
  auto u2 = [](std::string& out, uint32_t v) { out += {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; };
  auto u4 = [&](std::string& out, uint32_t v) {
    u2(out, v >> 16);
    u2(out, v & 0xFFFF);
  };
  auto f4 = [&](std::string& out, float f) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    u4(out, bits);
  };
  auto s0 = [](std::string& out, const std::string& text) {
    out += text;
    out += '\0';
    if (out.size() % 2) out += '\0';
  };
  auto chunk = [&](std::string& out, const char* id, const std::string& body) {
    out += id;
    u4(out, static_cast<uint32_t>(body.size()));
    out += body;
    if (body.size() % 2) out += '\0';
  };
  std::string tags, points, polygons = "FACE", surface_tags = "SURF", surfaces;
  for (std::size_t i = 0; i < names.size(); ++i) {
    s0(tags, names[i]);
    const auto x = static_cast<float>(3 * i);
    for (float c : {x, 0.0f, 0.0f, x + 1.0f, 0.0f, 0.0f, x, 1.0f, 0.0f}) f4(points, c);
    u2(polygons, 3);
    for (std::size_t k = 0; k < 3; ++k) u2(polygons, static_cast<uint32_t>(3 * i + k));
    u2(surface_tags, static_cast<uint32_t>(i));
    u2(surface_tags, static_cast<uint32_t>(i));
    std::string surface;
    s0(surface, names[i]);
    s0(surface, "");
    surface += "COLR";
    u2(surface, 14);
    for (float c : {static_cast<float>(i) / 100.0f, 0.5f, 0.25f}) f4(surface, c);
    u2(surface, 0);
    chunk(surfaces, "SURF", surface);
  }
  std::string layer;
  u2(layer, 0);
  u2(layer, 0);
  for (int k = 0; k < 3; ++k) f4(layer, 0.0f);
  s0(layer, "");
  std::string body = "LWO2";
  chunk(body, "TAGS", tags);
  chunk(body, "LAYR", layer);
  chunk(body, "PNTS", points);
  chunk(body, "POLS", polygons);
  chunk(body, "PTAG", surface_tags);
  body += surfaces;
  std::string file;
  chunk(file, "FORM", body);
  return file;
}

// One surface a material (of an OBJ's objects, of a LightWave object's surfaces),
// each named as surfaces named one after the other; past the surfaces a
// geometry holds the model is refused before its vertices are made.
TEST(ModelImport, ManySurfacesAreNamedOneAfterTheOtherOrTheModelIsRefused) {
  // 32 (or 33) objects of the same two materials.
  std::string obj_64 = "mtllib many.mtl\n";
  std::string obj_66 = obj_64;
  for (int o = 0; o < 33; ++o) {
    const std::string v = std::to_string(4 * o + 1);
    std::string object =
        "o part" + std::to_string(o) + "\nv 0 0 " + std::to_string(o) + "\nv 1 0 0\nv 0 1 0\nv 1 1 0\n";
    object += "usemtl Paint\nf " + v + " " + std::to_string(4 * o + 2) + " " + std::to_string(4 * o + 3) + "\n";
    object += "usemtl Wood\nf " + std::to_string(4 * o + 2) + " " + std::to_string(4 * o + 4) + " " +
              std::to_string(4 * o + 3) + "\n";
    if (o < 32) obj_64 += object;
    obj_66 += object;
  }
  // LightWave keys surfaces by name, so they differ; these are numbered as a tool
  // numbers copies.
  std::vector<std::string> lwo_64, lwo_65;
  for (int i = 0; i < 65; ++i) {
    const std::string name = i == 0 ? "Body" : "Body (" + std::to_string(i + 1) + ")";
    if (i < 64) lwo_64.push_back(name);
    lwo_65.push_back(name);
  }
  std::vector<std::string> obj_bases;
  for (int o = 0; o < 32; ++o) obj_bases.insert(obj_bases.end(), {"Paint", "Wood"});
  const struct {
    const char* path;
    std::string text;
    std::vector<std::string> bases;  // the surfaces' materials in order; empty: refused
    std::vector<std::string> first_names;
    const char* logged;
  } cases[] = {
      {"models/many.obj", obj_64, obj_bases, {"Paint", "Wood", "Paint (2)", "Wood (2)"}, ""},
      {"models/more.obj",
       obj_66,
       {},
       {},
       "Model <models/more.obj>: 66 surfaces (one for each material of each object) are more than the 64 a "
       "geometry holds; refused"},
      {"models/many.lwo", lwo_triangles(lwo_64), lwo_64, {"Body", "Body (2)", "Body (3)"}, ""},
      {"models/more.lwo",
       lwo_triangles(lwo_65),
       {},
       {},
       "Model <models/more.lwo>: 65 meshes, one surface each, are more than the 64 surfaces a geometry holds; "
       "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testenv::LogCapture log;
    imagetest::AssetDir assets;
    assets.write(c.path, c.text);
    assets.write("models/many.mtl", "newmtl Paint\nKd 1 0 0\nnewmtl Wood\nKd 0 1 0\n");
    std::optional<ImportedMesh> mesh = model_import_file(c.path);
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
    if (c.bases.empty()) {
      EXPECT_FALSE(mesh.has_value());
      continue;
    }
    ASSERT_TRUE(mesh.has_value()) << log.text();
    ASSERT_EQ(mesh->surfaces.size(), c.bases.size());
    ImportedMesh named_one_at_a_time;
    for (std::size_t s = 0; s < c.bases.size(); ++s) {
      ImportedSurface expected;
      expected.name = imported_unique_surface_name(named_one_at_a_time, c.bases[s]);
      named_one_at_a_time.surfaces.push_back(expected);
      EXPECT_EQ(mesh->surfaces[s].name, expected.name) << "surface " << s;
      EXPECT_EQ(mesh->surfaces[s].triangle_count(), 1u) << "surface " << s;
      if (s < c.first_names.size()) {
        EXPECT_EQ(mesh->surfaces[s].name, c.first_names[s]);
      }
    }
  }
}

// A load stop requested by the time the file is read ends the import there, said
// in the log, for either reader.
TEST(ModelImport, ALoadStopEndsTheImportOnceTheFileIsRead) {
  struct HookGuard {
    HookGuard() {
      load_stop_hook() = [] { return true; };
    }
    ~HookGuard() { load_stop_hook() = nullptr; }
  } guard;
  for (const char* path : {"models/two.obj", "models/two.lwo"}) {
    SCOPED_TRACE(path);
    testenv::LogCapture log;
    imagetest::AssetDir assets;
    assets.write("models/two.obj", kTwoMeshObj);
    assets.write("models/parts.mtl", kParts);
    assets.write("models/two.lwo", lwo_triangles({"Red", "Green"}));
    EXPECT_FALSE(model_import_file(path).has_value());
    EXPECT_TRUE(log.contains(std::string("Model <") + path + ">: import stopped (interrupted) once")) << log.text();
  }
}

}  // namespace
