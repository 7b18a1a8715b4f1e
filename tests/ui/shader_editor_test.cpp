#include "ui/shader_editor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/identity.h"
#include "engine/graph/project.h"
#include "param_test_env.h"
#include "ui/param_editor.h"

namespace {

using seqtest::events;
using uitest::ParamNode;

class ShaderEditorTest : public uitest::ParamUiTest {
 protected:
  void SetUp() override {
    ParamUiTest::SetUp();
    node_ = add_param_node("n");
    node_->source.uuid = uuid_counter_next();
  }
  void target() {
    shader_editor_target(shader_editor_state(), node_->source.uuid, node_->id, node_->source.text);
  }
  size_t notifications() const {
    return static_cast<size_t>(std::count(events().begin(), events().end(), "changed:n:source"));
  }
  // The window at the origin, 500 x 400 (title bar, then the text box).
  void window_frames(int count = 1) {
    for (int i = 0; i < count; ++i) {
      ui_->frame([] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(500, 400));
        ui_shader_editor_window();
      });
    }
  }

  ParamNode* node_ = nullptr;
};

// A compile of the targeted text that failed on its second line: the window
// marks that line with the message, and the marks go with a clean compile.
TEST_F(ShaderEditorTest, TheLastCompilesMessagesAreMarkedBesideTheirLines) {
  node_->source.text = "void main() {\n  broken\n}\n";
  target();
  window_frames();
  EXPECT_TRUE(shader_editor_state().editor.GetErrorMarkers().empty());
  node_->source.text_messages = {{2, "error: 'broken' : undeclared identifier"},
                                 {2, "error: '}' : syntax error"},
                                 {3, "warning: unreachable"}};
  window_frames();
  const std::map<int, std::string> expected{
      {2, "error: 'broken' : undeclared identifier\nerror: '}' : syntax error"}, {3, "warning: unreachable"}};
  EXPECT_EQ(shader_editor_state().editor.GetErrorMarkers(), expected);
  node_->source.text_messages.clear();
  window_frames();
  EXPECT_TRUE(shader_editor_state().editor.GetErrorMarkers().empty());
}

// Frame by frame: at the listed frames the editor's text is edited (a new text,
// reported as changed); the parameter must be written, and its owner told, at
// exactly the expected frames.
TEST_F(ShaderEditorTest, WriteBacksFollowTheCountdownFromTheLastEdit) {
  struct Case {
    const char* what;
    std::set<int> edits;          // frames (1-based) with an edit in the editor
    std::set<int> outside_edits;  // frames before which the parameter is edited elsewhere
    std::set<int> writes;         // frames that write the parameter
    int frames;
  };
  // Targeting sets the count to 50 and every frame (its own included) counts one
  // down, so an edit at frame f is written at frame f + 49.
  const Case cases[] = {
      {"targeting alone: the texts agree, nobody is told", {}, {}, {}, 200},
      {"one edit: written when the count from it runs out", {10}, {}, {59}, 200},
      {"continuous typing postpones the write", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
       {}, {69}, 200},
      {"an edit after the write starts a new count", {10, 90}, {}, {59, 139}, 200},
      {"an edit right before a due check postpones it", {49}, {}, {98}, 200},
      // Targeted at frame 0 the checks fall at 50, 100, 150: the outside edit
      // made before frame 120 is overwritten at 150.
      {"an edit made elsewhere is overwritten at the next check", {}, {120}, {150}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    node_->source.text = "void main() {}";
    events().clear();
    shader_editor_state() = ShaderEditorState{};  // each case starts with a closed editor
    target();
    std::set<int> writes;
    std::string typed = node_->source.text;
    for (int frame = 1; frame <= c.frames; ++frame) {
      const bool edit = c.edits.count(frame) > 0;
      if (edit) {
        typed += "\n// " + std::to_string(frame);
        shader_editor_state().editor.SetText(typed);
      }
      if (c.outside_edits.count(frame)) node_->source.text = "edited in the row";
      const size_t before = notifications();
      const bool wrote = shader_editor_step(shader_editor_state(), edit);
      EXPECT_EQ(wrote, notifications() == before + 1) << "frame " << frame;
      if (wrote) writes.insert(frame);
      EXPECT_GE(shader_editor_state().countdown, 0);
    }
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(node_->source.text, typed) << "the editor's text is the master copy";
    EXPECT_EQ(shader_editor_state().target_uuid, node_->source.uuid);
  }
}

TEST_F(ShaderEditorTest, ALostTargetResetsTheEditorAtTheNextDueWriteBack) {
  struct Case {
    const char* what;
    std::function<void()> lose;
  };
  uint64_t uuid = 0;
  const Case cases[] = {
      {"the component was deleted", [this] { project_->components->clear(); }},
      {"another project became current", [this] { add_project("other"); }},
      {"the parameter is no longer in the tree", [this] { node_->source.uuid = uuid_counter_next(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    project_set_current(project_);
    project_->components->clear();
    params_.clear();
    node_ = add_param_node("n");
    node_->source.uuid = uuid_counter_next();
    events().clear();
    shader_editor_state() = ShaderEditorState{};  // each case starts with a closed editor
    target();
    shader_editor_state().editor.SetText("typed");
    shader_editor_step(shader_editor_state(), true);
    uuid = node_->source.uuid;
    c.lose();
    for (int frame = 0; frame < 48; ++frame) shader_editor_step(shader_editor_state(), false);
    EXPECT_EQ(shader_editor_state().target_uuid, uuid) << "not yet due";
    shader_editor_step(shader_editor_state(), false);
    EXPECT_EQ(shader_editor_state().target_uuid, 0u);
    EXPECT_EQ(shader_editor_state().target_component_id, 0);
    EXPECT_EQ(shader_editor_state().editor.GetText(), kShaderEditorNoTarget);
    EXPECT_EQ(shader_editor_state().countdown, kShaderEditorWriteBackFrames);
    EXPECT_TRUE(events().empty()) << "nobody is told about a lost target";
    // Without a target nothing is compared or written, edits or not.
    shader_editor_state().editor.SetText("more");
    for (int frame = 0; frame < 120; ++frame) {
      EXPECT_FALSE(shader_editor_step(shader_editor_state(), frame == 3));
    }
    EXPECT_TRUE(events().empty());
  }
}

TEST_F(ShaderEditorTest, WithoutTargetTheCountdownStaysAtZero) {
  for (int frame = 0; frame < 60; ++frame) {
    EXPECT_FALSE(shader_editor_step(shader_editor_state(), false));
    EXPECT_EQ(shader_editor_state().countdown, 0);
  }
  EXPECT_EQ(shader_editor_state().target_component_id, -1);
  EXPECT_EQ(shader_editor_state().editor.GetText(), "");
}

// The parameter row's "-> Editor" goes through the installed hooks: the first
// press loads the parameter; pressing it again for the same parameter keeps the
// editor's newer text.
TEST_F(ShaderEditorTest, TheParameterRowTargetsTheEditorOnceThroughItsButton) {
  shader_editor_install_link();
  node_->source.uuid = 0;  // the button gives it one
  const auto row = [this] { ui_handle_cvar_tree_node_cvar(&node_->root, &node_->source); };
  // Text rows have neither toggle nor key button: empty items of 20 and 16 pixels.
  const float button_x = 36 + ImGui::CalcTextSize("source").x + 2;
  click(button_x, 5, row);
  ASSERT_NE(node_->source.uuid, 0u);
  EXPECT_EQ(shader_editor_state().target_uuid, node_->source.uuid);
  EXPECT_EQ(shader_editor_state().target_component_id, node_->id);
  EXPECT_EQ(shader_editor_state().editor.GetText(), "void main() {}");
  EXPECT_EQ(shader_editor_state().countdown, kShaderEditorWriteBackFrames);

  shader_editor_state().editor.SetText("newer");
  shader_editor_state().countdown = 7;
  click(button_x, 5, row);
  EXPECT_EQ(shader_editor_state().editor.GetText(), "newer");
  EXPECT_EQ(shader_editor_state().countdown, 7);
}

// Real UI input: a click into the window's text box, characters typed; the
// parameter keeps its text until 50 frames after the last keystroke, then holds
// the typed text and its owner is told once.
TEST_F(ShaderEditorTest, TypingIntoTheWindowReachesTheParameterAfterTheCountdown) {
  node_->source.text = "x";
  target();
  window_frames(2);
  EXPECT_FALSE(shader_editor_state().focused);
  ui_->click(100, 100, [] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(500, 400));
    ui_shader_editor_window();
  });
  window_frames();
  EXPECT_TRUE(shader_editor_state().focused) << "the text box is inside the editor's region";
  EXPECT_TRUE(ImGui::GetIO().WantTextInput);
  // End of the text, then type.
  ui_->modifiers(true, false);
  ui_->key(ImGuiKey_End, true);
  window_frames();
  ui_->key(ImGuiKey_End, false);
  ui_->modifiers(false, false);
  window_frames();
  for (char ch : std::string("yz")) {
    ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(ch));
    window_frames();
  }
  EXPECT_EQ(shader_editor_state().editor.GetText(), "xyz");
  EXPECT_EQ(node_->source.text, "x");
  window_frames(48);
  EXPECT_EQ(node_->source.text, "x") << "48 frames after the keystroke's frame";
  EXPECT_EQ(notifications(), 0u);
  window_frames();
  EXPECT_EQ(node_->source.text, "xyz");
  EXPECT_EQ(notifications(), 1u);
  window_frames(120);
  EXPECT_EQ(notifications(), 1u) << "equal texts are not written again";
}

}  // namespace
