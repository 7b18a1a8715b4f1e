/*
 * Plays mouse and key input into the keyframe lanes of the timeline widget and checks what becomes
 * of the keys, the selection and the drawn ticks. The fixture makes one project with one node; a
 * test keys the node's parameters, draws frames so the lanes exist, then aims the mouse with key_x
 * and lane_top. Rows have to be rebuilt before the widget is drawn, which frames_rebuilt does and
 * the click callbacks do for themselves. Input takes effect in the frame drawn after it, so a
 * press, a move and a release each get their own. Drawing is checked by counting vertices of a
 * colour, four to a tick.
 */
#include "ui/timeline_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sequencer/keyframes.h"
#include "timeline_test_env.h"

namespace timeline_lanes_test {

namespace {

using uitest::TimelineUiTest;
using namespace timeline;

// A project row over one component row with keyed "amount" (and "rotation" where
// a test keys it), frame max 4000, zoom 0.5 pixels per frame.
class TimelineLanesTest : public TimelineUiTest {
 protected:
  static constexpr float kW = 0.5f;
  // Long enough that Ctrl over the content (which fits a short timeline into
  // the view) leaves the zoom alone.
  static constexpr int kFrameMax = 4000;

  void SetUp() override {
    TimelineUiTest::SetUp();
    project_ = add_project("p");
    node_ = add_node(project_, "n");
    Sequence& s = sequence_get();
    // The position helpers below are computed from these two values. A test that changes them has
    // to work out its own positions, as the one with a million keys does.
    s.frame_max = kFrameMax;
    s.frame_pixel_width = kW;
  }
  // Each key's first value is its own frame number. After a drag this tells a moved key from one
  // that was on that frame before: a key at 150 with value 100 came from 100.
  void key(Cvar* cvar, std::vector<int32_t> frames) {
    for (int32_t f : frames) {
      AddKeyframeValue(cvar, f, {static_cast<float>(f), 0, 0, 0});
    }
  }
  // Rows are rebuilt as the window does before the widget runs.
  void frames_rebuilt(int count = 1) {
    for (int i = 0; i < count; ++i) {
      RebuildRows(sequence_get(), project_);
      frames(1);
    }
  }

  // The component row's lane rectangle: it starts 20 pixels below the row's top
  // (the project row above is 20 pixels high), spanning frames 0..max + 1.
  static float lanes_left() { return kLegendWidth + 0.5f * kW; }
  static float lanes_width() { return (kFrameMax + 1) * kW; }
  // Lanes are stacked without gaps, so lane 1 starts kLaneHeight below lane 0. Tests add 7 to get
  // from a lane's top edge into it.
  static float lane_top(int lane) { return row_y(20) + 20 + kLaneHeight * lane; }
  // Frame 0 is at the left edge and kFrameMax at the right one, so frame 100 lies 2000.5 * 100 /
  // 4000, about 50 pixels, to the right of lanes_left(). A fractional frame such as 100.5 aims a
  // little right of the key's own position.
  static float key_x(double frame) { return lanes_left() + lanes_width() * static_cast<float>(frame) / kFrameMax; }

  // The parameter must have a track already, as the result of the lookup is used without a check.
  std::vector<int32_t> frames_of(const Cvar* cvar) {
    std::vector<int32_t> out;
    for (const Keyframe& k : keyframe_track_find(cvar)->keys) {
      out.push_back(k.frame);
    }
    return out;
  }
  // Keeps the order in which keys were selected and does not sort, so expected lists depend on it:
  // adding 100 to a selected 200 gives {200, 100}.
  std::vector<int32_t> selection() {
    std::vector<int32_t> out;
    for (const SelectedKey& k : sequence_get().selected_keys) {
      out.push_back(k.frame);
    }
    return out;
  }

  Project* project_ = nullptr;
  seqtest::TestNode* node_ = nullptr;
};

TEST_F(TimelineLanesTest, ClickSemantics) {
  struct Case {
    const char* what;
    std::vector<int32_t> selected_before;
    bool ctrl, shift;
    float click_x;
    std::vector<int32_t> selected_after;
  };
  // At half a pixel a frame, one pixel past key_x(100) is still on that key's tick, while frame
  // 150 is 25 pixels from either key and counts as empty space.
  const Case cases[] = {
      {"plain click selects only that key", {200}, false, false, key_x(100) + 1, {100}},
      {"ctrl click on a selected key removes it", {100, 200}, true, false, key_x(100) + 1, {200}},
      {"ctrl click on another key adds it", {200}, true, false, key_x(100) + 1, {200, 100}},
      {"shift click changes nothing", {200}, false, true, key_x(100) + 1, {200}},
      {"plain click on empty lane space clears", {100}, false, false, key_x(150), {}},
  };
  key(&node_->amount, {100, 200});
  frames_rebuilt(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sequence& s = sequence_get();
    s.selected_keys.clear();
    for (int32_t f : c.selected_before) {
      s.selected_keys.push_back({&node_->amount, f});
    }
    // Reset along with the selection, so that no request left by the case before reaches this one.
    s.clear_selection_pending = false;
    ui_->modifiers(c.ctrl, c.shift);
    ui_->click(c.click_x, lane_top(0) + 7, [&] {
      RebuildRows(s, project_);
      draw_widget();
    });
    ui_->modifiers(false, false);
    EXPECT_EQ(selection(), c.selected_after);
    EXPECT_EQ(frames_of(&node_->amount), (std::vector<int32_t>{100, 200})) << "a click moves no key";
  }
}

TEST_F(TimelineLanesTest, DraggingTwoKeysBy50FramesKeepsThemSorted) {
  key(&node_->amount, {100, 200, 400});
  frames_rebuilt(2);
  Sequence& s = sequence_get();
  // Only these two are selected, so 400 has to stay where it is while they move.
  s.selected_keys = {{&node_->amount, 100}, {&node_->amount, 200}};
  // Shift press on a selected key: the selection stays and the drag starts.
  ui_->modifiers(false, true);
  ui_->mouse(key_x(100.5), lane_top(0) + 7);
  ui_->button(0, true);
  frames_rebuilt(1);
  EXPECT_TRUE(s.key_drag_active);
  // From 100.5 to 150.5 is 25 pixels, or 50 frames. Both keys move by that distance and not to the
  // mouse, which takes 200 to 250.
  ui_->mouse(key_x(150.5), lane_top(0) + 7);
  frames_rebuilt(1);
  ui_->button(0, false);
  frames_rebuilt(1);
  EXPECT_EQ(frames_of(&node_->amount), (std::vector<int32_t>{150, 250, 400}));
  EXPECT_EQ(selection(), (std::vector<int32_t>{150, 250}));
  EXPECT_FALSE(s.key_drag_active);
}

TEST_F(TimelineLanesTest, ADragOntoAnOccupiedFrameReplacesThatKey) {
  key(&node_->amount, {100, 150, 200});
  frames_rebuilt(2);
  Sequence& s = sequence_get();
  ui_->mouse(key_x(100.5), lane_top(0) + 7);
  ui_->button(0, true);
  frames_rebuilt(1);
  // A plain press on an unselected key selects it in that same frame, so the drag that follows has
  // something to move.
  ASSERT_EQ(selection(), (std::vector<int32_t>{100}));
  ui_->mouse(key_x(150.5), lane_top(0) + 7);
  frames_rebuilt(1);
  ui_->button(0, false);
  frames_rebuilt(1);
  EXPECT_EQ(frames_of(&node_->amount), (std::vector<int32_t>{150, 200}));
  EXPECT_EQ(keyframe_track_find(&node_->amount)->keys[0].v[0], 100.0f) << "the moved key's value";
  EXPECT_EQ(selection(), (std::vector<int32_t>{150}));
  (void)s;
}

// A key dragged over another one, step by step, replaces only the key where the
// drag ends: the keys it passed over are all still there.
TEST_F(TimelineLanesTest, AKeyDraggedAcrossOthersReplacesOnlyWhereTheDragEnds) {
  struct Case {
    const char* what;
    std::vector<double> steps;  // mouse frames while the button is held
    std::vector<int32_t> after;
    std::vector<int32_t> selected;
  };
  // Each distance is taken from where the press was, not from the last step: 260.5 - 100.5 moves
  // the key from 100 to 260. In the second case the distance is back to 0 at the end, and 150 is
  // there again although the key had been on it.
  const Case cases[] = {
      {"across 150 and 200 to 260", {150.5, 175.5, 200.5, 260.5}, {150, 200, 250, 260}, {260}},
      {"onto 150, then back to the start", {150.5, 100.5}, {100, 150, 200, 250}, {100}},
      {"across 150, ending on 200", {150.5, 200.5}, {150, 200, 250}, {200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Brings back the four keys with their first values for each case. The selection is not
    // cleared, since the press on 100 leaves just that key selected.
    keyframe_tracks_test_clear();
    key(&node_->amount, {100, 150, 200, 250});
    frames_rebuilt(2);
    ui_->mouse(key_x(100.5), lane_top(0) + 7);
    ui_->button(0, true);
    frames_rebuilt(1);
    for (double frame : c.steps) {
      ui_->mouse(key_x(frame), lane_top(0) + 7);
      frames_rebuilt(1);
    }
    ui_->button(0, false);
    frames_rebuilt(1);
    EXPECT_EQ(frames_of(&node_->amount), c.after);
    EXPECT_EQ(selection(), c.selected);
    for (const Keyframe& k : keyframe_track_find(&node_->amount)->keys) {
      // selected[0] is the frame the dragged key ended on. That key must still carry 100; every
      // other key must carry its own frame number, which shows it was neither overwritten nor
      // moved.
      const bool moved = k.frame == c.selected[0];
      EXPECT_EQ(k.v[0], moved ? 100.0f : static_cast<float>(k.frame)) << k.frame;
    }
  }
}

TEST_F(TimelineLanesTest, DeleteRemovesSelectedKeysOnlyWithTheMouseOverTheLanes) {
  key(&node_->amount, {100, 200});
  frames_rebuilt(2);
  Sequence& s = sequence_get();
  struct Case {
    const char* what;
    float x, y;
    std::vector<int32_t> left;
  };
  // The order matters: the first case must leave both keys for the second to delete from. Frame
  // 600 is 200 pixels past the last key, so the mouse has to be over the lanes but not on the key.
  const Case cases[] = {
      {"outside the widget's content", 1250, 700, {100, 200}},
      {"over the lanes", key_x(600), lane_top(0) + 7, {200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s.selected_keys = {{&node_->amount, 100}};
    ui_->mouse(c.x, c.y);
    // Draws a frame with the mouse at its new place before Delete goes down.
    frames_rebuilt(1);
    ui_->key(ImGuiKey_Delete, true);
    frames_rebuilt(1);
    ui_->key(ImGuiKey_Delete, false);
    frames_rebuilt(1);
    EXPECT_EQ(frames_of(&node_->amount), c.left);
  }
  EXPECT_TRUE(s.selected_keys.empty());
}

TEST_F(TimelineLanesTest, SphericalSwitchOnlyForRotationParameters) {
  // "Rotate" and "Rotation" share their first letters, so the pair shows that a common beginning
  // is not enough for a match.
  Cvar rotate;
  rotate.name = "Rotate";
  EXPECT_FALSE(is_rotation_parameter(rotate));
  rotate.name = "Rotation";
  EXPECT_TRUE(is_rotation_parameter(rotate));
  EXPECT_TRUE(is_rotation_parameter(node_->rotation));

  key(&node_->amount, {0});
  key(&node_->rotation, {0});
  frames_rebuilt(2);
  // Lane 0 is "amount", lane 1 "rotation"; the switch sits 80 pixels left of the
  // legend's right edge.
  const float switch_x = kLegendWidth - 80 + 5;
  // The same spot in the lane of a parameter that is no rotation must do nothing.
  ui_->click(switch_x, lane_top(0) + 7, [&] { RebuildRows(sequence_get(), project_); draw_widget(); });
  EXPECT_FALSE(keyframe_track_find(&node_->amount)->spherical);
  ui_->click(switch_x, lane_top(1) + 7, [&] { RebuildRows(sequence_get(), project_); draw_widget(); });
  EXPECT_TRUE(keyframe_track_find(&node_->rotation)->spherical);
}

TEST_F(TimelineLanesTest, LegendBoxesToggleEvaluationAndCycleInterpolation) {
  key(&node_->amount, {0});
  frames_rebuilt(2);
  KeyframeTrack* track = keyframe_track_find(&node_->amount);
  // Takes an x only, as all the boxes are in the legend of lane 0. Measured from the legend's
  // right edge, 105 to the left is the switch for active, 125 the name and 90 the interpolation.
  auto click = [&](float x) { ui_->click(x, lane_top(0) + 7, [&] { RebuildRows(sequence_get(), project_); draw_widget(); }); };
  click(kLegendWidth - 105);
  EXPECT_FALSE(track->active);
  EXPECT_TRUE(track->highlighted) << "a switch click leaves the name's highlight alone";
  click(kLegendWidth - 125);
  EXPECT_FALSE(track->highlighted) << "a click on the name";
  EXPECT_FALSE(track->active);
  struct Step {
    bool interpolated, linear;
  };
  // Two flags hold three modes: Spline is interpolated alone, Linear is linear alone, None is
  // neither. The track starts as Spline, so the first click gives Linear and the third is back at
  // the start.
  const Step cycle[] = {{false, true}, {false, false}, {true, false}};  // Spline -> Linear -> None -> Spline
  for (const Step& step : cycle) {
    click(kLegendWidth - 90);
    EXPECT_EQ(track->interpolated, step.interpolated);
    EXPECT_EQ(track->linear, step.linear);
  }
}

TEST_F(TimelineLanesTest, CompactRowsShowOnlyKeysInsideTheirRanges) {
  // 300 and 301 lie on either side of the end of the project's range, whose last frame still
  // counts as inside.
  key(&node_->amount, {0, 300, 301});
  frames_rebuilt(1);
  Sequence& s = sequence_get();
  ASSERT_EQ(s.GetItemCount(), 2);
  s.ToggleExpanded(1);
  int ticks = 0;
  ui_->frame([&] {
    // A list of its own holds nothing but what lanes_draw_compact adds, so the count isn't mixed
    // with the rest of the frame.
    ImDrawList list(ImGui::GetDrawListSharedData());
    // A new list has no draw command or clip rectangle yet; the reset and the push below supply
    // them before anything is drawn into it.
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    const ImRect rect(300, 40, 800, 60);
    lanes_draw_compact(s, 1, &list, rect, rect, true);
    for (const ImDrawVert& v : list.VtxBuffer) {
      ticks += v.col == kCompactKeyColor ? 1 : 0;
    }
  });
  // A tick is a filled rectangle of four vertices, so two ticks are 8 counted vertices.
  EXPECT_EQ(ticks / 4, 2) << "keys at 0 and 300, not at 301";
}

// A lane draws one tick per pixel column at most: keys a pixel or more apart
// each get a tick, keys closer than that share one, lit when any of them is
// selected; keys out of view draw nothing.
TEST_F(TimelineLanesTest, TicksOnePerPixelLitWhenAKeyUnderThemIsSelected) {
  struct Case {
    const char* what;
    std::vector<int32_t> keys;
    std::vector<int32_t> selected;
    int ticks, lit;
  };
  // At half a pixel a frame, keys 100 frames apart are 50 pixels apart, while 100 and 101 are half
  // a pixel apart and share a tick. Frame 3000 lies 1500 pixels into the lane, out of view.
  const Case cases[] = {
      {"keys apart, one selected", {100, 200, 300}, {200}, 3, 1},
      {"neighbours share a tick, lit by the second", {100, 101}, {101}, 1, 1},
      {"neighbours, none selected", {100, 101}, {}, 1, 0},
      {"a key right of the view", {100, 3000}, {}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    keyframe_tracks_test_clear();
    key(&node_->amount, c.keys);
    Sequence& s = sequence_get();
    s.selected_keys.clear();
    for (int32_t f : c.selected) {
      s.selected_keys.push_back({&node_->amount, f});
    }
    costed_frame(project_);
    int plain = 0, lit = 0;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        plain += v.col == kKeyColor ? 1 : 0;
        lit += v.col == kSelectedKeyColor ? 1 : 0;
      }
    }
    // A shared tick is drawn in one colour, lit or plain, so the sum counts it once.
    EXPECT_EQ((plain + lit) / 4, c.ticks);
    EXPECT_EQ(lit / 4, c.lit);
  }
}

// Keys closer together than a tick's hit box are each taken by a click, in
// frame order, as if clicked in turn.
TEST_F(TimelineLanesTest, AClickTakesEveryKeyUnderItInTurn) {
  struct Case {
    const char* what;
    std::vector<int32_t> selected_before;
    bool ctrl;
    std::vector<int32_t> selected_after;
  };
  // The three keys lie within one pixel, so a click at 101 is on all of them. With Ctrl and {400,
  // 101} selected, 100 is added, 101 removed and 102 added, which gives {400, 100, 102}. Without
  // Ctrl each key in turn replaces the selection, and 102 comes last.
  const Case cases[] = {
      {"a plain click selects the last", {400}, false, {102}},
      {"ctrl toggles each", {400, 101}, true, {400, 100, 102}},
  };
  key(&node_->amount, {100, 101, 102, 400});
  frames_rebuilt(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sequence& s = sequence_get();
    s.selected_keys.clear();
    for (int32_t f : c.selected_before) {
      s.selected_keys.push_back({&node_->amount, f});
    }
    ui_->modifiers(c.ctrl, false);
    ui_->click(key_x(101), lane_top(0) + 7, [&] {
      RebuildRows(s, project_);
      draw_widget();
    });
    ui_->modifiers(false, false);
    EXPECT_EQ(selection(), c.selected_after);
    EXPECT_EQ(frames_of(&node_->amount), (std::vector<int32_t>{100, 101, 102, 400})) << "a click moves no key";
  }
}

TEST_F(TimelineLanesTest, CompactTicksAreTheKeysInsideAnyRange) {
  struct Case {
    const char* what;
    std::vector<FrameRange> ranges;
    std::vector<int32_t> keys;
    int ticks;
  };
  // In the first case the ranges cover 0 to 200 and 500 to 600, so 0, 150 and 550 are drawn, each
  // once though ranges overlap. In the second both 50 and 100 are inside, as a range includes its
  // first and last frame.
  const Case cases[] = {
      {"unsorted, overlapping", {{500, 600}, {0, 100}, {50, 200}}, {0, 150, 250, 550, 700}, 3},
      {"touching ranges", {{0, 99}, {100, 200}}, {50, 100, 300}, 2},
      {"a range that ends before it starts holds nothing", {{300, 100}, {1000, 1100}}, {200, 1050}, 1},
      {"no range", {}, {0, 100}, 0},
      {"a key between two ranges, one pixel from each", {{0, 100}, {116, 200}}, {108}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    keyframe_tracks_test_clear();
    key(&node_->amount, c.keys);
    Sequence& s = sequence_get();
    FindOrAddProjectItem(s, project_)->ranges = c.ranges;
    RebuildRows(s, project_);
    ASSERT_EQ(s.GetItemCount(), 2);
    // Set, not toggled, so the row is collapsed in each case whatever state the one before left it
    // in.
    s.row(1)->expanded = false;
    int ticks = 0;
    ui_->frame([&] {
      ImDrawList list(ImGui::GetDrawListSharedData());
      list._ResetForNewFrame();
      list.PushClipRectFullScreen();
      const ImRect rect(300, 40, 800, 60);  // 8 frames a pixel
      lanes_draw_compact(s, 1, &list, rect, rect, true);
      for (const ImDrawVert& v : list.VtxBuffer) {
        ticks += v.col == kCompactKeyColor ? 1 : 0;
      }
    });
    EXPECT_EQ(ticks / 4, c.ticks);
  }
}

// A million keys of one parameter and 200,000 ranges of its project: each
// frame (expanded, while a drag moves 10,000 selected keys, Delete, then
// collapsed) is drawn within the bound of time and vertices.
TEST_F(TimelineLanesTest, AMillionKeysAndManyRangesCostWhatIsInView) {
  Sequence& s = sequence_get();
  s.frame_max = 2000000;
  s.frame_pixel_width = kZoomMin;  // 100 frames a pixel
  widget_state() = WidgetState{};
  std::vector<Keyframe> keys(1000000);
  for (size_t i = 0; i < keys.size(); ++i) {
    // One key on every even frame from 0 to 1,999,998, its value equal to its frame, as key() does
    // it.
    keys[i] = {{static_cast<float>(2 * i), 0, 0, 0}, static_cast<int32_t>(2 * i)};
  }
  keyframe_track_add_keys(&node_->amount, keys);
  std::vector<FrameRange>& ranges = FindOrAddProjectItem(s, project_)->ranges;
  ranges.clear();
  for (int i = 0; i < 200000; ++i) {
    // Ranges 0 to 4, 10 to 14 and so on, with gaps between them, so neighbours can't be merged
    // into one.
    ranges.push_back({10 * i, 10 * i + 4});
  }
  auto check_frame = [&](const char* what) {
    const FrameCost cost = costed_frame(project_);
    // A failed ASSERT leaves this lambda only; the test goes on with its next step.
    ASSERT_TRUE(within_frame_bound(cost, what));
    EXPECT_LT(cost.vertices, kFrameVertices) << what;
  };
  check_frame("first");
  check_frame("expanded");

  // 10,000 keys selected over the whole track; Shift on one of them starts
  // the drag without changing the selection.
  for (int j = 0; j < 10000; ++j) {
    // Multiples of 200 up to 1,999,800 are all even, so each selected frame has a key.
    s.selected_keys.push_back({&node_->amount, 200 * j});
  }
  const float lane_x0 = kLegendWidth + 0.5f * kZoomMin;
  const float lane_width = (2000000 + 1) * kZoomMin;
  // Divides in double and narrows the quotient afterwards, as frames here run into the millions.
  auto x_of = [&](double frame) { return lane_x0 + lane_width * static_cast<float>(frame / 2000000.0); };
  ui_->modifiers(false, true);
  ui_->mouse(x_of(20000), lane_top(0) + 7);
  ui_->button(0, true);
  check_frame("press");
  // Ten pixels at 100 frames a pixel is about 1000 frames.
  ui_->mouse(x_of(20000) + 10, lane_top(0) + 7);
  check_frame("drag");
  ui_->button(0, false);
  check_frame("release");
  ui_->modifiers(false, false);
  ASSERT_EQ(s.selected_keys.size(), 10000u);
  // The first selected key started at frame 0, so its frame now is the distance the whole
  // selection moved. The checks below use it and do not assume exactly 1000.
  const int32_t moved = s.selected_keys[0].frame;
  ASSERT_GT(moved, 0) << "the drag moved the selection";
  const std::vector<Keyframe>& track = keyframe_track_find(&node_->amount)->keys;
  for (size_t i = 1; i < track.size(); ++i) {
    ASSERT_LT(track[i - 1].frame, track[i].frame) << "sorted, one key a frame";
  }
  for (int j = 0; j < 10000; j += 999) {
    // The binary search relies on the sorted order checked just above.
    const auto at = std::lower_bound(track.begin(), track.end(), 200 * j + moved,
                                     [](const Keyframe& k, int32_t f) { return k.frame < f; });
    ASSERT_NE(at, track.end());
    EXPECT_EQ(at->frame, 200 * j + moved);
    EXPECT_EQ(at->v[0], static_cast<float>(200 * j)) << "the moved key, not the one it replaced";
    EXPECT_EQ(s.selected_keys[j].frame, 200 * j + moved) << "the selection follows";
  }

  // track refers to the live keys, so the size has to be copied before Delete shrinks it.
  const size_t before_delete = track.size();
  ui_->key(ImGuiKey_Delete, true);
  check_frame("delete");
  ui_->key(ImGuiKey_Delete, false);
  EXPECT_EQ(track.size(), before_delete - 10000);
  EXPECT_TRUE(s.selected_keys.empty());

  s.row(1)->expanded = false;
  check_frame("collapsed");
  check_frame("collapsed again");
}

}  // namespace

}  // namespace timeline_lanes_test
