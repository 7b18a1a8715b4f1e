// The mesh renderer node on the software device: an imported glTF cube drawn through
// the "flat" material into the G-buffer and the shadow map by a stand-in scene
// player, the material blocks kept in step with the surfaces, the level of detail
// and the per-draw indices.
#include "fx/scene/meshrendererfx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/api/grd_framebuffer.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/graph_manager.h"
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
#include "engine/renderer/scene_hierarchy.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/light.h"
#include "engine/scene/materials.h"
#include "engine/scene/skinning.h"
#include "fx/scene/scene_nodes.h"
#include "support/gltf_test_support.h"
#include "support/project_test_util.h"
#include "scene_frame_env.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "system/half_float.h"
#include "system/render_size.h"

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

// Stands in for the scene player: updates the nodes it is given, builds the frame's
// material table and schedules every request in the given passes, with the camera
// for "Geometry" and "Deferred" and the light for "Shadowmap".
class StandInPlayer : public EngineComponent {
 public:
  StandInPlayer() : EngineComponent(0, "Player") {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  bool SkipFrameUpdate() override { return false; }
  void Process(RenderPassRequestList* list, Timestep step) override {
    for (EngineComponent* c : nodes) process_engine_component(list, c, step, frame_stamp_current());
  }
  void BuildScenePasses(ScenePassCollection* passes, ScenePassContext* context) override {
    deferred_material_table_build();
    for (Renderer::Pass pass : kinds) {
      for (RenderPassRequest& request : context->requests->requests) {
        RenderPassInstance instance;
        instance.request = &request;
        instance.pass = pass;
        Camera* c = pass == Renderer::Shadowmap ? static_cast<Camera*>(light) : camera;
        instance.camera = c;
        instance.view = c ? c->view : Matrix{};
        instance.projection = c ? c->projection : Matrix{};
        passes->instances.push_back(instance);
      }
    }
  }
  std::vector<EngineComponent*> nodes;
  std::vector<Renderer::Pass> kinds = {Renderer::Geometry, Renderer::Deferred, Renderer::Shadowmap};
  Camera* camera = nullptr;
  Light* light = nullptr;
};

class MeshRendererTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    ASSERT_TRUE(testenv::copy_material_shaders(asset("")));
    for (const char* path : {"shaders/basic_defered.vsh", "shaders/basic_composite.vsh", "shaders/deferred"}) {
      ASSERT_TRUE(testenv::copy_source_asset(path, asset(""))) << path;
    }
    CvarTreeTestReset();
    project_test_reset();
    graph_manager_test_reset();
    ui_requests_test_reset();
    ASSERT_GT(materials_create_builtin_roots(), 0);
    render_size() = RenderSize{kWidth, kHeight};
    project_ = project_create("p");
    project_list().push_back(project_);
    project_set_current(project_);
    deferred_framebuffers_create();
    context_.reset(deferred_context_create());
    current_deferred_context_set(context_.get());
    register_scene_nodes();
    frame_draw_count() = 1;
  }
  void TearDown() override {
    gputest::wait_idle();
    graphtest::delete_components(project_);
    for (Object* o : objects_) delete o;
    for (GeometryInformation* g : geometries_) geometry_destroy(g);
    gputest::advance_frames(2);
    fb_stack_test_reset();
    current_deferred_context_set(nullptr);
    context_.reset();
    scenetest::reset_frame_modules();
    RenderTest::TearDown();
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
  static void set(EngineComponent* c, const std::string& name, std::vector<float> values, const char* text = nullptr) {
    Cvar* cvar = CvarTreeNodeFindCvar(name, c->GetCvarTree());
    ASSERT_NE(cvar, nullptr) << name;
    for (std::size_t i = 0; i < values.size(); ++i) cvar->value[i] = values[i];
    if (text) cvar->text = text;
    CvarTreeNotifyOwner(c->GetCvarTree(), cvar);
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
  void render() { project_frame_render(Timestep{1.0f, 0.0f, false}); }

  Project* project_ = nullptr;
  std::unique_ptr<DeferredContext> context_;
  std::vector<Object*> objects_;
  std::vector<GeometryInformation*> geometries_;
};

TEST_F(MeshRendererTest, AFreshNodeHasItsParametersPinsAndFourBlocks) {
  meshrendererfx* node = renderer("Mesh");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->type_index, 1);
  std::vector<std::string> names;
  for (const Cvar* c : node->GetCvarTree()->parameters) names.push_back(c->name);
  const std::vector<std::string> expected = {"scale",         "rotation",       "position", "voxelize",
                                             "reflect",       "shadow cast",    "shadow receive", "hidden",
                                             "animation time", "object",       "lod for rendering",
                                             "lod for reflections"};
  EXPECT_EQ(names, expected);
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
  deferred_camera_set(&camera);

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
    record.call_template = call;
    record.params_template = "// params of " + n + "\n";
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
    node->vm_input->connections.clear();
    for (const std::string& call : c.calls) {
      auto* s = new SnippetStandIn("Snippet" + std::to_string(k++), call);
      project_->components->push_back(s);
      node->vm_input->connections.push_back(s->output->id);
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
