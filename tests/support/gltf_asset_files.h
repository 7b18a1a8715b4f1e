// The glTF files the import, GPU and scene-graph suites put into a test's asset
// folder, and the cases every glTF entry point refuses, so that each suite runs
// its own entry points over the same files and cases.
#pragma once

#include <string>
#include <vector>

#include "support/gltf_test_support.h"
#include "support/image_test_log.h"

namespace gltftest {

// "models/wood grain.png": the 4 x 3 image of colour (1, 2, 3) that the standard
// scene's second image names.
inline void write_wood_grain_image(const imagetest::AssetDir& assets) {
  assets.write("models/wood grain.png", to_string(png_rgb(4, 3, 1, 2, 3)));
}

// The scene as "models/scene.gltf" (buffer embedded) and "models/scene.glb", with
// the image it names.
inline void write_standard_files(const imagetest::AssetDir& assets, const Builder& scene = standard_scene()) {
  assets.write("models/scene.gltf", scene.gltf_embedded());
  assets.write("models/scene.glb", to_string(scene.glb()));
  write_wood_grain_image(assets);
}

// A model as downloads name them: "<folder>/model.gltf" (buffer embedded) holding
// one mesh `mesh` ("knot"), a flat grid of side x side vertices with texture
// coordinates and material "Knot", in node "KnotNode" of scene "Scene", and one
// image named by the URI `image` ("knot.png"; none for ""), the 4 x 4 PNG of
// colour (r, g, b) written beside it. Two folders give two files of one name,
// each with a mesh and an image of one name, or of names of their own.
inline Builder downloaded_model(int side, const std::string& mesh = "knot", const std::string& image = "knot.png") {
  Builder b;
  std::vector<float> positions, uv;
  std::vector<uint32_t> indices;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      positions.insert(positions.end(), {static_cast<float>(x), static_cast<float>(y), 0.0f});
      uv.insert(uv.end(), {static_cast<float>(x) / static_cast<float>(side - 1),
                           static_cast<float>(y) / static_cast<float>(side - 1)});
    }
  }
  for (int y = 0; y + 1 < side; ++y) {
    for (int x = 0; x + 1 < side; ++x) {
      const auto i = static_cast<uint32_t>(y * side + x), s = static_cast<uint32_t>(side);
      indices.insert(indices.end(), {i, i + 1, i + s + 1, i, i + s + 1, i + s});
    }
  }
  const int p = b.floats(positions, "VEC3", 3);
  const int t = b.floats(uv, "VEC2", 2);
  const int idx = b.data(indices, kUInt, "SCALAR", 1);
  b.doc["meshes"].push_back(
      {{"name", mesh},
       {"primitives",
        json::array({{{"attributes", {{"POSITION", p}, {"TEXCOORD_0", t}}}, {"indices", idx}, {"material", 0}}})}});
  b.doc["materials"] = json::array({{{"name", "Knot"}}});
  if (!image.empty()) b.doc["images"] = json::array({{{"uri", image}}});
  b.doc["nodes"] = json::array({{{"name", "KnotNode"}, {"mesh", 0}}});
  b.doc["scenes"] = json::array({{{"name", "Scene"}, {"nodes", {0}}}});
  b.doc["scene"] = 0;
  return b;
}

// `folder` "" writes them at the top of the asset folder.
inline void write_downloaded_model(const imagetest::AssetDir& assets, const std::string& folder, int side, uint8_t r,
                                   uint8_t g, uint8_t b, const std::string& mesh = "knot",
                                   const std::string& image = "knot.png") {
  const std::string in = folder.empty() ? std::string() : folder + "/";
  assets.write(in + "model.gltf", downloaded_model(side, mesh, image).gltf_embedded());
  if (!image.empty()) assets.write(in + image, to_string(png_rgb(4, 4, r, g, b)));
}

// What every entry point refuses: a readable file without a current project, a
// file that does not exist and a malformed one.
struct RefusalCase {
  const char* what;
  bool with_project;  // a project named `what` is current, else none
  const char* path;
};

inline const std::vector<RefusalCase>& refusal_cases() {
  static const std::vector<RefusalCase> cases = {
      {"no current project", false, "models/scene.gltf"},
      {"missing file", true, "models/none.gltf"},
      {"malformed file", true, "models/broken.gltf"},
  };
  return cases;
}

// The files the refusal cases name: the standard files and the malformed one.
inline void write_refusal_files(const imagetest::AssetDir& assets) {
  write_standard_files(assets);
  assets.write("models/broken.gltf", "{ \"asset\": ");
}

}  // namespace gltftest
