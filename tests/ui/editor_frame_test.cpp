// The editor frame: its hand-over to the scene player, the layout presets
// (Shift+F9..F11 save, F9..F11 load in the next frame), the Space pause, the
// window flags behind the "Windows" menu and its chords, the G-buffer
// preview layout, and what the set-up ties together (a deleted node's pin).
#include "ui/editor_frame.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "engine/graph/backups.h"
#include "engine/graph/gradient_set.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/project_file_maker.h"
#include "engine/graph/project_files.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/scene/camera.h"
#include "engine/scene/scene.h"
#include "fx/scene/multiplexercomponent.h"
#include "fx/scene/sceneplayer_passes.h"
#include "fx/scene/sceneplayerfx.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_file.h"
#include "sequencer/sequencer_time.h"
#include "support/thread_time.h"
#include "support/work_clock_drive.h"
#include "system/cmdline.h"
#include "system/event_log.h"
#include "system/timer.h"
#include "timeline_test_env.h"
#include "ui/editor_flags.h"
#include "ui/editor_save.h"
#include "ui/gbuffer_previews.h"
#include "ui/layout_presets.h"
#include "ui/node_canvas.h"
#include "ui/node_config_editor.h"
#include "ui/node_deletion.h"
#include "ui/node_editor.h"
#include "ui/shader_editor.h"
#include "ui/timeline_window.h"

namespace {

namespace fs = std::filesystem;

constexpr int kKeyL = 'L';
constexpr int kKeyG = 'G';
constexpr int kKeyH = 'H';

class EditorFrameTest : public uitest::TimelineUiTest {
 protected:
  // What the work between two readings of the work clock costs here: a part of
  // a file made or measured, a step of a backup.
  static constexpr std::chrono::microseconds kWorkStep{10};
  void SetUp() override {
    uitest::TimelineUiTest::SetUp();
    sequencer_window_visible() = true;
    // The slices of the saves' measure and of the backups pass as the rows say:
    // a frame is 1/60 s (HeadlessUi), and its slice the least, 2 ms, in which
    // they make or measure 200 parts of a file.
    testenv::drive_work_clock(kWorkStep);
  }
  void TearDown() override {
    for (sceneplayerfx* p : players_) {
      for (Project* project : project_list()) {
        if (!project->components) continue;
        auto& list = *project->components;
        list.erase(std::remove(list.begin(), list.end(), p), list.end());
      }
      delete p;
    }
    uitest::TimelineUiTest::TearDown();
  }
  // `count` value nodes named "<prefix><k>" in a grid from the view's corner on
  // (the view shows a few of them), all linked into one Multiplexer placed past
  // the grid's far corner (so the links whose curves may cross the view are
  // those of the nodes in view), the graph's structure then said changed.
  struct LinkedValues {
    std::vector<seqtest::TestNode*> values;
    multiplexercomponent* mux = nullptr;
  };
  LinkedValues add_linked_values(Project* p, int count, const std::string& prefix) {
    LinkedValues linked;
    linked.values.reserve(static_cast<std::size_t>(count));
    auto hub = std::make_unique<multiplexercomponent>("Mux");
    linked.mux = hub.get();
    for (int k = 0; k < count; ++k) {
      seqtest::TestNode* value = add_node(p, prefix + std::to_string(k));
      EngineComponentAddPin(value, "value", ResourceType::Value);
      value->editor_x = 40.0f + 220.0f * static_cast<float>(k % 200);
      value->editor_y = 40.0f + 120.0f * static_cast<float>(k / 200);
      input_connection_append(linked.mux->input, value->outputs.front()->id);
      linked.values.push_back(value);
    }
    linked.mux->editor_x = 40.0f + 220.0f * 200.0f;
    linked.mux->editor_y = 40.0f + 120.0f * static_cast<float>(count / 200 + 1);
    add_component(p, std::move(hub));
    graph_structure_changed();
    return linked;
  }
  sceneplayerfx* add_player(Project* project, const std::string& name) {
    Scene* scene = scene_create();
    Camera* camera = camera_create(90.0f);
    camera->aspect = 1.0f;
    scene_add_camera(scene, camera);
    sceneplayerfx* player = sceneplayer_create(name, scene);
    if (player) {
      project->components->push_back(player);
      players_.push_back(player);
    }
    return player;
  }
  // One editor frame with the keys (GLFW codes) held down during it and the
  // modifiers as given; the keys are released afterwards (the UI library sees
  // the release at the next frame, so the same key needs a frame in between to
  // count as pressed again).
  void frame_with_keys(std::initializer_list<int> keys, bool ctrl = false, bool shift = false,
                       const std::function<void()>& extra = {}, bool alt = false) {
    ImGuiIO& io = ImGui::GetIO();
    for (int k : keys) io.KeysDown[k] = true;
    ui_->modifiers(ctrl, shift, alt);
    ui_->frame([&] {
      uiFrame();
      if (extra) extra();
    });
    for (int k : keys) io.KeysDown[k] = false;
    ui_->modifiers(false, false);
  }
  void frames(int count) {
    for (int i = 0; i < count; ++i) ui_->frame([] { uiFrame(); });
  }
  static int space() { return ImGui::GetKeyIndex(ImGuiKey_Space); }
  // A text field in a window of its own, drawn after the editor's windows.
  static void text_field() {
    static char text[64] = "abc";
    ImGui::SetNextWindowPos(ImVec2(700, 400));
    ImGui::SetNextWindowSize(ImVec2(300, 60));
    ImGui::Begin("text field", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    ImGui::InputText("##field", text, sizeof(text));
    ImGui::End();
  }
  // Clicks into the text field; from the next frame on it has the keyboard.
  void give_a_text_field_the_keyboard() {
    const auto frame = [] {
      uiFrame();
      text_field();
    };
    ui_->frame(frame);
    ui_->mouse(710, 410);
    ui_->button(0, true);
    ui_->frame(frame);
    ui_->button(0, false);
    ui_->frame(frame);
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
  }
  static ImVec2 window_pos(const char* title) {
    ImGuiWindow* w = ImGui::FindWindowByName(title);
    return w ? w->Pos : ImVec2(-1, -1);
  }
  std::vector<sceneplayerfx*> players_;
};

TEST_F(EditorFrameTest, OnlyTheShownProjectsFirstScenePlayerGetsTheGizmoSwitch) {
  Project* hidden = add_project("hidden");
  sceneplayerfx* elsewhere = add_player(hidden, "elsewhere");
  Project* shown = add_project("shown");  // the last project added is the one shown
  add_node(shown, "before");
  sceneplayerfx* first = add_player(shown, "first");
  sceneplayerfx* second = add_player(shown, "second");
  ASSERT_TRUE(elsewhere && first && second);
  ASSERT_EQ(GetCurrentProject(), shown);
  ASSERT_EQ(first->gizmos, 0) << "off at creation";

  ui_->frame([] { uiFrame(); });

  EXPECT_EQ(first->gizmos, 1);
  EXPECT_EQ(second->gizmos, 0);
  EXPECT_EQ(elsewhere->gizmos, 0);
}

TEST_F(EditorFrameTest, TheRendererShowsThePreviousProjectUnlessTheTimelinePreviewsTheSelectedOne) {
  Project* a = add_project("a");
  sceneplayerfx* a_player = add_player(a, "a player");
  Project* b = add_project("b");
  sceneplayerfx* b_player = add_player(b, "b player");
  ASSERT_TRUE(a_player && b_player);
  ASSERT_EQ(GetCurrentProject(), b) << "the timeline shows the last active project";

  project_set_current(a);
  ui_->frame([] { uiFrame(); });
  EXPECT_EQ(rendered_project(), a) << "the project current before the frame comes back";
  EXPECT_EQ(a_player->gizmos, 1) << "the Renderer worked on the project current before the frame";
  EXPECT_EQ(b_player->gizmos, 0);

  a_player->gizmos = 0;
  sequencer_time().preview_selected_project = true;
  ui_->frame([] { uiFrame(); });
  EXPECT_EQ(rendered_project(), a);
  EXPECT_EQ(a_player->gizmos, 0);
  EXPECT_EQ(b_player->gizmos, 1) << "with the preview on, the Renderer shows the timeline's project";
}

TEST_F(EditorFrameTest, ShiftF10WritesBothFilesAndF10AppliesThePresetInTheNextFrame) {
  add_project("p");
  frames(2);
  ImGui::SetWindowPos("Event log", ImVec2(123, 456));
  frame_with_keys({kGlfwKeyF10}, false, true);
  frames(1);
  ASSERT_TRUE(fs::exists("imgui.ini"));
  ASSERT_TRUE(fs::exists("imgui_preset_1.ini"));
  EXPECT_FALSE(fs::exists("imgui_preset_0.ini"));
  const std::string saved = testenv::read_text_file("imgui_preset_1.ini");
  EXPECT_EQ(testenv::read_text_file("imgui.ini"), saved);
  EXPECT_NE(saved.find("[Window][Event log]\nPos=123,456"), std::string::npos) << saved;

  // Moved away, then F10: nothing changes in that frame, the next one restores.
  ImGui::SetWindowPos("Event log", ImVec2(10, 30));
  frame_with_keys({kGlfwKeyF10});
  EXPECT_STREQ(layout_preset_pending(), "imgui_preset_1.ini");
  EXPECT_EQ(window_pos("Event log").x, 10);
  frames(1);
  EXPECT_EQ(layout_preset_pending(), nullptr);
  EXPECT_EQ(window_pos("Event log").x, 123);
  EXPECT_EQ(window_pos("Event log").y, 456);
  // The applied layout saves back to the same text.
  size_t size = 0;
  const char* now = ImGui::SaveIniSettingsToMemory(&size);
  EXPECT_EQ(std::string(now, size), saved);
}

TEST_F(EditorFrameTest, PresetKeysInOneFrame) {
  add_project("p");
  frames(1);
  // Without Shift the last key tested wins.
  frame_with_keys({kGlfwKeyF9, kGlfwKeyF11});
  EXPECT_STREQ(layout_preset_pending(), "imgui_preset_2.ini");
  frames(1);  // a missing preset file changes nothing and clears the ask
  EXPECT_EQ(layout_preset_pending(), nullptr);
  EXPECT_TRUE(log_text().find("imgui_preset_2.ini") != std::string::npos);
  // With Shift every key pressed writes; Alt is not tested.
  frame_with_keys({kGlfwKeyF9, kGlfwKeyF11}, false, true, {}, true);
  EXPECT_TRUE(fs::exists("imgui_preset_0.ini"));
  EXPECT_FALSE(fs::exists("imgui_preset_1.ini"));
  EXPECT_TRUE(fs::exists("imgui_preset_2.ini"));
  EXPECT_EQ(testenv::read_text_file("imgui_preset_0.ini"), testenv::read_text_file("imgui_preset_2.ini"));
  // An empty preset is not applied.
  testenv::write_text_file(dir_.path() / "imgui_preset_1.ini", "");
  ImGui::SetWindowPos("Event log", ImVec2(77, 88));
  frame_with_keys({kGlfwKeyF10});
  frames(1);
  EXPECT_EQ(window_pos("Event log").x, 77);
}

// The Help window's preset lines name the keys the frame handles: each of F9,
// F10 and F11 asks for its own preset, and with Shift writes it; no other
// modifier does anything, so the loading line names none.
TEST_F(EditorFrameTest, TheHelpNamesThePresetKeysTheFrameHandles) {
  struct PresetKey {
    int key;
    const char* load;
    const char* save;
    const char* file;
  };
  const PresetKey keys[] = {{kGlfwKeyF9, "F9", "Shift+F9", "imgui_preset_0.ini"},
                            {kGlfwKeyF10, "F10", "Shift+F10", "imgui_preset_1.ini"},
                            {kGlfwKeyF11, "F11", "Shift+F11", "imgui_preset_2.ini"}};
  const std::string help = kEditorHelpText;
  const auto line_after = [&help](const std::string& label) {
    const size_t at = help.find(label);
    if (at == std::string::npos) return std::string();
    const size_t end = help.find('\n', at);
    return help.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  const std::string load_line = line_after("UI Presets:");
  const std::string save_line = line_after("Saving UI Setup:");
  ASSERT_FALSE(load_line.empty()) << help;
  ASSERT_FALSE(save_line.empty()) << help;
  EXPECT_EQ(load_line.find("Shift"), std::string::npos) << load_line;
  EXPECT_EQ(load_line.find("Alt"), std::string::npos) << load_line;

  add_project("p");
  frames(1);
  for (const PresetKey& k : keys) {
    SCOPED_TRACE(k.load);
    frame_with_keys({k.key});
    EXPECT_STREQ(layout_preset_pending(), k.file);
    frames(1);
    frame_with_keys({k.key}, false, true);
    EXPECT_TRUE(fs::exists(k.file));
    EXPECT_NE(load_line.find(k.load), std::string::npos) << load_line;
    EXPECT_NE(save_line.find(k.save), std::string::npos) << save_line;
  }
}

// The Help window at its first-use place wraps its lines: no line reaches past
// the window's right edge (it does not scroll sideways, so such a line would be
// cut off), at the full size as at the smallest, and no text is left out.
TEST_F(EditorFrameTest, TheHelpWrapsItsLinesAtTheWindowsRightEdge) {
  add_project("p");
  editor_flags().help = true;
  const std::string text = kEditorHelpText;
  const int text_lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  for (const ImVec2 display : {ImVec2(1920, 1080), ImVec2(1280, 720)}) {
    SCOPED_TRACE(testing::Message() << display.x << " x " << display.y);
    ui_.reset();
    ui_ = std::make_unique<uitest::HeadlessUi>(display);
    frames(3);
    ImGuiWindow* help = ImGui::FindWindowByName(kWindowHelp);
    ASSERT_NE(help, nullptr);
    ASSERT_TRUE(help->Active);
    ASSERT_FALSE(help->Flags & ImGuiWindowFlags_HorizontalScrollbar);
    // (The UI library rounds a line's width up to the next whole pixel.)
    EXPECT_LE(help->DC.CursorMaxPos.x, help->InnerRect.Max.x + 1.0f)
        << "a line reaches x " << help->DC.CursorMaxPos.x << ", the window shows up to " << help->InnerRect.Max.x;
    // Wrapped, not shortened: the text takes more lines than it holds.
    const float top = help->Pos.y + help->TitleBarHeight() + ImGui::GetStyle().WindowPadding.y - help->Scroll.y;
    EXPECT_GT(help->DC.CursorMaxPos.y - top, static_cast<float>(text_lines) * ImGui::GetTextLineHeight());
  }
}

TEST_F(EditorFrameTest, SpacePausesWithoutCountingThePausedTime) {
  add_project("p");
  frames(1);
  advance(2.0);
  const float before = System::Timer::timerGetFrameTime(1.0f);
  frame_with_keys({space()});
  ASSERT_TRUE(System::Timer::frame_clock().paused);
  advance(5.0);
  EXPECT_FLOAT_EQ(System::Timer::timerGetFrameTime(1.0f), before) << "the time stands while paused";
  frames(1);
  EXPECT_FLOAT_EQ(System::Timer::timerGetFrameTime(1.0f), before);
  frame_with_keys({space()});
  EXPECT_FALSE(System::Timer::frame_clock().paused);
  advance(1.0);
  EXPECT_NEAR(System::Timer::timerGetFrameTime(1.0f), before + 1.0f, 1e-4) << "the paused 5 s do not count";
}

// Space held down for a while (longer than the key-repeat delay, or over a
// few frames at a low frame rate) is one press: one pause, no flicker.
TEST_F(EditorFrameTest, SpaceHeldDownPausesOnce) {
  add_project("p");
  frames(1);
  ImGui::GetIO().KeysDown[space()] = true;
  frames(40);  // two thirds of a second at 60 frames a second
  ImGui::GetIO().KeysDown[space()] = false;
  frames(1);
  EXPECT_TRUE(System::Timer::frame_clock().paused);
  const std::string log = log_text();
  int toggles = 0;
  for (size_t at = log.find("Editor: timeline"); at != std::string::npos; at = log.find("Editor: timeline", at + 1)) {
    ++toggles;
  }
  EXPECT_EQ(toggles, 1) << log;
}

TEST_F(EditorFrameTest, SpaceIsIgnoredWhileATextFieldHasTheKeyboard) {
  add_project("p");
  give_a_text_field_the_keyboard();
  frame_with_keys({space()}, false, false, text_field);
  EXPECT_FALSE(System::Timer::frame_clock().paused);
}

// The shader editor reports its focus from the frame before (its region is
// drawn after the keys are read): while it holds the focus, Space is no pause,
// even with no text field active.
TEST_F(EditorFrameTest, SpaceIsIgnoredWhileTheShaderEditorHasTheFocus) {
  add_project("p");
  frames(1);
  ASSERT_FALSE(ImGui::GetIO().WantTextInput);
  shader_editor_state().focused = true;
  frame_with_keys({space()});
  EXPECT_FALSE(System::Timer::frame_clock().paused);
  EXPECT_FALSE(shader_editor_state().focused) << "nothing gave the editor the focus";
  frames(1);  // the key's release
  frame_with_keys({space()});
  EXPECT_TRUE(System::Timer::frame_clock().paused);
}

TEST_F(EditorFrameTest, WindowChordsToggleTheirFlags) {
  add_project("p");
  const EditorFlags initial;
  EXPECT_TRUE(initial.logger);
  EXPECT_TRUE(initial.gpu_queries);
  EXPECT_FALSE(initial.graph_processing);
  EXPECT_FALSE(initial.help);
  frames(1);
  frame_with_keys({kKeyL, kKeyG, kKeyH}, true);
  EXPECT_FALSE(editor_flags().logger);
  EXPECT_FALSE(editor_flags().gpu_queries);
  EXPECT_TRUE(editor_flags().help);
  EXPECT_EQ(ImGui::FindWindowByName("Help") != nullptr, true) << "help drawn once its flag is set";
  // Without Ctrl the letters do nothing.
  frame_with_keys({kKeyL});
  EXPECT_FALSE(editor_flags().logger);
  // The render-pass window is not begun while its flag is off, and is once on.
  EXPECT_EQ(ImGui::FindWindowByName("Graph Render Passes"), nullptr);
  editor_flags().graph_processing = true;
  frames(1);
  EXPECT_NE(ImGui::FindWindowByName("Graph Render Passes"), nullptr);
}

// Ctrl+L, Ctrl+G and Ctrl+H typed into a text field, or into the shader
// editor while it has the focus, are the text's: no window is toggled.
TEST_F(EditorFrameTest, WindowChordsAreIgnoredWhileTextTakesTheKeys) {
  add_project("p");
  give_a_text_field_the_keyboard();
  frame_with_keys({kKeyL, kKeyG, kKeyH}, true, false, text_field);
  EXPECT_TRUE(editor_flags().logger);
  EXPECT_TRUE(editor_flags().gpu_queries);
  EXPECT_FALSE(editor_flags().help);

  // The field gone (so it lets go of the keyboard), the shader editor focused.
  frames(2);
  ASSERT_FALSE(ImGui::GetIO().WantTextInput);
  shader_editor_state().focused = true;
  frame_with_keys({kKeyL, kKeyG, kKeyH}, true);
  EXPECT_TRUE(editor_flags().logger);
  EXPECT_TRUE(editor_flags().gpu_queries);
  EXPECT_FALSE(editor_flags().help);

  // With neither, the same chords toggle the windows.
  frames(1);
  frame_with_keys({kKeyL, kKeyG, kKeyH}, true);
  EXPECT_FALSE(editor_flags().logger);
  EXPECT_FALSE(editor_flags().gpu_queries);
  EXPECT_TRUE(editor_flags().help);
}

TEST_F(EditorFrameTest, PreviewLayoutStepsInARowOrAColumn) {
  struct Case {
    const char* name;
    ImVec2 region;
    bool row;
    ImVec2 step;
    ImVec2 reserve;
  };
  const Case cases[] = {
      {"wider than tall: a row", ImVec2(1400, 120), true, ImVec2(199, 0), ImVec2(7 * 198 + 4, 108 + 4)},
      {"taller than wide: a column", ImVec2(200, 300), false, ImVec2(0, 109), ImVec2(198 + 4, 7 * 108 + 4)},
      {"square: a column", ImVec2(300, 300), false, ImVec2(0, 109), ImVec2(198 + 4, 7 * 108 + 4)},
  };
  const ImVec2 cursor(40, 60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GbufferPreviewLayout layout = gbuffer_preview_layout(cursor, c.region);
    EXPECT_EQ(layout.row, c.row);
    EXPECT_EQ(layout.reserve.x, c.reserve.x);
    EXPECT_EQ(layout.reserve.y, c.reserve.y);
    for (int i = 0; i < kGbufferPreviewCount; ++i) {
      EXPECT_EQ(layout.min[i].x, cursor.x + c.step.x * i) << i;
      EXPECT_EQ(layout.min[i].y, cursor.y + c.step.y * i) << i;
    }
  }
}

// The set-up makes the configuration editor hear of deletions: a pinned node the
// node editor deletes leaves the pinned set at the end of that frame, so no pin
// outlives its component (a later one could never be unpinned in the window).
TEST_F(EditorFrameTest, ADeletedPinnedNodeLeavesThePinnedSet) {
  Project* shown = add_project("shown");
  auto* gone = new seqtest::TestNode(9, "gone");
  shown->components->push_back(gone);
  seqtest::TestNode* kept = add_node(shown, "kept");
  const uint64_t gone_uuid = gone->uuid;
  ASSERT_NE(gone_uuid, kept->uuid);

  uiSetup();
  const size_t listeners = node_deletion_listeners().size();
  EXPECT_GE(listeners, 1u);
  uiSetup();  // a window made again in the same process
  EXPECT_EQ(node_deletion_listeners().size(), listeners) << "a second set-up listens once";

  pinned_component_uuids() = {gone_uuid, kept->uuid};
  frames(1);
  // As the node editor deletes: out of the list at once, destroyed at the end of the frame.
  auto& list = *shown->components;
  list.erase(std::remove(list.begin(), list.end(), gone), list.end());
  node_deletion_defer(gone);
  EXPECT_EQ(pinned_component_uuids(), (std::set<uint64_t>{gone_uuid, kept->uuid})) << "not before the frame's end";
  frames(1);
  EXPECT_EQ(node_deletion_pending(), 0u);
  EXPECT_EQ(pinned_component_uuids(), std::set<uint64_t>{kept->uuid});
}

// A click on the empty menu bar, and the timed backup after an edit, in a
// project whose files are large, or that holds one very large component (a
// parameter of many keys, a node of many tags): the saves' measure that follows
// the click and the backup run beside the frames, a slice of each bounded by
// its work however large one component is, so that no frame of them takes its
// bound, and each is done after some frames with what a measure made whole
// finds and what a save writes. Before, the frame after the click measured
// every file whole (13 s with 500,000 scene entries, 13.6 s with 1,300,000 shared
// gradients), and a backup wrote every project's files in one frame (17.5 s with
// a 48.8 MB graph). The bound is the thread's processor time, so a loaded machine
// does not fail it.
TEST_F(EditorFrameTest, AClickAndATimedBackupInALargeProjectTakeNoFramePastItsBound) {
  enum class Turn { kClick, kBackup };
  struct Case {
    const char* what;
    Turn turn;
    const char* file;  // the large file: measured, or backed up
    std::function<void(Project*)> fill;
    // In frame bounds: half a second for a frame of the measure's, which did the
    // whole measure in about a second and more; a second for a frame of the
    // backup's, which did the whole backup in several.
    double bound;
    // Of a click: the length a measure made whole finds for the large file, and
    // whether it is the global project's (the shared gradients).
    std::function<std::size_t()> whole_size = {};
    bool global_file = false;
  };
  // Paths and names long enough that the files pass the size limit: the measure
  // then records what it found, to be compared with a measure made whole.
  const std::string long_path = "models/" + std::string(100, 'm') + ".gltf";
  // One node among a few, with a parameter of many keys or a list of many tags:
  // the measure made a component's entry whole in one slice (a click beside a
  // parameter of 880,000 keys made frames of 3.7 to 9.4 s, one beside a node of
  // 2,500,000 tags of 7.3 to 9.8 s).
  const auto few_nodes = [this](Project* p) {
    std::vector<seqtest::TestNode*> nodes;
    for (int k = 0; k < 3; ++k) nodes.push_back(add_node(p, "Node " + std::to_string(k)));
    return nodes[1];
  };
  const std::vector<Case> cases = {
      {"a click with 500,000 resource entries", Turn::kClick, "resources.json",
       [&](Project* p) {
         for (int k = 0; k < 500000; ++k) registry_add_scene_uri(p->registry, "s" + std::to_string(k), long_path);
       },
       0.5, [] { return resources_text_size(); }},
      {"a click with 300,000 shared gradients", Turn::kClick, "resources.json",
       [](Project*) {
         for (int k = 0; k < 300000; ++k) {
           gradient_set_add("gradient " + std::string(120, 'g') + std::to_string(k), std::make_unique<Gradient>());
         }
       },
       0.5, [] { return gradient_resources_text_size(); }, true},
      {"a click beside a parameter of 880,000 keys", Turn::kClick, "sequencer.json",
       [&](Project* p) {
         std::vector<Keyframe> keys(880000);
         for (std::size_t k = 0; k < keys.size(); ++k) {
           keys[k].frame = static_cast<int32_t>(k);
           keys[k].v[0] = static_cast<float>(k % 1000) * 0.001f;
         }
         keyframe_track_add_keys(&few_nodes(p)->amount, keys);
       },
       0.5, [] { return project_file_made_size(*sequencer_file_maker(project_list().back())); }},
      {"a click beside a node of 2,500,000 tags", Turn::kClick, "graph.json",
       [&](Project* p) {
         seqtest::TestNode* node = few_nodes(p);
         for (int k = 0; k < 2500000; ++k) node->tags.push_back("tag " + std::to_string(k));
       },
       0.5, [] { return graph_text_size(); }},
      {"a backup turn with a 40 MB graph", Turn::kBackup, "graph.json",
       [this](Project* p) {
         for (int k = 0; k < 90000; ++k) add_node(p, "Node " + std::to_string(k))->editor_x = static_cast<float>(k);
       },
       1.0},
  };
  static const char* const editor_args[] = {"kestrune", "-ui"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    cmdlineSet(2, editor_args);
    Project* global = project_create("global");
    global->path = "projects/global";
    global_project_set(global);
    Project* p = add_project("big");
    p->path = "projects/big";
    std::filesystem::create_directories(asset(p->path));
    std::filesystem::create_directories(asset(global->path));
    gradient_set_share_with(p->registry);
    c.fill(p);
    editor_project_files_install();
    // As the load measures the projects it opened.
    editor_saves_measure(project_list());
    frames(2);

    double slowest = 0.0;
    int turn_frames = 0;
    const auto timed_frame = [&](bool backup) {
      const double start = testenv::thread_cpu_seconds();
      ui_->frame([] { uiFrame(); });
      if (backup) UpdateBackups(project_list());
      slowest = std::max(slowest, testenv::thread_cpu_seconds() - start);
      ++turn_frames;
    };
    if (c.turn == Turn::kClick) {
      // One more entry, so that the measure has something to find.
      project_set_current(p);
      registry_add_scene_uri(p->registry, "one more", long_path);
      ui_->mouse(1200.0f, 5.0f);
      ui_->button(0, true);
      timed_frame(false);
      ui_->button(0, false);
      // Frames until the measure the click asked for (within half a second of the
      // last one) has run, beside them.
      bool measuring = false;
      while (turn_frames < 100000) {
        timed_frame(false);
        if (editor_saves_measuring()) measuring = true;
        if (measuring && !editor_saves_measuring()) break;
      }
      ASSERT_TRUE(measuring) << "the measure runs beside the frames";
      EXPECT_FALSE(editor_saves_measuring());
      Project* holder = c.global_file ? global : p;
      ASSERT_EQ(holder->unsavable_files.size(), 1u);
      EXPECT_NE(holder->unsavable_files[0].full_path.find(c.file), std::string::npos);
      const uint64_t measured = holder->unsavable_files[0].written_bytes;
      project_set_current(p);
      EXPECT_EQ(measured, c.whole_size()) << "what a measure made whole finds";
    } else {
      // An edit (a click), then the frame clock past the backup's interval.
      ui_->mouse(1200.0f, 5.0f);
      ui_->button(0, true);
      frames(1);
      ui_->button(0, false);
      frames(1);
      while (editor_saves_measuring()) frames(1);
      advance(kBackupIntervalSeconds + 1);
      timed_frame(true);
      ASSERT_TRUE(backups_in_progress()) << "the backup is made beside the frames";
      while (backups_in_progress() && turn_frames < 100000) timed_frame(true);
      EXPECT_FALSE(backups_in_progress());
      const std::string backup = findLatestBackup(p->path);
      ASSERT_NE(backup, p->path);
      project_set_current(p);
      const std::string saved = asset("saved.json").string();
      ASSERT_TRUE(graph_save(saved));
      EXPECT_EQ(testenv::read_text_file(asset(backup + "/" + c.file)), testenv::read_text_file(saved))
          << "what a save writes";
      EXPECT_GT(std::filesystem::file_size(saved), std::size_t{40'000'000});
    }
    EXPECT_GT(turn_frames, 2) << "spread over frames";
    EXPECT_TRUE(testenv::cost_within(slowest, c.bound, std::string(c.what) + ": the slowest frame"))
        << "of " << turn_frames;
    project_set_current(nullptr);
    cmdlineSet(0, nullptr);
  }
}

// An editor frame over a graph about the size a project file may hold: 300,000
// value nodes whose outputs all go into one multiplexer's input, one of them
// keyed. After the frame that brought them (which lays out and indexes every
// node and link), a frame costs what is in view and what changed: the canvas's
// nodes and links in view, the selection, the keyed components. Before, every
// frame walked the graph several times (the canvas's links, the selection's
// flags, the timeline's rows and its evaluation): 0.11 s of processor time a
// frame at 100,000 nodes and 0.37 s at 320,000, several seconds on a loaded
// two-core machine while a backup was made. With the multiplexer out of view,
// and in view and selected, where every link has an end in view and the links
// past the curves a frame draws are counted beside its input; the keyed value
// follows the timeline's current frame either way. The bound is the thread's
// processor time.
TEST_F(EditorFrameTest, AFrameOverAGraphAtAProjectFilesSizeLimitCostsWhatIsInView) {
  constexpr int kValues = 300000;
  struct Case {
    const char* what;
    bool hub_in_view;  // and selected
  };
  const Case cases[] = {
      {"the multiplexer out of view", false},
      {"the multiplexer in view and selected", true},
  };
  static const char* const editor_args[] = {"kestrune", "-ui"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    cmdlineSet(2, editor_args);
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    Project* p = add_project("big");
    const auto [values, mux] = add_linked_values(p, kValues, "V");
    AddKeyframeValue(&values.front()->amount, 0, {0.0f, 0.0f, 0.0f, 0.0f});
    AddKeyframeValue(&values.front()->amount, 100000, {10.0f, 0.0f, 0.0f, 0.0f});
    sequencer_time().export_variables = true;

    // The frame that brought the graph lays out and indexes all of it: about
    // 2.5 s on a quiet machine, 6.5 s at a load of 14 to 28; its every node
    // searching the others would take minutes.
    const double first_start = testenv::thread_cpu_seconds();
    frames(1);
    EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - first_start, 30.0,
                                     std::string(c.what) + ": the first frame"));
    frames(1);
    if (c.hub_in_view) {
      const ImVec2 canvas = node_canvas::EditorContextGetCanvasSize();
      ASSERT_GT(canvas.x, 300.0f);
      node_canvas::SetNodeGridSpacePos(mux->id, ImVec2(canvas.x * 0.5f, 10.0f));
      node_canvas::SelectNode(mux->id);
      frames(2);
      ASSERT_EQ(node_editor_selected_ids(), std::vector<int32_t>{mux->id});
    }

    Sequence& sequence = sequence_get();
    double slowest = 0.0;
    for (int k = 1; k <= 5; ++k) {
      // The timeline moved on between frames, as a hand moves it.
      sequence.current_frame = 10000 * k;
      const double start = testenv::thread_cpu_seconds();
      frames(1);
      slowest = std::max(slowest, testenv::thread_cpu_seconds() - start);
      EXPECT_NEAR(values.front()->amount.value[0], static_cast<float>(k) * 1.0f, 0.01f)
          << "the keyed value at frame " << sequence.current_frame;
    }
    // A tenth of the frame bound: what such a frame costs is a few milliseconds.
    EXPECT_TRUE(testenv::cost_within(slowest, 0.1, std::string(c.what) + ": the slowest frame after the first"));
    if (c.hub_in_view) {
      EXPECT_TRUE(mux->selected) << "the selection's flags are set";
      EXPECT_EQ(node_canvas::LinksNotDrawn(), static_cast<size_t>(kValues - node_canvas::kMostLinkCurves))
          << "every link has an end in view, and those past the curves drawn are counted";
    } else {
      EXPECT_EQ(node_canvas::LinksNotDrawn(), 0u);
    }
    EXPECT_EQ(node_canvas::NodesNotDrawn(), 0u);
    project_set_current(nullptr);
    cmdlineSet(0, nullptr);
  }
}

// A timed backup of a graph near the size limit of a project file (value nodes
// linked into one Multiplexer) while the editor runs and the hands are at work
// every frame: no frame makes more of the graph than its slice. Hands that
// change nothing the graph holds (a click every frame on the empty menu bar, a
// button held still over the graph) let it end, each file of one frame (made
// once more after a frame that may have edited it, and taken when that making
// reads the same), holding what a save writes; a button pressed over the graph
// while it is made and then held still makes the graph once more and no other
// file (each file's making begins when it is reached, after the press); a drag
// that renames a node every frame makes it again until the wait runs out, and
// the backup is said as not made.
TEST_F(EditorFrameTest, ABackupOfAGraphNearTheSizeLimitEndsWhileTheHandsKeepWorking) {
  constexpr int kValues = 80000;
  enum class Hands { kClicks, kHeldStill, kPressedWhileMadeThenHeldStill, kDragRenaming };
  struct Case {
    const char* what;
    Hands hands;
  } cases[] = {
      {"a click every frame on the empty menu bar", Hands::kClicks},
      {"the button held still over the graph", Hands::kHeldStill},
      {"the button pressed over the graph while it is made, then held still", Hands::kPressedWhileMadeThenHeldStill},
      {"a drag that renames a node every frame", Hands::kDragRenaming},
  };
  static const char* const editor_args[] = {"kestrune", "-ui"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    cmdlineSet(2, editor_args);
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    Project* p = add_project("big");
    std::filesystem::remove_all(asset(p->path));
    std::filesystem::create_directories(asset(p->path));
    const std::vector<seqtest::TestNode*> values = add_linked_values(p, kValues, "Value ").values;
    editor_project_files_install();
    editor_saves_measure(project_list());
    frames(2);

    // An edit (a click on the empty menu bar), then the frame clock past the
    // backup's interval; from then on the hands at work every frame.
    ui_->mouse(1200.0f, 5.0f);
    ui_->button(0, true);
    frames(1);
    ui_->button(0, false);
    frames(1);
    if (c.hands == Hands::kHeldStill || c.hands == Hands::kPressedWhileMadeThenHeldStill) {
      const ImVec2 canvas = node_canvas::EditorContextGetCanvasSize();
      ASSERT_GT(canvas.x, 300.0f);
      ui_->mouse(canvas.x * 0.5f, canvas.y * 0.5f);
      frames(1);
      if (c.hands == Hands::kHeldStill) {
        ui_->button(0, true);
        frames(1);
      }
    }
    backups_set_changes_wait(c.hands == Hands::kDragRenaming ? 3.0 : -1.0);
    const std::size_t made_again_before =
        testenv::count_of(log_text(), "Backup of <big>: <graph.json> changed while it was made; made again");
    const std::size_t any_made_again_before = testenv::count_of(log_text(), "changed while it was made; made again");
    // The graph's making begins with the save's line of its preparation.
    const std::size_t graph_begun_before = testenv::count_of(log_text(), "Save Graph Status:big");
    advance(kBackupIntervalSeconds + 1);
    int frames_made = 0;
    double slowest = 0.0;
    bool down = false;
    do {
      if (c.hands == Hands::kClicks) {
        down = !down;
        ui_->button(0, down);
      } else if (c.hands == Hands::kDragRenaming) {
        ui_->button(0, true);
        ui_->mouse(1200.0f + static_cast<float>(frames_made % 2), 5.0f);
        values[kValues / 2]->name = "Renamed " + std::to_string(frames_made);
      } else if (c.hands == Hands::kPressedWhileMadeThenHeldStill && !down &&
                 testenv::count_of(log_text(), "Save Graph Status:big") > graph_begun_before) {
        down = true;
        ui_->button(0, true);
      }
      const double start = testenv::thread_cpu_seconds();
      ui_->frame([] { uiFrame(); });
      UpdateBackups(project_list());
      slowest = std::max(slowest, testenv::thread_cpu_seconds() - start);
      ++frames_made;
    } while (backups_in_progress() && frames_made < 100000);
    ui_->button(0, false);
    backups_set_changes_wait(-1.0);
    ASSERT_FALSE(backups_in_progress()) << "after " << frames_made << " frames";
    EXPECT_GT(frames_made, 2) << "spread over frames";
    // A frame's slice is at most a quarter of a second; the graph's making
    // whole is 0.6 s of processor time on a quiet machine.
    EXPECT_TRUE(testenv::cost_within(slowest, 0.5, std::string(c.what) + ": the slowest frame"))
        << "of " << frames_made;
    const std::size_t made_again =
        testenv::count_of(log_text(), "Backup of <big>: <graph.json> changed while it was made; made again") -
        made_again_before;
    const std::string backup = findLatestBackup(p->path);
    if (c.hands == Hands::kDragRenaming) {
      EXPECT_EQ(backup, p->path) << "no backup";
      EXPECT_GE(made_again, 1u);
      const std::string said = "Backup of <big> not made: <graph.json> changed while it was made, in each of its ";
      EXPECT_NE(log_text().find(said), std::string::npos);
      EXPECT_NE(event_log_buffer().text.find(said), std::string::npos);
    } else {
      ASSERT_NE(backup, p->path);
      EXPECT_LE(made_again, c.hands == Hands::kHeldStill ? 0u : 1u) << "made once, or once more to see it the same";
      if (c.hands == Hands::kPressedWhileMadeThenHeldStill) {
        EXPECT_TRUE(down) << "the press came while the graph was made";
        EXPECT_EQ(testenv::count_of(log_text(), "changed while it was made; made again") - any_made_again_before,
                  made_again)
            << "a file made after the press was made again: " << log_text();
      }
      project_set_current(p);
      const std::string saved = asset("saved.json").string();
      ASSERT_TRUE(graph_save(saved));
      EXPECT_EQ(testenv::read_text_file(asset(backup + "/graph.json")), testenv::read_text_file(saved));
      EXPECT_GT(std::filesystem::file_size(saved), std::size_t{30'000'000});
    }
    project_set_current(nullptr);
    cmdlineSet(0, nullptr);
  }
}

}  // namespace
