// glTF and GLB parser and CPU import without a registry: every mesh with its
// levels of detail, every image decoded, the scene (nodes, skins, animations,
// posed as the import leaves it) and the scene-graph plan. An input starting with
// "glTF" is a GLB container; any other is split into the ".gltf" text and the
// buffer file "models/fuzz.bin" it may name.
#include <tiny_gltf.h>

#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "engine/scene/import/gltf_file.h"
#include "engine/scene/import/gltf_images.h"
#include "engine/scene/import/gltf_mesh.h"
#include "engine/scene/import/gltf_scene.h"
#include "engine/scene/import/gltf_scene_plan.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool glb = size >= 4 && std::memcmp(data, "glTF", 4) == 0;
  std::string_view text = fuzz::as_text(data, size);
  std::string path = "models/fuzz.glb";
  if (!glb) {
    const std::vector<std::string_view> parts = fuzz::split_parts(text, 2);
    text = parts[0];
    fuzz::write_asset("models/fuzz.bin", parts.size() > 1 ? parts[1] : std::string_view());
    path = "models/fuzz.gltf";
  }
  GltfFile file;
  if (gltf_file_parse(path, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &file)) {
    GltfScenePlan plan;
    (void)gltf_scene_graph_plan(file, &plan);
    std::vector<uint32_t> meshes(file.model->meshes.size());
    std::iota(meshes.begin(), meshes.end(), 0u);
    (void)cgltf_load_objects(file, meshes);
    for (uint32_t i = 0; i < file.model->images.size(); ++i) {
      (void)gltf_image_resource_name(file, i);
      (void)gltf_decode_image(file, i, gltf_image_source_path(file, i));
    }
    GltfScene scene;
    gltf_build_scene(file, &scene);
  }
  return 0;
}
