// glTF and GLB parser and CPU import (meshes, images, nodes, skins, animations)
// without GPU hooks. An input starting with "glTF" is a GLB container; any other
// is split into the ".gltf" text and the buffer file "models/fuzz.bin" it may
// name. The scene graph plan is made of what parses.
#include <cstring>
#include <string>
#include <vector>

#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/gltf_file.h"
#include "engine/scene/gltf_import.h"
#include "engine/scene/gltf_scene.h"
#include "fuzz_support.h"

namespace {
Project* project = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_environment();
  project = fuzz::make_current_project("fuzz");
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
    GltfImportHooks hooks;
    hooks.attach_scene = nullptr;
    GltfImport result;
    (void)gltf_import_parsed(project->registry, file, hooks, &result);
    delete result.scene;
  }
  fuzz::free_records(project->registry);
  return 0;
}
