// A whole project frame with a scene player and an output buffer: the output buffer
// publishes the visible layer, and its colour is the scene player's picture.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_framebuffer.h"
#include "engine/api/texture_transfer.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_order.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/layer.h"
#include "engine/scene/materials.h"
#include "fx/scene/outputbufferfx.h"
#include "fx/scene/post_effect.h"
#include "fx/scene/scene_nodes.h"
#include "fx/scene/sceneplayerfx.h"
#include "support/project_test_util.h"
#include "scene_frame_env.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "system/render_size.h"

namespace outputbuffer_frame_test {

namespace {
// Two tests render whole frames of a small project in which a scene player feeds an output buffer.
// The first checks by pointer that the shown layer carries the player's own colour target; the
// second puts a post effect in the chain and reads both targets back to tell result from source.
// Each creates its nodes, connects them, renders, and waits for the GPU before looking at the
// outcome.
constexpr int kWidth = 32;
constexpr int kHeight = 24;

// A post effect that fills the destination colour with one colour on the GPU.
class FillEffect : public EngineComponent {
 public:
  explicit FillEffect(const std::string& n) : EngineComponent(52, n) {
    effect.update = [](Camera*, Timestep) {};
    effect.apply = [](Camera*, GFXAPI::Framebuffer*, GFXAPI::Framebuffer* dst, Renderer::Pass, Timestep) {
      // Writes only the destination's first colour slot and ignores the source. Every channel is 0
      // or 1, which a half float stores exactly, so the read-back can be compared bit for bit.
      texture_clear_color_now(dst->slots[kFramebufferSlotColour0].texture, VkClearColorValue{{1.0f, 0.0f, 0.0f, 1.0f}});
      return true;
    };
    out = EngineComponentAddPin(this, "post", ResourceType::PostEffect);
    // The pin points at a member of this node, so the record is valid only as long as the node
    // lives.
    out->record = &effect;
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  PostEffectCallbacks effect;
  OutputPin* out = nullptr;
};

// rgba16f (1, 0, 0, 1) as stored.
bool is_red(const std::vector<uint8_t>& bytes, std::size_t pixel) {
  // `pixel` is an index, not a byte offset: four half floats take 8 bytes, so pixel 2 starts at
  // byte 16. Nothing is bounds-checked here; callers compare the buffer's size first.
  const uint8_t* p = bytes.data() + pixel * 8;
  const uint16_t h[4] = {static_cast<uint16_t>(p[0] | p[1] << 8), static_cast<uint16_t>(p[2] | p[3] << 8),
                         static_cast<uint16_t>(p[4] | p[5] << 8), static_cast<uint16_t>(p[6] | p[7] << 8)};
  // Halves are assembled low byte first, so the bytes 00 3C give 0x3C00, which is 1.0. The match
  // is exact, with no tolerance.
  return h[0] == 0x3C00 && h[1] == 0 && h[2] == 0 && h[3] == 0x3C00;
}
}  // namespace

class OutputBufferFrameTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kWidth, kHeight);
  }
};

TEST_F(OutputBufferFrameTest, TheVisibleLayerShowsTheScenePlayersPicture) {
  auto* player = dynamic_cast<sceneplayerfx*>(create("Sceneplayer", "Sceneplayer"));
  ASSERT_NE(player, nullptr);
  auto* output = dynamic_cast<outputbufferfx*>(create("OutputBuffer", "Output"));
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(component_connect_from_editor(output, output->image_input, player->image_output->id));

  // No frame has been rendered yet, so creating and connecting the nodes must be enough to make
  // this layer the shown one.
  EXPECT_EQ(scenetest::shown_layer(), output->layer.get()) << "visible before the first frame";
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(::testing::Message() << "frame " << frame);
    cached_texture_release_all();
    project_frame_render(context_.get(), Timestep{1.0f, 0.0f, false});
    gputest::wait_idle();
    const LayerResource* shown = scenetest::shown_layer();
    ASSERT_EQ(shown, output->layer.get());
    EXPECT_EQ(shown->name, "p/Output/MainOutput");
    EXPECT_NE(player->layer->hidden, 0) << "the scene player's own layer stays hidden";
    // Without this check, two null targets would pass the equality below.
    ASSERT_NE(player->layer->color_target, nullptr);
    // With no effect connected the picture is handed on by pointer, not copied.
    EXPECT_EQ(shown->color_target, player->layer->color_target);
    EXPECT_EQ(shown->depth_target, nullptr);
    // The shown layer points at its own embedded camera, not at the player's, and has none when
    // the player's layer has none.
    EXPECT_EQ(shown->camera, player->layer->camera ? &shown->embedded_camera : nullptr);
    EXPECT_EQ(output->own_color, nullptr) << "a source layer needs no stand-in";
  }
}

TEST_F(OutputBufferFrameTest, AnEffectsResultIsShownWhileTheScenePlayersPictureStaysUntouched) {
  auto* player = dynamic_cast<sceneplayerfx*>(create("Sceneplayer", "Sceneplayer"));
  ASSERT_NE(player, nullptr);
  auto* output = dynamic_cast<outputbufferfx*>(create("OutputBuffer", "Output"));
  ASSERT_NE(output, nullptr);
  auto* fill = new FillEffect("Fill");
  // The node is built directly instead of through create(), so it has to be added to the project's
  // component list by hand.
  project_->components->push_back(fill);
  ASSERT_TRUE(component_connect_from_editor(output, output->image_input, player->image_output->id));
  ASSERT_TRUE(component_connect_from_editor(output, output->post_input, fill->out->id));

  cached_texture_release_all();
  project_frame_render(context_.get(), Timestep{1.0f, 0.0f, false});
  gputest::wait_idle();
  const LayerResource* shown = scenetest::shown_layer();
  ASSERT_EQ(shown, output->layer.get());
  ASSERT_NE(shown->color_target, nullptr);
  ASSERT_NE(player->layer->color_target, nullptr);
  // The effect's result needs a texture of its own; sharing the target would let the fill
  // overwrite the player's picture.
  EXPECT_NE(shown->color_target, player->layer->color_target);
  const std::vector<uint8_t> picture = read_level(shown->color_target);
  // 32 x 24 pixels of 8 bytes make 6144, which keeps the loop's last read, pixel 767, inside the
  // buffer.
  ASSERT_EQ(picture.size(), static_cast<std::size_t>(kWidth * kHeight * 8));
  for (std::size_t i = 0; i < static_cast<std::size_t>(kWidth * kHeight); ++i) {
    ASSERT_TRUE(is_red(picture, i)) << "pixel " << i;
  }
  const std::vector<uint8_t> source = read_level(player->layer->color_target);
  ASSERT_EQ(source.size(), picture.size());
  // One pixel is enough, since the fill clears a whole texture: had it reached this one, pixel 0
  // would be red too.
  EXPECT_FALSE(is_red(source, 0)) << "the scene player's picture is never written";
}

}  // namespace outputbuffer_frame_test
