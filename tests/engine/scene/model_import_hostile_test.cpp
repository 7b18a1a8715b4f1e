// Model files that crashed the model library: OBJ files whose material text
// (a library, the fallback library beside the file, or the OBJ itself read as
// one) sets a texture before any material. They load without the refused
// material text, or are refused, with a logged reason; ordinary files keep
// their materials.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "engine/scene/model_import.h"
#include "support/image_test_log.h"
#include "system/data.h"

namespace {

// One material text and the verdict expected for it. The text is a std::string because one case
// holds a NUL byte. For allowed texts the line is written as 0 and is not compared.
struct TextCase {
  const char* label;
  std::string text;
  bool allowed;
  std::size_t line;  // of the refused statement
};

TEST(ModelMaterialText, TextureStatementsBeforeTheFirstMaterialAreRefused) {
  using namespace std::string_literals;
  const TextCase cases[] = {
      {"empty", "", true, 0},
      {"ordinary library", "# made by hand\nnewmtl Red\nKd 1 0 0\nmap_Kd red.png\nbump -bm 2 n.png\n", true, 0},
      {"colours before a material", "Kd 1 0 0\nNs 10\nillum 2\nnewmtl A\n", true, 0},
      {"OBJ text", "mtllib a.mtl\no Box\nv 0 0 0\nvn 0 0 1\nvt 0 0\nusemtl A\ns 1\nf 1 1 1\n", true, 0},
      {"texture first", "map_Kd t.png\nnewmtl A\n", false, 1},
      {"after a comment", "# c\nmap_Ka t.png\n", false, 2},
      {"bump", "bump t.png\n", false, 1},
      {"displacement", "disp t.png\n", false, 1},
      {"normal map", "norm t.png\n", false, 1},
      {"reflection", "refl -type sphere t.png\n", false, 1},
      {"any letter case", "MAP_KD t.png\n", false, 1},
      {"longer word", "map_Kdx t.png\n", false, 1},
      {"indented", "  \tmap_Kd t.png\n", false, 1},
      {"carriage returns end lines", "x\rmap_Kd t.png\r", false, 2},
      {"form feeds end lines", "Kd 1 0 0\fmap_Kd t.png\n", false, 2},
      {"NUL ends lines", "x\0map_Kd t.png\n"s, false, 2},
      {"byte order mark before the texture", "\xef\xbb\xbfmap_Kd t.png\n", false, 1},
      {"byte order mark before the material", "\xef\xbb\xbfnewmtl A\nmap_Kd t.png\n", true, 0},
      {"indented newmtl opens nothing", "  newmtl A\nmap_Kd t.png\n", false, 2},
      {"newmtl after a form feed opens a material", "\fnewmtl A\nmap_Kd t.png\n", true, 0},
      {"the 16-byte OBJ", "mtllib a\nnorm t\n", false, 2},
      {"unterminated last line", "mtllib x\nmap_Kd t", false, 2},
  };
  for (const TextCase& c : cases) {
    // Reset for each case, so that a number left by an earlier refusal can't pass for this one.
    std::size_t line = 0;
    EXPECT_EQ(model_material_text_allowed(c.text, &line), c.allowed) << c.label;
    if (!c.allowed) {
      EXPECT_EQ(line, c.line) << c.label;
    }
  }
}

// Has no mtllib line, so that each case can put its own in front. The face uses Red, which takes
// on a colour only if some library that gets loaded defines that name.
const char* kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl Red\nf 1 2 3\n";
const char* kRedLibrary = "newmtl Red\nKd 1 0 0\n";

// What the import has to give: no mesh at all, a mesh whose surface is not red, or a mesh whose
// surface carries the material of kRedLibrary.
enum class Outcome { kRefused, kNoMaterial, kRed };

// A small asset folder and the result of importing one model from it.
struct FileCase {
  const char* label;
  std::string model;                          // the path of the model in the asset folder
  std::map<std::string, std::string> files;   // the asset folder's files, model included
  Outcome outcome;
  const char* logged;                         // a piece of the log, or ""
};

// Each case writes its files, imports the model and compares log and mesh. A texture statement in
// the OBJ's own text costs the whole model, while one in a library costs the materials alone and
// the triangle still loads.
TEST(ModelImportHostile, MaterialTextThatWouldCrashTheLibraryNeverReachesIt) {
  const std::string triangle = kTriangle;
  // The fallback library takes its name from the model, not from the mtllib line: fall.obj names
  // gone.mtl, and fall.mtl is the file reported. An OBJ that names itself passes the texture
  // check, but its text has no newmtl, so Red stays undefined.
  const FileCase cases[] = {
      {"the 16-byte OBJ naming a missing library",
       "models/tiny.obj",
       {{"models/tiny.obj", "mtllib a\nnorm t\n"}},
       Outcome::kRefused,
       "line 2 sets a texture before any material"},
      {"an OBJ whose own text sets a texture",
       "models/own.obj",
       {{"models/own.obj", "mtllib x\nmap_Kd t"}},
       Outcome::kRefused,
       "line 2 sets a texture before any material"},
      {"a missing library: the fallback name is looked up beside the file, not served from the OBJ",
       "models/lost.obj",
       {{"models/lost.obj", "mtllib lost_library.mtl\n" + triangle}},
       Outcome::kNoMaterial,
       "referenced file <models/lost_library.mtl> does not exist"},
      {"a library that sets a texture first",
       "models/tex.obj",
       {{"models/tex.obj", "mtllib tex.mtl\n" + triangle},
        {"models/tex.mtl", "map_Kd red.png\nnewmtl Red\nKd 1 0 0\n"}},
       Outcome::kNoMaterial,
       "material library <models/tex.mtl> sets a texture on line 1 before any material"},
      {"a missing library whose fallback sets a texture first",
       "models/fall.obj",
       {{"models/fall.obj", "mtllib gone.mtl\n" + triangle}, {"models/fall.mtl", "norm t.png\nnewmtl Red\n"}},
       Outcome::kNoMaterial,
       "material library <models/fall.mtl> sets a texture on line 1"},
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
  };
  for (const FileCase& c : cases) {
    // Capture starts before the import and ends with the case, so the messages checked below
    // belong to this model.
    testenv::LogCapture log;
    imagetest::AssetDir assets;
    for (const auto& [path, text] : c.files) assets.write(path, text);
    std::optional<ImportedMesh> mesh = model_import_file(c.model);
    // An empty string means that the case expects no particular message.
    if (c.logged[0] != '\0') {
      EXPECT_TRUE(log.contains(c.logged)) << c.label << "\n" << log.text();
    }
    if (c.outcome == Outcome::kRefused) {
      EXPECT_FALSE(mesh.has_value()) << c.label;
      EXPECT_TRUE(log.contains("refused")) << c.label << "\n" << log.text();
      // A refused model has no mesh, so the checks below, which dereference it, must be skipped.
      continue;
    }
    // A failed ASSERT leaves the whole test, not just this case, so the cases after it don't run.
    // It is needed here because the next lines read through the optional.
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
  // The decoys differ in everything measured below. This one has four vertices and two faces, so
  // it can't give a vertex count of 3.
  testenv::write_text_file(cwd / "here.obj", "v 0 0 0\nv 5 0 0\nv 0 5 0\nv 5 5 0\nf 1 2 3\nf 2 4 3\n");
  // Blue instead of red: if this library were used, x would be 0 and z would be 1, and both colour
  // checks would fail.
  testenv::write_text_file(cwd / "here.mtl", "newmtl Red\nKd 0 0 1\n");
  // The path is relative to the asset folder. The mtllib line inside the model says just here.mtl,
  // which has to resolve to models/here.mtl.
  std::optional<ImportedMesh> mesh = model_import_file("models/here.obj");
  ASSERT_TRUE(mesh.has_value()) << log.text();
  EXPECT_EQ(mesh->vertex_count, 3u);
  ASSERT_EQ(mesh->surfaces.size(), 1u);
  EXPECT_FLOAT_EQ(mesh->surfaces[0].color.x, 1.0f);
  EXPECT_FLOAT_EQ(mesh->surfaces[0].color.z, 0.0f);
}

}  // namespace
