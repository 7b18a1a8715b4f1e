// Own views inside a shared deferred context: lending an owner's final composite
// pair and previous camera to the context, giving them back, and the owner's
// camera carried to its next frame across another owner's frame.
#include "engine/renderer/deferred_own_views.h"

#include <gtest/gtest.h>

#include "deferred_test_env.h"
#include "engine/api/texture.h"
#include "support/render_test_env.h"

namespace {

class DeferredOwnViewsTest : public DeferredPassTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    set_up_deferred("own views", 8, 6);
    own_pair_ = context_->final_composite;
    ASSERT_NE(own_pair_[0], nullptr);
    ASSERT_NE(own_pair_[1], nullptr);
    context_->previous_camera.position = {1.0f, 0.0f, 0.0f};
  }
  void TearDown() override {
    gputest::wait_idle();
    own_views_release();
    tear_down_deferred();
    RenderTest::TearDown();
  }
  // One frame of an owner: lend, its camera, give back.
  void frame(const void* owner, const char* name, float camera_x) {
    ASSERT_TRUE(own_view_lend(owner, name, context_.get()));
    context_->camera.position = {camera_x, 0.0f, 0.0f};
    own_view_give_back(owner);
  }

  std::array<Texture*, 2> own_pair_{};
  int a_ = 0;
  int b_ = 0;
};

TEST_F(DeferredOwnViewsTest, LendingPutsTheOwnersPairAndPreviousCameraInPlaceUntilGivenBack) {
  DeferredContext& c = *context_;
  ASSERT_TRUE(own_view_lend(&a_, "a", &c));
  const std::array<Texture*, 2> a_pair = own_view_targets(&a_);
  ASSERT_NE(a_pair[0], nullptr);
  ASSERT_NE(a_pair[1], nullptr);
  EXPECT_NE(a_pair[0], own_pair_[0]);
  EXPECT_EQ(a_pair[0]->name, "a/FinalComposite0");
  EXPECT_EQ(a_pair[1]->name, "a/FinalComposite1");
  EXPECT_EQ(a_pair[0]->width, own_pair_[0]->width);
  EXPECT_EQ(a_pair[0]->height, own_pair_[0]->height);
  EXPECT_EQ(c.final_composite, a_pair);
  EXPECT_EQ(own_view_lent_owner(), &a_);
  EXPECT_FLOAT_EQ(c.previous_camera.position.x, 1.0f) << "an owner's first frame keeps the context's camera";

  c.camera.position = {7.0f, 0.0f, 0.0f};
  own_view_give_back(&b_);  // not the lent owner: nothing changes
  EXPECT_EQ(c.final_composite, a_pair);
  own_view_give_back(&a_);
  EXPECT_EQ(c.final_composite, own_pair_);
  EXPECT_FLOAT_EQ(c.previous_camera.position.x, 1.0f);
  EXPECT_EQ(own_view_lent_owner(), nullptr);

  // Another owner's frame in between does not become a's history.
  frame(&b_, "b", 9.0f);
  ASSERT_TRUE(own_view_lend(&a_, "a", &c));
  EXPECT_EQ(c.final_composite, a_pair) << "the same pair frame after frame";
  EXPECT_FLOAT_EQ(c.previous_camera.position.x, 7.0f) << "a's previous camera is a's last frame";

  own_view_forget(&a_);  // while lent: the context is restored first
  EXPECT_EQ(c.final_composite, own_pair_);
  EXPECT_FLOAT_EQ(c.previous_camera.position.x, 1.0f);
  EXPECT_EQ(own_view_targets(&a_)[0], nullptr);
}

TEST_F(DeferredOwnViewsTest, AFrameThatMissesItsCleanUpIsGivenBackByTheNextLend) {
  DeferredContext& c = *context_;
  ASSERT_TRUE(own_view_lend(&a_, "a", &c));
  c.camera.position = {5.0f, 0.0f, 0.0f};
  // a's frame never reaches its clean-up; b's frame starts.
  ASSERT_TRUE(own_view_lend(&b_, "b", &c));
  EXPECT_EQ(c.final_composite, own_view_targets(&b_));
  EXPECT_FLOAT_EQ(c.previous_camera.position.x, 1.0f) << "the context's own camera, not a's";
  own_view_give_back(&b_);
  EXPECT_EQ(c.final_composite, own_pair_);
  // a kept no camera from the frame it did not finish.
  ASSERT_TRUE(own_view_lend(&a_, "a", &c));
  EXPECT_FLOAT_EQ(c.previous_camera.position.x, 1.0f);
  own_view_return_any();
  EXPECT_EQ(c.final_composite, own_pair_);
}

TEST_F(DeferredOwnViewsTest, WithoutContextNothingIsLent) {
  EXPECT_FALSE(own_view_lend(&a_, "a", nullptr));
  EXPECT_EQ(own_view_lent_owner(), nullptr);
  own_view_prepare(&a_, "a", nullptr);
  EXPECT_EQ(own_view_targets(&a_)[0], nullptr);
}

}  // namespace
