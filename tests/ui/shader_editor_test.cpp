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
#include "system/json_output.h"
#include "system/strings.h"
#include "ui/param_editor.h"
#include "ui/ui_text.h"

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
// reported as changed), the parameter is edited elsewhere, or "-> Editor" sends
// the editor a second parameter. The parameter holds what the editor shows from
// the frame it was typed in, and its owner must be told at exactly the expected
// frames; whatever was typed for the first parameter stays in it after a switch.
TEST_F(ShaderEditorTest, WriteBacksFollowTheCountdownFromTheLastEdit) {
  struct Case {
    const char* what;
    std::set<int> edits;          // frames (1-based) with an edit in the editor
    std::set<int> outside_edits;  // frames before which the first parameter is edited elsewhere
    int switch_at;                // frame before which the second parameter is sent (0: never)
    std::set<int> told;           // frames at which the first parameter's owner is told
    std::set<int> second_told;    // frames at which the second parameter's owner is told
    int frames;
  };
  // Targeting sets the count to 50 and every frame (its own included) counts one
  // down, so an edit at frame f is told at frame f + 49.
  const Case cases[] = {
      {"targeting alone: the texts agree, nobody is told", {}, {}, 0, {}, {}, 200},
      {"one edit: told when the count from it runs out", {10}, {}, 0, {59}, {}, 200},
      {"continuous typing postpones the telling",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
       {},
       0,
       {69},
       {},
       200},
      {"an edit after the telling starts a new count", {10, 90}, {}, 0, {59, 139}, {}, 200},
      {"an edit right before a due check postpones it", {49}, {}, 0, {98}, {}, 200},
      // Targeted at frame 0 the checks fall at 50, 100, 150: the editor takes the
      // text set before frame 120 at 150 and writes nothing over it.
      {"an edit made elsewhere is taken into the editor at the next check", {}, {120}, 0, {}, {}, 200},
      {"an edit elsewhere after a typed one: the later text stays", {10}, {30}, 0, {59}, {}, 200},
      {"another parameter sent before the count ran out: the first keeps the typed text, told at once",
       {10},
       {},
       20,
       {20},
       {},
       200},
      {"another parameter sent in the frame after a keystroke", {19}, {}, 20, {20}, {}, 200},
      {"typing on in the second parameter leaves the first alone", {10, 30}, {}, 20, {20}, {79}, 200},
      {"another parameter sent with nothing typed: nobody is told", {}, {}, 20, {}, {}, 200},
  };
  ParamNode* second = add_param_node("m");
  second->source.uuid = uuid_counter_next();
  const auto told = [](const char* node) {
    return static_cast<size_t>(std::count(events().begin(), events().end(), std::string("changed:") + node + ":source"));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    node_->source.text = "void main() {}";
    second->source.text = "void second() {}";
    events().clear();
    shader_editor_state() = ShaderEditorState{};  // each case starts with a closed editor
    target();
    std::set<int> told_first, told_second;
    ParamNode* edited = node_;
    std::string typed = node_->source.text;  // what the editor shows
    std::string first_text = typed;          // what the first parameter must hold
    for (int frame = 1; frame <= c.frames; ++frame) {
      if (frame == c.switch_at) {
        const size_t before = told("n");
        shader_editor_target(shader_editor_state(), second->source.uuid, second->id, second->source.text);
        if (told("n") == before + 1) told_first.insert(frame);
        edited = second;
        typed = second->source.text;
      }
      const bool edit = c.edits.count(frame) > 0;
      if (edit) {
        typed += "\n// " + std::to_string(frame);
        shader_editor_state().editor.SetText(typed);
      }
      if (c.outside_edits.count(frame)) node_->source.text = "edited in the row " + std::to_string(frame);
      const size_t before_first = told("n"), before_second = told("m");
      const bool wrote = shader_editor_step(shader_editor_state(), edit);
      EXPECT_EQ(wrote, told("n") + told("m") == before_first + before_second + 1) << "frame " << frame;
      if (told("n") > before_first) told_first.insert(frame);
      if (told("m") > before_second) told_second.insert(frame);
      if (edit) {
        EXPECT_EQ(edited->source.text, typed) << "frame " << frame << ": one text from the keystroke's frame on";
        if (edited == node_) first_text = typed;
      }
      if (c.outside_edits.count(frame)) first_text = node_->source.text;
      EXPECT_GE(shader_editor_state().countdown, 0);
    }
    EXPECT_EQ(told_first, c.told);
    EXPECT_EQ(told_second, c.second_told);
    EXPECT_EQ(node_->source.text, first_text) << "the last text given to the first parameter";
    EXPECT_EQ(shader_editor_state().editor.GetText(), edited->source.text) << "the editor shows the parameter's text";
    EXPECT_EQ(shader_editor_state().target_uuid, edited->source.uuid);
    if (edited == second) {
      EXPECT_EQ(second->source.text, typed);
    }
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
// parameter holds the typed text from the keystroke's frame on, and its owner is
// told once, 50 frames after the last keystroke.
TEST_F(ShaderEditorTest, TypingIntoTheWindowReachesTheParameterAtOnceAndItsOwnerAfterTheCountdown) {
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
  EXPECT_EQ(node_->source.text, "xyz");
  window_frames(48);
  EXPECT_EQ(notifications(), 0u) << "48 frames after the keystroke's frame";
  window_frames();
  EXPECT_EQ(node_->source.text, "xyz");
  EXPECT_EQ(notifications(), 1u);
  window_frames(120);
  EXPECT_EQ(notifications(), 1u) << "equal texts are not written again";
}

// What reaches the editor's text through the keys is valid UTF-8 in the
// parameter from the frame it came in: a paste of bytes that are not UTF-8 (the
// clipboard holds whatever another program put there) has U+FFFD where the bad
// bytes were, a typed surrogate is U+FFFD, and valid text comes in as it is. The
// parameter then writes into a project file; such a paste used to reach it
// unchecked, and the file's writer threw at the exit saves, ending the editor.
// The same paste into one of the library's fields (a text parameter's) through the
// editor's clipboard getter gives the same text: the field used to take a bad
// lead byte's announced length and lose the valid characters after it.
TEST_F(ShaderEditorTest, WhatIsPastedOrTypedReachesTheParameterAsValidText) {
  ui_clipboard_install();  // over the library's own clipboard, as the window over the platform's
  const std::string R(kUtf8Replacement);
  struct Case {
    const char* what;
    std::string clipboard;              // pasted with Ctrl+V when not empty
    std::vector<unsigned> typed;        // characters typed after it
    std::string expected;               // the text after "x"
  };
  const std::vector<Case> cases = {
      {"a paste of invalid bytes",
       "a\xFF\xFE"
       "b\xE2\x82\xC3\xA9",
       {},
       "a" + R + R + "b" + R + "\xC3\xA9"},
      {"a paste of an overlong and a surrogate", "\xC0\xAF\xED\xA0\x80;", {}, R + R + R + R + R + ";"},
      {"a paste of a lead byte before a valid character", "\xFF\xFE\xC3(y", {}, R + R + R + "(y"},
      {"a paste of Latin-1 text", "caf\xE9 au lait (\xE9t\xE9)", {}, "caf" + R + " au lait (" + R + "t" + R + ")"},
      {"a paste of valid text", "vec3 c = \xE2\x82\xAC;\n", {}, "vec3 c = \xE2\x82\xAC;\n"},
      {"a typed surrogate", "", {0xD800, 'q', 0xDFFF}, R + "q" + R},
      {"typed characters of two and three bytes", "", {0xE9, 0x20AC}, "\xC3\xA9\xE2\x82\xAC"},
  };
  std::string text;  // a text parameter as its field in the parameter row edits it
  const auto field = [&text] {
    uitest::begin_test_window("field", ImVec2(400, 120));
    ui_input_text_multiline("##text", &text, ImVec2(300, 100));
    uitest::end_test_window();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    node_->source.text = "x";
    target();
    window_frames(2);
    ui_->click(100, 100, [] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(500, 400));
      ui_shader_editor_window();
    });
    window_frames();
    ASSERT_TRUE(shader_editor_state().focused);
    ui_->modifiers(true, false);
    ui_->key(ImGuiKey_End, true);
    window_frames();
    ui_->key(ImGuiKey_End, false);
    if (!c.clipboard.empty()) {
      ImGui::SetClipboardText(c.clipboard.c_str());
      ui_->key(ImGuiKey_V, true);
      window_frames();
      ui_->key(ImGuiKey_V, false);
    }
    ui_->modifiers(false, false);
    window_frames();
    for (unsigned ch : c.typed) ImGui::GetIO().AddInputCharacter(ch);
    window_frames();
    EXPECT_EQ(shader_editor_state().editor.GetText(), "x" + c.expected);
    EXPECT_EQ(node_->source.text, "x" + c.expected);
    EXPECT_NO_THROW(json_to_file_text(nlohmann::json{{"text", node_->source.text.str()}}))
        << "the project file's writer takes the text";
    if (c.clipboard.empty()) continue;

    // The same clipboard pasted at the end of a text in the library's field.
    text = "x";
    ui_->mouse(100, 5);
    ui_->frame(field);  // the field's window is there to be clicked
    ui_->click(100, 5, field);
    ASSERT_NE(ImGui::GetActiveID(), 0u) << "the field did not take the click";
    ui_->modifiers(true, false);
    ui_->key(ImGuiKey_End, true);
    ui_->frame(field);
    ui_->key(ImGuiKey_End, false);
    ui_->key(ImGuiKey_V, true);
    ui_->frame(field);
    ui_->key(ImGuiKey_V, false);
    ui_->modifiers(false, false);
    ui_->frame(field);
    EXPECT_EQ(text, "x" + c.expected) << "the field and the Shader Editor got one text";
    ui_->click(700, 500, field);  // the field is left, so the next row's click starts a new edit
  }
}

// The parameter's row (as the Node Configuration Editor draws it) and the
// Shader Editor on one text, with real UI input: what is typed in either is what
// both show from that frame on, and what the save writes; neither writes its
// older text over the other's edit later.
TEST_F(ShaderEditorTest, TheParameterRowAndTheEditorShowAndKeepOneText) {
  shader_editor_install_link();
  node_->source.uuid = 0;  // the button gives it one
  // The row under its branch's header (as the configuration editor lists it,
  // its owner told of the row's edits) in a window at the origin, the editor's
  // window beside it.
  CvarTreeNode texts("texts");
  texts.owner = node_;
  texts.parameters.push_back(&node_->source);
  const float indent = ImGui::GetStyle().IndentSpacing;
  const auto both = [&](int count = 1) {
    for (int i = 0; i < count; ++i) {
      ui_->frame([&] {
        uitest::begin_test_window("params", ImVec2(600, 600));
        ui_handle_cvar_tree_node(&texts);
        uitest::end_test_window();
        ImGui::SetNextWindowPos(ImVec2(620, 0));
        ImGui::SetNextWindowSize(ImVec2(500, 400));
        ui_shader_editor_window();
      });
    }
  };
  const auto click_at = [&](float x, float y) {
    ui_->mouse(x, y);
    both();
    ui_->button(0, true);
    both();
    ui_->button(0, false);
    both();
  };
  const auto to_the_end_and_type = [&](char ch) {
    ui_->modifiers(true, false);
    ui_->key(ImGuiKey_End, true);
    both();
    ui_->key(ImGuiKey_End, false);
    ui_->modifiers(false, false);
    both();
    ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(ch));
    both();
  };
  click_at(indent + 36 + ImGui::CalcTextSize("source").x + 2, 13 + 5);  // "-> Editor", below the header
  ASSERT_EQ(shader_editor_state().target_uuid, node_->source.uuid);

  click_at(720, 100);  // into the editor's text
  to_the_end_and_type('A');
  EXPECT_EQ(shader_editor_state().editor.GetText(), "void main() {}A");
  EXPECT_EQ(node_->source.text, "void main() {}A") << "the row shows what the editor shows";
  EXPECT_EQ(notifications(), 0u) << "the owner is told when the typing pauses";

  click_at(indent + 100, 13 + 60);  // into the row's field
  EXPECT_FALSE(shader_editor_state().focused);
  to_the_end_and_type('B');
  EXPECT_EQ(node_->source.text, "void main() {}AB");
  EXPECT_EQ(shader_editor_state().editor.GetText(), "void main() {}AB") << "the editor shows what the row shows";
  EXPECT_EQ(notifications(), 1u) << "the row tells the owner of the whole text";

  click_at(900, 500);  // away from both fields
  both(2 * kShaderEditorWriteBackFrames);
  EXPECT_EQ(node_->source.text, "void main() {}AB") << "no older text written over the row's edit";
  EXPECT_EQ(shader_editor_state().editor.GetText(), "void main() {}AB");
  EXPECT_EQ(notifications(), 1u) << "nothing left to tell";
  EXPECT_FALSE(shader_editor_write_back(shader_editor_state())) << "as the save calls it";
  EXPECT_EQ(node_->source.text, "void main() {}AB") << "what the save writes";
  texts.parameters.clear();
}

}  // namespace
