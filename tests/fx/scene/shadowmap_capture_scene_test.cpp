// The shadow-map capture node under the real scene player: its light is one of the
// scene's lights, and after the frame "smap" holds the depth the light saw and
// "smask" marks where it saw geometry (a cube in the middle of its view).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/api/grd_framebuffer.h"
#include "engine/scene/gltf_gpu.h"
#include "fx/scene/shadowmapcapturefx.h"
#include "lit_scene_env.h"
#include "scene_frame_env.h"
#include "support/gltf_test_support.h"

namespace shadowmap_capture_scene_test {

namespace {

constexpr int kWidth = 32;
constexpr int kHeight = 24;
constexpr int kMapSize = 32;

class ShadowCaptureSceneTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kWidth, kHeight, {kShadowCaptureProgramPath});
    testenv::write_text_file(asset("models/cube.gltf"), gltftest::cube_scene().gltf_embedded());
    ASSERT_TRUE(gltf_import_file("models/cube.gltf"));
    for (Resource* r : registry_collect_by_type(current_registry(), ResourceType::Object)) object_ = r->name;
    ASSERT_FALSE(object_.empty());
  }
  std::string object_;
};

TEST_F(ShadowCaptureSceneTest, TheMapAndMaskHoldWhatTheCapturesLightSawThisFrame) {
  litscene::Scene s = litscene::build(object_);
  ASSERT_NE(s.output, nullptr);
  auto* capture = dynamic_cast<shadowmapcapturefx*>(litscene::create("ShadowmapCapture", "Capture"));
  ASSERT_NE(capture, nullptr);
  // A spot in front of the cube, looking at it along +z: the cube fills the middle.
  litscene::set(capture, "resolution", {static_cast<float>(kMapSize)});
  litscene::set(capture, "position", {0.0f, 0.0f, -6.0f});
  litscene::set(capture, "rotation", {0.0f, 0.0f, 0.0f});
  litscene::set(capture, "fov", {60.0f});
  litscene::set(capture, "near", {0.5f});
  litscene::set(capture, "far", {40.0f});
  ASSERT_TRUE(component_connect_from_editor(s.player, s.player->fx_input, capture->static_outputs[0]->id));

  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(::testing::Message() << "frame " << frame);
    render(1);
    Texture* depth = capture->depth_record->texture;
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(depth, fb_depth_attachment(capture->light()->shadow_targets[0])) << "the light's own map";
    const std::vector<uint8_t> d = read_level(depth);
    ASSERT_EQ(d.size(), static_cast<std::size_t>(kMapSize * kMapSize * 4));
    auto depth_at = [&](int x, int y) {
      float v;
      std::memcpy(&v, d.data() + static_cast<std::size_t>(y * kMapSize + x) * 4, 4);
      return v;
    };
    EXPECT_LT(depth_at(kMapSize / 2, kMapSize / 2), 1.0f) << "the cube in the middle";
    EXPECT_EQ(depth_at(0, 0), 1.0f) << "nothing in the corner";

    ASSERT_NE(capture->mask_record->texture, nullptr);
    const std::vector<uint8_t> mask = read_level(capture->mask_record->texture);
    ASSERT_EQ(mask.size(), static_cast<std::size_t>(kMapSize * kMapSize));
    EXPECT_EQ(mask[static_cast<std::size_t>((kMapSize / 2) * kMapSize + kMapSize / 2)], 255) << "seen";
    EXPECT_EQ(mask[0], 0) << "not seen";
  }
}

}  // namespace

}  // namespace shadowmap_capture_scene_test
