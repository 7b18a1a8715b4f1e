// Picking on the device: the draw under a pixel of the frame context's material
// tags, read back when the frame slot comes round, resolved against the owners of
// the frame that asked.
#include "engine/renderer/component_picking.h"

#include <gtest/gtest.h>

#include <memory>

#include "deferred_test_env.h"
#include "engine/api/grd_context.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/shaders/program.h"
#include "support/gpu_test_env.h"
#include "support/render_test_env.h"

namespace {

constexpr int kWidth = 8;
constexpr int kHeight = 6;

class ComponentPickingTest : public DeferredPassTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    set_up_deferred("picking", kWidth, kHeight);
    program_ = program_build_compute("shaders/deferred/fetch_material_for_position.comp", empty_define_map);
    ASSERT_NE(program_, nullptr);
    ASSERT_EQ(program_->invalid, 0);
    // Column x holds draw x + 1 (the draw index is the tags' fourth channel).
    Texture* tags = context_->material_tags;
    ASSERT_NE(tags, nullptr);
    CpuImagePtr image = imgCreate(kWidth, kHeight, IMAGE_TYPE_RGBA32UI);
    auto* t = reinterpret_cast<uint32_t*>(image->pixels);
    for (int i = 0; i < kWidth * kHeight; ++i) t[i * 4 + 3] = static_cast<uint32_t>(i % kWidth + 1);
    texture_upload_region(tags->id, 0, 0, 0, kWidth, kHeight, image.get());
    frame_draw_count() = kWidth + 1;
    for (int d = 0; d <= kWidth; ++d) draw_material_records()[d].component_uuid = 100 + d;
  }
  void TearDown() override {
    gputest::wait_idle();
    component_picking_release();
    tear_down_deferred();
    RenderTest::TearDown();
  }
  // Until this frame slot comes round again.
  static void next_round() {
    gputest::wait_idle();
    gputest::advance_frames(static_cast<int>(kFrameSlotCount));
  }

  Program* program_ = nullptr;
};

TEST_F(ComponentPickingTest, TheDrawUnderThePixelIsReadARoundLaterWithTheOwnerOfItsFrame) {
  ASSERT_TRUE(component_picking_ready());
  const DeferredFrame frame = deferred_frame_make(context_.get());
  const ComponentPick first = component_picking_run(frame, program_, 3, 2, 7);
  EXPECT_FALSE(first.read) << "nothing asked before";
  EXPECT_TRUE(first.dispatched);
  // The next frame's draws belong to other components: the answer must not use them.
  for (int d = 0; d <= kWidth; ++d) draw_material_records()[d].component_uuid = 900 + d;
  next_round();
  const ComponentPick second = component_picking_run(frame, program_, -1, 0, 8);
  EXPECT_TRUE(second.read);
  EXPECT_EQ(second.tag, 7u) << "the answer carries the tag of the query it answers";
  EXPECT_EQ(second.draw, 4) << "column 3 holds draw 4";
  EXPECT_EQ(second.component_uuid, 104u) << "the owner in the frame that asked";
  EXPECT_FALSE(second.dispatched) << "a pixel outside the render size is not dispatched";
  next_round();
  const ComponentPick third = component_picking_run(frame, program_, 0, 0);
  EXPECT_TRUE(third.read);
  EXPECT_EQ(third.tag, 8u);
  EXPECT_EQ(third.draw, -1) << "the outside pixel found nothing";
  EXPECT_EQ(third.component_uuid, 0u);
}

TEST_F(ComponentPickingTest, AFrameWithoutContextOnlyReadsBack) {
  ASSERT_TRUE(component_picking_ready());
  const ComponentPick pick = component_picking_run(DeferredFrame{}, program_, 3, 2);
  EXPECT_FALSE(pick.dispatched);
  next_round();
  EXPECT_FALSE(component_picking_run(deferred_frame_make(context_.get()), program_, 3, 2).read)
      << "no query was recorded for the frame without context";
}

}  // namespace
