// The G-buffer previews' decode target ("ui_texture_preview" with its texture
// "UITexturePreview"): made by the first draw of a context with normals, it goes
// with the device it was made on and with the module state, framebuffer and
// texture together; the next device gets a target of its own.
#include <gtest/gtest.h>

#include "engine/api/image/image_type.h"
#include "engine/api/texture.h"
#include "engine/renderer/frame_renderer.h"
#include "headless_ui.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "system/process_state.h"
#include "ui/gbuffer_previews.h"

namespace {

class GbufferPreviewsTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    for (const char* path : {"shaders/basic_composite.vsh", "shaders/decode_normals.fsh"}) {
      ASSERT_TRUE(testenv::copy_source_asset(path, asset(""))) << path;
    }
  }
  void TearDown() override {
    txtRelease(normals_);
    RenderTest::TearDown();
  }

  // One editor frame drawing the previews of a context whose only target is the
  // packed normals; the target's texture afterwards.
  Texture* draw() {
    if (!normals_) normals_ = txtCreate("test normals", kTextureKind2D, 16, 8, IMAGE_TYPE_R32UI);
    DeferredContext context;
    context.normal = normals_;
    uitest::HeadlessUi ui;
    bool tooltip = false;
    ui.frame([&] {
      uitest::begin_test_window("Deferred", ImVec2(1200, 200));
      gbuffer_previews_draw(&context, &tooltip);
      uitest::end_test_window();
    });
    render_context_test_clear();  // the decode's recording is submitted
    gputest::wait_idle();
    return gbuffer_preview_target();
  }
  // The test's own texture goes with the device.
  void device_gone() {
    gputest::wait_idle();
    txtRelease(normals_);
    normals_ = nullptr;
    RenderTest::device_gone();
  }

  Texture* normals_ = nullptr;
};

TEST_F(GbufferPreviewsTest, TheDecodeTargetGoesWithItsDeviceAndWithTheModuleState) {
  EXPECT_EQ(gbuffer_preview_target(), nullptr) << "made before the first draw";
  Texture* first = draw();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->id, 0);
  EXPECT_NE(texture_record_find(first->id), nullptr);
  EXPECT_EQ(draw(), first) << "one target for every frame on the device";

  device_gone();
  EXPECT_EQ(gputest::validation_errors(), errors_) << "the target outlived its device";
  EXPECT_EQ(gbuffer_preview_target(), nullptr) << "the previews still name the gone device's target";

  ASSERT_NO_FATAL_FAILURE(device_back());
  Texture* next = draw();
  ASSERT_NE(next, nullptr);
  ASSERT_NE(next->id, 0);
  EXPECT_NE(texture_record_find(next->id), nullptr);

  // The release of the module state (the end of a run, a fixture's reset) takes
  // the target too, its texture's record with it once the frame slots came round.
  const int32_t id = next->id;
  process_state_release();
  EXPECT_EQ(gbuffer_preview_target(), nullptr);
  gputest::advance_frames(static_cast<int>(kFrameSlotCount));
  EXPECT_EQ(texture_record_find(id), nullptr) << "the target's texture was not released";
}

}  // namespace
