// Tags above the sixteenth on a rendered scene: the lit cube carries a tag whose
// index is 20 (twenty tags are seen before it), the G-buffer keeps all 32 bits of
// the tag mask, and "Mask From Tags" selects exactly the cube's pixels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../scene/lit_scene_env.h"
#include "../scene/scene_frame_env.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/scene/gltf_gpu.h"
#include "fx/texture/texgen_node.h"
#include "fx/texture/texture_nodes.h"
#include "support/gltf_test_support.h"

namespace tag_mask_scene_test {

namespace {

constexpr int kWidth = 32;
constexpr int kHeight = 24;

// A component that only carries tags (listed before the scene, so its tags are
// seen first).
class TagCarrier : public EngineComponent {
 public:
  explicit TagCarrier(const std::string& carrier_name) : EngineComponent(0, carrier_name) {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
};

}  // namespace

class TagMaskSceneTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kWidth, kHeight, {"shaders/post"});
    register_texture_nodes();
    testenv::write_text_file(asset("models/cube.gltf"), gltftest::cube_scene().gltf_embedded());
    ASSERT_TRUE(gltf_import_file("models/cube.gltf"));
    for (Resource* r : registry_collect_by_type(current_registry(), ResourceType::Object)) object_ = r->name;
    ASSERT_FALSE(object_.empty());
  }
  std::string object_;
};

TEST_F(TagMaskSceneTest, ATagAboveTheSixteenthMasksTheCubesPixels) {
  for (int c = 0; c < 4; ++c) {
    auto* carrier = new TagCarrier("carrier" + std::to_string(c));
    for (int t = 0; t < 5; ++t) carrier->tags.push_back("tag" + std::to_string(c * 5 + t));
    project_->components->push_back(carrier);
  }
  graph_structure_changed();
  const litscene::Scene s = litscene::build(object_);
  ASSERT_NE(s.cube, nullptr);
  s.cube->tags = {"cube"};
  auto* mask = dynamic_cast<TexGenNode*>(create("TextureGeneratorMaskFromTags", "Mask"));
  ASSERT_NE(mask, nullptr);
  set(mask, "Tags", {}, "cube");
  const uint64_t errors = gputest::validation_errors();
  render(3);
  EXPECT_EQ(gputest::validation_errors(), errors);
  ASSERT_EQ(component_tags().at("cube"), 20) << "the twenty-first name seen";

  ASSERT_NE(mask->output, nullptr);
  const std::vector<uint8_t> px = read_level(mask->output);
  ASSERT_EQ(px.size(), static_cast<std::size_t>(kWidth * kHeight));
  const litscene::View view = litscene::view_from(litscene::kCameraA, kWidth, kHeight);
  int cube = 0, background = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const uint8_t v = px[static_cast<std::size_t>(y * kWidth + x)];
      if (litscene::face_at(view, x, y, 0.97) >= 0) {
        ++cube;
        EXPECT_EQ(v, 255) << "cube pixel " << x << "," << y;
      } else if (litscene::face_at(view, x, y, 1.03) < 0) {
        ++background;
        EXPECT_EQ(v, 0) << "background pixel " << x << "," << y;
      }
    }
  }
  EXPECT_GT(cube, 40);
  EXPECT_GT(background, 300);
}

}  // namespace tag_mask_scene_test
