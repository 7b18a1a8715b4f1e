// The glTF files the import, GPU and scene-graph suites put into a test's asset
// folder, and the cases every glTF entry point refuses, so that each suite runs
// its own entry points over the same files and cases.
#pragma once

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
