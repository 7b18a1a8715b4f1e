#include "ui/param_editor.h"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "param_test_env.h"
#include "sequencer/sequencer_time.h"
#include "support/thread_time.h"
#include "system/cmdline.h"
#include "system/event_log.h"
#include "ui/icon_glyphs.h"

namespace {

using seqtest::events;
using uitest::ParamNode;

class ParamEditorTest : public uitest::ParamUiTest {
 protected:
  void SetUp() override {
    ParamUiTest::SetUp();
    node_ = add_param_node("n");
  }
  // One row drawn through a branch without owner: no prefix column, the widget
  // starts at the window's origin.
  std::function<void()> loose_row(Cvar* cvar) {
    return [this, cvar] { last_ = ui_handle_cvar_tree_node_cvar(&loose_, cvar) || last_; };
  }
  // One row of the node's root branch (expose toggle and "K" first).
  std::function<void()> root_row(Cvar* cvar) {
    return [this, cvar] { last_ = ui_handle_cvar_tree_node_cvar(&node_->root, cvar) || last_; };
  }
  // The x where the widget of a root row starts: after the toggle and the "K"
  // button (or their empty items).
  static float prefix_width(bool keyable) {
    return ImGui::CalcTextSize(kIconCircle).x + (keyable ? ImGui::CalcTextSize("K").x : 16.0f);
  }
  static constexpr float kHalf = 300.0f;  // half the 600-pixel window

  ParamNode* node_ = nullptr;
  CvarTreeNode loose_{"loose"};
  bool last_ = false;
};

// An int stored with a fraction (a hand-edited file) is shown as the integer
// it is read as and keeps its stored value until edited: showing a node
// changes nothing that is saved.
TEST_F(ParamEditorTest, AnIntShowsItsIntegerKeepsItsFractionUntilEditedAndChangesOnlyOnEnter) {
  node_->count.value[0] = 2.7f;
  frames(loose_row(&node_->count));
  std::string shown;
  const std::function<void()> row = loose_row(&node_->count);
  ui_->frame([&] {
    shown = uitest::logged_text([&] {
      uitest::begin_test_window("params", ImVec2(600, 600));
      row();
      uitest::end_test_window();
    });
  });
  EXPECT_NE(shown.find("{ 2 }"), std::string::npos) << shown;
  EXPECT_EQ(node_->count.value[0], 2.7f) << "shown, not stored";
  EXPECT_FALSE(last_) << "drawing is no edit";

  click(5, 5, loose_row(&node_->count));
  ui_->modifiers(true, false);
  type_key(ImGuiKey_A, loose_row(&node_->count));  // select all
  ui_->modifiers(false, false);
  ImGui::GetIO().AddInputCharacter('7');
  frames(loose_row(&node_->count));
  EXPECT_FALSE(last_) << "typing does not commit";
  type_key(ImGuiKey_Enter, loose_row(&node_->count));
  EXPECT_TRUE(last_);
  EXPECT_EQ(node_->count.value[0], 7.0f);
}

// A bool stored between its steps shows as the node reads it (unchecked at a
// half) and keeps its stored value until the user ticks it.
TEST_F(ParamEditorTest, ABoolStoredAsHalfShowsUncheckedAndIsWrittenByAClick) {
  node_->enabled.value[0] = 0.5f;
  frames(loose_row(&node_->enabled));
  std::string shown;
  const std::function<void()> row = loose_row(&node_->enabled);
  ui_->frame([&] {
    shown = uitest::logged_text([&] {
      uitest::begin_test_window("params", ImVec2(600, 600));
      row();
      uitest::end_test_window();
    });
  });
  EXPECT_NE(shown.find("[ ]"), std::string::npos) << shown;
  EXPECT_EQ(node_->enabled.value[0], 0.5f) << "shown, not stored";
  EXPECT_FALSE(last_);
  click(5, 5, loose_row(&node_->enabled));
  EXPECT_TRUE(last_);
  EXPECT_EQ(node_->enabled.value[0], 1.0f);
}

TEST_F(ParamEditorTest, AButtonIsOneForTheFrameOfThePressOnly) {
  std::vector<float> values;
  std::vector<bool> changed;
  auto body = [&] {
    changed.push_back(ui_handle_cvar_tree_node_cvar(&loose_, &node_->press));
    values.push_back(node_->press.value[0]);
  };
  node_->press.value[0] = 1.0f;  // left over in a loaded file
  frames(body);
  click(5, 5, body);
  frames(body);
  EXPECT_EQ(values, (std::vector<float>{0, 0, 0, 1, 0}));
  EXPECT_EQ(changed, (std::vector<bool>{false, false, false, true, false}));
}

TEST_F(ParamEditorTest, AnEnumBeyondItsItemsKeepsItsValueUntilAnItemIsChosen) {
  node_->mode.value[0] = 7.0f;
  frames(loose_row(&node_->mode), 2);
  EXPECT_EQ(node_->mode.value[0], 7.0f);
  EXPECT_FALSE(last_);
  click(5, 5, loose_row(&node_->mode));
  frames(loose_row(&node_->mode));  // the list takes its place in its second frame
  ImGuiWindow* popup = combo_popup();
  ASSERT_NE(popup, nullptr);
  ASSERT_TRUE(popup->Active);
  EXPECT_EQ(node_->mode.value[0], 7.0f) << "opening the list changes nothing";
  click(popup->Pos.x + 5, popup->Pos.y + popup->WindowPadding.y + 13 * 1 + 6, loose_row(&node_->mode));
  EXPECT_TRUE(last_);
  EXPECT_EQ(node_->mode.value[0], 1.0f);
}

TEST_F(ParamEditorTest, ASliderEditsWithinItsRangeAndTheResetButtonRestoresTheDefault) {
  click(kHalf - 1, 5, loose_row(&node_->slider));
  EXPECT_TRUE(last_);
  EXPECT_FLOAT_EQ(node_->slider.value[0], 10.0f);
  last_ = false;
  click(kHalf + 2, 5, loose_row(&node_->slider));
  EXPECT_TRUE(last_);
  EXPECT_EQ(node_->slider.value[0], 1.0f);
}

TEST_F(ParamEditorTest, AColourComponentFollowsADrag) {
  frames(loose_row(&node_->tint));
  ui_->mouse(5, 5);
  frames(loose_row(&node_->tint));
  ui_->button(0, true);
  frames(loose_row(&node_->tint));
  ui_->mouse(60, 5);
  frames(loose_row(&node_->tint), 2);
  ui_->button(0, false);
  frames(loose_row(&node_->tint));
  EXPECT_TRUE(last_);
  EXPECT_GT(node_->tint.value[0], 1.0f) << "high dynamic range: not clamped to 1";
  EXPECT_EQ(node_->tint.value[1], 1.0f);
}

TEST_F(ParamEditorTest, EditsOnAKeyFrameUpdateTheKeyAndEditsElsewhereAddNone) {
  struct Case {
    const char* what;
    std::vector<Keyframe> before;
    int32_t frame;
    bool press_k;
    std::vector<std::pair<int32_t, float>> after;  // frame, first value word
  };
  const Case cases[] = {
      {"on the key: the key takes the edit", {{{1, 0, 0, 0}, 10}}, 10, false, {{10, 10.0f}}},
      {"a frame after the key: no key added", {{{1, 0, 0, 0}, 10}}, 11, false, {{10, 1.0f}}},
      {"a frame before the key: no key added", {{{1, 0, 0, 0}, 10}}, 9, false, {{10, 1.0f}}},
      {"no keys: none added", {}, 5, false, {}},
      {"K keys the current value", {{{4, 0, 0, 0}, 10}}, 20, true, {{10, 4.0f}, {20, 1.0f}}},
  };
  const float slider_x = prefix_width(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    keyframe_tracks_test_clear();  // each case starts without tracks
    node_->slider.value[0] = 1.0f;
    node_->slider.uuid = 0;
    for (const Keyframe& k : c.before) AddKeyframeValue(&node_->slider, k.frame, {k.v[0], 0, 0, 0});
    sequence_get().current_frame = c.frame;
    last_ = false;
    if (c.press_k) {
      click(ImGui::CalcTextSize(kIconCircle).x + 2, 5, root_row(&node_->slider));
      EXPECT_FALSE(last_) << "keying is no edit";
      EXPECT_NE(node_->slider.uuid, 0u);
    } else {
      click(slider_x + kHalf - 1, 5, root_row(&node_->slider));
      EXPECT_TRUE(last_);
      EXPECT_FLOAT_EQ(node_->slider.value[0], 10.0f) << "the live value changes in every case";
    }
    std::vector<std::pair<int32_t, float>> after;
    if (const KeyframeTrack* track = keyframe_track_find(&node_->slider)) {
      for (const Keyframe& k : track->keys) after.emplace_back(k.frame, k.v[0]);
    }
    EXPECT_EQ(after, c.after);
  }
}

// A number typed past the float range with Ctrl+click (a slider's typed text is
// not held to its range) is stored as the nearest finite number, and so is the
// key the edit updates on its frame; it is said once, naming the node and the
// parameter. The value was stored as an infinity, saved as null, and the next
// start refused the graph and the timeline.
TEST_F(ParamEditorTest, ANumberTypedPastTheFloatRangeIsStoredAndKeyedFinite) {
  struct Case {
    const char* what;
    bool slider;  // else the vector "offset", its x
    const char* typed;
    float stored;
    const char* said;
  };
  const Case cases[] = {
      {"a slider, past the top", true, "1e39", FLT_MAX, "Node <a slider, past the top>: parameter <slider> was inf"},
      {"a slider, past the bottom", true, "-1e39", -FLT_MAX,
       "Node <a slider, past the bottom>: parameter <slider> was -inf"},
      {"a vector's x", false, "1e39", FLT_MAX, "Node <a vector's x>: parameter <offset> x was inf"},
  };
  const int32_t frame = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParamNode* node = add_param_node(c.what);
    Cvar* cvar = c.slider ? &node->slider : &node->offset;
    sequence_get().current_frame = frame;
    if (c.slider) AddKeyframeValue(cvar, frame, {1, 0, 0, 0});
    const auto row = [&] { ui_handle_cvar_tree_node_cvar(&node->root, cvar); };
    const std::string before = event_log_buffer().text;
    ui_->modifiers(true, false);
    click(prefix_width(c.slider) + 5, 5, row);
    ui_->modifiers(false, false);
    for (const char* typed = c.typed; *typed; ++typed) ImGui::GetIO().AddInputCharacter(*typed);
    frames(row);
    type_key(ImGuiKey_Enter, row);
    frames(row);
    EXPECT_EQ(cvar->value[0], c.stored);
    if (c.slider) {
      const KeyframeTrack* track = keyframe_track_find(cvar);
      ASSERT_NE(track, nullptr);
      ASSERT_EQ(track->keys.size(), 1u);
      EXPECT_EQ(track->keys[0].v[0], c.stored) << "the key on the frame took the edit";
    }
    const std::string said = event_log_buffer().text.substr(before.size());
    EXPECT_EQ(testenv::count_of(said, c.said), 1u) << said;
    EXPECT_EQ(testenv::count_of(said, "\n"), 1u) << "said once, not once a frame: " << said;
  }
}

// An editor run evaluates the timeline every frame, paused or not. A keyed value
// set away from its key frames stays while the timeline stays on its frame, so
// "move, set, K" keys what was set; once the frame changes the track takes over
// again. A player run keeps writing the track's value.
TEST_F(ParamEditorTest, AnEditOffTheKeysStaysUntilTheFrameChangesSoKKeysIt) {
  struct CommandLine {
    explicit CommandLine(bool editor) {
      static const char* const editor_args[] = {"kestrune", "-ui"};
      cmdlineSet(editor ? 2 : 1, editor_args);
    }
    ~CommandLine() { cmdlineSet(0, nullptr); }
  };
  sequencer_time().export_variables = true;
  Sequence& s = sequence_get();
  const float slider_x = prefix_width(true);
  auto editor_frame = [&] {
    EvaluateSequence(static_cast<double>(s.current_frame) + 0.5);
    root_row(&node_->slider)();
  };
  for (bool editor : {true, false}) {
    SCOPED_TRACE(editor ? "editor run" : "player run");
    const CommandLine command_line(editor);
    keyframe_tracks_test_clear();
    AddKeyframeValue(&node_->slider, 0, {1, 0, 0, 0});
    AddKeyframeValue(&node_->slider, 100, {3, 0, 0, 0});
    keyframe_track_find(&node_->slider)->linear = true;
    s.SeekToFrame(50);
    SequencerClockStep();
    frames(editor_frame, 2);
    EXPECT_NEAR(node_->slider.value[0], 2.0f, 0.05f) << "the track's value at frame 50";

    click(slider_x + kHalf - 1, 5, editor_frame);
    frames(editor_frame, 3);
    if (!editor) {
      EXPECT_NEAR(node_->slider.value[0], 2.0f, 0.05f) << "the track writes its value every frame";
      continue;
    }
    EXPECT_FLOAT_EQ(node_->slider.value[0], 10.0f) << "the edit stays while the frame does";

    s.SeekToFrame(60);  // the frame changes: the track's value again
    SequencerClockStep();
    frames(editor_frame, 2);
    EXPECT_NEAR(node_->slider.value[0], 2.2f, 0.05f);

    s.SeekToFrame(50);
    SequencerClockStep();
    frames(editor_frame);
    click(slider_x + kHalf - 1, 5, editor_frame);
    click(ImGui::CalcTextSize(kIconCircle).x + 2, 5, editor_frame);  // "K"
    std::vector<std::pair<int32_t, float>> keys;
    for (const Keyframe& k : keyframe_track_find(&node_->slider)->keys) keys.emplace_back(k.frame, k.v[0]);
    EXPECT_EQ(keys, (std::vector<std::pair<int32_t, float>>{{0, 1.0f}, {50, 10.0f}, {100, 3.0f}}));
    frames(editor_frame, 2);
    EXPECT_FLOAT_EQ(node_->slider.value[0], 10.0f);
  }
}

// "K" coloured as keyed reads as if the keys worked: while the Sequencer's
// "Export Variables" is off the frame applies none of them, and hovering the
// "K" of a keyed parameter says so. Nothing is said while the keys play, nor for
// a parameter without keys.
TEST_F(ParamEditorTest, AKeyedParameterSaysOnItsKWhenItsKeysDoNotPlay) {
  struct Case {
    const char* what;
    bool keyed;
    bool export_variables;
    bool said;
  };
  const Case cases[] = {
      {"keyed, Export Variables off", true, false, true},
      {"keyed, Export Variables on", true, true, false},
      {"no keys, Export Variables off", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    keyframe_tracks_test_clear();
    if (c.keyed) AddKeyframeValue(&node_->slider, 100, {3, 0, 0, 0});
    sequencer_time().export_variables = c.export_variables;
    ui_->mouse(ImGui::CalcTextSize(kIconCircle).x + 2, 5);  // over "K"
    frames(root_row(&node_->slider), 2);
    const ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
    EXPECT_EQ(tip != nullptr && tip->Active, c.said);
  }
}

TEST_F(ParamEditorTest, TheExposeToggleIsOnRootRowsOnly) {
  click(2, 5, root_row(&node_->slider));
  EXPECT_TRUE(node_->slider.graph_exposed);
  EXPECT_EQ(events(), (std::vector<std::string>{"exposed:n:slider"}));
  // A sub-branch row starts with its widget: the same click moves its slider.
  CvarTreeNode* advanced = node_->root.children.at(0);
  events().clear();
  node_->speed.value[0] = 5.0f;
  click(1, 5, [&] { ui_handle_cvar_tree_node_cvar(advanced, &node_->speed); });
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(node_->speed.graph_exposed);
  EXPECT_EQ(node_->speed.value[0], 0.0f);
}

TEST_F(ParamEditorTest, VisibilityConditionsHideOrDisableARow) {
  using Out = CvarVisibilityCondition::VisibilityConditionOutput;
  struct Case {
    const char* what;
    CvarVisibilityCondition::Form form;
    Out fixed;
    float mode_value;
    bool toggles_first;   // a click at the origin ticks "enabled"
    bool toggles_second;  // ... or the row after it ("scale" stands in: a bool is needed)
  };
  const Case cases[] = {
      {"shown", CvarVisibilityCondition::Form::Fixed, Out::Shown, 0, true, false},
      {"disabled: greyed, not editable", CvarVisibilityCondition::Form::Fixed, Out::Disabled, 0, false, false},
      {"hidden: the next row takes its place", CvarVisibilityCondition::Form::Fixed, Out::Hidden, 0, false, true},
      {"comparison holds: hidden", CvarVisibilityCondition::Form::Comparison, Out::Shown, 1, false, true},
      {"comparison fails: shown", CvarVisibilityCondition::Form::Comparison, Out::Shown, 2, true, false},
      {"callback: disabled", CvarVisibilityCondition::Form::Callable, Out::Shown, 0, false, false},
  };
  Cvar other;  // a second row below, drawn through the same branch
  other.name = "other";
  other.type = CvarType::Bool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    node_->enabled.value[0] = 0.0f;
    other.value[0] = 0.0f;
    node_->mode.value[0] = c.mode_value;
    CvarVisibilityCondition& v = node_->enabled.visibility;
    v = {};
    v.present = true;
    v.form = c.form;
    v.fixed_output = c.fixed;
    v.other = &node_->mode;
    v.value = 1;
    v.mode = 0;
    v.output = static_cast<int32_t>(Out::Hidden);
    v.callable = [] { return Out::Disabled; };
    bool changed = true;
    auto body = [&] {
      changed = ui_handle_cvar_tree_node_cvar(&loose_, &node_->enabled);
      ui_handle_cvar_tree_node_cvar(&loose_, &other);
    };
    click(5, 5, body);
    EXPECT_EQ(node_->enabled.value[0], c.toggles_first ? 1.0f : 0.0f);
    EXPECT_EQ(other.value[0], c.toggles_second ? 1.0f : 0.0f);
    if (c.fixed == Out::Hidden || c.mode_value == 1) {
      EXPECT_FALSE(changed);
    }
  }
  node_->enabled.visibility = {};
}

TEST_F(ParamEditorTest, ACurveEditIsNeitherReportedNorKeyed) {
  CvarTreeNode curves("curves");
  curves.owner = node_;
  curves.parameters.push_back(&node_->falloff);
  node_->falloff.keyable = true;
  node_->curve.interpolation = 1;
  node_->curve.keys = {{0, 0}, {1, 1}};
  Cvar* result = nullptr;
  auto body = [&] {
    if (Cvar* changed = ui_handle_cvar_tree_node(&curves)) result = changed;
  };
  // Header (13 high), then the row indented by the tree: the interpolation
  // combo, and below it the curve widget of 100 pixels over the remaining width.
  const float indent = ImGui::GetStyle().IndentSpacing;
  const float width = 600.0f - indent;
  const ImVec2 on_curve(indent + 0.5f * width, 26.0f + 100.0f - (0.5f + 0.075f) / 1.15f * 100.0f);
  frames(body);
  ui_->mouse(on_curve.x, on_curve.y);
  frames(body);
  for (int i = 0; i < 2; ++i) {
    ui_->button(0, true);
    frames(body);
    ui_->button(0, false);
    frames(body);
  }
  ASSERT_EQ(node_->curve.keys.size(), 3u) << "the double-click added a key";
  EXPECT_EQ(result, nullptr);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(HasKeyframes(&node_->falloff));
  curves.parameters.clear();
}

// The curve widget's view, zoomed with the wheel or scrolled with the middle
// button, stays as the user left it in the frames after, for that parameter
// only: a press picks a key where the view shows it, and the same parameter of
// another node, drawn in the same place, still shows the unit square.
TEST_F(ParamEditorTest, ACurvesZoomAndScrollLastForItsParameterAlone) {
  struct Case {
    const char* what;
    float wheel;   // notches at the pointer
    float drag_y;  // pixels scrolled with the middle button
  };
  const Case cases[] = {
      {"zoomed in", 6.0f, 0.0f},
      {"zoomed out", -6.0f, 0.0f},
      {"scrolled down", 0.0f, 20.0f},
  };
  // As the Node Configuration Editor draws it: in the ID scope of its node.
  const auto curve_row = [](ParamNode* node) {
    return [node] {
      CvarTreeNode curves("curves");
      curves.owner = node;
      curves.parameters.push_back(&node->falloff);
      ImGui::PushID(node->id);
      ui_handle_cvar_tree_node(&curves);
      ImGui::PopID();
      curves.parameters.clear();
    };
  };
  // Header (13 high), then the row indented by the tree: the interpolation
  // combo, and below it the widget of 100 pixels over the remaining width.
  const float indent = ImGui::GetStyle().IndentSpacing;
  const float width = 600.0f - indent;
  const float top = 26.0f;
  const ImVec2 middle_key(indent + 0.5f * width, top + 100.0f - (0.5f + 0.075f) / 1.15f * 100.0f);
  // A press where no key and no line is (the widget's top left) empties the
  // selection; then a press at (middle, y) selects the middle key or nothing.
  const auto press_picks_middle_key = [&](ParamNode* node, float y) {
    ui_->mouse(indent + 3.0f, top + 3.0f);
    frames(curve_row(node));
    ui_->button(0, true);
    frames(curve_row(node));
    ui_->button(0, false);
    frames(curve_row(node));
    EXPECT_TRUE(ImCurveEdit::Selection().empty()) << "a press on nothing empties the selection";
    ui_->mouse(middle_key.x, y);
    frames(curve_row(node));
    ui_->button(0, true);
    frames(curve_row(node));
    const bool picked = ImCurveEdit::Selection() == std::vector<std::pair<int, int>>{{0, 1}};
    ui_->button(0, false);
    frames(curve_row(node));
    ui_->mouse(700, 700);
    frames(curve_row(node), 2);
    return picked;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParamNode* edited = add_param_node(std::string("edited ") + c.what);
    ParamNode* other = add_param_node(std::string("other ") + c.what);
    for (ParamNode* node : {edited, other}) node->curve.keys = {{0, 0}, {0.5f, 0.5f}, {1, 1}};
    const float pointer_y = top + 4.0f;
    ui_->mouse(middle_key.x + 40.0f, pointer_y);
    frames(curve_row(edited));
    if (c.wheel != 0.0f) {
      ui_->wheel(c.wheel);
      frames(curve_row(edited));
      ui_->wheel(0.0f);
    } else {
      ui_->button(2, true);
      frames(curve_row(edited));
      ui_->mouse(middle_key.x + 40.0f, pointer_y + c.drag_y);
      frames(curve_row(edited));
      ui_->button(2, false);
      frames(curve_row(edited));
    }
    // Where the key is shown now: a zoom scales about the pointer, a scroll
    // moves by the drag.
    const float y =
        c.wheel != 0.0f ? pointer_y + (middle_key.y - pointer_y) / (1.0f - c.wheel * 0.05f) : middle_key.y + c.drag_y;
    ASSERT_GT(std::abs(y - middle_key.y), 7.0f) << "the key must be shown away from where it was";
    frames(curve_row(edited), 3);
    EXPECT_TRUE(press_picks_middle_key(edited, y)) << "the view lasts";
    EXPECT_FALSE(press_picks_middle_key(edited, middle_key.y)) << "no key where the unzoomed view showed it";
    EXPECT_TRUE(press_picks_middle_key(other, middle_key.y)) << "another parameter keeps its own view";
    EXPECT_EQ(edited->curve.keys.size(), 3u);
  }
}

TEST_F(ParamEditorTest, OpeningTheComboOfAMissingResourceKeepsItsName) {
  auto* sky = new Gradient;
  sky->entries.push_back({0, 0, 1, 1, 0});
  GradientResource* record = registry_add_gradient("Sky", sky);
  node_->ramp.text = "Gone";
  const float combo_x = ImGui::CalcTextSize(kIconMinusCircle).x;
  click(combo_x + 20, 5, loose_row(&node_->ramp));
  ImGuiWindow* popup = combo_popup();
  ASSERT_NE(popup, nullptr);
  ASSERT_TRUE(popup->Active);
  frames(loose_row(&node_->ramp), 2);
  EXPECT_EQ(node_->ramp.text, "Gone");
  EXPECT_FALSE(last_);
  ASSERT_NE(gradient_state_find(sky), nullptr) << "the list shows the gradient's preview";
  // The state the preview made holds the gradient's marks, so the gradient
  // manager's first edit of it starts from them rather than from nothing.
  const ImGradient* preview = gradient_state_find(sky);
  ASSERT_EQ(preview->marks.size(), 1u);
  EXPECT_EQ(preview->marks[0]->color[2], 1.0f);
  EXPECT_EQ(preview->cache[128], (std::array<float, 3>{0, 0, 1})) << "the bar shows blue";
  // Item 1 (after its 100-pixel preview): the record.
  click(popup->Pos.x + 120, popup->Pos.y + popup->WindowPadding.y + 13 + 6, loose_row(&node_->ramp));
  EXPECT_TRUE(last_);
  EXPECT_EQ(node_->ramp.text, "Sky");
  // The clear button empties the name.
  last_ = false;
  click(2, 5, loose_row(&node_->ramp));
  EXPECT_TRUE(last_);
  EXPECT_EQ(node_->ramp.text, "");
  registry_remove_resource(record);  // the registry frees the record itself
  gradient_state_forget(sky);
  delete sky;
}

// A resource row is drawn every frame: it looks its name up instead of listing
// every record of its type, and its open list draws (and evaluates the gradient
// previews of) the rows in view, the current one among them, not every record.
TEST_F(ParamEditorTest, TheListOfManyResourcesDrawsTheRowsInView) {
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  // Ten thousand: taking each record out of the registry again is a search of it.
  constexpr int kCount = 10000;
  std::vector<std::unique_ptr<Gradient>> gradients;
  std::vector<GradientResource*> records;
  for (int k = 0; k < kCount; ++k) {
    gradients.push_back(std::make_unique<Gradient>());
    gradients.back()->entries.push_back({0, 0, 1, 1, 0});
    records.push_back(registry_add_gradient("G" + std::to_string(100000 + k), gradients.back().get()));
  }
  const int current = kCount / 2;
  node_->ramp.text = records[current]->name;
  const float combo_x = ImGui::CalcTextSize(kIconMinusCircle).x;
  click(combo_x + 20, 5, loose_row(&node_->ramp));
  ASSERT_NE(combo_popup(), nullptr);
  double slowest = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double start = testenv::thread_cpu_seconds();
    frames(loose_row(&node_->ramp));
    slowest = std::max(slowest, (testenv::thread_cpu_seconds() - start));
  }
  EXPECT_TRUE(testenv::cost_within(slowest, 2.0, "one frame with the list open"));
  EXPECT_NE(gradient_state_find(gradients[current].get()), nullptr) << "the current record is in view";
  int previews = 0;
  for (const auto& gradient : gradients) previews += gradient_state_find(gradient.get()) ? 1 : 0;
  EXPECT_LT(previews, 100) << "only the rows in view are drawn";
  EXPECT_FALSE(last_);
  EXPECT_EQ(node_->ramp.text, records[current]->name);
  for (size_t k = 0; k < records.size(); ++k) {
    registry_remove_resource(records[k]);
    gradient_state_forget(gradients[k].get());
  }
}

TEST_F(ParamEditorTest, TheEditorButtonHandsTheTextOverOnce) {
  static std::vector<std::string> opened;
  static uint64_t target = 0;
  opened.clear();
  target = 0;
  param_editor_text_link().current_target = [] { return target; };
  param_editor_text_link().open = [](uint64_t uuid, int32_t component_id, const std::string& text) {
    target = uuid;
    opened.push_back(std::to_string(component_id) + ":" + text);
  };
  // Text rows have neither toggle nor key button: empty items of 20 and 16 pixels.
  const float button_x = 36 + ImGui::CalcTextSize("source").x + 2;
  click(button_x, 5, root_row(&node_->source));
  ASSERT_NE(node_->source.uuid, 0u);
  EXPECT_EQ(target, node_->source.uuid);
  click(button_x, 5, root_row(&node_->source));
  EXPECT_EQ(opened, (std::vector<std::string>{std::to_string(node_->id) + ":void main() {}"}));
}

TEST(TintColorHue, TakesTheTintsHueOnly) {
  const ImVec4 base(0.2f, 0.2f, 0.6f, 0.7f);  // blue, saturation 2/3, value 0.6
  struct Case {
    const char* what;
    ImVec4 tint;
    ImVec4 expected;
  };
  const Case cases[] = {
      {"grey tint: base unchanged", ImVec4(0.5f, 0.5f, 0.5f, 1), base},
      {"red tint", ImVec4(1, 0, 0, 1), ImVec4(0.6f, 0.2f, 0.2f, 0.7f)},
      {"pale green tint: only its hue counts", ImVec4(0.8f, 0.9f, 0.8f, 0.1f), ImVec4(0.2f, 0.6f, 0.2f, 0.7f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ImVec4 got = tint_color_hue(base, c.tint);
    EXPECT_NEAR(got.x, c.expected.x, 1e-5f);
    EXPECT_NEAR(got.y, c.expected.y, 1e-5f);
    EXPECT_NEAR(got.z, c.expected.z, 1e-5f);
    EXPECT_EQ(got.w, c.expected.w);
  }
}

}  // namespace
