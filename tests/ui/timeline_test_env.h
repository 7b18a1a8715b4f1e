// Shared set-up of the timeline window, widget and lane tests: the timeline
// fixture (projects, keyed test components, fake clock, silent music) plus a
// headless UI with the widget state reset, and the screen geometry of the widget
// when it is drawn at the origin of a window 1200 x 600.
#pragma once

#include "headless_ui.h"
#include "sequencer/sequence.h"
#include "sequencer_fixture.h"
#include "support/thread_time.h"
#include "ui/timeline_widget.h"

namespace uitest {

class TimelineUiTest : public seqtest::SequencerFixture {
 protected:
  static constexpr float kWindowWidth = 1200.0f;
  static constexpr float kWindowHeight = 600.0f;

  void SetUp() override {
    SequencerFixture::SetUp();
    ui_ = std::make_unique<HeadlessUi>(ImVec2(1280, 720));
  }
  void TearDown() override {
    ui_.reset();
    SequencerFixture::TearDown();
  }

  // Draws the widget on the timeline's own fields, as the window does.
  bool draw_widget() {
    Sequence& s = sequence_get();
    int selected[2] = {s.selected_row, s.selected_range};
    begin_test_window("timeline test", ImVec2(kWindowWidth, kWindowHeight));
    const bool result = timeline_widget_draw(s, &s.current_frame, &s.expanded, selected, &s.first_visible_frame,
                                             &s.frame_pixel_width);
    end_test_window();
    s.selected_row = selected[0];
    s.selected_range = selected[1];
    return result;
  }
  // Runs frames of the widget; returns the result of the last.
  bool frames(int count = 1) {
    bool result = false;
    for (int i = 0; i < count; ++i) {
      ui_->frame([&] { result = draw_widget(); });
    }
    return result;
  }

  // What one frame of the widget cost: its time and the vertices the frame
  // drew (every draw list's).
  struct FrameCost {
    double seconds = 0.0;
    int vertices = 0;
  };
  // One frame of the widget, rows rebuilt first for the shown project (as the
  // window does) when one is given.
  FrameCost costed_frame(Project* shown = nullptr) {
    const double start = testenv::thread_cpu_seconds();
    ui_->frame([&] {
      if (shown) {
        RebuildRows(sequence_get(), shown);
      }
      draw_widget();
    });
    const double seconds = testenv::thread_cpu_seconds() - start;
    return {seconds, ImGui::GetDrawData()->TotalVtxCount};
  }
  // Whether a frame's processor time stays within its bound where the widget's
  // work grows with what it shows, not with the ranges and keys it holds: a
  // second (times the scale), generous, as the faults it catches cost tens of
  // seconds a frame, and counted on the drawing thread, which a loaded
  // machine's other work does not lengthen.
  static ::testing::AssertionResult within_frame_bound(const FrameCost& cost, const std::string& what) {
    return testenv::cost_within(cost.seconds, 1.0, what);
  }
  // The most vertices a frame of the widget may draw: a bound set by the
  // window's width (a few draw calls per pixel column of the rows shown),
  // whatever the number of ranges and keys.
  static constexpr int kFrameVertices = 64 * static_cast<int>(kWindowWidth);

  // Screen geometry at zoom w with first visible frame 0: the content starts
  // below the 20-pixel ruler; row r's bar spans y + 2 .. y + 18.
  static float frame_x(int frame, float w) { return timeline::kLegendWidth + static_cast<float>(frame) * w; }
  static float row_y(float rows_above_height) { return 20.0f + rows_above_height + 1.0f; }

  std::unique_ptr<HeadlessUi> ui_;
};

}  // namespace uitest
