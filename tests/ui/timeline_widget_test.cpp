#include "ui/timeline_widget.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "sequencer/keyframes.h"
#include "timeline_test_env.h"

namespace timeline_widget_test {

namespace {

using uitest::TimelineUiTest;
using namespace timeline;

TEST(TimelineRuler, StepDoublesUntilLabelsAre150PixelsApart) {
  struct Case {
    float pixel_width;
    int major, minor;
  };
  const Case cases[] = {{0.3f, 640, 64}, {15.0f, 10, 1}, {50.0f, 10, 1}, {1.0f, 160, 16}, {0.01f, 20480, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixel_width);
    const RulerStep step = ruler_step(c.pixel_width);
    EXPECT_EQ(step.major, c.major);
    EXPECT_EQ(step.minor, c.minor);
    EXPECT_GE(step.major * c.pixel_width, kMinLabelSpacing);
  }
  // A zoom that cannot reach the spacing does not loop.
  EXPECT_EQ(ruler_step(0.0f).major, 10);
}

TEST(TimelineRuler, LabelsShowFramesAndMinutesSeconds) {
  EXPECT_EQ(ruler_label(6000), "6000 [1:00]");
  EXPECT_EQ(ruler_label(0), "0 [0:00]");
  EXPECT_EQ(ruler_label(6150), "6150 [1:01]");
  EXPECT_EQ(ruler_label(12999), "12999 [2:09]");
}

TEST(TimelineRangeDrag, PartsMoveTheirEdgesAndStayAtOrAboveZero) {
  struct Case {
    const char* what;
    int start, end, diff, part;
    RangeDrag expected;
  };
  const Case cases[] = {
      {"start handle clamped at 0", 10, 100, -30, kPartStart, {0, 100, -10}},
      {"start handle past the end", 10, 100, 200, kPartStart, {100, 100, 200}},
      {"end handle before the start", 10, 100, -200, kPartEnd, {10, 10, -200}},
      {"whole bar keeps its length at 0", 10, 100, -30, kPartWhole, {0, 90, -10}},
      {"whole bar moves", 100, 400, -50, kPartWhole, {50, 350, -50}},
      {"no overflow", 10, INT32_MAX - 1, 100, kPartEnd, {10, INT32_MAX, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RangeDrag d = apply_range_drag(c.start, c.end, c.diff, c.part);
    EXPECT_EQ(d.start, c.expected.start);
    EXPECT_EQ(d.end, c.expected.end);
    EXPECT_EQ(d.applied, c.expected.applied);
  }
}

TEST(TimelineFrames, ValuesOutsideTheIntegerRangeNeverReachAnInteger) {
  EXPECT_EQ(to_frame(12.9), 12);
  EXPECT_EQ(to_frame(-12.9), -12);
  EXPECT_EQ(to_frame(1e300), INT32_MIN);
  EXPECT_EQ(to_frame(1.0 / 0.0), INT32_MIN);
  EXPECT_EQ(to_frame(0.0 / 0.0), INT32_MIN);
}

TEST_F(TimelineUiTest, ZoomTargetIsClampedAndApproachedByAThird) {
  struct Case {
    float target;
    float clamped;
  };
  const Case cases[] = {{100.0f, 50.0f}, {0.001f, 0.01f}, {2.0f, 2.0f}};
  RebuildRows(sequence_get(), add_project("p"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    widget_state() = WidgetState{};  // each case starts from a fresh widget
    WidgetState& st = widget_state();
    st.initialised = true;
    st.pixel_width = 1.0f;
    st.pixel_width_target = c.target;
    frames(1);
    EXPECT_FLOAT_EQ(st.pixel_width_target, c.clamped);
    EXPECT_FLOAT_EQ(st.pixel_width, 1.0f + (c.clamped - 1.0f) * 0.33f);
    EXPECT_FLOAT_EQ(sequence_get().frame_pixel_width, c.clamped) << "the caller receives the target";
    frames(1);
    const float gap = c.clamped - (1.0f + (c.clamped - 1.0f) * 0.33f);
    EXPECT_NEAR(st.pixel_width, c.clamped - gap * 0.67f, 1e-4);
  }
}

TEST_F(TimelineUiTest, FirstCallTakesTheCallersZoomInsideTheLimits) {
  RebuildRows(sequence_get(), add_project("p"));
  sequence_get().frame_pixel_width = -4.0f;
  frames(1);
  EXPECT_FLOAT_EQ(widget_state().pixel_width, kZoomMin);
  EXPECT_GT(widget_state().pixel_width, 0.0f);
}

class TimelineBarTest : public TimelineUiTest {
 protected:
  void SetUp() override {
    TimelineUiTest::SetUp();
    project_ = add_project("p");
    node_ = add_node(project_, "n");
    AddKeyframeValue(&node_->amount, 50, {1, 0, 0, 0});
    Sequence& s = sequence_get();
    s.frame_max = 1000;
    s.frame_pixel_width = 0.5f;  // exact pixel arithmetic
    FindOrAddProjectItem(s, project_)->ranges = {{10, 100}};
    RebuildRows(s, project_);
    frames(2);  // the windows exist and are hovered from here on
  }
  static constexpr float kW = 0.5f;
  float bar_y() const { return row_y(0) + 10; }

  Project* project_ = nullptr;
  seqtest::TestNode* node_ = nullptr;
};

// On a long production the thumb's share of the track is narrower than its two
// 14-pixel zoom grips; it still has a middle to drag, which scrolls without
// zooming, and its far end reaches the last frames.
TEST_F(TimelineBarTest, ANarrowScrollThumbKeepsAMiddleThatScrolls) {
  Sequence& s = sequence_get();
  s.frame_max = 300000;  // 3000 of 300000 frames visible: a 9-pixel share of 900
  s.frame_pixel_width = 0.3f;
  widget_state().pixel_width = widget_state().pixel_width_target = 0.3f;
  s.first_visible_frame = 0;
  frames(3);
  const float content_width = kWindowWidth - kLegendWidth;
  const float thumb_y = 20 + (kWindowHeight - 8 - 20 - 14) + 6;
  const float middle = kLegendWidth + kMinThumbWidth / 2;
  ui_->mouse(middle, thumb_y);
  frames(1);
  ui_->button(0, true);
  frames(1);
  ui_->mouse(middle + 100, thumb_y);
  frames(2);
  ui_->button(0, false);
  frames(1);
  const double frames_per_pixel = (300000.0 - 3000.0) / (content_width - kMinThumbWidth);
  EXPECT_NEAR(s.first_visible_frame, 100 * frames_per_pixel, frames_per_pixel);
  EXPECT_FLOAT_EQ(s.frame_pixel_width, 0.3f) << "a drag of the middle does not zoom";

  ui_->mouse(middle + 100, thumb_y);
  frames(1);
  ui_->button(0, true);
  frames(1);
  ui_->mouse(middle + 2000, thumb_y);
  frames(2);
  ui_->button(0, false);
  frames(1);
  EXPECT_EQ(s.first_visible_frame, 300000 - 3000);
}

TEST_F(TimelineBarTest, StartHandleDragClampsAtZeroAndReportsTheAppliedDelta) {
  Sequence& s = sequence_get();
  s.selected_row = 0;
  s.selected_range = 0;
  ui_->modifiers(false, true);  // Shift: the project's keys follow
  ui_->mouse(frame_x(10, kW) + 2, bar_y());
  ui_->button(0, true);
  frames(1);
  EXPECT_EQ(widget_state().moving_part, kPartStart);
  ui_->mouse(frame_x(10, kW) + 2 - 30 * kW, bar_y());  // -30 frames
  frames(1);
  ui_->button(0, false);
  frames(1);
  const FrameRange r = FindOrAddProjectItem(s, project_)->ranges[0];
  EXPECT_EQ(r.start, 0);
  EXPECT_EQ(r.end, 100);
  EXPECT_EQ(keyframe_track_find(&node_->amount)->keys[0].frame, 40) << "keys follow by the applied -10";
  EXPECT_EQ(widget_state().moving_row, -1);
}

TEST_F(TimelineBarTest, DraggingTheStartPastTheEndStopsAtTheEnd) {
  Sequence& s = sequence_get();
  s.selected_row = 0;
  s.selected_range = 0;
  ui_->mouse(frame_x(10, kW) + 2, bar_y());
  ui_->button(0, true);
  frames(1);
  ui_->mouse(frame_x(10, kW) + 2 + 200 * kW, bar_y());
  frames(1);
  ui_->button(0, false);
  frames(1);
  const FrameRange r = FindOrAddProjectItem(s, project_)->ranges[0];
  EXPECT_EQ(r.start, 100);
  EXPECT_EQ(r.end, 100);
  EXPECT_EQ(keyframe_track_find(&node_->amount)->keys[0].frame, 50) << "without Shift the keys stay";
}

TEST_F(TimelineBarTest, ClickAndReleaseSelectsWithoutMoving) {
  Sequence& s = sequence_get();
  ASSERT_EQ(s.selected_row, -1);
  ui_->mouse(frame_x(55, kW), bar_y());
  ui_->button(0, true);
  EXPECT_FALSE(frames(1));
  ui_->button(0, false);
  EXPECT_TRUE(frames(1));
  EXPECT_EQ(s.selected_row, 0);
  EXPECT_EQ(s.selected_range, 0);
  const FrameRange r = FindOrAddProjectItem(s, project_)->ranges[0];
  EXPECT_EQ(r.start, 10);
  EXPECT_EQ(r.end, 100);
}

TEST_F(TimelineBarTest, ADragOnAnUnselectedRowMovesNothing) {
  Sequence& s = sequence_get();
  ui_->mouse(frame_x(55, kW), bar_y());
  ui_->button(0, true);
  frames(1);
  ui_->mouse(frame_x(85, kW), bar_y());
  frames(1);
  ui_->button(0, false);
  EXPECT_FALSE(frames(1));
  EXPECT_EQ(s.selected_row, -1);
  EXPECT_EQ(FindOrAddProjectItem(s, project_)->ranges[0].start, 10);
}

TEST_F(TimelineBarTest, ClickInTheRulerScrubsTheCurrentFrame) {
  Sequence& s = sequence_get();
  ui_->mouse(frame_x(240, kW) + 0.1f, 10);
  ui_->button(0, true);
  frames(1);
  EXPECT_EQ(s.current_frame, 240);
  ui_->mouse(frame_x(2000, kW), 10);
  frames(1);
  EXPECT_EQ(s.current_frame, 1000) << "held at the last frame";
  ui_->button(0, false);
  frames(1);
  EXPECT_FALSE(widget_state().scrubbing);
}

TEST_F(TimelineBarTest, CtrlWheelZoomsAndTheSummaryDrawsWithoutRows) {
  Sequence& s = sequence_get();
  ui_->modifiers(true, false);
  ui_->mouse(frame_x(100, kW), row_y(0) + 30);
  ui_->wheel(1.0f);
  frames(1);
  EXPECT_GT(widget_state().pixel_width_target, kW);
  EXPECT_GE(s.first_visible_frame, 0);
  ui_->modifiers(false, false);

  s.expanded = false;
  EXPECT_FALSE(frames(2));
  EXPECT_FALSE(s.expanded);
}

TEST_F(TimelineBarTest, ZeroFrameSpanDrawsWithoutDividing) {
  Sequence& s = sequence_get();
  s.frame_max = 0;
  s.first_visible_frame = 0;
  ui_->modifiers(true, false);
  ui_->mouse(frame_x(0, kW) + 5, row_y(0) + 5);
  frames(3);
  EXPECT_TRUE(std::isfinite(widget_state().pixel_width));
  EXPECT_GE(widget_state().pixel_width, kZoomMin);
  EXPECT_LE(widget_state().pixel_width, kZoomMax);
}

// The first visible frame and the frame range come from the timeline file and
// may sit at either end of the 32-bit range: scrubbing, panning and zooming
// there reach the frame they aim at instead of wrapping around.
TEST_F(TimelineBarTest, FramesAtTheEndsOfTheIntegerRangeDoNotWrap) {
  Sequence& s = sequence_get();
  s.frame_max = INT32_MAX;

  // Scrubbing 40 frames into a view that starts 10 frames before the last.
  s.first_visible_frame = INT32_MAX - 10;
  ui_->mouse(frame_x(40, kW) + 0.1f, 10);
  ui_->button(0, true);
  frames(1);
  EXPECT_EQ(s.current_frame, INT32_MAX) << "held at the last frame";
  ui_->button(0, false);
  frames(1);

  // Panning 100 frames back from a first frame near the bottom of the range.
  s.first_visible_frame = INT32_MIN + 5;
  ui_->modifiers(false, false, true);
  ui_->mouse(frame_x(100, kW), row_y(0) + 30);
  ui_->button(2, true);
  frames(1);
  ui_->mouse(frame_x(300, kW), row_y(0) + 30);
  frames(1);
  EXPECT_EQ(s.first_visible_frame, 0) << "held at the first frame";
  ui_->button(2, false);
  ui_->modifiers(false, false, false);
  frames(1);

  // Zooming in about the mouse near the top of the range.
  s.first_visible_frame = INT32_MAX - 1;
  ui_->modifiers(true, false);
  ui_->mouse(frame_x(800, kW), row_y(0) + 5);
  ui_->wheel(1.0f);
  frames(1);
  EXPECT_GE(s.first_visible_frame, INT32_MAX - 1);
  ui_->modifiers(false, false);
  frames(1);
}

}  // namespace

}  // namespace timeline_widget_test
