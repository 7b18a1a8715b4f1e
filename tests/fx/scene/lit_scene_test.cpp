// The lit picture end to end on the software device: a glTF cube drawn by a mesh
// renderer, lit by a directional light casting shadows, seen through a scene player
// that follows one of two camera nodes, shown by an output buffer. Checked pixel by
// pixel against a CPU ray cast of the cube and Lambert's cosine.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_framebuffer.h"
#include "engine/api/transient_pools.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/layer.h"
#include "engine/scene/materials.h"
#include "fx/scene/scene_nodes.h"
#include "fx/scene/sceneplayer_passes.h"
#include "lit_scene_env.h"
#include "scene_frame_env.h"
#include "support/gltf_test_support.h"
#include "support/project_test_util.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"

namespace {

constexpr int kWidth = 32;
constexpr int kHeight = 24;

class LitSceneTest : public RenderTest {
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
    ASSERT_GT(materials_create_builtin_roots(), 0);
    render_size() = RenderSize{kWidth, kHeight};
    project_ = project_create("p");
    project_list().push_back(project_);
    project_set_current(project_);
    deferred_framebuffers_create();
    context_.reset(deferred_context_create());
    current_deferred_context_set(context_.get());
    register_scene_nodes();
    testenv::write_text_file(asset("models/cube.gltf"), gltftest::cube_scene().gltf_embedded());
    ASSERT_TRUE(gltf_import_file("models/cube.gltf"));
    for (Resource* r : registry_collect_by_type(current_registry(), ResourceType::Object)) object_ = r->name;
    ASSERT_FALSE(object_.empty());
    errors_before_ = gputest::validation_errors();
  }
  void TearDown() override {
    EXPECT_EQ(gputest::validation_errors(), errors_before_) << "validation errors during the frames";
    gputest::wait_idle();
    graphtest::delete_components(project_);
    gputest::advance_frames(2);
    fb_stack_test_reset();
    current_deferred_context_set(nullptr);
    context_.reset();
    sceneplayer_test_reset();
    sceneplayer_passes_test_reset();
    scenetest::reset_frame_modules();
    RenderTest::TearDown();
  }
  void render(int frames) {
    for (int f = 0; f < frames; ++f) {
      cached_texture_release_all();
      project_frame_render(Timestep{1.0f / 60.0f, f / 60.0f, false});
      gputest::wait_idle();
    }
  }
  // Checks the picture against the view from camera position `at` lit by `light`.
  litscene::PictureCheck expect_view(const Texture* t, const float at[3], const litscene::LightModel& light) {
    const std::vector<float> rgb = litscene::rgb_of(read_level(t));
    EXPECT_EQ(rgb.size(), static_cast<std::size_t>(kWidth * kHeight * 3));
    const litscene::PictureCheck c = litscene::check_picture(rgb, litscene::view_from(at, kWidth, kHeight), light);
    EXPECT_GT(c.cube_pixels, 40);
    EXPECT_GT(c.background_pixels, 300);
    EXPECT_EQ(c.cube_misses, 0) << c.first_miss;
    EXPECT_EQ(c.background_misses, 0) << c.first_miss;
    EXPECT_GT(c.lit_pixels, 20);
    EXPECT_EQ(c.lambert_misses, 0) << c.first_miss;
    EXPECT_EQ(c.unlit_misses, 0);
    return c;
  }
  const Texture* shown_picture(const litscene::Scene& s) {
    const LayerResource* shown = scenetest::shown_layer();
    EXPECT_EQ(shown, s.output->layer.get()) << "the output buffer's layer is the one shown";
    EXPECT_NE(shown, nullptr);
    return shown ? shown->color_target : nullptr;
  }

  Project* project_ = nullptr;
  std::unique_ptr<DeferredContext> context_;
  std::string object_;
  uint32_t errors_before_ = 0;
};

TEST_F(LitSceneTest, TheCubeLandsWhereItsCornersProjectLitByLambertOverTheBackground) {
  const litscene::Scene s = litscene::build(object_);
  ASSERT_NE(s.output, nullptr);
  struct Case {
    const char* label;
    bool headlight;  // a point light at the camera: the half vector equals the view
  };
  for (const Case& k : {Case{"directional light with shadows", false}, Case{"headlight", true}}) {
    SCOPED_TRACE(k.label);
    litscene::LightModel light = litscene::LightModel::directional(litscene::light_travel(s.light));
    if (k.headlight) {
      litscene::set(s.light, "type", {0.0f});
      litscene::set(s.light, "shadowcasting", {0.0f});
      litscene::set(s.light, "position", {litscene::kCameraA[0], litscene::kCameraA[1], litscene::kCameraA[2]});
      litscene::set(s.light, "intensity", {60.0f});
      light.point = true;
      for (int i = 0; i < 3; ++i) light.position[i] = litscene::kCameraA[i];
      light.range = 30.0;
      light.intensity = 60.0;
    }
    render(2);
    const Texture* shown = shown_picture(s);
    ASSERT_NE(shown, nullptr);
    const litscene::PictureCheck c = expect_view(shown, litscene::kCameraA, light);
    if (!k.headlight) {
      // Top (+y) and front (-z) lit; the left face (-x) turns away from the light.
      EXPECT_GT(c.unlit_pixels, 3) << "the left face";
      ASSERT_GT(c.face_count[2], 3);
      ASSERT_GT(c.face_count[5], 3);
      const double to_light[3] = {-light.travel[0], -light.travel[1], -light.travel[2]};
      const double lambert_ratio = litscene::lambert(2, to_light) / litscene::lambert(5, to_light);
      EXPECT_NEAR(c.face_mean[2] / c.face_mean[5], lambert_ratio, 0.08 * lambert_ratio) << "top over front";
    }
  }
}

TEST_F(LitSceneTest, TheChosenCameraAndItsPositionMoveTheView) {
  const litscene::Scene s = litscene::build(object_);
  ASSERT_NE(s.output, nullptr);
  const litscene::LightModel light = litscene::LightModel::directional(litscene::light_travel(s.light));
  struct Step {
    const char* label;
    float camera_idx;
    const float* camera_a_position;
    const float* expected_view;
  };
  const std::vector<Step> steps = {
      {"camera A", 1.0f, litscene::kCameraA, litscene::kCameraA},
      {"camera B", 2.0f, litscene::kCameraA, litscene::kCameraB},
      {"camera A again", 1.0f, litscene::kCameraA, litscene::kCameraA},
      {"camera A moved where B is", 1.0f, litscene::kCameraB, litscene::kCameraB},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    litscene::set(s.player, "camera_idx", {step.camera_idx});
    litscene::set(s.cameras[0], "Position",
                  {step.camera_a_position[0], step.camera_a_position[1], step.camera_a_position[2]});
    render(1);
    const Texture* shown = shown_picture(s);
    ASSERT_NE(shown, nullptr);
    expect_view(shown, step.expected_view, light);
  }
}

TEST_F(LitSceneTest, TwoScenePlayersEachRenderTheirOwnCamera) {
  const litscene::Scene s = litscene::build(object_);
  ASSERT_NE(s.output, nullptr);
  sceneplayerfx* second = litscene::add_player("Sceneplayer2");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(component_connect_from_editor(second, second->camera_input, s.cameras[1]->output->id));
  ASSERT_TRUE(component_connect_from_editor(second, second->fx_input, s.light->output->id));
  ASSERT_TRUE(component_connect_from_editor(second, second->child_input, s.cube->entity_output->id));
  litscene::set(second, "camera_idx", {1.0f});
  const litscene::LightModel light = litscene::LightModel::directional(litscene::light_travel(s.light));
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(::testing::Message() << "frame " << frame);
    render(1);
    ASSERT_NE(s.player->layer->color_target, nullptr);
    ASSERT_NE(second->layer->color_target, nullptr);
    EXPECT_NE(s.player->layer->color_target, second->layer->color_target) << "one picture each";
    {
      SCOPED_TRACE("first scene player, camera A");
      expect_view(s.player->layer->color_target, litscene::kCameraA, light);
    }
    {
      SCOPED_TRACE("second scene player, camera B");
      expect_view(second->layer->color_target, litscene::kCameraB, light);
    }
    EXPECT_EQ(shown_picture(s), s.player->layer->color_target) << "the output buffer shows the first";
  }
}

}  // namespace
