// Model files are outside input: every broken file below is refused (the whole
// file, or only the primitive, image, skin or channel that is broken) with a
// log line that says what and where, and nothing crashes or reads out of bounds.
#include <gtest/gtest.h>

#include <functional>

#include "engine/graph/resource_registry.h"
#include "engine/scene/import/gltf_file.h"
#include "engine/scene/gltf_import.h"
#include "engine/scene/import/gltf_scene.h"
#include "support/gltf_test_support.h"
#include "support/test_env.h"
#include "system/data.h"

namespace {

using gltftest::Builder;
using gltftest::json;

// Runs a table of broken models through the importer. Each case starts from a fresh copy of the
// same well-formed scene and damages it at one of three stages: in the Builder before it is
// written, in the finished .gltf text, or in the finished .glb bytes. The result is written to a
// temporary asset folder and imported, then the return value, the log and the surviving content
// are compared with the case's expectations. Two further tests call the file loader directly to
// show that a buffer is judged by where its path really leads. The data base path is shared state,
// so the folder must be set up before a load.
enum class Form { Embedded, External, Binary };

// One row of the table. The three break callbacks may each be null, and a row can rely on just one
// of them. break_text is run for Embedded and External only, break_bytes for Binary only, so
// setting the wrong one for a form leaves the file undamaged. check is called only when the import
// succeeded.
struct BadFileCase {
  const char* what;
  Form form;
  // Runs before the file is written, so appended views and changed buffer bytes end up in the
  // output.
  std::function<void(Builder&)> break_it;
  bool file_loads;           // false: the whole file is refused
  const char* log_line;      // a piece of the refusal's log line
  std::function<void(const GltfImport&)> check = nullptr;  // what survived, for files that load
  std::function<void(std::string&)> break_text = nullptr;  // applied to the written .gltf text
  std::function<void(gltftest::Bytes&)> break_bytes = nullptr;  // applied to the written .glb
  const char* not_logged = nullptr;  // a piece the log must not hold: what a refusal spared
};

// The asset folder is a sub-folder of a private temporary folder, so a file can
// sit just outside it.
class AssetRoot {
 public:
  // Redirects the data base path for the whole process, so two of these must not be alive at once:
  // the first to go would reset the path under the other.
  AssetRoot() {
    std::filesystem::create_directories(root_.path() / "assets");
    dataSetBasePath((root_.path() / "assets").string() + "/");
  }
  ~AssetRoot() { dataSetBasePath("assets/"); }  // the base path leaves the folder before it goes
  // The path is relative to the temporary root, not to the asset folder: "secret.bin" lands
  // outside what the importer may read, "assets/models/x" inside.
  void write(const std::string& relative_to_root, const std::string& bytes) const {
    testenv::write_text_file(root_.path() / relative_to_root, bytes);
  }

 private:
  testenv::TempDir root_;
};

// Both lookups use at(), so a missing mesh or level throws instead of reading past the end. A mesh
// whose primitive was refused still has a level 0, with no vertices; a mesh refused as a whole has
// no levels, so this must not be called for it.
const ImportedMesh& level0(const GltfImport& import, std::size_t mesh) { return import.meshes.at(mesh).object.levels.at(0); }

// Builds the table anew on each call. Expected log lines quote counts and indices of the standard
// scene (81 grid vertices, 6 nodes, 3 meshes, 2 materials), so a change to that fixture means
// updating them here.
std::vector<BadFileCase> bad_files() {
  return {
      {"index out of range", Form::Embedded,
       [](Builder& b) {
         // The grid's index accessor is the fourth accessor; its sixth index becomes 200.
         const json& view = b.doc["bufferViews"][b.doc["accessors"][3]["bufferView"].get<int>()];
         // Indices are 16 bits wide, so the sixth one starts 5 * 2 = 10 bytes into the view.
         const std::size_t at = view["byteOffset"].get<std::size_t>() + 5 * 2;
         // Low byte first: 200, 0 reads as 200, while the last valid index of 81 vertices is 80.
         b.buffer[at] = 200;
         b.buffer[at + 1] = 0;
       },
       true, "mesh 0 primitive 0 refused: index 200 (at 5) is out of range of its 81 vertices",
       [](const GltfImport& import) {
         EXPECT_EQ(level0(import, 0).vertex_count, 0u);
         // The refused primitive keeps its surface slot although the level has no vertices.
         EXPECT_EQ(level0(import, 0).surfaces.size(), 1u);
         EXPECT_EQ(level0(import, 1).vertex_count, 6u);  // the other meshes are untouched
       }},
      {"short embedded buffer", Form::Embedded, nullptr, false, "cannot be loaded",
       nullptr,
       [](std::string& text) {
         json d = json::parse(text);
         // Only the stated length grows; the embedded data stays as it was and is now 4 bytes
         // short of it.
         d["buffers"][0]["byteLength"] = d["buffers"][0]["byteLength"].get<std::size_t>() + 4;
         text = d.dump();
       }},
      {"short external buffer", Form::External, nullptr, false, "File size mismatch", nullptr,
       [](std::string& text) {
         json d = json::parse(text);
         // The same 4 missing bytes, but here the stated length is held against the size of
         // scene.bin, which gives a different log line.
         d["buffers"][0]["byteLength"] = d["buffers"][0]["byteLength"].get<std::size_t>() + 4;
         text = d.dump();
       }},
      {"binary buffer longer than its chunk", Form::Binary,
       nullptr, false, "cannot be loaded", nullptr, nullptr,
       [](gltftest::Bytes& glb) {
         // Raise the buffer's byteLength inside the JSON chunk ("byteLength":N -> 9N).
         const std::string text(glb.begin(), glb.end());
         // Buffer views carry a byteLength as well, so the search runs from the end to reach the
         // buffer's own.
         const std::size_t at = text.rfind("\"byteLength\":");
         // The key with its quotes and colon is 13 characters long, so this is the first digit of
         // the value. It is overwritten, not inserted, which keeps the chunk lengths in the
         // container correct: a value of 1234 would become 9234.
         glb[at + 13] = '9';
       }},
      {"buffer view past its buffer", Form::Embedded,
       [](Builder& b) { b.doc["bufferViews"][0]["byteOffset"] = b.padded().size() - 16; }, true,
       "mesh 0 primitive 0 refused: POSITION: accessor 0: buffer view 0",
       [](const GltfImport& import) { EXPECT_EQ(level0(import, 0).vertex_count, 0u); }},
      {"accessor past its view", Form::Embedded, [](Builder& b) { b.doc["accessors"][1]["count"] = 82; }, true,
       "accessor 1 (82 elements from offset 0, stride 12) reaches past its buffer view 1",
       [](const GltfImport& import) { EXPECT_EQ(level0(import, 0).vertex_count, 0u); }},
      {"accessor offset past its view", Form::Binary,
       [](Builder& b) { b.doc["accessors"][0]["byteOffset"] = 4; }, true, "reaches past its buffer view 0"},
      {"stride smaller than an element", Form::Embedded,
       [](Builder& b) { b.doc["bufferViews"][0]["byteStride"] = 8; }, true,
       "stride 8 is smaller than its 12-byte elements"},
      {"attribute counts that differ", Form::Embedded, [](Builder& b) { b.doc["accessors"][1]["count"] = 80; },
       true, "Accessor NORMAL has different amount of data: 80 vs 81",
       [](const GltfImport& import) { EXPECT_EQ(level0(import, 0).vertex_count, 0u); }},
      {"material out of range", Form::Embedded,
       [](Builder& b) { b.doc["meshes"][2]["primitives"][0]["material"] = 7; }, true,
       "mesh 2 primitive 0 refused: material 7 of 2"},
      {"mesh of more materials than a geometry has surfaces", Form::Embedded,
       [](Builder& b) {
         // The grid gains 64 primitives over its own accessors, each with a
         // material of its own, and an index out of range that every one of them
         // would be refused for if it were read.
         json& primitives = b.doc["meshes"][0]["primitives"];
         // The scene already has materials 0 and 1, so the new ones take indices 2 to 65, matching
         // m. With the grid's own primitive that makes 65 materials in use, one over the limit of
         // 64.
         for (int m = 2; m < 66; ++m) {
           b.doc["materials"].push_back({{"name", "m" + std::to_string(m)}});
           // A copy of the whole primitive, so all 65 share the same accessors and therefore the
           // same bad index set below.
           json primitive = primitives[0];
           primitive["material"] = m;
           primitives.push_back(primitive);
         }
         const json& view = b.doc["bufferViews"][b.doc["accessors"][3]["bufferView"].get<int>()];
         // Writing the low byte is enough: whatever the high byte holds, the index is at least
         // 200. The row's not_logged text then shows that the mesh was refused before its
         // primitives were read, since reading one would have logged this index.
         b.buffer[view["byteOffset"].get<std::size_t>()] = 200;
       },
       true,
       "glTF <models/scene.gltf> mesh 0 refused: its 65 primitives use 65 materials, more surfaces than the 64 a "
       "geometry holds",
       [](const GltfImport& import) {
         // Unlike a refused primitive, which leaves an empty level 0, a refused mesh has no levels
         // at all. Its entry stays in the list, so the other meshes keep their indices.
         EXPECT_TRUE(import.meshes[0].object.levels.empty());
         EXPECT_EQ(import.meshes[0].record, nullptr) << "nothing registered for it";
         EXPECT_EQ(level0(import, 1).vertex_count, 6u);  // the other meshes load
         EXPECT_EQ(level0(import, 2).vertex_count, 6u);
       },
       nullptr, nullptr, "mesh 0 primitive"},
      {"joints of a signed type", Form::Embedded,
       [](Builder& b) { b.doc["accessors"][10]["componentType"] = gltftest::kByte; }, true,
       "JOINTS_0: accessor 10 has component type 5120, not unsigned integers"},
      {"buffer URI escaping the asset folder", Form::External, nullptr, false,
       "buffer URI <../../secret.bin> does not resolve inside the asset folder", nullptr,
       [](std::string& text) {
         json d = json::parse(text);
         // From assets/models this climbs to the temporary root, where the test has put a real
         // secret.bin, so the refusal can't be explained by a missing file.
         d["buffers"][0]["uri"] = "../../secret.bin";
         text = d.dump();
       }},
      {"percent-encoded URI escaping the asset folder", Form::External, nullptr, false,
       "buffer URI <../../secret.bin> does not resolve inside the asset folder", nullptr,
       [](std::string& text) {
         json d = json::parse(text);
         // Decodes to the same path as the case before, with both cases of the hex digit. The
         // expected log line shows the decoded form, so the check has to come after decoding.
         d["buffers"][0]["uri"] = "%2e%2e/%2E%2E/secret.bin";
         text = d.dump();
       }},
      {"absolute buffer URI", Form::External, nullptr, false, "does not resolve inside the asset folder", nullptr,
       [](std::string& text) {
         json d = json::parse(text);
         d["buffers"][0]["uri"] = "/etc/passwd";
         text = d.dump();
       }},
      {"buffer URI with a scheme", Form::External, nullptr, false, "does not resolve inside the asset folder",
       nullptr,
       [](std::string& text) {
         json d = json::parse(text);
         d["buffers"][0]["uri"] = "file:///etc/passwd";
         text = d.dump();
       }},
      {"missing image", Form::Embedded,
       [](Builder& b) { b.doc["images"][1]["uri"] = "textures/missing.png"; }, true,
       "image 1 file <models/missing.png> is missing",
       [](const GltfImport& import) {
         // Guards the indexing below. A failed ASSERT returns from this lambda only, and the
         // calling loop goes on.
         ASSERT_EQ(import.images.size(), 2u);
         EXPECT_EQ(import.images[1].pixels, nullptr);
         EXPECT_NE(import.images[1].record, nullptr);  // registered without a texture
         EXPECT_NE(import.images[0].pixels, nullptr);
       }},
      {"image URI naming the parent folder", Form::Embedded,
       [](Builder& b) { b.doc["images"][1]["uri"] = "a/.."; }, true,
       "image 1 URI <a/..> does not name a file inside the asset folder"},
      {"image buffer view that is not a PNG", Form::Binary,
       [](Builder& b) { b.doc["images"][0]["bufferView"] = 0; }, true, "image 0 (buffer view) is not a readable PNG"},
      {"image buffer view past its buffer", Form::Binary,
       [](Builder& b) {
         const int view = b.doc["images"][0]["bufferView"].get<int>();
         b.doc["bufferViews"][view]["byteLength"] = 100000;
       },
       true, "image 0 refused: buffer view"},
      {"truncated .glb", Form::Binary, nullptr, false, "truncated .glb: the header states", nullptr, nullptr,
       [](gltftest::Bytes& glb) { glb.resize(glb.size() / 2); }},
      {"truncated .glb header", Form::Binary, nullptr, false, "truncated .glb: 16 bytes", nullptr, nullptr,
       [](gltftest::Bytes& glb) { glb.resize(16); }},
      {"cyclic node hierarchy", Form::Embedded, [](Builder& b) { b.doc["nodes"][3]["children"] = {2}; }, false,
       "the node hierarchy has a cycle (4 of 6 nodes under a root)"},
      {"node with two parents", Form::Embedded, [](Builder& b) { b.doc["nodes"][0]["children"] = {1, 3}; }, false,
       "node 3 has two parents (0 and 2)"},
      {"node that is its own child", Form::Embedded, [](Builder& b) { b.doc["nodes"][2]["children"] = {2}; }, false,
       "node 2 lists itself as a child"},
      {"child out of range", Form::Embedded, [](Builder& b) { b.doc["nodes"][2]["children"] = {60}; }, false,
       "node 2 lists child 60 of 6 nodes"},
      {"node mesh out of range", Form::Embedded, [](Builder& b) { b.doc["nodes"][0]["mesh"] = 3; }, false,
       "node 0 names mesh 3 of 3"},
      {"skin joint out of range", Form::Embedded, [](Builder& b) { b.doc["skins"][0]["joints"] = {2, 30}; }, true,
       "skin 0 names joint node 30 of 6; skin refused",
       [](const GltfImport& import) {
         EXPECT_TRUE(import.scene->skins.empty());
         // The node itself survives and merely loses its skin.
         EXPECT_EQ(import.scene->nodes[4]->skin, nullptr);
       }},
      {"too few inverse bind matrices", Form::Embedded, [](Builder& b) { b.doc["skins"][0]["joints"] = {2, 3, 3}; },
       true, "skin 0 has 32 inverse bind values of 16 components for 3 joints"},
      {"animation sampler out of range", Form::Embedded,
       [](Builder& b) { b.doc["animations"][0]["channels"][0]["sampler"] = 4; }, true,
       "animation 0 channel 0 left out: sampler 4 of 1",
       [](const GltfImport& import) { EXPECT_TRUE(import.scene->animations[0]->channels.empty()); }},
      {"animation keys that do not match", Form::Embedded,
       [](Builder& b) { b.doc["animations"][0]["samplers"][0]["interpolation"] = "CUBICSPLINE"; }, true,
       "2 key times and 8 key values of 4 components"},
      {"morph weights channel", Form::Embedded,
       [](Builder& b) { b.doc["animations"][0]["channels"][0]["target"]["path"] = "weights"; }, true,
       "path \"weights\" is not animated"},
      {"sparse index past the accessor", Form::Embedded,
       [](Builder& b) {
         // Index 1 is valid and 90 is not, so the check has to go beyond the first entry. Both
         // views are appended to the buffer here, before the file is written.
         const int indices = b.view(gltftest::bytes_of(std::vector<uint16_t>{1, 90}));
         // Two replacement elements of three floats, one for each sparse index, so that the index
         // is the only fault.
         const int values = b.view(gltftest::bytes_of(std::vector<float>{1, 1, 1, 2, 2, 2}));
         b.doc["accessors"][0]["sparse"] = {{"count", 2},
                                            {"indices", {{"bufferView", indices}, {"componentType", 5123}}},
                                            {"values", {{"bufferView", values}}}};
       },
       true, "accessor 0: sparse index 90 is past its 81 elements"},
      {"compressed geometry", Form::Embedded,
       [](Builder& b) { b.doc["extensionsRequired"] = {"KHR_draco_mesh_compression"}; }, false,
       "requires KHR_draco_mesh_compression, compressed geometry this importer cannot decode"},
      {"unbacked accessor with too many elements", Form::Embedded,
       [](Builder& b) {
         b.doc["accessors"][0].erase("bufferView");
         // Without a buffer view no stored data limits the count. At 12 bytes an element, 2^30
         // positions would ask for 12 GiB, so the count must be refused before memory is set aside
         // for it.
         b.doc["accessors"][0]["count"] = 1u << 30;
       },
       true, "accessor 0 has 1073741824 elements and no buffer view"},
  };
}

// Every case gets its own log, folder, scene and registry, so neither a log line nor a record from
// an earlier case can satisfy a later one.
TEST(GltfBadFiles, EachIsRefusedWithItsLogLine) {
  for (const BadFileCase& c : bad_files()) {
    SCOPED_TRACE(c.what);
    testenv::LogCapture log;
    AssetRoot assets;
    assets.write("secret.bin", std::string(4096, 'x'));
    Builder b = gltftest::standard_scene();
    // The scene's second image is a file next to the model. It is supplied each time so that its
    // absence doesn't add a fault to the unrelated cases.
    assets.write("assets/models/wood grain.png", gltftest::to_string(gltftest::png_rgb(4, 3, 1, 2, 3)));
    if (c.break_it) {
      c.break_it(b);
    }
    std::string path;
    switch (c.form) {
      case Form::Embedded:
      case Form::External: {
        std::string text = c.form == Form::Embedded ? b.gltf_embedded() : b.gltf_external("scene.bin");
        // Written after break_it, so it holds the damaged bytes. The embedded form doesn't need
        // this file.
        assets.write("assets/models/scene.bin", gltftest::to_string(b.padded()));
        // Works on the finished text because that is where the buffer's final length and URI can
        // be altered without the Builder writing them again.
        if (c.break_text) c.break_text(text);
        path = "models/scene.gltf";
        assets.write("assets/" + path, text);
        break;
      }
      case Form::Binary: {
        gltftest::Bytes glb = b.glb();
        if (c.break_bytes) c.break_bytes(glb);
        path = "models/scene.glb";
        assets.write("assets/" + path, gltftest::to_string(glb));
        break;
      }
    }
    ResourceRegistry registry;
    GltfImport import;
    // With default hooks the CPU levels remain in the result, where the checks below read them.
    const bool loaded = gltf_import_into(&registry, path, {}, &import);
    EXPECT_EQ(loaded, c.file_loads);
    EXPECT_TRUE(log.contains(c.log_line)) << "missing \"" << c.log_line << "\" in:\n" << log.text();
    if (c.not_logged) {
      EXPECT_FALSE(log.contains(c.not_logged)) << "\"" << c.not_logged << "\" in:\n" << log.text();
    }
    if (!loaded) {
      // A refused file must leave nothing half registered.
      EXPECT_TRUE(registry.records.empty());
    } else {
      // Partly refused files have to yield valid meshes too, including the empty levels left by
      // refused primitives.
      for (const GltfMeshImport& mesh : import.meshes) {
        for (const ImportedMesh& level : mesh.object.levels) {
          std::string why;
          EXPECT_TRUE(imported_mesh_valid(level, &why)) << why;
        }
      }
      if (c.check) c.check(import);  // the registry frees the scene
    }
  }
}

TEST(GltfBadFiles, NothingOutsideTheAssetFolderIsRead) {
  testenv::LogCapture log;
  AssetRoot assets;
  Builder b = gltftest::standard_scene();
  assets.write("outside/scene.bin", gltftest::to_string(b.padded()));
  // The same buffer outside the asset folder: found there, but refused.
  assets.write("assets/models/scene.gltf", b.gltf_external("../../outside/scene.bin"));
  GltfFile file;
  EXPECT_FALSE(gltf_file_load("models/scene.gltf", &file));
  // A sibling folder inside the asset folder is fine.
  assets.write("assets/shared/scene.bin", gltftest::to_string(b.padded()));
  // This URI also contains "..", but it ends in assets/shared. Where the path leads decides, not
  // how it is spelled.
  assets.write("assets/models/sibling.gltf", b.gltf_external("../shared/scene.bin"));
  EXPECT_TRUE(gltf_file_load("models/sibling.gltf", &file)) << log.text();
}

// The URI has no ".." and looks local, so only following the link shows that it leaves the folder.
TEST(GltfBadFiles, ALinkLeadingOutOfTheAssetFolderIsRefused) {
  testenv::LogCapture log;
  testenv::TempDir outside;
  AssetRoot assets;
  Builder b = gltftest::standard_scene();
  testenv::write_text_file(outside.path() / "scene.bin", gltftest::to_string(b.padded()));
  // Has to come before the link is made: this write creates the models folder that will hold it.
  assets.write("assets/models/scene.gltf", b.gltf_external("linked/scene.bin"));
  std::filesystem::create_directory_symlink(outside.path(), std::filesystem::path(dataBasePath()) / "models/linked");
  GltfFile file;
  EXPECT_FALSE(gltf_file_load("models/scene.gltf", &file));
  EXPECT_TRUE(log.contains("buffer URI <linked/scene.bin> does not resolve inside the asset folder"));
}

}  // namespace
