// Model files that crashed the model library's OBJ reader: material text (a
// library, the fallback library beside the file, or the OBJ itself read as one)
// with a statement before the first material, library names the asset folder
// refuses, faces that name no vertex or have more corners than the reader
// counts. They load (without what was refused) or are refused, with a logged
// reason; ordinary files keep their materials.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "engine/scene/import/model_import.h"
#include "support/image_test_log.h"
#include "system/data.h"

namespace {

const char* kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl Red\nf 1 2 3\n";
const char* kRedLibrary = "newmtl Red\nKd 1 0 0\n";

enum class Outcome { kRefused, kNoMaterial, kRed };

struct FileCase {
  const char* label;
  std::string model;                          // the path of the model in the asset folder
  std::map<std::string, std::string> files;   // the asset folder's files, model included
  Outcome outcome;
  const char* logged;                         // a piece of the log, or ""
};

TEST(ModelImportHostile, MalformedObjAndMaterialTextLoadOrAreRefused) {
  const std::string triangle = kTriangle;
  // 300 vertices on a circle and one face through all of them.
  std::string big_face;
  for (int i = 0; i < 300; ++i) {
    big_face += "v " + std::to_string(std::cos(i * 0.0209)) + " " + std::to_string(std::sin(i * 0.0209)) + " 0\n";
  }
  big_face += "f";
  for (int i = 1; i <= 300; ++i) big_face += " " + std::to_string(i);
  big_face += "\n";
  const FileCase cases[] = {
      {"the 16-byte OBJ naming a missing library",
       "models/tiny.obj",
       {{"models/tiny.obj", "mtllib a\nnorm t\n"}},
       Outcome::kRefused,
       "no triangles; refused"},
      {"an OBJ whose own text sets a texture",
       "models/own.obj",
       {{"models/own.obj", "mtllib x\nmap_Kd t"}},
       Outcome::kRefused,
       "no triangles; refused"},
      {"a library name ending in a scheme's slashes (23 bytes)",
       "models/scheme.obj",
       {{"models/scheme.obj", "mtllib aaaaaaaaaaaaa://\n" + triangle}},
       Outcome::kNoMaterial,
       "referenced file <aaaaaaaaaaaaa://> is not inside the asset folder"},
      {"a missing library: the fallback name is looked up beside the file, not served from the OBJ",
       "models/lost.obj",
       {{"models/lost.obj", "mtllib lost_library.mtl\n" + triangle}},
       Outcome::kNoMaterial,
       "referenced file <models/lost_library.mtl> does not exist"},
      {"a library that sets a texture first",
       "models/tex.obj",
       {{"models/tex.obj", "mtllib tex.mtl\n" + triangle},
        {"models/tex.mtl", "map_Kd red.png\nnewmtl Red\nKd 1 0 0\n"}},
       Outcome::kRed,
       ""},
      {"a library with a statement before the first material",
       "models/early.obj",
       {{"models/early.obj", "mtllib early.mtl\n" + triangle}, {"models/early.mtl", "a 1\nnewmtl Red\nKd 1 0 0\n"}},
       Outcome::kRed,
       ""},
      {"a missing library whose fallback sets a texture first",
       "models/fall.obj",
       {{"models/fall.obj", "mtllib gone.mtl\n" + triangle}, {"models/fall.mtl", "norm t.png\nnewmtl Red\nKd 1 0 0\n"}},
       Outcome::kRed,
       "referenced file <models/gone.mtl> does not exist"},
      {"a missing library whose fallback has a statement before the first material",
       "models/fell.obj",
       {{"models/fell.obj", "mtllib gone.mtl\n" + triangle}, {"models/fell.mtl", "a 1\nnewmtl Red\nKd 1 0 0\n"}},
       Outcome::kRed,
       "reading the material library <models/fell.mtl> beside it instead"},
      {"an OBJ naming itself as its library",
       "models/self.obj",
       {{"models/self.obj", "mtllib self.obj\n" + triangle}},
       Outcome::kNoMaterial,
       ""},
      {"a missing library with a good fallback beside the file",
       "models/spare.obj",
       {{"models/spare.obj", "mtllib gone.mtl\n" + triangle}, {"models/spare.mtl", kRedLibrary}},
       Outcome::kRed,
       ""},
      {"an ordinary library with a texture inside its material",
       "models/good.obj",
       {{"models/good.obj", "mtllib good.mtl\n" + triangle},
        {"models/good.mtl", "# exported\nnewmtl Red\nKd 1 0 0\nmap_Kd red.png\nbump n.png\n"}},
       Outcome::kRed,
       ""},
      {"an upper-case extension",
       "models/Box.OBJ",
       {{"models/Box.OBJ", "mtllib lib/box.mtl\n" + triangle}, {"models/lib/box.mtl", kRedLibrary}},
       Outcome::kRed,
       ""},
      {"faces naming vertices that do not exist are skipped",
       "models/far.obj",
       {{"models/far.obj", "mtllib far.mtl\n" + triangle + "f 1 2 9\nf -7 1 2\nf 1 2\n"},
        {"models/far.mtl", kRedLibrary}},
       Outcome::kRed,
       "2 faces with fewer than three corners or a corner that names no vertex were skipped"},
      {"vertex zero",
       "models/zero.obj",
       {{"models/zero.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n"}},
       Outcome::kRefused,
       "not readable as OBJ"},
      {"a face of more corners than the reader counts",
       "models/wide.obj",
       {{"models/wide.obj", big_face}},
       Outcome::kRefused,
       "has more than 255 corners; refused"},
  };
  for (const FileCase& c : cases) {
    testenv::LogCapture log;
    imagetest::AssetDir assets;
    for (const auto& [path, text] : c.files) assets.write(path, text);
    std::optional<ImportedMesh> mesh = model_import_file(c.model);
    if (c.logged[0] != '\0') {
      EXPECT_TRUE(log.contains(c.logged)) << c.label << "\n" << log.text();
    }
    if (c.outcome == Outcome::kRefused) {
      EXPECT_FALSE(mesh.has_value()) << c.label;
      EXPECT_TRUE(log.contains("refused")) << c.label << "\n" << log.text();
      continue;
    }
    ASSERT_TRUE(mesh.has_value()) << c.label << "\n" << log.text();
    EXPECT_EQ(mesh->vertex_count, 3u) << c.label;
    ASSERT_EQ(mesh->surfaces.size(), 1u) << c.label;
    const ImportedSurface& surface = mesh->surfaces[0];
    EXPECT_EQ(surface.triangle_count(), 1u) << c.label;
    if (c.outcome == Outcome::kRed) {
      EXPECT_EQ(surface.name, "Red") << c.label;
      EXPECT_FLOAT_EQ(surface.color.x, 1.0f) << c.label;
      EXPECT_FLOAT_EQ(surface.color.y, 0.0f) << c.label;
    } else {
      // The OBJ reader makes an empty material for a name no library defined.
      EXPECT_FALSE(surface.color.x == 1.0f && surface.color.y == 0.0f && surface.color.z == 0.0f) << c.label;
    }
  }
}

// Assimp sees only files inside the asset folder: the model's own name, and
// references resolved beside it, never a path of the process's working folder.
TEST(ModelImportHostile, TheModelIsReadThroughTheAssetFolderOnly) {
  testenv::LogCapture log;
  imagetest::AssetDir assets;
  assets.write("models/here.obj", std::string("mtllib here.mtl\n") + kTriangle);
  assets.write("models/here.mtl", kRedLibrary);
  // Files of the same names in the working folder must not be what is read.
  const std::filesystem::path cwd = std::filesystem::current_path();
  testenv::write_text_file(cwd / "here.obj", "v 0 0 0\nv 5 0 0\nv 0 5 0\nv 5 5 0\nf 1 2 3\nf 2 4 3\n");
  testenv::write_text_file(cwd / "here.mtl", "newmtl Red\nKd 0 0 1\n");
  std::optional<ImportedMesh> mesh = model_import_file("models/here.obj");
  ASSERT_TRUE(mesh.has_value()) << log.text();
  EXPECT_EQ(mesh->vertex_count, 3u);
  ASSERT_EQ(mesh->surfaces.size(), 1u);
  EXPECT_FLOAT_EQ(mesh->surfaces[0].color.x, 1.0f);
  EXPECT_FLOAT_EQ(mesh->surfaces[0].color.z, 0.0f);
}

}  // namespace
