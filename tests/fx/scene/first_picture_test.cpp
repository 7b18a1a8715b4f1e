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
#include "scene_frame_env.h"
#include "support/gltf_test_support.h"
#include "support/project_test_util.h"
#include "support/render_test_env.h"
#include "support/scene_player_util.h"
#include "support/source_assets.h"
#include "system/half_float.h"
#include "system/render_size.h"

namespace {

// Builds the default scene twice from nothing, renders it at a small size and compares the two
// pictures byte for byte. A frame world has to be running before the scene is built. Rendering
// then fills the layer's colour target, which the player publishes as its output and the test
// copies out. Between the runs the world is ended and started again.
constexpr int kWidth = 32;
constexpr int kHeight = 24;

}  // namespace

class FirstPictureTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kWidth, kHeight);
  }
  // The default scene: a scene player showing one camera (fov 90, far 500, at
  // z = -100), the first connected camera chosen.
  sceneplayerfx* default_scene() {
    // The cast matters: 32 / 24 is about 1.33 as a float but 1 in integer division.
    sceneplayerfx* player = testscene::scene_player_with_one_camera(
        project_, {.fov = 90.0f, .aspect = static_cast<float>(kWidth) / kHeight, .position = {0.0f, 0.0f, -100.0f}});
    // A fatal assertion cannot be used in a function that returns a value, so failure is passed on
    // as null for the test to assert.
    if (!player) return nullptr;
    graph_structure_changed();
    return player;
  }
};

TEST_F(FirstPictureTest, TheDefaultSceneRendersTheSameBytesEveryTimeItIsBuilt) {
  std::vector<std::vector<uint8_t>> pictures;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    // The first run uses the world started by SetUp, so only later runs restart it.
    if (run > 0) {
      end_frame_world();
      start_frame_world(kWidth, kHeight);
    }
    // The counter keeps running across builds, so each run is judged by its difference.
    const uint32_t errors_before = gputest::validation_errors();
    sceneplayerfx* player = default_scene();
    ASSERT_NE(player, nullptr);
    render(2);
    EXPECT_EQ(gputest::validation_errors(), errors_before) << "validation errors during the frames";
    ASSERT_NE(player->out_color, nullptr);
    ASSERT_NE(player->out_color->texture, nullptr);
    EXPECT_EQ(player->out_color->texture, player->layer->color_target) << "the published colour is the picture";
    // The bytes are copied out here because the next run ends the world that rendered them.
    pictures.push_back(read_level(player->out_color->texture));
    // Eight bytes a pixel gives 32 * 24 * 8 = 6144. This also keeps two empty pictures from
    // passing as equal.
    ASSERT_EQ(pictures.back().size(), static_cast<std::size_t>(kWidth * kHeight * 8));
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing the contents of both pictures.
  EXPECT_TRUE(pictures[0] == pictures[1]) << "two builds of the default scene differ";
}
