/*
 * Turns the default scene of a loaded glTF model into a flat list of mesh renderers, without
 * creating any engine objects. The scene's root indices are checked first, then a temporary node
 * tree is built and walked with an explicit stack, and each node with a mesh adds one entry. The
 * caller's plan is assigned only at the end, so a failed call leaves it as it was.
 */
#include "engine/scene/import/gltf_scene_plan.h"

#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>

#include "engine/scene/import/gltf_file.h"
#include "engine/scene/import/gltf_mesh.h"
#include "engine/scene/import/gltf_scene.h"
#include "system/log.h"

vec3 gltf_rotation_degrees(const Matrix& M) {
  constexpr double kToDegrees = 57.29577951308232;
  // Elements are row-major: m(1, 2) is M.m[6].
  auto m = [&](int r, int c) { return static_cast<double>(M.m[4 * r + c]); };
  // Rounding can push the element slightly past 1, where asin would give NaN.
  const double x = std::asin(std::clamp(-m(1, 2), -1.0, 1.0));
  const double y = std::atan2(m(0, 2), m(2, 2));
  const double z = std::atan2(m(1, 0), m(1, 1));
  return {static_cast<float>(x * kToDegrees), static_cast<float>(y * kToDegrees), static_cast<float>(z * kToDegrees)};
}

bool gltf_scene_graph_plan(const GltfFile& file, GltfScenePlan* plan) {
  if (!file.model || !plan) {
    return false;
  }
  const tinygltf::Model& model = *file.model;
  if (model.scenes.empty()) {
    LOG_ERROR("glTF <%s>: the file has no scene to build a graph from", file.path.c_str());
    return false;
  }
  // An unset (negative) or out-of-range default falls back to scene 0, which the check above
  // guarantees exists.
  const int scene_index =
      model.defaultScene >= 0 && static_cast<std::size_t>(model.defaultScene) < model.scenes.size()
          ? model.defaultScene
          : 0;
  const tinygltf::Scene& scene = model.scenes[scene_index];
  for (int root : scene.nodes) {
    if (root < 0 || static_cast<std::size_t>(root) >= model.nodes.size()) {
      LOG_ERROR("glTF <%s>: scene %d names node %d of %zu", file.path.c_str(), scene_index, root,
                model.nodes.size());
      return false;
    }
  }
  // Owns the nodes the raw pointers below refer to, so it must outlive the walk; the plan keeps
  // only copied values.
  GltfScene nodes_owner;
  std::vector<GltfNode*> nodes = gltf_load_nodes(file, &nodes_owner);
  GltfScenePlan result;
  result.group_name = scene.name.empty() ? file.file_name : scene.name;
  // Depth first: a node, then its children in order. The hierarchy was checked
  // when the file was loaded, so the walk ends; a root listed twice is walked twice.
  std::vector<GltfNode*> stack;
  for (int root : scene.nodes) {
    stack.push_back(nodes[root]);
    while (!stack.empty()) {
      GltfNode* node = stack.back();
      stack.pop_back();
      if (node->mesh >= 0) {
        GltfRendererPlan renderer;
        const std::string& mesh_name = model.meshes[node->mesh].name;
        renderer.name = mesh_name.empty() ? "<unnamed>" : mesh_name;
        renderer.resource_name = gltf_mesh_resource_name(file, static_cast<uint32_t>(node->mesh));
        renderer.mesh = static_cast<uint32_t>(node->mesh);
        renderer.position = node->translation;
        renderer.rotation_degrees = gltf_rotation_degrees(node->rotation);
        renderer.scale = node->scale;
        // Counted before the push, so the first renderer gets y = 75 and the third 225.
        const float k = static_cast<float>(result.renderers.size() + 1);
        renderer.editor_offset = {-150.0f, 75.0f * k};
        result.renderers.push_back(std::move(renderer));
      }
      // Pushed in reverse so that the first child is popped first.
      for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
        stack.push_back(*it);
      }
    }
  }
  *plan = std::move(result);
  return true;
}
