// The mesh renderer node on the software device: an imported glTF cube drawn through
// the "flat" material into the G-buffer and the shadow map by a stand-in scene
// player, the material blocks kept in step with the surfaces, the level of detail
// and the per-draw indices.
#include "fx/scene/meshrendererfx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/api/grd_framebuffer.h"
#include "engine/api/indirect_args.h"
#include "engine/api/pipeline.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/build_failure.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/identity.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_order.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/light.h"
#include "engine/scene/materials.h"
#include "engine/scene/skinning.h"
#include "engine/shaders/program.h"
#include "fx/scene/gltf_scene_graph.h"
#include "fx/scene/scene_nodes.h"
#include "fx/scene/scenegroupfx.h"
#include "scene_frame_env.h"
#include "support/gltf_test_support.h"
#include "support/project_test_util.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "support/status_log.h"
#include "system/half_float.h"
#include "system/render_size.h"
#include "system/strings.h"

namespace meshrendererfx_test {

namespace {

constexpr int kWidth = 32;
constexpr int kHeight = 24;

// A cube of side 2 around the origin: four vertices and one normal per face,
// counter-clockwise seen from outside.
gltftest::Builder cube_file() {
  gltftest::Builder b;
  std::vector<float> positions, normals;
  std::vector<uint16_t> indices;
  const float faces[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (const auto& n : faces) {
    // Two axes spanning the face, u x v = n.
    float u[3], v[3];
    if (n[0] != 0) {
      u[0] = 0; u[1] = n[0]; u[2] = 0; v[0] = 0; v[1] = 0; v[2] = 1;
    } else if (n[1] != 0) {
      u[0] = 0; u[1] = 0; u[2] = n[1]; v[0] = 1; v[1] = 0; v[2] = 0;
    } else {
      u[0] = n[2]; u[1] = 0; u[2] = 0; v[0] = 0; v[1] = 1; v[2] = 0;
    }
    const uint16_t base = static_cast<uint16_t>(positions.size() / 3);
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (const auto& c : corners) {
      for (int k = 0; k < 3; ++k) positions.push_back(n[k] + c[0] * u[k] + c[1] * v[k]);
      normals.insert(normals.end(), {n[0], n[1], n[2]});
    }
    indices.insert(indices.end(), {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2), base,
                                   static_cast<uint16_t>(base + 2), static_cast<uint16_t>(base + 3)});
  }
  const int p = b.floats(positions, "VEC3", 3);
  b.doc["accessors"][p]["min"] = {-1.0, -1.0, -1.0};
  b.doc["accessors"][p]["max"] = {1.0, 1.0, 1.0};
  const int nrm = b.floats(normals, "VEC3", 3);
  const int idx = b.data(indices, gltftest::kUShort, "SCALAR", 1);
  b.doc["meshes"].push_back(
      {{"name", "Cube"},
       {"primitives", gltftest::json::array({{{"attributes", {{"POSITION", p}, {"NORMAL", nrm}}}, {"indices", idx}}})}});
  b.doc["nodes"] = gltftest::json::array({{{"name", "CubeNode"}, {"mesh", 0}, {"translation", {0, 0, 5}}}});
  b.doc["scenes"] = gltftest::json::array({{{"name", "Box"}, {"nodes", {0}}}});
  b.doc["scene"] = 0;
  return b;
}

// Octahedral normal of the G-buffer's 32-bit word.
vec3 unpack_normal(uint32_t word) {
  auto snorm = [](uint16_t bits) { return std::max(static_cast<float>(static_cast<int16_t>(bits)) / 32767.0f, -1.0f); };
  float x = snorm(static_cast<uint16_t>(word & 0xFFFF));
  float y = snorm(static_cast<uint16_t>(word >> 16));
  float z = 1.0f - std::fabs(x) - std::fabs(y);
  if (z < 0.0f) {
    const float ox = x, oy = y;
    x = (1.0f - std::fabs(oy)) * (ox >= 0.0f ? 1.0f : -1.0f);
    y = (1.0f - std::fabs(ox)) * (oy >= 0.0f ? 1.0f : -1.0f);
  }
  const float len = std::sqrt(x * x + y * y + z * z);
  return {x / len, y / len, z / len};
}

// The stand-in scene player, scheduling "Geometry", "Deferred" and "Shadowmap".
class StandInPlayer : public scenetest::StandInPlayer {
 public:
  StandInPlayer() { kinds = {Renderer::Geometry, Renderer::Deferred, Renderer::Shadowmap}; }
};

class MeshRendererTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kWidth, kHeight);
    frame_draw_count() = 1;
  }

  meshrendererfx* renderer(const std::string& name) {
    auto* node = dynamic_cast<meshrendererfx*>(node_type_create(node_type_find("Meshrenderer"), name));
    if (node) {
      component_add_child_input(node);
      component_add_entity_output(node);
      project_->components->push_back(node);
      graph_structure_changed();
    }
    return node;
  }
  // An object of `surfaces` surfaces named "S0", "S1", ..., one triangle each,
  // registered as an object resource with `levels` levels of detail.
  std::vector<Object*> register_object(const std::string& name, uint32_t surfaces, int levels = 1) {
    std::vector<Object*> list;
    for (int l = 0; l < levels; ++l) {
      GeometryInformation* g = geometry_create(3, 1, 1024, surfaces, {vertex_attribute_builtin(VertexSlot::Coords)});
      EXPECT_NE(g, nullptr);
      if (!g) return list;
      geometries_.push_back(g);
      for (uint32_t s = 0; s < surfaces; ++s) {
        g->surfaces[s]->name = "S" + std::to_string(s);
        surface_add_triangle(g->surfaces[s], 0, 1, 2);
      }
      Object* o = object_create(g);
      objects_.push_back(o);
      list.push_back(o);
    }
    std::vector<Object*> copy = list;
    current_registry_add_object_resource(name, std::move(copy));
    return list;
  }
  void render() { project_frame_render(context_.get(), Timestep{1.0f, 0.0f, false}); }
};

TEST_F(MeshRendererTest, AFreshNodeHasItsParametersPinsAndFourBlocks) {
  meshrendererfx* node = renderer("Mesh");
  ASSERT_NE(node, nullptr);
  // Row and parameter order: scene_node_table_test.
  std::vector<std::string> pins;
  for (const InputPin* p : node->static_inputs) pins.push_back(p->name);
  EXPECT_EQ(pins, (std::vector<std::string>{"obj", "target obj", "inst", "vm", "fm"}));
  ASSERT_EQ(node->blocks.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    CvarTreeNode* branch = CvarTreeFindBranch("Material " + std::to_string(i), kCvarGiven, node->materials_branch);
    ASSERT_NE(branch, nullptr) << i;
    EXPECT_EQ(branch->parameters.size(), static_cast<std::size_t>(kMaterialBlockParameterCount));
    EXPECT_NE(node->blocks[i].material, nullptr) << "a variant of \"flat\"";
  }
  EXPECT_TRUE(node->GetTransformedSurfaceIds().empty()) << "partition slots start at -1";
}

TEST_F(MeshRendererTest, BlocksFollowTheSurfaceCount) {
  struct Case {
    uint32_t surfaces;
    std::size_t blocks;
    std::vector<bool> shown;
  };
  const std::vector<Case> cases = {
      {2, 4, {true, true, false, false}},
      {6, 6, {true, true, true, true, true, true}},
      {1, 6, {true, false, false, false, false, false}},
  };
  meshrendererfx* node = renderer("Mesh");
  ASSERT_NE(node, nullptr);
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.surfaces);
    const std::string name = "obj" + std::to_string(k++);
    register_object(name, c.surfaces);
    set(node, "object", {}, name.c_str());
    ASSERT_EQ(node->blocks.size(), c.blocks);
    for (std::size_t i = 0; i < c.blocks; ++i) {
      const CvarTreeNode* branch = node->blocks[i].branch;
      ASSERT_NE(branch, nullptr);
      EXPECT_EQ(branch->name, "Material " + std::to_string(i));
      EXPECT_EQ(branch->visible, c.shown[i]) << i;
      EXPECT_EQ(branch->saved, c.shown[i]) << i;
      EXPECT_EQ(branch->annotation, c.shown[i] ? "S" + std::to_string(i) : std::string()) << i;
    }
  }
}

// A renderer's saved component, by its uuid, from a save of the graph.
nlohmann::json saved_component(uint64_t uuid) {
  const nlohmann::json document = nlohmann::json::parse(graph_to_text());
  for (const nlohmann::json& c : document["components"]) {
    if (c.value("uuid", uint64_t{0}) == uuid) return c;
  }
  return nullptr;
}

// The "materials" branch object of a saved component's parameters.
nlohmann::json& materials_of(nlohmann::json& component) {
  for (nlohmann::json& child : component["variables"]["children"]) {
    if (child.value("branch_name", std::string()) == "materials") return child;
  }
  static nlohmann::json none;
  return none;
}

// The names of a saved component's material branches, in their order.
std::vector<std::string> branch_names(nlohmann::json& component) {
  std::vector<std::string> names;
  for (const nlohmann::json& block : materials_of(component)["children"]) names.push_back(block["branch_name"]);
  return names;
}

// The graph loader's rows for a renderer as a file holds it: the object it
// names and how many material branches the file gives it. A renderer whose
// object is not loaded (no record of that name, or a record whose file did not
// load) is said once at the load and writes its branches back as read, however
// many the file holds; one whose object is loaded follows its surfaces (the
// surplus said as left out); one that names no object keeps what it read.
TEST_F(MeshRendererTest, ARendererLoadedWithoutItsObjectKeepsItsMaterialBranchesAsRead) {
  register_object("three", 3);
  register_object("two", 2);
  current_registry_add_object_resource("failed", {});
  // The template: a renderer of "three", each block's diffuse apart from the others'.
  meshrendererfx* source = renderer("Knot");
  ASSERT_NE(source, nullptr);
  set(source, "object", {}, "three");
  for (std::size_t i = 0; i < 3; ++i) {
    source->blocks[i][MaterialSlot::Diffuse].value[0] = 0.1f * static_cast<float>(i + 1);
  }
  const nlohmann::json written = saved_component(source->uuid);
  ASSERT_FALSE(written.is_null());
  graphtest::delete_components(project_);

  struct Case {
    const char* what;
    const char* object;
    std::size_t branches;  // in the file
    std::size_t saved;     // in the next save
    bool said_not_loaded;
  };
  const Case cases[] = {
      {"not loaded, three branches", "model.gltf/mesh/0/knot", 3, 3, true},
      {"not loaded, one branch", "model.gltf/mesh/0/knot", 1, 1, true},
      {"not loaded, six branches", "model.gltf/mesh/0/knot", 6, 6, true},
      {"its file did not load", "failed", 3, 3, true},
      {"no object, a fresh node's four", "", 4, 4, false},
      {"no object, three", "", 3, 3, false},
      {"loaded, three surfaces", "three", 3, 3, false},
      {"loaded, two surfaces", "two", 3, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json file = written;
    file["uuid"] = uuid_counter_next();
    for (nlohmann::json& entry : file["variables"]["variables"]) {
      if (entry.value("name", std::string()) == "object") entry["value"]["resource_name"] = c.object;
    }
    nlohmann::json& blocks = materials_of(file)["children"];
    ASSERT_EQ(blocks.size(), 3u);
    while (blocks.size() > c.branches) blocks.erase(blocks.size() - 1);
    while (blocks.size() < c.branches) {
      nlohmann::json block = blocks[blocks.size() % 3];
      block["branch_name"] = "Material " + std::to_string(blocks.size());
      blocks.push_back(block);
    }
    const std::size_t not_loaded_before = testenv::count_of(log_text(), "which is not loaded");
    const std::size_t left_out_before = testenv::count_of(log_text(), "keeps less than the file holds");
    const std::size_t event_log_before = event_log_text().size();
    ASSERT_TRUE(graph_load_text(nlohmann::json{{"components", {file}}}.dump(), "the file"));
    EXPECT_EQ(testenv::count_of(log_text(), "which is not loaded") - not_loaded_before, c.said_not_loaded ? 1u : 0u);
    if (c.said_not_loaded) {
      EXPECT_NE(log_text().find("Component <Knot> (Meshrenderer) names the object <" + std::string(c.object) +
                                "> in <object>, which is not loaded: "),
                std::string::npos);
      EXPECT_NE(event_log_text().find("<the file>: 1 component names objects that are not loaded (the first: <Knot> "
                                      "naming <" +
                                          std::string(c.object) + ">)",
                                      event_log_before),
                std::string::npos)
          << event_log_text().substr(event_log_before);
    }
    EXPECT_EQ(testenv::count_of(log_text(), "keeps less than the file holds") - left_out_before,
              c.saved < c.branches ? 1u : 0u);

    nlohmann::json saved = saved_component(file["uuid"].get<uint64_t>());
    ASSERT_FALSE(saved.is_null());
    std::vector<std::string> expected = branch_names(file);
    expected.resize(c.saved);
    EXPECT_EQ(branch_names(saved), expected);
    if (c.saved == c.branches) {
      EXPECT_TRUE(saved["variables"] == file["variables"]) << "written back as read";
    }
    graphtest::delete_components(project_);
  }
}

// The node keeps the branches it read until its object comes: then they follow
// the object's surfaces, as for a node whose object was there at the load.
TEST_F(MeshRendererTest, BranchesKeptWithoutTheObjectFollowItsSurfacesOnceItIsLoaded) {
  meshrendererfx* source = renderer("Knot");
  ASSERT_NE(source, nullptr);
  nlohmann::json file = saved_component(source->uuid);
  graphtest::delete_components(project_);
  for (nlohmann::json& entry : file["variables"]["variables"]) {
    if (entry.value("name", std::string()) == "object") entry["value"]["resource_name"] = "later";
  }
  materials_of(file)["children"].erase(3);
  ASSERT_TRUE(graph_load_text(nlohmann::json{{"components", {file}}}.dump(), "the file"));
  ASSERT_EQ(project_->components->size(), 1u);
  auto* node = dynamic_cast<meshrendererfx*>(project_->components->front());
  ASSERT_NE(node, nullptr);
  std::vector<bool> saved;
  for (const MaterialBlock& block : node->blocks) saved.push_back(block.branch && block.branch->saved);
  EXPECT_EQ(saved, (std::vector<bool>{true, true, true, false}));

  register_object("later", 2);
  RenderPassRequestList list;
  node->Process(&list, Timestep{});
  ASSERT_NE(node->current_object, nullptr);
  saved.clear();
  for (const MaterialBlock& block : node->blocks) saved.push_back(block.branch && block.branch->saved);
  EXPECT_EQ(saved, (std::vector<bool>{true, true, false, false}));
}

TEST_F(MeshRendererTest, LevelOfDetailIsTruncatedAndClampedToTheLastLevel) {
  struct Case {
    float lod;
    std::size_t level;
  };
  const std::vector<Case> cases = {{0.0f, 0}, {0.9f, 0}, {1.0f, 1}, {2.7f, 1}, {-3.0f, 0}};
  const std::vector<Object*> levels = register_object("levels", 1, 2);
  ASSERT_EQ(levels.size(), 2u);
  meshrendererfx* node = renderer("Mesh");
  ASSERT_NE(node, nullptr);
  set(node, "object", {}, "levels");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lod);
    set(node, "lod for rendering", {c.lod});
    node->current_object = nullptr;
    RenderPassRequestList list;
    node->Process(&list, Timestep{});
    EXPECT_EQ(node->current_object, levels[c.level]);
    EXPECT_EQ(list.requests.size(), 1u);
  }
}

TEST_F(MeshRendererTest, DrawIndicesAreConsecutiveFromOneAcrossNodes) {
  register_object("three", 3);
  meshrendererfx* a = renderer("A");
  meshrendererfx* b = renderer("B");
  ASSERT_TRUE(a && b);
  set(a, "object", {}, "three");
  set(b, "object", {}, "three");
  set(b, "voxelize", {1.0f});
  frame_draw_count() = 1;
  RenderPassRequestList list;
  a->Process(&list, Timestep{});
  b->Process(&list, Timestep{});
  const std::vector<std::pair<meshrendererfx*, std::vector<int32_t>>> cases = {{a, {1, 2, 3}}, {b, {4, 5, 6}}};
  for (const auto& [node, indices] : cases) {
    for (std::size_t i = 0; i < indices.size(); ++i) {
      EXPECT_EQ(node->draw_indices[i], indices[i]) << node->name << " surface " << i;
      const DrawMaterialRecord& r = draw_material_records()[static_cast<std::size_t>(indices[i])];
      EXPECT_EQ(r.component_uuid, node->uuid);
      EXPECT_EQ(r.voxelize, node == b ? 1 : 0);
      EXPECT_EQ(r.shadow_cast, 1);
    }
    EXPECT_EQ(node->draw_indices[3], -1) << "no fourth surface";
  }
  EXPECT_EQ(frame_draw_count(), 7);
  EXPECT_EQ(list.requests.size(), 2u);
}

TEST_F(MeshRendererTest, AnImportedCubeLandsInTheGBufferWithItsMaterialAndCastsShadowsOnlyWhenAsked) {
  testenv::write_text_file(asset("models/cube.gltf"), cube_file().gltf_embedded());
  ASSERT_TRUE(gltf_import_file("models/cube.gltf"));

  Camera camera;
  camera.fov = 60.0f;
  camera.aspect = static_cast<float>(kWidth) / kHeight;
  camera.near_plane = 0.5f;
  camera.far_plane = 50.0f;
  entSetupTransformation(&camera);
  matrix_inverse_rigid(camera.world, camera.view);
  deferred_camera_set(context_.get(), &camera);

  struct Case {
    float shadow_cast;
    float doublesided;
    bool in_shadow_map;
  };
  const std::vector<Case> cases = {{1.0f, 0.0f, true}, {0.0f, 0.0f, false}, {1.0f, 1.0f, true}};
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "shadow cast " << c.shadow_cast << ", doublesided " << c.doublesided);
    graphtest::delete_components(project_);
    Light* light = light_create_directional(8.0f, 8.0f, true, 16, 16);
    ASSERT_NE(light, nullptr);
    light->cull_mode = kCullNone;
    matrix_identity(light->view);  // at the origin, looking along +z
    matrix_orthographic(light->projection, -4.0f, 4.0f, -4.0f, 4.0f, 0.1f, 20.0f);
    ASSERT_NE(light->shadow_targets[0], nullptr);
    const std::vector<uint8_t> fresh = read_level(fb_depth_attachment(light->shadow_targets[0]));

    meshrendererfx* node = renderer("Cube" + std::to_string(k++));
    ASSERT_NE(node, nullptr);
    Resource* cube = nullptr;
    for (Resource* r : registry_collect_by_type(current_registry(), ResourceType::Object)) cube = r;
    ASSERT_NE(cube, nullptr);
    set(node, "object", {}, cube->name.c_str());
    set(node, "position", {0.0f, 0.0f, 5.0f});
    set(node, "shadow cast", {c.shadow_cast});
    ASSERT_NE(node->current_object, nullptr);
    MaterialBlock& block = node->blocks[0];
    block[MaterialSlot::Diffuse].value[0] = 0.2f;
    block[MaterialSlot::Diffuse].value[1] = 0.6f;
    block[MaterialSlot::Diffuse].value[2] = 0.8f;
    block[MaterialSlot::Transparency].value[0] = 0.0f;
    block[MaterialSlot::Doublesided].value[0] = c.doublesided;

    auto* player = new StandInPlayer;
    player->camera = &camera;
    player->light = light;
    player->nodes = {node};
    project_->components->insert(project_->components->begin(), player);
    render();
    gputest::wait_idle();

    DeferredContext& ctx = *context_;
    const std::vector<uint8_t> albedo = read_level(ctx.colour_targets[ctx.depth_index]);
    const std::vector<uint8_t> normals = read_level(ctx.normal);
    ASSERT_EQ(albedo.size(), static_cast<std::size_t>(kWidth * kHeight * 8));
    ASSERT_EQ(normals.size(), static_cast<std::size_t>(kWidth * kHeight * 4));
    const std::size_t centre = static_cast<std::size_t>((kHeight / 2) * kWidth + kWidth / 2);
    uint16_t h[4];
    std::memcpy(h, albedo.data() + centre * 8, 8);
    EXPECT_NEAR(half_to_float(h[0]), 0.2f, 0.005f);
    EXPECT_NEAR(half_to_float(h[1]), 0.6f, 0.005f);
    EXPECT_NEAR(half_to_float(h[2]), 0.8f, 0.005f);
    EXPECT_NEAR(half_to_float(h[3]), 1.0f, 0.005f);
    uint32_t word = 0;
    std::memcpy(&word, normals.data() + centre * 4, 4);
    const vec3 n = unpack_normal(word);
    EXPECT_NEAR(n.x, 0.0f, 0.02f);
    EXPECT_NEAR(n.y, 0.0f, 0.02f);
    EXPECT_NEAR(n.z, -1.0f, 0.02f) << "the face towards the camera";
    // A corner of the picture stays clear: the cube covers only the middle.
    std::memcpy(h, albedo.data(), 8);
    EXPECT_NEAR(half_to_float(h[1]), 0.0f, 1e-3f) << "corner";

    const std::vector<uint8_t> shadow = read_level(fb_depth_attachment(light->shadow_targets[0]));
    EXPECT_EQ(shadow != fresh, c.in_shadow_map);

    graphtest::delete_components(project_);
    light_destroy_after_frame(light);
    gputest::advance_frames(3);
  }
}

}  // namespace

namespace {

// Publishes one test snippet on its output.
class SnippetStandIn : public EngineComponent {
 public:
  SnippetStandIn(const std::string& n, const std::string& call) : EngineComponent(9, n) {
    record.call_template = ShaderText::shipped(call);
    record.params_template = ShaderText::shipped("// params of " + n + "\n");
    output = EngineComponentAddPin(this, "out", ResourceType::VertexModifier);
    output->record = &record;
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  ModifierResource record{ResourceType::VertexModifier, "test/snippet"};
  OutputPin* output = nullptr;
};

TEST_F(MeshRendererTest, ARebuildPutsTheChainIntoBothProgramsAndAFailedOneKeepsTheOldProgram) {
  register_object("one", 1);
  meshrendererfx* node = renderer("Mesh");
  ASSERT_NE(node, nullptr);
  set(node, "object", {}, "one");
  struct Case {
    std::vector<std::string> calls;
    bool compiles;
  };
  const std::vector<Case> cases = {
      {{"\tvtx_input.pos.x += 0.0;\n", "\tvtx_input.pos.y += 0.0;\n"}, true},
      {{"\tthis is not a statement\n"}, false},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(k);
    input_connections_set(node->vm_input, {});
    for (const std::string& call : c.calls) {
      auto* s = new SnippetStandIn("Snippet" + std::to_string(k++), call);
      project_->components->push_back(s);
      input_connection_append(node->vm_input, s->output->id);
    }
    node->OnInputChanged(node->vm_input->id);
    EXPECT_EQ(node->rebuild_countdown, 50);
    for (int f = 0; f < 50; ++f) {
      RenderPassRequestList list;
      node->Process(&list, Timestep{});
    }
    EXPECT_EQ(node->rebuild_countdown, 0);
    Material* material = node->blocks[0].material;
    ASSERT_NE(material, nullptr);
    EXPECT_EQ(material->rebuild_countdown, 1u);
    for (int pass : {kMaterialPassMain, kMaterialPassShadow}) {
      Program* program = material_program_for_pass(material, pass);
      ASSERT_NE(program, nullptr) << "a program keeps drawing, pass " << pass;
      const std::string& transform = program->defines[kInlineVertexTransform];
      for (const std::string& call : c.calls) EXPECT_NE(transform.find(call), std::string::npos) << pass;
      EXPECT_EQ(program->reload_error == 0, c.compiles) << pass;
      EXPECT_EQ(program->invalid, 0) << pass;
    }
    EXPECT_EQ(material->main_program->defines["MATERIAL_EVALUATE_FLAT"], "0");
  }
}

}  // namespace

namespace {

// The imported cube drawn by one renderer at z = 5 in front of a camera at the
// origin, with the stand-in player scheduling its passes.
class MeshRendererFrameTest : public MeshRendererTest {
 protected:
  void SetUp() override {
    MeshRendererTest::SetUp();
    if (HasFatalFailure()) return;
    testenv::write_text_file(asset("models/cube.gltf"), cube_file().gltf_embedded());
    ASSERT_TRUE(gltf_import_file("models/cube.gltf"));
    camera_.fov = 60.0f;
    camera_.aspect = static_cast<float>(kWidth) / kHeight;
    camera_.near_plane = 0.5f;
    camera_.far_plane = 50.0f;
    entSetupTransformation(&camera_);
    matrix_inverse_rigid(camera_.world, camera_.view);
    deferred_camera_set(context_.get(), &camera_);
    light_ = light_create_directional(8.0f, 8.0f, true, 16, 16);
    ASSERT_NE(light_, nullptr);
    light_->cull_mode = kCullNone;
    matrix_identity(light_->view);
    matrix_orthographic(light_->projection, -4.0f, 4.0f, -4.0f, 4.0f, 0.1f, 20.0f);
    player_ = new StandInPlayer;
    player_->camera = &camera_;
    player_->light = light_;
    project_->components->insert(project_->components->begin(), player_);
  }
  void TearDown() override {
    gputest::wait_idle();
    graphtest::delete_components(project_);
    if (light_) light_destroy_after_frame(light_);
    gputest::advance_frames(3);
    MeshRendererTest::TearDown();
  }
  meshrendererfx* cube(const std::string& name) {
    meshrendererfx* node = renderer(name);
    if (!node) return nullptr;
    Resource* record = nullptr;
    for (Resource* r : registry_collect_by_type(current_registry(), ResourceType::Object)) record = r;
    if (!record) return nullptr;
    set(node, "object", {}, record->name.c_str());
    set(node, "position", {0.0f, 0.0f, 5.0f});
    MaterialBlock& block = node->blocks[0];
    block[MaterialSlot::Diffuse].value[0] = 0.2f;
    block[MaterialSlot::Diffuse].value[1] = 0.6f;
    block[MaterialSlot::Diffuse].value[2] = 0.8f;
    block[MaterialSlot::Transparency].value[0] = 0.0f;
    player_->nodes.push_back(node);
    return node;
  }
  // The green channel of the albedo target at the centre, where the cube lands.
  float centre_green() {
    gputest::wait_idle();
    const std::vector<uint8_t> albedo = read_level(context_->colour_targets[context_->depth_index]);
    const std::size_t centre = static_cast<std::size_t>((kHeight / 2) * kWidth + kWidth / 2);
    if (albedo.size() < (centre + 1) * 8) return -1.0f;
    uint16_t h[4];
    std::memcpy(h, albedo.data() + centre * 8, 8);
    return half_to_float(h[1]);
  }
  // Connects one test snippet per call text to "vm" (replacing the earlier ones)
  // and runs the node until the rebuild is one update away.
  void connect_snippets(meshrendererfx* node, const std::vector<std::string>& calls) {
    input_connections_set(node->vm_input, {});
    for (const std::string& call : calls) {
      auto* s = new SnippetStandIn("Snippet" + std::to_string(snippets_++), call);
      project_->components->push_back(s);
      input_connection_append(node->vm_input, s->output->id);
    }
    node->OnInputChanged(node->vm_input->id);
    while (node->rebuild_countdown > 1) {
      RenderPassRequestList list;
      node->Process(&list, Timestep{});
    }
  }

  Camera camera_;
  Light* light_ = nullptr;
  StandInPlayer* player_ = nullptr;
  int snippets_ = 0;
};

// A project component of the "Raytracer" node type, so that frames have a raytracer.
class RaytracerStandIn : public EngineComponent {
 public:
  RaytracerStandIn() : EngineComponent(node_type_index("Raytracer"), "Raytracer") {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
};

TEST_F(MeshRendererFrameTest, ReflectedSurfacesAreSubmittedToTheFramesPartition) {
  meshrendererfx* node = cube("Cube");
  ASSERT_NE(node, nullptr);
  set(node, "reflect", {1.0f});
  render();
  EXPECT_EQ(raytracer_partition(), nullptr) << "no raytracer, no partition";
  EXPECT_TRUE(node->GetTransformedSurfaceIds().empty());

  project_->components->push_back(new RaytracerStandIn);
  graph_structure_changed();
  render();
  RaytracerPartition* partition = raytracer_partition();
  ASSERT_NE(partition, nullptr);
  EXPECT_EQ(node->GetTransformedSurfaceIds(), std::vector<int32_t>{0}) << log_text();
  EXPECT_EQ(partition->surface_count, 1u);
  EXPECT_EQ(partition->surface_names[0], "Cube SRF:0");
  gputest::wait_idle();
  TransformedDataLocation l;
  ASSERT_TRUE(gpu_buffer_read(partition->location_buffer, 0, sizeof(l), &l));
  const GeometryInformation* geometry = node->current_object->geometry;
  EXPECT_EQ(l.last_face + 1, geometry->surfaces[0]->triangle_count);
  EXPECT_EQ(l.vertex_end, geometry->vertex_count);
  EXPECT_EQ(l.raytraced, 1u);
  EXPECT_EQ(l.voxelized, 0u);

  // Both switches off: the slots are cleared and nothing is submitted.
  set(node, "reflect", {0.0f});
  render();
  EXPECT_TRUE(node->GetTransformedSurfaceIds().empty());
  EXPECT_EQ(partition->surface_count, 0u);
  EXPECT_EQ(partition->previous_surface_count, 1u);
}

TEST_F(MeshRendererFrameTest, RebuildsReplaceTheProgramsAndDeletingTheNodeFreesThem) {
  const std::size_t programs_without_node = program_live_count();
  meshrendererfx* node = cube("Cube");
  ASSERT_NE(node, nullptr);
  // Four blocks, each a variant with its own main and shadow program.
  EXPECT_EQ(program_live_count(), programs_without_node + 8);
  render();
  EXPECT_NEAR(centre_green(), 0.6f, 0.005f);
  // With what the frame's passes built on first use.
  const std::size_t with_node = program_live_count();

  std::size_t programs = 0;
  std::size_t pipelines = 0;
  for (int rebuild = 0; rebuild < 4; ++rebuild) {
    SCOPED_TRACE(rebuild);
    // Each rebuild compiles new stages: the chain text differs every time.
    connect_snippets(node, {"\tvtx_input.pos.x += 0.0 * " + std::to_string(rebuild) + ".0;\n"});
    Program* main = node->blocks[0].material->main_program;
    render();
    EXPECT_EQ(node->blocks[0].material->main_program, main) << "rebuilt in place, not copied";
    EXPECT_EQ(main->reload_error, 0) << event_log_text();
    EXPECT_NE(main->defines[kInlineVertexTransform].find(std::to_string(rebuild) + ".0"), std::string::npos);
    EXPECT_NEAR(centre_green(), 0.6f, 0.005f) << "the rebuilt program draws";
    if (rebuild == 0) {
      // No partition pass asked: the rebuild made no partition program.
      EXPECT_EQ(program_live_count(), with_node);
      programs = program_live_count();
      pipelines = pso_cache_size();
    } else {
      EXPECT_EQ(program_live_count(), programs) << "rebuilds do not add programs";
      EXPECT_EQ(pso_cache_size(), pipelines) << "the replaced stages' pipelines left the cache";
    }
  }
  EXPECT_GT(pso_retired_pending(), 0u);

  // Deleting the node frees every program it owned; their pipelines go once the
  // frames in flight are done.
  std::erase(*project_->components, node);
  std::erase(player_->nodes, node);
  delete node;
  graph_structure_changed();
  EXPECT_EQ(program_live_count(), with_node - 8);
  EXPECT_LT(pso_cache_size(), pipelines);
  render();
  gputest::advance_frames(static_cast<int>(kFrameSlotCount));
  EXPECT_EQ(pso_retired_pending(), 0u);
}

// "Wireframe" draws every edge of every triangle (the face towards the camera shows
// its four sides and a diagonal) and fills nothing: a line list over the triangle
// indices would leave sides out and join the wrong corners.
TEST_F(MeshRendererFrameTest, WireframeDrawsTheOutlineOfEveryTriangleAndFillsNothing) {
  meshrendererfx* node = cube("Cube");
  ASSERT_NE(node, nullptr);
  node->param(MeshRendererRow::Wireframe)->value[0] = 1.0f;  // in the "Debug" branch
  render();
  gputest::wait_idle();
  const std::vector<uint8_t> albedo = read_level(context_->colour_targets[context_->depth_index]);
  ASSERT_EQ(albedo.size(), static_cast<std::size_t>(kWidth * kHeight * 8));
  auto drawn = [&](int x, int y) {
    uint16_t h[4];
    std::memcpy(h, albedo.data() + static_cast<std::size_t>(y * kWidth + x) * 8, 8);
    return half_to_float(h[1]) > 0.3f;
  };
  // The face [-1, 1]^2 at depth 4 covers columns 10.8 to 21.2 and rows 6.8 to 17.2.
  auto any_in = [&](int x0, int x1, int y0, int y1) {
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        if (drawn(x, y)) return true;
      }
    }
    return false;
  };
  const int mid_x = kWidth / 2, mid_y = kHeight / 2;
  EXPECT_TRUE(any_in(9, 12, mid_y, mid_y)) << "left side";
  EXPECT_TRUE(any_in(20, 23, mid_y, mid_y)) << "right side";
  EXPECT_TRUE(any_in(mid_x, mid_x, 5, 8)) << "top side";
  EXPECT_TRUE(any_in(mid_x, mid_x, 16, 19)) << "bottom side";
  for (auto [x, y] : {std::pair{mid_x, 9}, std::pair{mid_x, 15}, std::pair{13, mid_y}, std::pair{19, mid_y}}) {
    EXPECT_FALSE(drawn(x, y)) << "inside the face, off its edges and diagonal: " << x << "," << y;
  }
}

TEST_F(MeshRendererFrameTest, SurfaceDrawsUseOnlyCommandsWrittenInTheirOwnFrame) {
  meshrendererfx* node = cube("Cube");
  ASSERT_NE(node, nullptr);
  struct Case {
    std::vector<Renderer::Pass> passes;
    bool drawn;
  };
  // A frame whose "Geometry" pass did not run has no commands of its own: the
  // previous frame's range (in a ring slot that frame owns) is not used.
  const std::vector<Case> cases = {
      {{Renderer::Geometry, Renderer::Deferred}, true},
      {{Renderer::Deferred}, false},
      {{Renderer::Geometry, Renderer::Deferred}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passes.size());
    player_->kinds = c.passes;
    render();
    if (c.drawn) {
      EXPECT_NEAR(centre_green(), 0.6f, 0.005f);
    } else {
      EXPECT_NEAR(centre_green(), 0.0f, 1e-3f);
    }
  }
}

// A chain error is kept on the node and told once, at the rebuild that met it,
// quoting the publisher's and the record's names cut as messages quote them
// (a publisher named with 20,000,000 characters once put a 20 MB text into the
// chain, and every update sent it to the editor again). A rebuild without it
// takes it away. The previous program keeps drawing throughout.
TEST_F(MeshRendererFrameTest, AChainErrorIsToldOnceWithItsNamesCutAndTheOldProgramKeepsDrawing) {
  StatusLog status;
  component_status_listener_add(&status);
  meshrendererfx* node = cube("Cube");
  ASSERT_NE(node, nullptr);
  connect_snippets(node, {"\tvtx_input.pos.x += 0.0;\n"});
  render();
  ASSERT_NEAR(centre_green(), 0.6f, 0.005f);
  Program* main = node->blocks[0].material->main_program;
  const Shader* good_vertex = main->vertex;
  EXPECT_TRUE(status.seen.empty());

  struct Case {
    const char* what;
    int32_t kind;             // the record's kind
    const char* call;         // its call text
    std::size_t name_length;  // the publisher's name: this many characters, or "Broken<n>" for 0
    bool chain_error;         // the chain builder refuses it
    bool compiles;            // the stitched program compiles
  };
  const std::vector<Case> cases = {
      {"a record of another kind", ResourceType::Instances, "\tvtx_input.pos.x += 0.0;\n", 0, true, true},
      {"a record of another kind from a node named with 20,000,000 characters", ResourceType::Instances,
       "\tvtx_input.pos.x += 0.0;\n", 20'000'000, true, true},
      {"a snippet that does not compile", ResourceType::VertexModifier, "\tnot a statement\n", 0, false, false},
  };
  bool failed_before = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    status.seen.clear();
    const std::string name =
        c.name_length > 0 ? std::string(c.name_length, 'W') : "Broken" + std::to_string(snippets_++);
    auto* s = new SnippetStandIn(name, c.call);
    s->record.type = c.kind;
    project_->components->push_back(s);
    input_connections_set(node->vm_input, {s->output->id});
    node->OnInputChanged(node->vm_input->id);
    const int updates = node->rebuild_countdown;
    for (int f = 1; f < updates; ++f) {
      RenderPassRequestList list;
      node->Process(&list, Timestep{});
    }
    // Until the rebuild the chain keeps the state of its last build, and nothing is told.
    EXPECT_TRUE(status.seen.empty());
    render();  // the last update rebuilds; the draws request the rebuilt program
    render();
    render();
    std::vector<StatusLog::Entry> failures, cleared;
    for (const StatusLog::Entry& e : status.seen) {
      EXPECT_EQ(e.uuid, node->uuid);
      (e.status == 2 ? failures : cleared).push_back(e);
    }
    const std::string_view kept = component_build_failure(node);
    if (c.chain_error) {
      ASSERT_EQ(failures.size(), 1u) << "told once, at the rebuild";
      EXPECT_EQ(failures[0].text, node->vertex_chain.build_error_text);
      EXPECT_EQ(kept, failures[0].text) << "kept on the node while it lasts";
      EXPECT_NE(kept.find(text_shown(name)), std::string_view::npos) << kept.substr(0, 300);
      EXPECT_LT(kept.size(), 1024u) << "the names are cut";
    } else {
      EXPECT_TRUE(failures.empty());
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(cleared.size(), failed_before ? 1u : 0u) << "the failure going is told once";
    }
    failed_before = c.chain_error;
    EXPECT_EQ(node->blocks[0].material->main_program, main);
    EXPECT_EQ(main->reload_error == 0, c.compiles) << event_log_text();
    if (!c.compiles) {
      EXPECT_EQ(main->vertex, good_vertex) << "the last good stages keep running";
    }
    EXPECT_NEAR(centre_green(), 0.6f, 0.005f) << "the cube is still drawn";
    good_vertex = main->vertex;
  }
}

}  // namespace

namespace {

// Two meshes of the cube's geometry: "Left" at x = -2.5 and "Right" at x = 2.5, at
// z = 8; "Right" hangs below a node without mesh.
gltftest::Builder two_cubes_file() {
  gltftest::Builder b = cube_file();
  gltftest::json cube_mesh = b.doc["meshes"][0];
  b.doc["meshes"] = gltftest::json::array();
  cube_mesh["name"] = "Left";
  b.doc["meshes"].push_back(cube_mesh);
  cube_mesh["name"] = "Right";
  b.doc["meshes"].push_back(cube_mesh);
  b.doc["nodes"] = gltftest::json::array({{{"name", "Pivot"}, {"children", {1}}},
                                          {{"name", "R"}, {"mesh", 1}, {"translation", {2.5, 0, 8}}},
                                          {{"name", "L"}, {"mesh", 0}, {"translation", {-2.5, 0, 8}}}});
  b.doc["scenes"] = gltftest::json::array({{{"name", "Pair"}, {"nodes", {0, 2}}}});
  return b;
}

TEST_F(MeshRendererFrameTest, AnImportedSceneBuildsAGroupOfRenderersThatDraw) {
  testenv::write_text_file(asset("models/pair.gltf"), two_cubes_file().gltf_embedded());
  ASSERT_TRUE(gltf_import_file("models/pair.gltf"));
  SceneGraphBuildReport report;
  ASSERT_TRUE(graph_load_scene("models/pair.gltf", &report)) << log_text();
  EXPECT_TRUE(report.not_built.empty());
  ASSERT_EQ(report.created.size(), 3u) << "the group and one renderer per node with a mesh";
  auto* group = dynamic_cast<scenegroupfx*>(report.created[0]);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->name, "Pair");
  struct Expected {
    const char* name;
    const char* object;
    float x;
  };
  const Expected expected[] = {{"Right", "pair.gltf/mesh/1/Right", 2.5f}, {"Left", "pair.gltf/mesh/0/Left", -2.5f}};
  std::vector<int32_t> entities;
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(expected[k].name);
    auto* r = dynamic_cast<meshrendererfx*>(report.created[k + 1]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name, expected[k].name);
    EXPECT_EQ(r->param(MeshRendererRow::Object)->text, expected[k].object);
    ASSERT_NE(r->current_object, nullptr) << "resolved by its initialisation";
    EXPECT_EQ(r->rebuild_countdown, 1);
    EXPECT_FLOAT_EQ(r->param(MeshRendererRow::Position)->value[0], expected[k].x);
    EXPECT_FLOAT_EQ(r->param(MeshRendererRow::Position)->value[2], 8.0f);
    ASSERT_NE(r->entity_output, nullptr);
    entities.push_back(r->entity_output->id);
  }
  ASSERT_NE(group->child_input, nullptr);
  EXPECT_EQ(group->child_input->connections, entities);

  // The player updates the group, and through its "child" input the renderers.
  player_->nodes = {group};
  render();
  gputest::wait_idle();
  const std::vector<uint8_t> albedo = read_level(context_->colour_targets[context_->depth_index]);
  ASSERT_EQ(albedo.size(), static_cast<std::size_t>(kWidth * kHeight * 8));
  auto green_at = [&albedo](int x, int y) {
    uint16_t h[4];
    std::memcpy(h, albedo.data() + static_cast<std::size_t>(y * kWidth + x) * 8, 8);
    return half_to_float(h[1]);
  };
  // Each cube covers about columns 6-11 or 21-26 of the middle row; the gap
  // between them and the corners stay clear.
  const int row = kHeight / 2;
  EXPECT_NEAR(green_at(8, row), 1.0f, 0.005f) << "one cube";
  EXPECT_NEAR(green_at(kWidth - 1 - 8, row), 1.0f, 0.005f) << "the other cube";
  EXPECT_NEAR(green_at(kWidth / 2, row), 0.0f, 1e-3f) << "between them";
  EXPECT_NEAR(green_at(0, 0), 0.0f, 1e-3f) << "corner";
}

// A model of three materials at z = 8 ("DenseCube", three surfaces "Band 0" to
// "Band 2"), with a second mesh "Crowded" of 65 materials, more surfaces than a
// mesh may have, which the import refuses.
gltftest::Builder three_materials_file(bool with_crowded, bool with_dense = true) {
  gltftest::Builder b = gltftest::dense_cube_scene(2, 3);
  b.doc["nodes"][0]["translation"] = {0, 0, 8};
  if (!with_crowded) return b;
  gltftest::json crowded = gltftest::json::array();
  for (int m = 0; m < 65; ++m) {
    gltftest::json primitive = b.doc["meshes"][0]["primitives"][0];
    primitive["material"] = m;
    crowded.push_back(primitive);
    if (m >= 3) b.doc["materials"].push_back({{"name", "Extra " + std::to_string(m)}});
  }
  b.doc["meshes"].push_back({{"name", "Crowded"}, {"primitives", crowded}});
  b.doc["nodes"].push_back({{"name", "CrowdedNode"}, {"mesh", 1}});
  b.doc["scenes"][0]["nodes"] = with_dense ? gltftest::json::array({0, 1}) : gltftest::json::array({1});
  return b;
}

// A scene added from a file the project has not imported: the build imports it
// first, so each renderer names the object the import gave its mesh, shows one
// material branch per material of the model (the fourth block a fresh node has
// hidden and left out of its save) and draws at once. A file imported before
// is not imported again; a mesh the import refuses gets no renderer, and a
// scene none of whose meshes imports adds nothing; both are said in the Event log.
// A binary glTF is added as its text form is.
TEST_F(MeshRendererFrameTest, ASceneAddedBeforeItsFileIsImportedNamesItsObjectsAndDraws) {
  struct Case {
    const char* what;
    const char* file;
    gltftest::Builder model;
    bool imported_before;
    std::size_t renderers;  // 0: nothing is added
    const char* said;       // in the Event log ("" nothing)
    bool binary = false;    // written as a binary glTF
  };
  const Case cases[] = {
      {"not imported", "models/bands.gltf", three_materials_file(false), false, 1, ""},
      // A dropped ".glb" is a scene entry as a ".gltf" is, and "Add" on it does the same.
      {"a binary glTF, not imported", "models/bands.glb", three_materials_file(false), false, 1, "", true},
      {"imported before", "models/bands_again.gltf", three_materials_file(false), true, 1, ""},
      {"one mesh refused", "models/crowded.gltf", three_materials_file(true), false, 1,
       "Scene <models/crowded.gltf>: 1 of its 2 mesh renderers not made: the import gave their meshes no object "
       "(the first: <Crowded>, mesh 1 of the file; the lines above say why); the others were added"},
      {"every mesh refused", "models/only_crowded.gltf", three_materials_file(true, false), false, 0,
       "Scene <models/only_crowded.gltf>: 1 of its 1 mesh renderers not made: the import gave their meshes no "
       "object (the first: <Crowded>, mesh 1 of the file; the lines above say why); nothing was added"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testenv::write_text_file(asset(c.file), c.binary ? gltftest::to_string(c.model.glb()) : c.model.gltf_embedded());
    if (c.imported_before) {
      ASSERT_TRUE(gltf_import_file(c.file)) << log_text();
    }
    const std::size_t records_before = current_registry()->records.size();
    const std::size_t components_before = project_->components->size();
    const std::size_t event_log_before = event_log_text().size();
    SceneGraphBuildReport report;
    const bool built = graph_load_scene(c.file, &report);
    const std::string said = event_log_text().substr(event_log_before);
    if (*c.said) {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find("Scene <"), std::string::npos) << said;
    }
    if (c.renderers == 0) {
      EXPECT_FALSE(built);
      EXPECT_TRUE(report.created.empty());
      EXPECT_EQ(project_->components->size(), components_before) << "nothing added";
      continue;
    }
    EXPECT_EQ(built, c.said[0] == '\0') << "false when a renderer was not made";
    ASSERT_EQ(report.created.size(), c.renderers + 1) << log_text();
    auto* r = dynamic_cast<meshrendererfx*>(report.created[1]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name, "DenseCube");
    const std::string object = r->param(MeshRendererRow::Object)->text;
    const auto* record = dynamic_cast<const ObjectResource*>(registry_find(current_registry(), object));
    ASSERT_NE(record, nullptr) << "names <" << object << ">, which the project holds";
    ASSERT_FALSE(record->objects.empty());
    EXPECT_EQ(r->current_object, record->objects.front()) << "resolved at once";
    if (c.imported_before) {
      EXPECT_EQ(current_registry()->records.size(), records_before) << "the earlier import's records, reused";
    } else {
      EXPECT_GT(current_registry()->records.size(), records_before) << "imported by the build";
    }
    // One branch per material, labelled with its surface; the fourth block of a
    // fresh node is hidden and not saved.
    ASSERT_EQ(r->blocks.size(), 4u);
    for (std::size_t i = 0; i < r->blocks.size(); ++i) {
      const CvarTreeNode* branch = r->blocks[i].branch;
      ASSERT_NE(branch, nullptr);
      EXPECT_EQ(branch->saved, i < 3) << i;
      EXPECT_EQ(branch->visible, i < 3) << i;
      EXPECT_EQ(branch->annotation, i < 3 ? "Band " + std::to_string(i) : std::string()) << i;
    }
    // Drawn in the first frame through the group's "child" input.
    player_->nodes = {report.created[0]};
    render();
    EXPECT_NEAR(centre_green(), 1.0f, 0.005f) << "the model, in its default white";
  }
}

}  // namespace

}  // namespace meshrendererfx_test
