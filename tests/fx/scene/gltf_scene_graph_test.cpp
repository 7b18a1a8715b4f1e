// A glTF file's default scene as a node graph: built through the node-type table's
// factories (stand-in nodes here), or not at all when a node class is missing.
#include "fx/scene/gltf_scene_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/api/image_textures.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/gltf_gpu.h"
#include "support/gltf_asset_files.h"
#include "support/gltf_test_support.h"
#include "support/asset_gpu_env.h"
#include "support/project_test_util.h"
#include "support/thread_time.h"

namespace {

class GltfSceneGraph : public AssetGpuTest {
 protected:
  void TearDown() override {
    // The stand-in nodes a build made, also when the test stopped early.
    graphtest::delete_components(rendered_project());
    AssetGpuTest::TearDown();
  }
};

TEST_F(GltfSceneGraph, RefusedWithoutProjectOrReadableFile) {
  gltftest::write_refusal_files(assets);
  for (const gltftest::RefusalCase& c : gltftest::refusal_cases()) {
    SCOPED_TRACE(c.what);
    project_set_current(c.with_project ? enter_project(c.what) : nullptr);
    EXPECT_FALSE(graph_load_scene(c.path));
    if (c.with_project) {
      EXPECT_TRUE(current_components()->empty());
      EXPECT_TRUE(log.contains("Result: 1"));
    }
  }
}

// A stand-in node for the scene-graph builder: transform parameters, pins made by the
// builder, and a record of what was asked of it.
class SceneNode : public EngineComponent {
 public:
  SceneNode(int32_t type, const std::string& n, bool with_object) : EngineComponent(type, n) {
    tree.owner = this;
    if (with_object) {
      // Registered as a node's parameter is, so that what re-points the
      // parameters naming a record finds it.
      CvarTreeRegisterResource(&object, "object", "", ResourceType::Object, kCvarGiven, &tree);
    }
  }
  ~SceneNode() override { tree.parameters.clear(); }
  CvarTreeNode* GetCvarTree() override { return &tree; }
  bool GetTransformCvars(Cvar** p, Cvar** r, Cvar** s) override {
    *p = &position;
    *r = &rotation;
    *s = &scale;
    return true;
  }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void RefreshInputs() override { ++refreshes; }
  Cvar position, rotation, scale;
  int refreshes = 0;
  Cvar object;
  CvarTreeNode tree{"node"};
};

EngineComponent* make_group(const std::string& n) { return new SceneNode(node_type_find("SceneGroup"), n, false); }
EngineComponent* make_renderer(const std::string& n) { return new SceneNode(node_type_find("Meshrenderer"), n, true); }

void expect_cvar3(const Cvar& c, vec3 v, const std::string& what) {
  EXPECT_NEAR(c.value[0], v.x, 1e-4f) << what;
  EXPECT_NEAR(c.value[1], v.y, 1e-4f) << what;
  EXPECT_NEAR(c.value[2], v.z, 1e-4f) << what;
}

TEST_F(GltfSceneGraph, SceneGraphIsNotBuiltWithoutTheNodeClasses) {
  gltftest::write_standard_files(assets);
  enter_project("p");
  SceneGraphBuildReport report;
  EXPECT_FALSE(graph_load_scene("models/scene.gltf", &report));
  EXPECT_TRUE(report.created.empty());
  EXPECT_EQ(report.not_built, (std::vector<std::string>{"scene group <Main>", "mesh renderer <Grid>",
                                                        "mesh renderer <<unnamed>>", "mesh renderer <Skinned>"}));
  EXPECT_TRUE(current_components()->empty());
  EXPECT_TRUE(log.contains("Result: 0"));
  EXPECT_TRUE(log.contains("is not available in this build"));
  EXPECT_TRUE(log.contains("node type SceneGroup and Meshrenderer not available in this build; 4 nodes not built"));

  // With only the group available, still nothing is made.
  node_types_test_set_factory(node_type_find("SceneGroup"), make_group);
  EXPECT_FALSE(graph_load_scene("models/scene.gltf", &report));
  EXPECT_EQ(report.not_built.size(), 3u);
  EXPECT_TRUE(current_components()->empty());
}

TEST_F(GltfSceneGraph, SceneGraphBuildsAGroupOfMeshRenderers) {
  gltftest::write_standard_files(assets);
  enter_project("p");
  ASSERT_TRUE(gltf_import_file("models/scene.gltf")) << log.text();
  node_types_test_set_factory(node_type_find("SceneGroup"), make_group);
  node_types_test_set_factory(node_type_find("Meshrenderer"), make_renderer);

  SceneGraphBuildReport report;
  ASSERT_TRUE(graph_load_scene("models/scene.gltf", &report)) << log.text();
  EXPECT_TRUE(report.not_built.empty());
  ComponentList& list = *current_components();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(report.created, list);
  auto* group = static_cast<SceneNode*>(list[0]);
  EXPECT_EQ(group->name, "Main");
  EXPECT_TRUE(group->collapsed);
  EXPECT_FLOAT_EQ(group->editor_x, 400.0f);
  EXPECT_FLOAT_EQ(group->editor_y, 200.0f);
  ASSERT_NE(group->child_input, nullptr);

  struct Expected {
    const char* name;
    const char* object;
    vec3 position, rotation, scale;
  };
  // Depth first: Root (Grid) > Child (unnamed mesh), Bone0 > Bone1 (no mesh),
  // SkinnedMesh, MatrixNode (no mesh). Child turns 90 degrees about y.
  const Expected expected[] = {
      {"Grid", "scene.gltf/mesh/0/Grid", {1, 2, 3}, {0, 0, 0}, {1, 1, 1}},
      {"<unnamed>", "scene.gltf/mesh/1/<unnamed>", {0, 0, 0}, {0, 90, 0}, {2, 2, 2}},
      {"Skinned", "scene.gltf/mesh/2/Skinned", {0, 0, 0}, {0, 0, 0}, {1, 1, 1}},
  };
  std::vector<int32_t> entity_ids;
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(expected[k].name);
    auto* r = static_cast<SceneNode*>(list[k + 1]);
    EXPECT_EQ(r->name, expected[k].name);
    EXPECT_EQ(r->object.text, expected[k].object);
    EXPECT_EQ(r->refreshes, 1);
    expect_cvar3(r->position, expected[k].position, "position");
    expect_cvar3(r->rotation, expected[k].rotation, "rotation");
    expect_cvar3(r->scale, expected[k].scale, "scale");
    EXPECT_EQ(r->parent_id, group->id);
    EXPECT_FLOAT_EQ(r->editor_x, 250.0f);
    EXPECT_FLOAT_EQ(r->editor_y, 200.0f + 75.0f * static_cast<float>(k + 1));
    ASSERT_NE(r->entity_output, nullptr);
    ASSERT_NE(r->child_input, nullptr);
    entity_ids.push_back(r->entity_output->id);
  }
  EXPECT_EQ(group->child_input->connections, entity_ids);
}

// The renderers a file's scene makes name the meshes of that file's import,
// whatever other file shares its name: alone, a file's mesh goes by the file's
// name; once a second "model.gltf" is added, each renderer names its own file's
// mesh by the file's path, and a renderer made before the second file came is
// re-pointed to its own file's path name (it draws what it drew).
TEST_F(GltfSceneGraph, TheRenderersNameTheMeshesOfTheirOwnFile) {
  for (const char* folder : {"projects/ka", "projects/kb", "projects/kc"}) {
    gltftest::write_downloaded_model(assets, folder, 3, 1, 2, 3);
  }
  enter_project("p");
  node_types_test_set_factory(node_type_find("SceneGroup"), make_group);
  node_types_test_set_factory(node_type_find("Meshrenderer"), make_renderer);
  const auto add = [&](const char* path) -> SceneNode* {
    SceneGraphBuildReport report;
    EXPECT_TRUE(graph_load_scene(path, &report)) << log.text();
    return report.created.size() == 2 ? static_cast<SceneNode*>(report.created[1]) : nullptr;
  };
  SceneNode* first = add("projects/ka/model.gltf");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->object.text, "model.gltf/mesh/0/knot");
  SceneNode* second = add("projects/kb/model.gltf");
  SceneNode* third = add("projects/kc/model.gltf");
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(first->object.text, "projects/ka/model.gltf/mesh/0/knot");
  EXPECT_EQ(second->object.text, "projects/kb/model.gltf/mesh/0/knot");
  EXPECT_EQ(third->object.text, "projects/kc/model.gltf/mesh/0/knot");
  // Each names its own file's record.
  ResourceRegistry* registry = current_registry();
  const Resource* records[] = {registry_find(registry, first->object.text),
                               registry_find(registry, second->object.text),
                               registry_find(registry, third->object.text)};
  for (const Resource* record : records) ASSERT_NE(record, nullptr);
  EXPECT_NE(records[0], records[1]);
  EXPECT_NE(records[1], records[2]);
  EXPECT_NE(records[0], records[2]);
}

// A resource of the project's own that holds the name a file's mesh record
// would take keeps it, and the file's record is not listed under it: a renderer
// naming that name would draw the project's resource, so none is made for that
// mesh, said with the name; the file's other meshes are added as ever.
TEST_F(GltfSceneGraph, NoRendererNamesAMeshWhoseNameAResourceOfTheProjectHolds) {
  gltftest::write_standard_files(assets);
  enter_project("p");
  ResourceRegistry* registry = current_registry();
  Resource* own = registry_add_object_resource(registry, "scene.gltf/mesh/0/Grid", {});
  ASSERT_NE(own, nullptr);
  node_types_test_set_factory(node_type_find("SceneGroup"), make_group);
  node_types_test_set_factory(node_type_find("Meshrenderer"), make_renderer);

  SceneGraphBuildReport report;
  EXPECT_FALSE(graph_load_scene("models/scene.gltf", &report));
  EXPECT_EQ(report.not_built, std::vector<std::string>{"mesh renderer <Grid>"});
  ASSERT_EQ(report.created.size(), 3u) << log.text();
  for (std::size_t k = 1; k < report.created.size(); ++k) {
    auto* r = static_cast<SceneNode*>(report.created[k]);
    EXPECT_NE(r->name, "Grid");
    EXPECT_NE(registry_find(registry, r->object.text), own) << r->name;
  }
  EXPECT_EQ(registry_find(registry, "scene.gltf/mesh/0/Grid"), own);
  EXPECT_EQ(own->name, "scene.gltf/mesh/0/Grid");
  EXPECT_TRUE(
      log.contains("1 of its 3 mesh renderers not made: the names of their meshes are held by resources of "
                   "the project's own"))
      << log.text();
  EXPECT_TRUE(log.contains("named <scene.gltf/mesh/0/Grid>")) << log.text();
}

// A scene of many nodes (one mesh shared by all, so the import stays small) is
// built with the group's "child" input listing every renderer once, in the order
// of their places, and the build costs the nodes' number: connecting each
// renderer sorted the group's whole list again, nodes squared log nodes.
TEST_F(GltfSceneGraph, SceneGraphOfManyNodesConnectsEachOnceInOrder) {
  constexpr int kExtra = 20000;
  gltftest::Builder scene = gltftest::standard_scene();
  for (int k = 0; k < kExtra; ++k) {
    scene.doc["nodes"].push_back({{"name", "Copy"}, {"mesh", 0}});
    scene.doc["scenes"][0]["nodes"].push_back(6 + k);
  }
  gltftest::write_standard_files(assets, scene);
  enter_project("p");
  ASSERT_TRUE(gltf_import_file("models/scene.gltf")) << log.text();
  node_types_test_set_factory(node_type_find("SceneGroup"), make_group);
  node_types_test_set_factory(node_type_find("Meshrenderer"), make_renderer);

  // The build runs on this thread alone: its processor time, which a loaded
  // machine moves much less than the wall clock, stretched for a sanitizer build.
  const double start = testenv::thread_cpu_seconds();
  SceneGraphBuildReport report;
  ASSERT_TRUE(graph_load_scene("models/scene.gltf", &report)) << log.text();
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 10.0, "the build"));

  const ComponentList& list = *current_components();
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kExtra + 4));
  auto* group = static_cast<SceneNode*>(list[0]);
  std::vector<int32_t> entity_ids;
  std::size_t parented = 0;
  for (std::size_t k = 1; k < list.size(); ++k) {
    entity_ids.push_back(list[k]->entity_output->id);
    parented += list[k]->parent_id == group->id ? 1 : 0;
  }
  EXPECT_EQ(group->child_input->connections, entity_ids);
  EXPECT_EQ(parented, entity_ids.size());
}

}  // namespace
