#include "ui/timeline_widget.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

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

// Ctrl+wheel zooms a step (x 1.1 in, x 0.9 out) for every notch one frame
// holds, as a slow frame gets them, about the frame under the pointer, which
// stays there (each step drifts by about a hundredth of the pointer's offset).
TEST_F(TimelineBarTest, CtrlWheelZoomsAStepForEveryNotchTheFrameHolds) {
  struct Case {
    const char* what;
    float wheel;
    int steps;          // positive in, negative out
    bool pointer_kept;  // false once the zoom's limit holds it (the view then moves towards the pointer)
  };
  const Case cases[] = {
      {"one notch in", 1.0f, 1, true},
      {"three notches in one frame", 3.0f, 3, true},
      {"two notches out in one frame", -2.0f, -2, true},
      {"part of a notch: a step", 0.4f, 1, true},
      {"twenty notches in one frame", 20.0f, 20, true},
      {"past the zoom's limit", 80.0f, 80, false},
  };
  Sequence& s = sequence_get();
  s.frame_max = 100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s.first_visible_frame = 2000;
    widget_state().pixel_width = widget_state().pixel_width_target = kW;
    const float pointer_x = frame_x(600, kW);  // frame 2600
    ui_->mouse(pointer_x, row_y(0) + 30);
    frames(1);
    ui_->modifiers(true, false);
    ui_->wheel(c.wheel);
    frames(1);
    ui_->modifiers(false, false);
    float expected = kW;
    for (int i = 0; i < std::abs(c.steps); ++i) {
      expected = std::clamp(expected * (c.steps > 0 ? 1.1f : 0.9f), kZoomMin, kZoomMax);
    }
    EXPECT_FLOAT_EQ(widget_state().pixel_width_target, expected);
    if (c.pointer_kept) {
      const double under = s.first_visible_frame + (pointer_x - kLegendWidth) / expected;
      EXPECT_NEAR(under, 2600.0, 0.02 * 600.0 * std::abs(c.steps) + 2.0);
    }
  }
}

// A row's label in the legend and a keyed parameter's name in its lane are cut
// to the legend's width with the note of the name's whole length: no glyph of
// them runs past the legend under the bars (cut at a byte count, a long label
// ran about 1,850 pixels, past the window's edge) or out of the window on the
// left, and the label fills the legend.
TEST_F(TimelineBarTest, LongNamesAreCutToTheLegend) {
  const std::string long_name(100000, 'W');
  project_->name = long_name;
  node_->name = long_name;
  node_->amount.name = long_name;
  RebuildRows(sequence_get(), project_);
  // Every shape but the text then takes the font's white texel.
  ImGuiStyle& style = ImGui::GetStyle();
  style.AntiAliasedLines = style.AntiAliasedLinesUseTex = style.AntiAliasedFill = false;
  frames(2);
  const ImGuiWindow* window = ImGui::FindWindowByName("timeline test");
  ASSERT_NE(window, nullptr);
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  float left = 1e9f, right = -1e9f, first_row_right = -1e9f;
  for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
    if ((v.uv.x == white.x && v.uv.y == white.y) || v.pos.y < row_y(0)) continue;  // not a glyph, or the ruler's
    left = std::min(left, v.pos.x);
    right = std::max(right, v.pos.x);
    if (v.pos.y < row_y(0) + kRowHeight) first_row_right = std::max(first_row_right, v.pos.x);
  }
  EXPECT_GE(left, 0.0f);
  EXPECT_LE(right, kLegendWidth);
  EXPECT_GT(first_row_right, kLegendWidth - 30.0f) << "the label fills the legend";
  project_->name = "p";
  node_->name = "n";
  node_->amount.name = "amount";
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

// A project entry of many ranges, shown on the project's row and on its keyed
// component's row: the rows read the ranges where they are, so a frame costs
// what is in view.
class TimelineManyRangesTest : public TimelineUiTest {
 protected:
  static constexpr int kRanges = 200000;
  static constexpr float kW = 0.3f;  // 3000 frames over the 900 pixels right of the legend

  void SetUp() override {
    TimelineUiTest::SetUp();
    project_ = add_project("p");
    node_ = add_node(project_, "n");
    AddKeyframeValue(&node_->amount, 50, {1, 0, 0, 0});
    Sequence& s = sequence_get();
    s.frame_max = 4000;
    s.frame_pixel_width = kW;
  }
  std::vector<FrameRange>& ranges() { return FindOrAddProjectItem(sequence_get(), project_)->ranges; }

  Project* project_ = nullptr;
  seqtest::TestNode* node_ = nullptr;
};

TEST_F(TimelineManyRangesTest, AFrameCostsWhatIsInViewNotTheRanges) {
  struct Case {
    const char* what;
    FrameRange (*range)(int i);
  };
  // The first case puts a few hundred ranges in view: its frames' time is the
  // rows' reading of their ranges, not their drawing.
  const Case cases[] = {
      {"one after another, a few hundred in view",
       [](int i) {
         return FrameRange{i * 10, i * 10 + 5};
       }},
      {"overlapping, all in view",
       [](int i) {
         return FrameRange{(i * 7) % 2900, (i * 7) % 2900 + i % 60};
       }},
      {"all the same",
       [](int) {
         return FrameRange{100, 200};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ranges().clear();
    for (int i = 0; i < kRanges; ++i) {
      ranges().push_back(c.range(i));
    }
    for (int frame = 0; frame < 3; ++frame) {
      const FrameCost cost = costed_frame(project_);
      ASSERT_TRUE(within_frame_bound(cost, std::string(c.what) + ": frame " + std::to_string(frame)));
      EXPECT_LT(cost.vertices, kFrameVertices) << "frame " << frame;
    }
    ASSERT_EQ(sequence_get().GetItemCount(), 2);
    EXPECT_EQ(sequence_get().GetRangeCount(1), kRanges) << "the component row shows the project's ranges";
  }
}

// Thousands of keyed components under a project of many ranges: the rows the
// rows area does not show are not drawn, so a frame costs the rows in view.
TEST_F(TimelineManyRangesTest, OnlyTheRowsInViewAreDrawn) {
  for (int i = 0; i < 3000; ++i) {
    seqtest::TestNode* node = add_node(project_, "n" + std::to_string(i));
    AddKeyframeValue(&node->amount, (i * 13) % 3000, {1, 0, 0, 0});
    AddKeyframeValue(&node->speed, (i * 29) % 3000, {1, 0, 0, 0});
  }
  ranges().clear();
  for (int i = 0; i < 20000; ++i) {
    ranges().push_back({(i * 7) % 2900, (i * 7) % 2900 + i % 60});
  }
  for (int frame = 0; frame < 3; ++frame) {
    const FrameCost cost = costed_frame(project_);
    ASSERT_TRUE(within_frame_bound(cost, "frame " + std::to_string(frame)));
    EXPECT_LT(cost.vertices, kFrameVertices) << "frame " << frame;
  }
  EXPECT_EQ(sequence_get().GetItemCount(), 3002);
}

// Past one range in view per pixel column, a row is drawn as the runs of
// columns its ranges cover: the same stretch of the row, to the pixel, as
// the ranges' union drawn as bars of their own.
TEST_F(TimelineManyRangesTest, ARowOfMoreRangesThanColumnsCoversWhatItsRangesCover) {
  // The project row's bars (unselected): the project colour at the bars' alpha.
  uint32_t color = 0;
  RebuildRows(sequence_get(), project_);
  sequence_get().GetRange(0, 0, nullptr, nullptr, nullptr, &color);
  const ImU32 bar_color = (color & 0xFFFFFFu) | 0x88000000u;
  // The x extents the bars of that colour cover, joined where they meet.
  auto covered = [&]() {
    costed_frame(project_);
    std::vector<std::pair<float, float>> spans;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      const ImVector<ImDrawVert>& v = data->CmdLists[l]->VtxBuffer;
      for (int i = 0; i + 3 < v.Size; ++i) {
        if (v[i].col == bar_color && v[i + 1].col == bar_color && v[i + 2].col == bar_color &&
            v[i + 3].col == bar_color) {
          spans.emplace_back(std::min(v[i].pos.x, v[i + 2].pos.x), std::max(v[i].pos.x, v[i + 2].pos.x));
          i += 3;
        }
      }
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<float, float>> joined;
    for (const auto& span : spans) {
      if (!joined.empty() && span.first <= joined.back().second + 1.0f) {
        joined.back().second = std::max(joined.back().second, span.second);
      } else {
        joined.push_back(span);
      }
    }
    return joined;
  };
  ranges() = {{0, 1000}, {2000, 2900}};
  const auto bars = covered();
  ASSERT_EQ(bars.size(), 2u);
  // 20,000 pieces of the same two stretches, in no order, overlapping.
  ranges().clear();
  for (int i = 0; i < 20000; ++i) {
    const int at = (i * 37) % 1000;
    ranges().push_back(i % 2 ? FrameRange{at, std::min(at + 3, 1000)}
                             : FrameRange{2000 + at % 900, std::min(2000 + at % 900 + 5, 2900)});
  }
  ranges().push_back({0, 0});
  ranges().push_back({1000, 1000});
  ranges().push_back({2000, 2000});
  ranges().push_back({2900, 2900});
  const auto runs = covered();
  ASSERT_EQ(runs.size(), bars.size());
  for (size_t k = 0; k < runs.size(); ++k) {
    EXPECT_NEAR(runs[k].first, bars[k].first, 1.0f) << k;
    EXPECT_NEAR(runs[k].second, bars[k].second, 1.0f) << k;
  }
}

// A drag of one range of a row that holds 200,000: each step edits that
// range alone (and with Shift the keys), within the frame's bound.
TEST_F(TimelineManyRangesTest, DraggingOneOfManyRangesCostsOneRange) {
  ranges().assign(1, FrameRange{10, 100});
  for (int i = 1; i < kRanges; ++i) {
    ranges().push_back({(i * 7) % 2900, (i * 7) % 2900 + i % 60});
  }
  Sequence& s = sequence_get();
  s.selected_row = 0;
  s.selected_range = 0;
  costed_frame(project_);
  costed_frame(project_);
  const float y = row_y(0) + 10;
  ui_->modifiers(false, true);  // Shift: the project's keys follow
  ui_->mouse(frame_x(10, kW) + 1, y);
  ui_->button(0, true);
  EXPECT_TRUE(within_frame_bound(costed_frame(project_), "the press"));
  EXPECT_EQ(widget_state().moving_range, 0) << "the first range under the mouse";
  EXPECT_EQ(widget_state().moving_part, kPartStart);
  ui_->mouse(frame_x(10, kW) + 1 - 30 * kW, y);  // -30 frames
  EXPECT_TRUE(within_frame_bound(costed_frame(project_), "the drag"));
  ui_->button(0, false);
  EXPECT_TRUE(within_frame_bound(costed_frame(project_), "the release"));
  ui_->modifiers(false, false);
  EXPECT_EQ(ranges()[0].start, 0);
  EXPECT_EQ(ranges()[0].end, 100);
  EXPECT_EQ(ranges()[1].start, 7) << "the others stay";
  EXPECT_EQ(keyframe_track_find(&node_->amount)->keys[0].frame, 40) << "keys follow by the applied -10";
}

// Overlapping bars: a double click on them expands or collapses the row once.
TEST_F(TimelineBarTest, ADoubleClickOnOverlappingBarsTogglesTheRowOnce) {
  Sequence& s = sequence_get();
  FindOrAddProjectItem(s, project_)->ranges = {{10, 100}, {50, 150}};
  RebuildRows(s, project_);
  frames(1);
  const bool before = s.row(0)->expanded;
  ui_->mouse(frame_x(70, kW), bar_y());
  for (int click = 0; click < 2; ++click) {
    ui_->button(0, true);
    frames(1);
    ui_->button(0, false);
    frames(1);
  }
  EXPECT_NE(s.row(0)->expanded, before);
}

}  // namespace

}  // namespace timeline_widget_test
