/*
 * Drives the timeline both by calling its functions on the sequence directly and by running
 * headless editor frames with simulated mouse, keys and time. Rows come from RebuildRows or from
 * running frames: row 0 is the project and row 1 the keyed node, and most selections rest on that
 * order. Tests that run frames move the clock or set an input first, run a frame so the window
 * takes it in, then compare the sequence's current frame or the published one. The expected values
 * put 100 frames in a second of advanced time.
 */
#include "ui/timeline_window.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "sequencer/keyframes.h"
#include "sequencer/sequencer_time.h"
#include "system/process_state.h"
#include "system/timer.h"
#include "timeline_test_env.h"
#include "ui/editor_frame.h"

namespace {

using uitest::TimelineUiTest;

// Gives each test a fresh project "p" with one node "n" and a visible timeline window. The node
// has no keys until a test adds them, so a test that needs row 1 must key node_->amount first.
class TimelineWindowTest : public TimelineUiTest {
 protected:
  void SetUp() override {
    TimelineUiTest::SetUp();
    sequencer_window_visible() = true;
    project_ = add_project("p");
    node_ = add_node(project_, "n");
  }
  // One editor UI frame with the window placed at the origin, 1200 x 700.
  void window_frames(int count = 1, bool collapsed = false) {
    for (int i = 0; i < count; ++i) {
      ui_->frame([&] {
        if (collapsed) {
          // ImGui applies this to the next window begun, so it has to come before uiFrame.
          ImGui::SetNextWindowCollapsed(true);
        }
        uiFrame();
        // In front of the node editor, which the first-use layout puts over part of it.
        ImGui::SetWindowFocus("Sequencer");
      });
      // Setting position and size by name does nothing until the window exists, and takes effect
      // from the following frame. Tests that aim the mouse at fixed coordinates therefore run two
      // frames first: one creates the window, the next lays it out at the origin.
      ImGui::SetWindowPos("Sequencer", ImVec2(0, 0));
      ImGui::SetWindowSize("Sequencer", ImVec2(1200, 700));
    }
  }

  Project* project_ = nullptr;
  seqtest::TestNode* node_ = nullptr;
};

// The new range starts 100 frames after the selected one ends and copies its length: {100, 400}
// gives 400 + 100 = 500 to 500 + 300 = 800. With no range selected it is 0 to 3000, even where
// that overlaps an existing range.
TEST_F(TimelineWindowTest, AddRangeAppendsAfterTheSelectedRangeOrTheDefault) {
  struct Case {
    const char* what;
    std::vector<FrameRange> before;
    int selected_range;
    FrameRange added;
  };
  const Case cases[] = {
      {"after the selected range, same length", {{100, 400}}, 0, {500, 800}},
      {"no range selected", {{100, 400}}, -1, {0, 3000}},
      {"the second range selected", {{0, 10}, {50, 60}}, 1, {160, 170}},
  };
  AddKeyframe(&node_->amount, 0);
  Sequence& s = sequence_get();
  RebuildRows(s, project_);
  ASSERT_EQ(s.GetItemCount(), 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SequenceItem* item = FindOrAddProjectItem(s, project_);
    // Each successful call appends a range, so the list is set afresh for every case.
    item->ranges = c.before;
    s.selected_row = 1;  // the component row adds to its project's ranges
    s.selected_range = c.selected_range;
    ASSERT_TRUE(timeline_add_range(s));
    ASSERT_EQ(item->ranges.size(), c.before.size() + 1);
    EXPECT_EQ(item->ranges.back().start, c.added.start);
    EXPECT_EQ(item->ranges.back().end, c.added.end);
  }
  // Without a selected row there is no project to add to, and the call reports false.
  s.selected_row = -1;
  EXPECT_FALSE(timeline_add_range(s)) << "no selected row";
}

TEST_F(TimelineWindowTest, FrameStepButtonsStopAtZero) {
  struct Case {
    int32_t from;
    int delta;
    int32_t to;
  };
  // Steps are held at both ends: 0 - 1 stays 0, and INT32_MAX + 1 stays INT32_MAX instead of
  // overflowing.
  const Case cases[] = {{0, -1, 0}, {5, -1, 4}, {5, 1, 6}, {INT32_MAX, 1, INT32_MAX}};
  Sequence& s = sequence_get();
  for (const Case& c : cases) {
    s.current_frame = c.from;
    timeline_step_frame(s, c.delta);
    EXPECT_EQ(s.current_frame, c.to) << c.from << " " << c.delta;
  }
}

TEST_F(TimelineWindowTest, SaveWritesEveryProjectsTimelineAndRestoresTheCurrentProject) {
  Project* second = add_project("q");
  std::filesystem::create_directories(asset("projects/p"));
  std::filesystem::create_directories(asset("projects/q"));
  // Saving also has to write project q, so p is made current here to show below that it is current
  // again afterwards.
  project_set_current(project_);
  Sequence& s = sequence_get();
  EXPECT_TRUE(timeline_save_all(s));
  EXPECT_TRUE(std::filesystem::exists(asset("projects/p/sequencer.json")));
  EXPECT_TRUE(std::filesystem::exists(asset("projects/q/sequencer.json")));
  EXPECT_EQ(rendered_project(), project_);
  (void)second;

  // A folder that cannot be written is logged and reported.
  std::filesystem::remove_all(asset("projects/q"));
  // A directory bearing the file's name makes the write fail. The folder is removed first because
  // the successful save above left a regular file at that path.
  std::filesystem::create_directories(asset("projects/q/sequencer.json"));
  EXPECT_FALSE(timeline_save_all(s));
  EXPECT_NE(log_text().find("Timeline of project <q> not saved"), std::string::npos);
}

TEST_F(TimelineWindowTest, DeleteRangeKeepsTheLastRangeAndSelectsTheFirst) {
  Sequence& s = sequence_get();
  RebuildRows(s, project_);
  SequenceItem* item = FindOrAddProjectItem(s, project_);
  item->ranges = {{0, 10}, {20, 30}};
  // Deleting range 1 leaves only {0, 10}, and the selection must move to 0 because index 1 no
  // longer exists. The second call then refuses and leaves the list alone.
  s.selected_row = 0;
  s.selected_range = 1;
  EXPECT_TRUE(timeline_delete_range(s));
  ASSERT_EQ(item->ranges.size(), 1u);
  EXPECT_EQ(item->ranges[0].start, 0);
  EXPECT_EQ(s.selected_range, 0);
  EXPECT_FALSE(timeline_delete_range(s)) << "a project keeps one range";
  EXPECT_EQ(item->ranges.size(), 1u);
}

TEST_F(TimelineWindowTest, KeyJumpFindsTheNeighbouringKeys) {
  // Keys are added out of order and include a negative frame, so the search can't lean on
  // insertion order.
  for (int32_t f : {100, 240, 260, 900, -5}) {
    AddKeyframeValue(&node_->amount, f, {0, 0, 0, 0});
  }
  Sequence& s = sequence_get();
  RebuildRows(s, project_);
  struct Case {
    int selected_row;
    int32_t current;
    bool forwards;
    int32_t target;
  };
  // The result is the nearest key strictly before or after the current frame, or -1 for none: from
  // 250 that is 240 or 260, and from 900 forwards there is nothing later.
  const Case cases[] = {
      {1, 250, true, 260}, {1, 250, false, 240}, {1, 900, true, -1},
      {1, 100, false, -1},  // the key at -5 is no target
      {0, 250, true, 260},  // a project row searches the current project's keyed components
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current << (c.forwards ? " forwards" : " backwards"));
    s.selected_row = c.selected_row;
    s.current_frame = c.current;
    EXPECT_EQ(timeline_key_jump_target(s, c.forwards), c.target);
  }
}

TEST_F(TimelineWindowTest, CtrlArrowsOverTheTimelineJumpBetweenKeys) {
  for (int32_t f : {100, 240, 260, 900}) {
    AddKeyframeValue(&node_->amount, f, {0, 0, 0, 0});
  }
  Sequence& s = sequence_get();
  window_frames(2);
  s.selected_row = 1;
  s.SeekToFrame(250);
  window_frames(1);
  ASSERT_EQ(s.current_frame, 250);

  struct Step {
    ImGuiKey key;
    int32_t expected;
  };
  // Each step starts where the last one ended: 250 to 260, back to 240, then 100, where the last
  // press finds no earlier key and stays.
  const Step steps[] = {{ImGuiKey_RightArrow, 260}, {ImGuiKey_LeftArrow, 240}, {ImGuiKey_LeftArrow, 100},
                        {ImGuiKey_LeftArrow, 100}};
  ui_->mouse(900, 650);  // over the timeline widget
  ui_->modifiers(true, false);
  for (const Step& step : steps) {
    ui_->key(step.key, true);
    window_frames(1);
    // The release gets its own frame so that a second press of the same arrow counts as a new one.
    ui_->key(step.key, false);
    window_frames(1);
    EXPECT_EQ(s.current_frame, step.expected);
    EXPECT_EQ(sequencer_time().published_frame, step.expected);
  }
  ui_->modifiers(false, false);
}

// The selected row's project, shown among the controls, is cut to the
// window's width: a long name shows its start and the note of its whole length
// inside the window (cut at a byte count, the note lay about 1,850 pixels to
// the right, past the window's edge); a short name shows whole.
TEST_F(TimelineWindowTest, TheSelectedRowsProjectIsCutToTheWindowsWidth) {
  struct Case {
    const char* what;
    std::string name;
    float window_width;
    const char* note;  // empty: the name whole
  };
  const Case cases[] = {
      {"a short name", "p", 1200.0f, ""},
      {"100,000 characters", std::string(100000, 'W'), 1200.0f, "... (100,000 characters)"},
      {"100,000 characters in a narrow window", std::string(100000, 'W'), 500.0f, "... (100,000 characters)"},
  };
  Sequence& s = sequence_get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    project_->name = c.name;
    RebuildRows(s, project_);
    s.selected_row = 0;
    s.selected_range = -1;
    std::string text;
    // Each pass overwrites the text, so the checks below read the second frame's output.
    for (int i = 0; i < 2; ++i) {
      ui_->frame([&] {
        text = uitest::logged_text([&] {
          ImGui::SetNextWindowPos(ImVec2(0, 0));
          ImGui::SetNextWindowSize(ImVec2(c.window_width, 700));
          SequencerWindow();
        });
      });
    }
    ASSERT_EQ(s.selected_row, 0);
    std::string line = uitest::logged_line(text, "[" + c.name.substr(0, 20));
    ASSERT_FALSE(line.empty()) << text.substr(0, 600);
    // Cuts the logged line down to the bracketed name, dropping the other controls that share the
    // line.
    line = line.substr(line.find("[" + c.name.substr(0, 20)));
    line = line.substr(0, line.find(']') + 1);
    if (*c.note == '\0') {
      EXPECT_EQ(line, "[" + c.name + "]");
      continue;
    }
    EXPECT_TRUE(line.ends_with(std::string(c.note) + "]")) << line;
    const ImGuiWindow* window = ImGui::FindWindowByName("Sequencer");
    ASSERT_NE(window, nullptr);
    EXPECT_LE(ImGui::CalcTextSize(line.c_str()).x, window->ContentRegionRect.GetWidth()) << "the note in view";
    // Together with the check above, this bounds the text to within 40 pixels of the content
    // width, so cutting far too much fails as well.
    EXPECT_GT(ImGui::CalcTextSize(line.c_str()).x, window->ContentRegionRect.GetWidth() - 40.0f)
        << "as much of the name as the width holds";
  }
  project_->name = "p";
}

TEST_F(TimelineWindowTest, CtrlRightJumpsWithAKeySelectedOrARowSelectedByItsLabel) {
  for (int32_t f : {100, 240, 260, 900}) {
    AddKeyframeValue(&node_->amount, f, {0, 0, 0, 0});
  }
  Sequence& s = sequence_get();
  window_frames(2);
  const timeline::WidgetState& widget = timeline::widget_state();
  // The legend's line of row 0 (the project) and of row 1 (the keyed node).
  const auto click_label = [&](int row) {
    // Rows are 20 pixels high and the extra 10 aims at the middle: row 1 is clicked 30 pixels
    // below content_y.
    ui_->mouse(widget.canvas_x + 20, widget.content_y + 20.0f * static_cast<float>(row) + 10);
    ui_->button(0, true);
    window_frames(1);
    ui_->button(0, false);
    window_frames(1);
  };
  struct Case {
    const char* what;
    int row_before;
    std::vector<SelectedKey> keys;
    int label;  // the row whose label is clicked, -1 for none
    int row_after;
  };
  // In the first case no row is selected before or after, so the selected key alone must be enough
  // for the jump.
  const Case cases[] = {
      {"a key selected and no row", -1, {{&node_->amount, 240}}, -1, -1},
      {"the node's row selected by a click on its label", 0, {}, 1, 1},
      {"the project's row selected by a click on its label", -1, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s.selected_row = c.row_before;
    s.selected_range = -1;
    s.selected_keys = c.keys;
    // The previous case ended on 260, so the clock is put back between the keys at 240 and 260.
    s.SeekToFrame(250);
    window_frames(1);
    if (c.label >= 0) click_label(c.label);
    EXPECT_EQ(s.selected_row, c.row_after);
    // Clicking a label selects the row but must not move the current frame.
    ASSERT_EQ(s.current_frame, 250);

    ui_->mouse(900, 650);  // over the timeline widget
    ui_->modifiers(true, false);
    ui_->key(ImGuiKey_RightArrow, true);
    window_frames(1);
    ui_->key(ImGuiKey_RightArrow, false);
    window_frames(1);
    ui_->modifiers(false, false);
    EXPECT_EQ(s.current_frame, 260);
  }
}

// Time must advance even when the window's contents aren't drawn: 2.5 seconds collapsed gives
// frame 250, and another second hidden gives 350.
TEST_F(TimelineWindowTest, ACollapsedOrHiddenWindowStillStepsTheClock) {
  Sequence& s = sequence_get();
  window_frames(2);
  advance(2.5);
  window_frames(1, /*collapsed=*/true);
  EXPECT_EQ(s.current_frame, 250);
  EXPECT_EQ(sequencer_time().published_frame, 250);

  sequencer_window_visible() = false;
  advance(1.0);
  window_frames(1);
  EXPECT_EQ(sequencer_time().published_frame, 350);
}

// Needs no fixture, as no frame is run: the reset alone must bring the flag back to true.
TEST(TimelineWindowState, TheProcessResetShowsTheWindowAgain) {
  sequencer_window_visible() = false;
  process_state_release();
  EXPECT_TRUE(sequencer_window_visible());
}

TEST_F(TimelineWindowTest, SpacePausesAndResumesTheClock) {
  Sequence& s = sequence_get();
  window_frames(2);
  advance(1.0);
  window_frames(1);
  ASSERT_EQ(s.current_frame, 100);
  ui_->key(ImGuiKey_Space, true);
  window_frames(1);
  ui_->key(ImGuiKey_Space, false);
  EXPECT_TRUE(System::Timer::frame_clock().paused);
  // These 3 seconds pass while paused and must not be caught up later: after resuming, 0.5 seconds
  // gives 100 + 50 = 150, not 450.
  advance(3.0);
  window_frames(1);
  EXPECT_EQ(s.current_frame, 100) << "paused";
  ui_->key(ImGuiKey_Space, true);
  window_frames(1);
  ui_->key(ImGuiKey_Space, false);
  advance(0.5);
  window_frames(1);
  EXPECT_EQ(s.current_frame, 150) << "resumed where it stopped";
}

TEST_F(TimelineWindowTest, LoopingFollowsTheClockInTheWindow) {
  Sequence& s = sequence_get();
  s.loop_start = 100;
  // The loop end is exclusive: 2 seconds lands exactly on frame 200, which already wraps to 100.
  s.loop_end = 200;
  s.loop_enabled = true;
  window_frames(1);
  advance(2.0);
  window_frames(1);
  EXPECT_EQ(s.current_frame, 100) << "frame 200 loops back to the loop start";
}

}  // namespace
