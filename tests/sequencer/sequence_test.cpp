/*
 * Pins down the timeline model: the items that hold ranges for projects and components, the rows
 * listed from them, and the edits a widget makes through row numbers. The tests build projects and
 * nodes with the fixture, then work on the one timeline that sequence_get() returns. Items can be
 * found or added before rows exist, so ranges are often set first; rows reflect the keys present
 * when RebuildRows last ran, so it has to run before a call that takes a row number. Keys sit in
 * tracks looked up by parameter, while the selection names them by parameter and frame, so moving
 * keys must update both.
 */
#include "sequencer/sequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sequencer/keyframes.h"
#include "sequencer/sequencer_time.h"
#include "sequencer_fixture.h"
#include "support/test_env.h"
#include "support/thread_time.h"

namespace {

using seqtest::SequencerFixture;
using testenv::count_of;

// Keeps the order of the list, so comparing the result checks which projects are active and in
// what order, and a failure prints names instead of pointers.
std::vector<std::string> names(const std::vector<Project*>& projects) {
  std::vector<std::string> out;
  for (Project* p : projects) {
    out.push_back(p->name);
  }
  return out;
}

using SequenceModelTest = SequencerFixture;

TEST_F(SequenceModelTest, NewProjectItemHasTheDefaultRangeAndIsAnnouncedOnce) {
  Project* a = add_project("alpha");
  Sequence& s = sequence_get();
  SequenceItem* item = Sequencer::GetSequenceItemForProject(s, a);
  ASSERT_EQ(item->ranges.size(), 1u);
  EXPECT_EQ(item->ranges[0].start, 0);
  EXPECT_EQ(item->ranges[0].end, 300);
  EXPECT_EQ(item->type, 0);
  EXPECT_TRUE(item->expanded);
  EXPECT_EQ(item->component, nullptr);
  EXPECT_EQ(item->project, a);
  // Asking again must give the same item, and the log count below stays at one because only the
  // adding is announced.
  EXPECT_EQ(Sequencer::GetSequenceItemForProject(s, a), item);
  EXPECT_EQ(count_of(log_text(), "New project added to sequencer <alpha>"), 1u);

  // The silent look-up says nothing.
  Project* b = add_project("beta");
  // Adds the item just as the other look-up does; the two differ only in what they log.
  FindOrAddProjectItem(s, b);
  EXPECT_EQ(count_of(log_text(), "New project added to sequencer <beta>"), 0u);
}

TEST_F(SequenceModelTest, ComponentItemsTakeTheNodeTypeAndOnlyTheLoudLookUpWarns) {
  Project* p = add_project("p");
  auto* cam = add_node(p, "cam", 8);
  auto* other = add_node(p, "other", 9);
  Sequence& s = sequence_get();
  SequenceItem* item = FindOrAddComponentItem(s, cam);
  EXPECT_EQ(item->type, 8);
  EXPECT_EQ(item->component, cam);
  // A component item added on its own carries no project. The rows test further down sees the
  // project filled in on items that RebuildRows has listed.
  EXPECT_EQ(item->project, nullptr);
  EXPECT_EQ(Sequencer::GetSequenceItemForComponent(s, cam), item);
  EXPECT_EQ(count_of(log_text(), "Adding new component to the sequencer:cam"), 0u);
  // The first call adds the item and warns; the second finds it, so two calls leave one line in
  // the log.
  Sequencer::GetSequenceItemForComponent(s, other);
  Sequencer::GetSequenceItemForComponent(s, other);
  EXPECT_EQ(count_of(log_text(), "Adding new component to the sequencer:other"), 1u);
}

struct ActiveCase {
  int32_t frame;
  std::vector<std::string> expected;
};

// Ranges are closed at both ends, so two that share a frame are both active there. When no range
// holds the frame, the first listed project stands in, so a non-empty project list gives a
// non-empty answer.
TEST_F(SequenceModelTest, ProjectsAtFrameFollowRangesInListOrder) {
  Project* a = add_project("a");
  Project* b = add_project("b");
  Project* c = add_project("c");
  Sequence& s = sequence_get();
  // Frame 100 ends a's first range and starts b's, so both are expected; 201 is past b's 200 and
  // before a's 500, so it falls back to a.
  FindOrAddProjectItem(s, a)->ranges = {{0, 100}, {500, 600}};
  FindOrAddProjectItem(s, b)->ranges = {{100, 200}};
  FindOrAddProjectItem(s, c)->ranges = {};  // no range: never active

  const std::vector<ActiveCase> cases = {
      {0, {"a"}},         // start included
      {100, {"a", "b"}},  // both ends included, list order
      {101, {"b"}},
      {200, {"b"}},
      {201, {"a"}},  // nothing: the first listed project
      {499, {"a"}},
      {500, {"a"}},  // second range
      {600, {"a"}},
      {5000, {"a"}},
      {-1, {"a"}},
  };
  for (const ActiveCase& tc : cases) {
    EXPECT_EQ(names(GetProjectsAtFrame(tc.frame)), tc.expected) << "frame " << tc.frame;
  }
}

TEST_F(SequenceModelTest, ProjectWithoutItemGetsTheDefaultRangeWhenAsked) {
  Project* a = add_project("a");
  add_project("b");
  Sequence& s = sequence_get();
  // Moves a away from frame 150. The fallback there would be a, the first listed, so getting b
  // proves that b's new default range was used.
  FindOrAddProjectItem(s, a)->ranges = {{400, 500}};
  // b has no item yet: the look-up gives it {0, 300} (with its warning).
  EXPECT_EQ(names(GetProjectsAtFrame(150)), std::vector<std::string>({"b"}));
  EXPECT_EQ(count_of(log_text(), "New project added to sequencer <b>"), 1u);
  EXPECT_EQ(names(GetProjectsAtFrame(450)), std::vector<std::string>({"a"}));
}

TEST_F(SequenceModelTest, NoProjectsGiveNoActiveProject) {
  // With nothing listed there is no first project to fall back on, so the list is empty and the
  // current project is null.
  EXPECT_TRUE(GetProjectsAtFrame(0).empty());
  EXPECT_EQ(GetCurrentProject(), nullptr);
}

TEST_F(SequenceModelTest, CurrentProjectIsTheLastActiveOrTheSelectedRowInPreview) {
  Project* a = add_project("a");
  Project* b = add_project("b");
  Sequence& s = sequence_get();
  FindOrAddProjectItem(s, a)->ranges = {{0, 200}};
  FindOrAddProjectItem(s, b)->ranges = {{100, 300}};
  // Both ranges hold frame 100, giving {a, b}, and the last of these is the current one. At 50
  // only a's range applies.
  s.current_frame = 100;
  EXPECT_EQ(GetCurrentProject(), b);
  s.current_frame = 50;
  EXPECT_EQ(GetCurrentProject(), a);

  // No node is keyed, so the rows are just the projects: a at 0 and b at 1. The frame is still 50,
  // which makes a the timeline's answer for the checks below.
  RebuildRows(s, a);
  s.selected_row = 1;  // b's row
  EXPECT_EQ(GetCurrentProject(), a) << "preview is off";
  sequencer_time().preview_selected_project = true;
  EXPECT_EQ(GetCurrentProject(), b);
  s.selected_row = 7;  // no such row: back to the timeline's answer
  EXPECT_EQ(GetCurrentProject(), a);
}

TEST_F(SequenceModelTest, RowsListEveryProjectAndTheShownProjectsKeyedComponents) {
  Project* first = add_project("first");
  Project* second = add_project("second");
  auto* f1 = add_node(first, "f1");
  auto* s1 = add_node(second, "s1");
  auto* s2 = add_node(second, "s2");
  auto* s3 = add_node(second, "s3");
  AddKeyframe(&f1->amount, 0);
  // s3 is keyed before s1 on purpose: the rows must follow the component list, not the order in
  // which keys were added. s2 has no key yet and so gets no row.
  AddKeyframe(&s3->speed, 10);  // keyed in a sub-branch
  AddKeyframe(&s1->amount, 0);
  Sequence& s = sequence_get();

  RebuildRows(s, second);
  ASSERT_EQ(s.rows.size(), 4u);
  EXPECT_EQ(s.rows[0]->project, first);
  EXPECT_EQ(s.rows[1]->project, second);
  EXPECT_EQ(s.rows[1]->component, nullptr);
  EXPECT_EQ(s.rows[2]->component, s1);
  EXPECT_EQ(s.rows[2]->project, second);
  EXPECT_EQ(s.rows[3]->component, s3);
  EXPECT_EQ(s.rows[3]->project, second);

  // Keying s2 gives it a row at the next rebuild, in component-list order.
  AddKeyframe(&s2->rotation, 5);
  RebuildRows(s, second);
  ASSERT_EQ(s.rows.size(), 5u);
  EXPECT_EQ(s.rows[3]->component, s2);

  // Showing the first project lists only its keyed component.
  RebuildRows(s, first);
  // The shown project's components sit directly below its own row, ahead of the next project. The
  // second project's nodes still have keys but lose their rows.
  ASSERT_EQ(s.rows.size(), 3u);
  EXPECT_EQ(s.rows[1]->component, f1);
  EXPECT_EQ(s.rows[2]->project, second);
  EXPECT_EQ(s.GetItemCount(), 3);
}

TEST_F(SequenceModelTest, LabelsAndColours) {
  Project* p = add_project("show");
  for (const char* n : {"a", "b", "cam"}) {
    AddKeyframe(&add_node(p, n, std::string(n) == "cam" ? 8 : 9)->amount, 0);
  }
  Sequence& s = sequence_get();
  RebuildRows(s, p);
  ASSERT_EQ(s.rows.size(), 4u);
  EXPECT_STREQ(s.GetItemLabel(3), "[03] cam");
  EXPECT_STREQ(s.GetItemLabel(0), "[00] show");
  // Project rows: (0.8, 0.6, 0.45, 1) as 8-bit RGBA, red in the low byte.
  const uint32_t project_colour = 204u | (153u << 8) | (115u << 16) | (255u << 24);
  // 0.45 * 255 is 114.75, so the expected 115 holds only if channels are rounded rather than cut
  // off.
  EXPECT_EQ(s.GetItemColor(0), project_colour);
  uint32_t colour = 0;
  // Each output of GetRange may be null, so a caller can ask for the colour alone.
  s.GetRange(0, 0, nullptr, nullptr, nullptr, &colour);
  EXPECT_EQ(colour, project_colour);
  // Component rows: the category hue at full value for the label, half for the range.
  const uint32_t label = s.GetItemColor(3);
  s.GetRange(3, 0, nullptr, nullptr, nullptr, &colour);
  EXPECT_EQ(label >> 24, 255u);
  for (int shift : {0, 8, 16}) {
    const int full = (label >> shift) & 0xFF;
    const int half = (colour >> shift) & 0xFF;
    // An odd channel has no exact half: 255 gives 127.5, and both 127 and 128 pass.
    EXPECT_NEAR(half, full / 2.0, 1.0) << "channel " << shift;
  }
  EXPECT_NE(s.GetItemColor(3), s.GetItemColor(1)) << "camera and null differ in category";
  EXPECT_STREQ(s.GetItemTypeName(8), "Camera");
  // An unknown type gives an empty string, not null, so the result can be printed as it is.
  EXPECT_STREQ(s.GetItemTypeName(-3), "");
}

TEST_F(SequenceModelTest, ComponentRowsShowTheirProjectsRanges) {
  Project* p = add_project("p");
  auto* n = add_node(p, "n");
  AddKeyframe(&n->amount, 0);
  Sequence& s = sequence_get();
  FindOrAddProjectItem(s, p)->ranges = {{100, 400}, {900, 950}};
  RebuildRows(s, p);
  // A drag on the component row edits no range: its bars are its project's.
  s.SetRangeStart(1, 0, 10);
  EXPECT_EQ(FindOrAddProjectItem(s, p)->ranges[0].start, 100);
  int start = -1, end = -1, type = -1;
  s.GetRange(1, 0, &start, &end, &type, nullptr);
  EXPECT_EQ(start, 100);
  EXPECT_EQ(end, 400);
  // The bars come from the project, but the type is still the component's own.
  EXPECT_EQ(type, 9);
  EXPECT_EQ(s.GetRangeCount(1), 2);
  s.GetRange(1, 1, &start, &end, nullptr, nullptr);
  EXPECT_EQ(start, 900);
  EXPECT_EQ(end, 950);
}

TEST_F(SequenceModelTest, RangeEditsActOnlyOnValidIndices) {
  Project* p = add_project("p");
  Sequence& s = sequence_get();
  RebuildRows(s, p);
  // Row 0 starts with the default range {0, 300}; these two edits make it {20, 40}, and the three
  // invalid ones after them must leave that untouched.
  s.SetRangeStart(0, 0, 20);
  s.SetRangeEnd(0, 0, 40);
  s.SetRangeStart(0, 1, 99);  // no second range
  s.SetRangeEnd(5, 0, 99);    // no such row
  s.SetRangeStart(0, -1, 99);
  const SequenceItem* item = FindOrAddProjectItem(s, p);
  ASSERT_EQ(item->ranges.size(), 1u);
  EXPECT_EQ(item->ranges[0].start, 20);
  EXPECT_EQ(item->ranges[0].end, 40);
  int start = -7;
  s.GetRange(0, 3, &start, nullptr, nullptr, nullptr);
  EXPECT_EQ(start, -7) << "an invalid range leaves the outputs alone";
}

TEST_F(SequenceModelTest, ShiftDragOfAProjectRangeMovesTheListedKeys) {
  Project* p = add_project("p");
  auto* n = add_node(p, "n");
  // This key lies outside the range {100, 400} set below, yet the drag moves it too: the keys
  // shifted are those of the project's components, not just those inside the range.
  AddKeyframeValue(&n->amount, 20, {1, 0, 0, 0});
  AddKeyframeValue(&n->amount, 300, {2, 0, 0, 0});
  AddKeyframeValue(&n->speed, 100, {3, 0, 0, 0});
  Sequence& s = sequence_get();
  FindOrAddProjectItem(s, p)->ranges = {{100, 400}};
  RebuildRows(s, p);

  // The widget moves the range itself; OnRangeMoved moves keys only with Shift.
  s.OnRangeMoved(0, 0, -50, false);
  EXPECT_EQ(keyframe_track_find(&n->amount)->keys[0].frame, 20);

  s.OnRangeMoved(1, 0, -50, true);  // a component row: nothing
  EXPECT_EQ(keyframe_track_find(&n->amount)->keys[0].frame, 20);

  s.OnRangeMoved(0, 0, -50, true);
  const auto& amount = keyframe_track_find(&n->amount)->keys;
  // 20 - 50 would be -30, and frames do not go below 0.
  EXPECT_EQ(amount[0].frame, 0) << "clamped at 0";
  EXPECT_EQ(amount[1].frame, 250);
  EXPECT_EQ(keyframe_track_find(&n->speed)->keys[0].frame, 50);
}

TEST_F(SequenceModelTest, ShiftedKeysThatMeetAtFrameZeroLeaveOneKeyAndTheSelectionFollows) {
  Project* p = add_project("p");
  auto* n = add_node(p, "n");
  AddKeyframeValue(&n->amount, 20, {1, 0, 0, 0});
  AddKeyframeValue(&n->amount, 30, {2, 0, 0, 0});
  AddKeyframeValue(&n->amount, 80, {3, 0, 0, 0});
  Sequence& s = sequence_get();
  RebuildRows(s, p);
  // Shifted by -50, frames 20 and 30 both clamp to 0 and 80 becomes 30. Two selected entries then
  // name the same key, so one must be dropped.
  s.selected_keys = {{&n->amount, 20}, {&n->amount, 30}, {&n->amount, 80}};

  s.OnRangeMoved(0, 0, -50, true);
  const auto& keys = keyframe_track_find(&n->amount)->keys;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].frame, 0);
  EXPECT_EQ(keys[0].v[0], 2.0f) << "the key that came from furthest along keeps frame 0";
  EXPECT_EQ(keys[1].frame, 30);
  ASSERT_EQ(s.selected_keys.size(), 2u);
  EXPECT_EQ(s.selected_keys[0].frame, 0);
  EXPECT_EQ(s.selected_keys[1].frame, 30);
}

// The key selection's upkeep (a Shift drag of a project range, repeated
// entries dropped) costs in proportion to the selection, not its square: a
// selection of 210,000 entries, a third of them repeats.
TEST_F(SequenceModelTest, TheSelectionFollowsAShiftedRangeInOnePass) {
  Project* p = add_project("p");
  auto* n = add_node(p, "n");
  std::vector<Keyframe> keys;
  for (int i = 0; i < 100000; ++i) {
    // The lowest frame is 100, so a shift of -50 clamps nothing and no keys merge; any entry lost
    // from the selection is therefore a repeat.
    keys.push_back({{static_cast<float>(i), 0, 0, 0}, 100 + 2 * i});
  }
  keyframe_track_add_keys(&n->amount, keys);
  keyframe_track_add_keys(&n->speed, keys);
  Sequence& s = sequence_get();
  RebuildRows(s, p);
  for (int i = 0; i < 70000; ++i) {
    Cvar* cvar = i % 2 ? &n->speed : &n->amount;
    s.selected_keys.push_back({cvar, 100 + 2 * i});
    s.selected_keys.push_back({cvar, 100 + 2 * i});  // repeated: dropped
    s.selected_keys.push_back({&n->rotation, i});    // no track: stays where it is
  }
  // This repeat is far from its first entry, so comparing neighbours alone would not find it. Of
  // 210,001 entries, 70,001 are repeats, which leaves 140,000.
  s.selected_keys.push_back({&n->amount, 100});  // repeats the first entry
  // Processor time of this thread, so waiting while other work runs does not count against the
  // limit.
  const double start = testenv::thread_cpu_seconds();
  s.OnRangeMoved(0, 0, -50, true);
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 1.0, "the selection's move"));
  ASSERT_EQ(s.selected_keys.size(), 140000u);
  // Each i leaves two entries, at 2 * i and 2 * i + 1. The odd step makes the samples alternate
  // between amount and speed.
  for (int i = 0; i < 70000; i += 4999) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.selected_keys[2 * i].cvar, i % 2 ? &n->speed : &n->amount) << "first entries kept, in order";
    EXPECT_EQ(s.selected_keys[2 * i].frame, 50 + 2 * i) << "moved with its key";
    EXPECT_EQ(s.selected_keys[2 * i + 1].cvar, &n->rotation);
    EXPECT_EQ(s.selected_keys[2 * i + 1].frame, i);
  }
  EXPECT_EQ(keyframe_track_find(&n->speed)->keys.front().frame, 50);
}

// A row's label reads no more of a long name than it can hold.
TEST_F(SequenceModelTest, ALongNamesLabelIsCutWithoutReadingTheWholeName) {
  Project* p = add_project("p");
  auto* n = add_node(p, std::string(32 << 20, 'n'));
  AddKeyframe(&n->amount, 0);
  Sequence& s = sequence_get();
  RebuildRows(s, p);
  // The prefix takes 5 characters and the name 506, so the label is cut at 511.
  const std::string expected = "[01] " + std::string(506, 'n');
  const double start = testenv::thread_cpu_seconds();
  // Reading the whole name each time would touch about 67 billion bytes over these calls, which
  // the time limit would show.
  for (int frame = 0; frame < 2000; ++frame) {
    ASSERT_EQ(s.GetItemLabel(1), expected);
  }
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 1.0, "2,000 labels of a 32 MB name"));
}

TEST_F(SequenceModelTest, CustomHeightCountsKeyedParametersOfExpandedRows) {
  Project* p = add_project("p");
  auto* n = add_node(p, "n");
  AddKeyframe(&n->amount, 0);
  AddKeyframe(&n->amount, 10);
  AddKeyframe(&n->speed, 0);
  Sequence& s = sequence_get();
  RebuildRows(s, p);
  EXPECT_EQ(s.GetCustomHeight(0), 0u) << "project row";
  EXPECT_EQ(s.GetCustomHeight(1), 30u);
  // ToggleExpanded returns the state after the switch. The row started expanded, so the first call
  // gives false and the height drops to 0 although the keys remain.
  EXPECT_FALSE(s.ToggleExpanded(1));
  EXPECT_EQ(s.GetCustomHeight(1), 0u);
  EXPECT_TRUE(s.ToggleExpanded(1));
  EXPECT_EQ(s.GetCustomHeight(1), 30u);
}

TEST_F(SequenceModelTest, TheTimelineIsMadeOnceOnFirstUse) {
  // sequence_find() only looks and never makes the timeline, so this check has to come before the
  // first sequence_get().
  EXPECT_EQ(sequence_find(), nullptr);
  Sequence& s = sequence_get();
  EXPECT_EQ(sequence_find(), &s);
  EXPECT_EQ(&sequence_get(), &s);
  EXPECT_EQ(s.GetFrameMax(), 300);
  EXPECT_EQ(s.frames_per_second, 100);
  // -1 stands for no selected row, since 0 is a valid one.
  EXPECT_EQ(s.selected_row, -1);
  EXPECT_FLOAT_EQ(s.frame_pixel_width, 0.3f);
}

}  // namespace
