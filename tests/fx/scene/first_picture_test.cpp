// The first picture end to end on the software device: a project frame with a real
// scene player. The default scene (the scene player and its one camera) renders the
// same bytes, validation-clean, every time it is built from scratch.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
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
#include "engine/scene/camera.h"
#include "engine/scene/geometry.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/layer.h"
#include "engine/scene/materials.h"
#include "engine/scene/scene.h"
#include "engine/scene/skinning.h"
#include "fx/scene/camerafx.h"
#include "fx/scene/lightcomponent.h"
#include "fx/scene/meshrendererfx.h"
#include "fx/scene/outputbufferfx.h"
#include "fx/scene/scene_nodes.h"
#include "fx/scene/sceneplayerfx.h"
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

}  // namespace

class FirstPictureTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    ASSERT_TRUE(testenv::copy_material_shaders(asset("")));
    for (const char* path : {"shaders/basic_defered.vsh", "shaders/basic_composite.vsh", "shaders/deferred"}) {
      ASSERT_TRUE(testenv::copy_source_asset(path, asset(""))) << path;
    }
    start_world();
  }
  void TearDown() override {
    end_world();
    RenderTest::TearDown();
  }
  // A fresh project with the deferred renderer's targets and the scene node types.
  void start_world() {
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
  }
  // Everything start_world made, and what the frames left behind, goes.
  void end_world() {
    gputest::wait_idle();
    if (project_) graphtest::delete_components(project_);
    gputest::advance_frames(2);
    fb_stack_test_reset();
    current_deferred_context_set(nullptr);
    context_.reset();
    sceneplayer_test_reset();
    scenetest::reset_frame_modules();
    project_ = nullptr;
  }
  EngineComponent* create(const char* key, const std::string& name) {
    EngineComponent* c = node_type_create(node_type_find(key), name);
    if (c) {
      project_->components->push_back(c);
      graph_structure_changed();
    }
    return c;
  }
  static void set(EngineComponent* c, const std::string& name, std::vector<float> values, const char* text = nullptr) {
    Cvar* cvar = CvarTreeNodeFindCvar(name, c->GetCvarTree());
    ASSERT_NE(cvar, nullptr) << name;
    for (std::size_t i = 0; i < values.size(); ++i) cvar->value[i] = values[i];
    if (text) cvar->text = text;
    CvarTreeNotifyOwner(c->GetCvarTree(), cvar);
  }
  // The default scene: a scene player showing one camera (fov 90, far 500, at
  // z = -100), the first connected camera chosen.
  sceneplayerfx* default_scene() {
    Camera* camera = camera_create(90.0f);
    camera->aspect = static_cast<float>(kWidth) / kHeight;
    camera->far_plane = 500.0f;
    camera->near_plane = 0.1f;
    camera->position = vec3{0.0f, 0.0f, -100.0f};
    Scene* scene = scene_create();
    scene_add_camera(scene, camera);
    sceneplayerfx* player = sceneplayer_create("Sceneplayer", scene);
    if (!player) return nullptr;
    player->camera_idx.value[0] = 1.0f;
    player->controller.detached.value[0] = 0.0f;
    project_->components->push_back(player);
    graph_structure_changed();
    return player;
  }
  void render(int frames) {
    for (int f = 0; f < frames; ++f) {
      cached_texture_release_all();
      project_frame_render(Timestep{1.0f / 60.0f, f / 60.0f, false});
      gputest::wait_idle();
    }
  }

  Project* project_ = nullptr;
  std::unique_ptr<DeferredContext> context_;
};

TEST_F(FirstPictureTest, TheDefaultSceneRendersTheSameBytesEveryTimeItIsBuilt) {
  std::vector<std::vector<uint8_t>> pictures;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    if (run > 0) {
      end_world();
      start_world();
    }
    const uint32_t errors_before = gputest::validation_errors();
    sceneplayerfx* player = default_scene();
    ASSERT_NE(player, nullptr);
    render(2);
    EXPECT_EQ(gputest::validation_errors(), errors_before) << "validation errors during the frames";
    ASSERT_NE(player->out_color, nullptr);
    ASSERT_NE(player->out_color->texture, nullptr);
    EXPECT_EQ(player->out_color->texture, player->layer->color_target) << "the published colour is the picture";
    pictures.push_back(read_level(player->out_color->texture));
    ASSERT_EQ(pictures.back().size(), static_cast<std::size_t>(kWidth * kHeight * 8));
  }
  EXPECT_TRUE(pictures[0] == pictures[1]) << "two builds of the default scene differ";
}
