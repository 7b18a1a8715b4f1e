#include "ui/node_config_editor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "engine/graph/cvar_json.h"
#include "engine/graph/node_types.h"
#include "param_test_env.h"
#include "support/slowest_run.h"
#include "ui/icon_glyphs.h"
#include "ui/param_editor.h"

namespace {

using seqtest::events;
using uitest::ParamNode;

class NodeConfigEditorTest : public uitest::ParamUiTest {
 protected:
  // The window at the origin, 600 x 600: its title bar is 13 high, so the
  // first line starts at y = 13.
  void window_frames(const std::vector<int32_t>& selected, int count = 1) {
    for (int i = 0; i < count; ++i) {
      ui_->frame([&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 600));
        ui_node_configuration_editor(selected);
      });
    }
  }
  void window_click(float x, float y, const std::vector<int32_t>& selected) {
    ui_->mouse(x, y);
    window_frames(selected);
    ui_->button(0, true);
    window_frames(selected);
    ui_->button(0, false);
    window_frames(selected);
  }
  void window_key(ImGuiKey key, const std::vector<int32_t>& selected) {
    ui_->key(key, true);
    window_frames(selected);
    ui_->key(key, false);
    window_frames(selected);
  }
};

TEST_F(NodeConfigEditorTest, PinnedComponentsComeFirstInUuidOrderThenTheSelectedOnes) {
  ParamNode* a = add_param_node("a");
  ParamNode* b = add_param_node("b");
  ParamNode* c = add_param_node("c");
  ParamNode* d = add_param_node("d");
  a->uuid = 30;
  b->uuid = 10;
  c->uuid = 20;
  d->uuid = 40;
  pinned_component_uuids() = {30, 10, 99};  // 99: not in this project
  const std::vector<int32_t> selected{c->id, b->id, c->id, 12345};
  const std::vector<EngineComponent*> listed = node_configuration_list(selected);
  EXPECT_EQ(listed, (std::vector<EngineComponent*>{b, a, c}));
  EXPECT_TRUE(b->selected && c->selected);
  EXPECT_FALSE(a->selected || d->selected);
  EXPECT_TRUE(component_pinned(a) && component_pinned(b));
  EXPECT_FALSE(component_pinned(c));
  EXPECT_EQ(pinned_component_uuids().count(99), 1u) << "a pin of another project stays";
  node_configuration_component_deleted(30);
  EXPECT_EQ(node_configuration_list({}), (std::vector<EngineComponent*>{b}));
  pinned_component_uuids().clear();
  EXPECT_TRUE(node_configuration_list({}).empty());
}

TEST_F(NodeConfigEditorTest, ShiftPropagationCopiesValueKindsAndNotifiesForEveryKind) {
  ParamNode* a = add_param_node("a");
  ParamNode* b = add_param_node("b");
  ParamNode* c = add_param_node("c");
  ParamNode* other_type = add_param_node("d", 10);
  const std::vector<EngineComponent*> listed{a, b, c, other_type};
  struct Case {
    const char* what;
    Cvar ParamNode::*param;
    std::array<float, 4> edit;
    std::array<float, 4> expected;  // in b and c
  };
  const Case cases[] = {
      {"float: four words", &ParamNode::slider, {3, 4, 5, 6}, {3, 4, 5, 6}},
      {"colour: four words", &ParamNode::tint, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}},
      {"vec3: four words", &ParamNode::offset, {7, 8, 9, 1}, {7, 8, 9, 1}},
      {"vec2: four words", &ParamNode::scale, {2, 3, 4, 5}, {2, 3, 4, 5}},
      {"int: the first word", &ParamNode::count, {5, 9, 9, 9}, {5, 0, 0, 0}},
      {"bool: the first word", &ParamNode::enabled, {0, 9, 9, 9}, {0, 0, 0, 0}},
      {"enum: not copied", &ParamNode::mode, {2, 0, 0, 0}, {0, 0, 0, 0}},
      {"text: not copied", &ParamNode::source, {1, 1, 1, 1}, {0, 0, 0, 0}},
      {"sub-branch float, by path", &ParamNode::speed, {6, 0, 0, 0}, {6, 0, 0, 0}},
  };
  for (const Case& c_ : cases) {
    SCOPED_TRACE(c_.what);
    for (ParamNode* n : {a, b, c, other_type}) {
      std::fill(std::begin((n->*c_.param).value), std::end((n->*c_.param).value), 0.0f);
    }
    events().clear();
    Cvar& edited = a->*c_.param;
    std::copy(c_.edit.begin(), c_.edit.end(), edited.value);
    node_configuration_propagate(listed, a, &edited);
    for (ParamNode* n : {b, c}) {
      const Cvar& got = n->*c_.param;
      EXPECT_EQ((std::array<float, 4>{got.value[0], got.value[1], got.value[2], got.value[3]}), c_.expected)
          << n->name;
    }
    EXPECT_EQ((other_type->*c_.param).value[0], 0.0f) << "another node type is left alone";
    const std::string name = edited.name;
    EXPECT_EQ(events(), (std::vector<std::string>{"changed:b:" + name, "changed:c:" + name}));
  }
}

TEST_F(NodeConfigEditorTest, AMissingBranchPathChangesNothingThere) {
  ParamNode* a = add_param_node("a");
  ParamNode* b = add_param_node("b");
  ParamNode* c = add_param_node("c");
  c->root.children.at(0)->name = "elsewhere";
  a->speed.value[0] = 9.0f;
  b->speed.value[0] = c->speed.value[0] = 1.0f;
  node_configuration_propagate({a, b, c}, a, &a->speed);
  EXPECT_EQ(b->speed.value[0], 9.0f);
  EXPECT_EQ(c->speed.value[0], 1.0f);
  EXPECT_EQ(events(), (std::vector<std::string>{"changed:b:speed"}));
}

TEST_F(NodeConfigEditorTest, ThePinButtonTogglesThePin) {
  ParamNode* a = add_param_node("a");
  const std::vector<int32_t> selected{a->id};
  window_frames(selected);
  window_click(2, 13 + 5, selected);
  EXPECT_EQ(pinned_component_uuids().count(a->uuid), 1u);
  window_frames({});
  EXPECT_EQ(node_configuration_list({}), (std::vector<EngineComponent*>{a})) << "listed while deselected";
  window_click(2, 13 + 5, {});
  EXPECT_TRUE(pinned_component_uuids().empty());
}

TEST_F(NodeConfigEditorTest, TagsAddNewestFirstAndRemove) {
  ParamNode* a = add_param_node("a");
  a->tags = {"old"};
  const std::vector<int32_t> selected{a->id};
  const float add_x = ImGui::CalcTextSize(kIconThumbtack).x + 2;
  window_frames(selected);
  window_click(add_x, 13 + 5, selected);
  window_click(add_x, 13 + 5, selected);
  EXPECT_EQ(a->tags, (std::vector<std::string>{"New Tag 0", "New Tag 0", "old"}));
  // Tag rows below the first line: the field (0.65 of the width), its label, "Remove".
  const float remove_x = std::floor(600 * 0.65f) + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize("Tag").x + 2;
  window_click(remove_x, 26 + 13 * 2 + 5, selected);
  EXPECT_EQ(a->tags, (std::vector<std::string>{"New Tag 0", "New Tag 0"}));
}

TEST_F(NodeConfigEditorTest, TheNameCommitsOnEnterAndTheRootBranchFollows) {
  ParamNode* a = add_param_node("a");
  const std::vector<int32_t> selected{a->id};
  window_frames(selected);
  // Pin and "Add Tag" on the first line, no tags: the name field on the second.
  window_click(5, 26 + 5, selected);
  ui_->modifiers(true, false);
  window_key(ImGuiKey_A, selected);
  ui_->modifiers(false, false);
  for (char ch : std::string("renamed")) ImGui::GetIO().AddInputCharacter(ch);
  window_frames(selected);
  EXPECT_TRUE(events().empty()) << "no republish before Enter";
  window_key(ImGuiKey_Enter, selected);
  EXPECT_EQ(a->name, "renamed");
  EXPECT_EQ(a->root.name, "renamed");
  EXPECT_EQ(events(), (std::vector<std::string>{"republished:renamed"}));
}

// Listing a node shows its root branch open and tinted by its node type's
// category, and changes nothing that is saved: its tree's saved form (the
// branches' colours and open states, an int and a bool stored between their
// steps) is what it was. The tint was stored into the root (its alpha from the
// blue channel) and saved, as was the root's open state.
TEST_F(NodeConfigEditorTest, ListingANodeLeavesItsSavedFormUnchanged) {
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  ParamNode* a = add_param_node("a");
  a->root.open = false;
  a->root.children.at(0)->open = false;
  a->count.value[0] = 2.5f;
  a->enabled.value[0] = 0.5f;
  const std::string saved = CvarTreeToJsonString(&a->root);
  window_frames({a->id}, 3);
  EXPECT_EQ(CvarTreeToJsonString(&a->root), saved);

  const NodeTypeEntry* entry = node_type_entry(a->type_index);
  const std::array<float, 4> category = node_type_category_color(entry ? entry->category : 4, 1.0f);
  ImU32 tinted = 0;
  std::string text;
  ui_->frame([&] {
    const ImVec4 header = ImGui::ColorConvertU32ToFloat4(ImGui::GetColorU32(ImGuiCol_Header));
    tinted = ImGui::GetColorU32(tint_color_hue(header, ImVec4(category[0], category[1], category[2], 1.0f)));
    text = uitest::logged_text([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(600, 600));
      ui_node_configuration_editor(std::vector<int32_t>{a->id});
    });
  });
  ASSERT_NE(tinted, ImGui::GetColorU32(ImGuiCol_Header));
  bool header_tinted = false;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; data && l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) header_tinted = header_tinted || v.col == tinted;
  }
  EXPECT_TRUE(header_tinted) << "the root's header is tinted";
  EXPECT_NE(text.find("slider"), std::string::npos) << "the root is open: " << text;
  EXPECT_EQ(CvarTreeToJsonString(&a->root), saved);
}

TEST_F(NodeConfigEditorTest, ShiftDraggingASliderMovesTheSameSliderOfTheSameTypeOnly) {
  ParamNode* a = add_param_node("a");
  ParamNode* b = add_param_node("b");
  ParamNode* c = add_param_node("c", 10);
  const std::vector<int32_t> selected{a->id, b->id, c->id};
  window_frames(selected);
  // First component: tags line, name line, its header, the "advanced" header and
  // its row, then "slider" (the first root row) at y = 13 + 5 * 13, after the tree's
  // indent, the expose toggle and "K"; the slider is half the window wide.
  const float x0 = ImGui::GetStyle().IndentSpacing + ImGui::CalcTextSize(kIconCircle).x + ImGui::CalcTextSize("K").x;
  const float y = 13 + 5 * 13 + 5;
  ui_->modifiers(false, true);
  ui_->mouse(x0 + 150, y);
  window_frames(selected);
  ui_->button(0, true);
  window_frames(selected);
  ui_->mouse(x0 + 299, y);
  window_frames(selected, 2);
  ui_->button(0, false);
  window_frames(selected);
  ui_->modifiers(false, false);
  EXPECT_FLOAT_EQ(a->slider.value[0], 10.0f);
  EXPECT_FLOAT_EQ(b->slider.value[0], 10.0f) << "same type: follows every frame of the drag";
  EXPECT_FLOAT_EQ(c->slider.value[0], 1.0f) << "another type stays";
  // Without Shift only the edited one moves.
  ui_->mouse(x0 + 1, y);
  window_frames(selected);
  ui_->button(0, true);
  window_frames(selected);
  ui_->button(0, false);
  window_frames(selected);
  EXPECT_FLOAT_EQ(a->slider.value[0], 0.0f);
  EXPECT_FLOAT_EQ(b->slider.value[0], 10.0f);
}

// A whole large graph selected (Ctrl+A over tens of thousands of nodes): each
// frame lists every selected component once and draws the ones in view, the
// others standing in by the height they took; scrolled to the end, the last
// one is drawn. Listing them by a search of the project per selected id, and
// drawing every one, took seconds a frame.
TEST_F(NodeConfigEditorTest, AWholeLargeSelectionDrawsTheComponentsInView) {
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  constexpr int kCount = 40000;
  std::vector<int32_t> selected;
  for (int k = 0; k < kCount; ++k) {
    ParamNode* node = add_param_node("n" + std::to_string(k));
    selected.push_back(node->id);
  }
  const ParamNode* first = params_.front().get();
  const ParamNode* middle = params_[kCount / 2].get();
  const ParamNode* last = params_.back().get();
  // The text of a frame of the window: a component drawn shows its name.
  std::string text;
  const auto logged_frame = [&] {
    ui_->frame([&] {
      text = uitest::logged_text([&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 600));
        ui_node_configuration_editor(selected);
      });
    });
  };
  const auto drawn = [&](const ParamNode* node) { return text.find("{ " + node->name + " }") != std::string::npos; };
  const double slowest = testenv::slowest_thread_cpu_seconds(3, [&] { window_frames(selected); });
  EXPECT_TRUE(testenv::cost_within(slowest, 2.0, "one frame"));
  EXPECT_EQ(node_configuration_list(selected).size(), static_cast<size_t>(kCount));
  logged_frame();
  EXPECT_TRUE(drawn(first)) << "in view: drawn";
  EXPECT_FALSE(drawn(middle) || drawn(last)) << "out of view: not drawn";
  // The wheel over the window scrolls to the end; the rows' place grows as the
  // components come into view.
  ui_->mouse(300, 300);
  for (int i = 0; i < 20 && !drawn(last); ++i) {
    ui_->wheel(-1.0e6f);
    logged_frame();
  }
  EXPECT_TRUE(drawn(last)) << "scrolled to the end, the last one is drawn";
  EXPECT_FALSE(drawn(middle));
}

// A node carrying 2,500,000 tags, selected: a frame draws the tag rows in view,
// not one per tag, and copies none; a row in view still takes its edits. Every
// tag was copied and drawn each frame (0.14 frames a second in the editor).
TEST_F(NodeConfigEditorTest, ANodeWithMillionsOfTagsDrawsTheTagRowsInView) {
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  constexpr int kTags = 2'500'000;
  ParamNode* a = add_param_node("a");
  a->tags.reserve(kTags);
  for (int i = 0; i < kTags; ++i) a->tags.push_back("t" + std::to_string(i));
  const std::vector<int32_t> selected{a->id};
  const double slowest = testenv::slowest_thread_cpu_seconds(3, [&] { window_frames(selected); });
  EXPECT_TRUE(testenv::cost_within(slowest, 2.0, "one frame"));
  ASSERT_NE(ImGui::GetDrawData(), nullptr);
  EXPECT_LT(ImGui::GetDrawData()->TotalVtxCount, 100'000) << "a window's worth of rows";
  // The first tag's row is drawn under the first line: its "Remove" takes it away.
  const float remove_x = std::floor(600 * 0.65f) + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize("Tag").x + 2;
  window_click(remove_x, 26 + 5, selected);
  ASSERT_EQ(a->tags.size(), static_cast<std::size_t>(kTags - 1));
  EXPECT_EQ(a->tags.front(), "t1");
  EXPECT_EQ(a->tags.back(), "t" + std::to_string(kTags - 1));
}

}  // namespace
