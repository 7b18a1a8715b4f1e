// The editor's window layout, through whole editor frames with injected input
// and the program's own style: the first-use places tile the screen at every
// supported display size (inside it, not overlapping, each readable, as the
// windows really take them); a click on the picture hides no window; the
// "Windows" menu shows and brings to the front every window (the Sequencer after
// its close box, the shader editor after every "-> Editor"), a window the user
// clicks comes to the front, and "Reset Layout" puts the first-use screen back;
// shrinking the display and restoring it gives the layout back, also through a
// layout file saved while small.
#include "ui/editor_layout.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "engine/graph/node_types.h"
#include "fx/geometry/geometry_nodes.h"
#include "fx/instancing/instancing_nodes.h"
#include "fx/modifiers/modifiers_nodes.h"
#include "fx/particles/particles_nodes.h"
#include "fx/raytracing/raytracing_nodes.h"
#include "fx/scene/scene_nodes.h"
#include "fx/texture/texture_nodes.h"
#include "fx/values/values_nodes.h"
#include "engine/graph/resource.h"
#include "engine/graph/resource_registry.h"
#include "engine/api/texture.h"
#include "engine/scene/layer.h"
#include "param_test_env.h"
#include "sequencer/sequencer_time.h"
#include "support/editor_screen.h"
#include "timeline_test_env.h"
#include "ui/editor_flags.h"
#include "ui/editor_frame.h"
#include "ui/gradient_manager.h"
#include "ui/node_canvas.h"
#include "ui/node_editor.h"
#include "ui/param_editor.h"
#include "ui/renderer_window.h"
#include "ui/shader_editor.h"
#include "ui/timeline_window.h"

namespace {

struct Rect {
  float x0, y0, x1, y1;
  float w() const { return x1 - x0; }
  float h() const { return y1 - y0; }
};

Rect rect_of(const EditorWindowPlace& p) { return Rect{p.pos.x, p.pos.y, p.pos.x + p.size.x, p.pos.y + p.size.y}; }
Rect rect_of(const ImGuiWindow* w) { return Rect{w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y}; }
bool overlap(const Rect& a, const Rect& b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }
std::string describe(const Rect& r) {
  return "(" + std::to_string(r.x0) + ", " + std::to_string(r.y0) + ")-(" + std::to_string(r.x1) + ", " +
         std::to_string(r.y1) + ")";
}

// The display sizes the editor supports, smallest to largest.
const ImVec2 kDisplays[] = {ImVec2(1280, 720),  ImVec2(1366, 768),  ImVec2(1600, 900),
                            ImVec2(1920, 1080), ImVec2(2560, 1440), ImVec2(3840, 2160)};

class EditorLayoutTest : public uitest::TimelineUiTest {
 protected:
  void SetUp() override { start(ImVec2(1920, 1080)); }
  // A fresh start: every module back to its start, the project "p" again, and a
  // new UI context of that display size.
  void use_display(ImVec2 display) {
    TearDown();
    start(display);
  }
  // The project "p" and a UI context of that display size with the program's style.
  void start(ImVec2 display) {
    uitest::TimelineUiTest::SetUp();
    add_project("p");
    ui_.reset();
    ui_ = std::make_unique<uitest::HeadlessUi>(display);
    ImGui::GetStyle() = ImGuiStyle();
    ImGui::GetStyle().WindowRounding = 0.0f;
    editor_layout_install_settings();
  }
  void frames(int count) {
    for (int i = 0; i < count; ++i) ui_->frame([] { uiFrame(); });
  }
  static ImVec2 display() { return ImGui::GetIO().DisplaySize; }
  static std::vector<EditorWindowPlace> layout() {
    return editor_first_use_layout(display(), editor_menu_bar_height());
  }
  static ImGuiWindow* window(const char* title) { return ImGui::FindWindowByName(title); }
  // The windows of the layout drawn in front of this one that cover part of it.
  static std::vector<std::string> covering(const char* title) {
    std::vector<std::string> found;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* target = window(title);
    if (!target) return {"<not made>"};
    bool in_front = false;
    for (ImGuiWindow* w : g.Windows) {
      if (w == target) {
        in_front = true;
        continue;
      }
      // The gizmo overlay takes no input and draws no background.
      if (!in_front || !w->Active || w->Hidden || (w->Flags & ImGuiWindowFlags_ChildWindow) ||
          (w->Flags & ImGuiWindowFlags_NoInputs)) {
        continue;
      }
      if (overlap(rect_of(w), rect_of(target))) found.push_back(w->Name);
    }
    return found;
  }
  // The front-most of the layout's windows.
  static std::string front_most() {
    std::string front;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const std::vector<EditorWindowPlace> places = layout();
    for (ImGuiWindow* w : g.Windows) {
      if (w->Active && editor_window_place(places, w->Name)) front = w->Name;
    }
    return front;
  }
  static std::string focused() {
    ImGuiWindow* nav = ImGui::GetCurrentContext()->NavWindow;
    return nav ? nav->RootWindow->Name : "";
  }
  // Opens the "Windows" menu with a click and clicks its entry `label` (found by
  // moving the mouse down the open menu until the entry is hovered).
  void choose(const char* label) {
    ui_->click(20, 8, [] { uiFrame(); });
    ImGuiWindow* menu = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (w->Active && (w->Flags & ImGuiWindowFlags_ChildMenu)) menu = w;
    }
    ASSERT_NE(menu, nullptr) << "the Windows menu did not open";
    const ImGuiID id = ImHashStr(label, 0, menu->ID);
    for (float y = menu->Pos.y + 2; y < menu->Pos.y + menu->Size.y; y += 3) {
      ui_->mouse(menu->Pos.x + 30, y);
      frames(1);
      if (ImGui::GetCurrentContext()->HoveredId == id) {
        ui_->click(menu->Pos.x + 30, y, [] { uiFrame(); });
        frames(2);
        return;
      }
    }
    FAIL() << "no entry \"" << label << "\" in the Windows menu";
  }
  // Drags with the left button from one point to another, a frame per step.
  void drag(ImVec2 from, ImVec2 to) {
    ui_->mouse(from.x, from.y);
    frames(1);
    ui_->button(0, true);
    frames(1);
    for (int i = 1; i <= 4; ++i) {
      ui_->mouse(from.x + (to.x - from.x) * i / 4, from.y + (to.y - from.y) * i / 4);
      frames(1);
    }
    ui_->button(0, false);
    frames(1);
    ui_->mouse(-100, -100);
    frames(1);
  }
  std::map<std::string, Rect> window_rects() {
    std::map<std::string, Rect> rects;
    for (const EditorWindowPlace& p : layout()) {
      if (ImGuiWindow* w = window(p.title); w && w->Active) rects[p.title] = rect_of(w);
    }
    return rects;
  }
  void expect_first_use_places() {
    for (const EditorWindowPlace& p : layout()) {
      if (!p.shown_at_start) continue;
      SCOPED_TRACE(p.title);
      ImGuiWindow* w = window(p.title);
      ASSERT_NE(w, nullptr);
      EXPECT_TRUE(w->Active);
      EXPECT_FALSE(w->Collapsed);
      EXPECT_EQ(describe(rect_of(w)), describe(rect_of(p)));
    }
  }
  // What of a window lies outside what it shows: for the window and each of its
  // child regions, items laid out past its right edge when it cannot scroll
  // sideways, or past its bottom when it cannot scroll at all; for each column of
  // its tables, items past the column's right edge. One line per such region.
  static std::vector<std::string> cut_off(const char* title) {
    std::vector<std::string> found;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* root = window(title);
    if (!root || !root->Active || root->Collapsed) return {"<not shown>"};
    const auto past = [](float x) { return std::to_string(static_cast<int>(x)); };
    for (ImGuiWindow* w : g.Windows) {
      if (w->RootWindow != root || !w->Active || w->Hidden) continue;
      const ImRect shown = w->InnerClipRect;
      if (!(w->Flags & ImGuiWindowFlags_HorizontalScrollbar) && w->DC.CursorMaxPos.x > shown.Max.x + 0.5f) {
        found.push_back(std::string(w->Name) + ": items reach x " + past(w->DC.CursorMaxPos.x) + ", it shows up to " +
                        past(shown.Max.x));
      }
      if ((w->Flags & ImGuiWindowFlags_NoScrollbar) && w->DC.CursorMaxPos.y > shown.Max.y + 0.5f) {
        found.push_back(std::string(w->Name) + ": items reach y " + past(w->DC.CursorMaxPos.y) + ", it shows up to " +
                        past(shown.Max.y));
      }
    }
    for (int n = 0; n < g.Tables.GetMapSize(); ++n) {
      ImGuiTable* table = g.Tables.TryGetMapData(n);
      if (!table || table->LastFrameActive != g.FrameCount || !table->OuterWindow ||
          table->OuterWindow->RootWindow != root) {
        continue;
      }
      for (int c = 0; c < table->ColumnsCount; ++c) {
        const ImGuiTableColumn& column = table->Columns[c];
        if (column.IsEnabled && column.ContentMaxXUnfrozen > column.ClipRect.Max.x + 0.5f) {
          found.push_back(std::string(table->OuterWindow->Name) + " table column " + std::to_string(c) +
                          ": items reach x " + past(column.ContentMaxXUnfrozen) + ", it shows up to " +
                          past(column.ClipRect.Max.x));
        }
      }
    }
    return found;
  }
  static Project* project() { return project_list().front(); }
  // A component with a text parameter ("source") in the project, and a window
  // at the origin drawing that parameter's row with the editor's own code, in the
  // compact style of the parameter editor's tests (its "-> Editor" button at
  // kEditorButton).
  uitest::ParamNode* add_text_node() {
    auto node = std::make_unique<uitest::ParamNode>(9, "n");
    uitest::ParamNode* raw = node.get();
    add_component(project(), std::move(node));
    return raw;
  }
  static void draw_text_row(uitest::ParamNode* node) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    uitest::begin_test_window("text row", ImVec2(400, 200));
    ui_handle_cvar_tree_node_cvar(&node->root, &node->source);
    uitest::end_test_window();
    ImGui::PopStyleVar(4);
  }
  // Presses the row's "-> Editor" button (text rows start with empty items of 20
  // and 16 pixels, then the name).
  void press_editor_button(uitest::ParamNode* node) {
    const float x = 36 + ImGui::CalcTextSize("source").x + 2;
    const auto body = [node] {
      uiFrame();
      draw_text_row(node);
    };
    ui_->mouse(x, 5);
    ui_->frame(body);
    ui_->click(x, 5, body);
    for (int i = 0; i < 3; ++i) ui_->frame(body);
  }
};

// The computed places and the windows as the editor really draws them, at every
// display size: inside the screen below the menu bar, no two of the windows
// shown at start overlapping and together covering the screen, each at least
// the readable size, the toolbox wide enough for its longest button, no window
// collapsed, none drawn in front of another.
TEST_F(EditorLayoutTest, FirstUsePlacesTileEveryDisplaySize) {
  // The toolbox's longest button in the program's font and style.
  register_scene_nodes();
  register_modifiers_nodes();
  register_instancing_nodes();
  register_particles_nodes();
  register_geometry_nodes();
  register_texture_nodes();
  register_raytracing_nodes();
  register_values_nodes();
  float widest = 0;
  ui_->frame([&] {
    for (int32_t type = 0; type < kNodeTypeInvalid; ++type) {
      const NodeTypeEntry* entry = node_type_entry(type);
      if (entry && node_type_factory(type)) {
        widest = std::max(widest, ImGui::CalcTextSize(entry->display_name.c_str()).x);
      }
    }
  });
  node_types_test_clear();
  ASSERT_GT(widest, 200.0f);
  const ImGuiStyle& style = ImGui::GetStyle();
  const float button_room = widest + 2 * style.FramePadding.x + 2 * style.WindowPadding.x + style.ScrollbarSize;

  for (const ImVec2 size : kDisplays) {
    SCOPED_TRACE(std::to_string(static_cast<int>(size.x)) + " x " + std::to_string(static_cast<int>(size.y)));
    use_display(size);
    frames(3);
    const float top = editor_menu_bar_height();
    const std::vector<EditorWindowPlace> places = layout();
    ASSERT_EQ(places.size(), 14u);
    double area = 0;
    for (size_t i = 0; i < places.size(); ++i) {
      const EditorWindowPlace& p = places[i];
      SCOPED_TRACE(p.title);
      const Rect r = rect_of(p);
      EXPECT_GE(r.x0, 0);
      EXPECT_GE(r.y0, top) << "below the main menu bar";
      EXPECT_LE(r.x1, size.x);
      EXPECT_LE(r.y1, size.y);
      EXPECT_GE(r.w(), kEditorWindowMinWidth);
      // The resource panel is the title bar over its two managers.
      if (std::strcmp(p.title, kWindowResourcesPanel) != 0) {
        EXPECT_GE(r.h(), kEditorWindowMinHeight);
      }
      if (!p.shown_at_start) continue;
      area += static_cast<double>(r.w()) * r.h();
      for (size_t j = i + 1; j < places.size(); ++j) {
        if (places[j].shown_at_start) {
          EXPECT_FALSE(overlap(r, rect_of(places[j]))) << places[j].title;
        }
      }
      // As drawn: at that place, expanded, nothing in front of it.
      ImGuiWindow* w = window(p.title);
      ASSERT_NE(w, nullptr);
      EXPECT_TRUE(w->Active);
      EXPECT_FALSE(w->Collapsed);
      EXPECT_EQ(describe(rect_of(w)), describe(r));
      EXPECT_EQ(covering(p.title), std::vector<std::string>{});
    }
    EXPECT_DOUBLE_EQ(area, static_cast<double>(size.x) * (size.y - top)) << "the tiles cover the screen";
    EXPECT_GE(editor_window_place(places, kWindowToolbox)->size.x, button_room);
  }
}

// Clicks on the picture (a pick, a drag of the camera) bring the Renderer to the
// front: it covers nothing, so the node editor and the toolbox stay in sight.
TEST_F(EditorLayoutTest, AClickOnThePictureHidesNoWindow) {
  frames(3);
  const EditorWindowPlace* renderer = editor_window_place(layout(), kWindowRenderer);
  const ImVec2 centre(renderer->pos.x + renderer->size.x / 2, renderer->pos.y + renderer->size.y / 2);
  ui_->click(centre.x, centre.y, [] { uiFrame(); });
  frames(1);
  EXPECT_EQ(focused(), kWindowRenderer);
  for (const EditorWindowPlace& p : layout()) {
    if (p.shown_at_start) {
      EXPECT_EQ(covering(p.title), std::vector<std::string>{}) << p.title;
    }
  }
}

TEST_F(EditorLayoutTest, TheRendererHasNoCloseBoxAndTheSequencerKeepsItsOwn) {
  frames(2);
  EXPECT_FALSE(window(kWindowRenderer)->HasCloseButton);
  EXPECT_TRUE(window(kWindowSequencer)->HasCloseButton);
}

// Each window hidden in its own way (its flag off, its close box, collapsed, a
// panel collapsed, behind another window) comes back from its "Windows" entry:
// drawn, expanded, in front of the others and focused.
TEST_F(EditorLayoutTest, EveryWindowComesBackFromTheWindowsMenu) {
  struct Case {
    const char* title;
    std::function<void()> hide;
  };
  const auto collapse = [](const char* title) { return [title] { ImGui::SetWindowCollapsed(title, true); }; };
  const Case cases[] = {
      {kWindowSequencer, [] { sequencer_window_visible() = false; }},
      {kWindowEventLog, [] { editor_flags().logger = false; }},
      {kWindowGpuQueries, [] { editor_flags().gpu_queries = false; }},
      {kWindowHelp, [] { editor_flags().help = false; }},
      {kWindowRenderPasses, [] { editor_flags().graph_processing = false; }},
      {kWindowGradientManager, [] { gradient_manager_open() = false; }},
      {kWindowResourceManager, collapse(kWindowResourcesPanel)},
      {kWindowShaderEditor, collapse(kWindowShaderEditor)},
      {kWindowNodeEditor, collapse(kWindowNodeEditor)},
      {kWindowToolbox, collapse(kWindowToolbox)},
      {kWindowNodeConfiguration, collapse(kWindowNodeConfiguration)},
      {kWindowDeferred, collapse(kWindowDeferred)},
      {kWindowResourcesPanel, collapse(kWindowResourcesPanel)},
      {kWindowRenderer, [] { renderer_window_visible() = false; }},
  };
  frames(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    c.hide();
    // Something else in front and focused.
    ImGui::SetWindowFocus(std::strcmp(c.title, kWindowNodeEditor) == 0 ? kWindowRenderer : kWindowNodeEditor);
    frames(2);
    choose(c.title);
    frames(2);
    ImGuiWindow* w = window(c.title);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->Active);
    EXPECT_FALSE(w->Collapsed);
    EXPECT_EQ(front_most(), c.title);
    EXPECT_EQ(focused(), c.title);
    EXPECT_TRUE(editor_window_raises_pending().empty());
  }
  EXPECT_TRUE(sequencer_window_visible());
  EXPECT_TRUE(editor_flags().help);
}

// The end-to-end tests find the menu's entries by the editor's style: each at the
// place they compute.
TEST_F(EditorLayoutTest, TheMenuEntriesAreWhereTheEndToEndTestsLookForThem) {
  frames(2);
  const editorscreen::Box title = editorscreen::Screen::windows_menu();
  ui_->click(title.cx(), title.cy(), [] { uiFrame(); });
  ImGuiWindow* menu = nullptr;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (w->Active && (w->Flags & ImGuiWindowFlags_ChildMenu)) menu = w;
  }
  ASSERT_NE(menu, nullptr) << "the Windows menu did not open";
  std::vector<const char*> labels = {"Logger", "Help Window", kMenuResetLayout};
  for (const char* title : kEditorMenuWindows) labels.push_back(title);
  for (const char* label : labels) {
    SCOPED_TRACE(label);
    const editorscreen::Box entry = editorscreen::Screen::menu_entry(label);
    ui_->mouse(entry.cx(), entry.cy());
    frames(1);
    EXPECT_EQ(ImGui::GetCurrentContext()->HoveredId, ImHashStr(label, 0, menu->ID));
  }
}

// The four checkable entries keep toggling their window; turned on, the window
// comes to the front.
TEST_F(EditorLayoutTest, CheckableEntriesToggleAndBringTheirWindowForward) {
  frames(2);
  ASSERT_TRUE(editor_flags().logger);
  choose("Logger");
  EXPECT_FALSE(editor_flags().logger);
  EXPECT_FALSE(window(kWindowEventLog)->Active);
  choose("Logger");
  EXPECT_TRUE(editor_flags().logger);
  EXPECT_EQ(front_most(), kWindowEventLog);
  choose("Help Window");
  EXPECT_TRUE(editor_flags().help);
  EXPECT_EQ(front_most(), kWindowHelp);
}

// "-> Editor" on a text parameter: the shader editor (expanded from the start)
// is expanded if the user collapsed it, brought to the front and focused.
TEST_F(EditorLayoutTest, SendingAParameterToTheShaderEditorShowsIt) {
  shader_editor_install_link();
  frames(2);
  ASSERT_NE(window(kWindowShaderEditor), nullptr);
  EXPECT_FALSE(window(kWindowShaderEditor)->Collapsed) << "expanded from the start";
  ImGui::SetWindowCollapsed(kWindowShaderEditor, true);
  ImGui::SetWindowFocus(kWindowRenderer);
  frames(2);
  ASSERT_TRUE(window(kWindowShaderEditor)->Collapsed);
  ASSERT_TRUE(param_editor_text_link().open);
  ui_->frame([] {
    uiFrame();
    param_editor_text_link().open(42, 7, "void main() {}");
  });
  frames(2);
  EXPECT_FALSE(window(kWindowShaderEditor)->Collapsed);
  EXPECT_EQ(front_most(), kWindowShaderEditor);
  EXPECT_EQ(focused(), kWindowShaderEditor);
  EXPECT_EQ(shader_editor_state().editor.GetText(), "void main() {}");
}

// "-> Editor" again on the parameter the shader editor already edits, after the
// user collapsed the editor or put another window over it: the editor is shown
// again, expanded, in front, its text taking the keys, and keeps what was typed
// into it since.
TEST_F(EditorLayoutTest, TheEditorButtonShowsTheShaderEditorEveryTime) {
  struct Case {
    const char* name;
    std::function<void()> hide;
  };
  const Case cases[] = {
      {"collapsed", [] { ImGui::SetWindowCollapsed(kWindowShaderEditor, true); }},
      {"behind another window",
       [] {
         const ImVec2 at = window(kWindowShaderEditor)->Pos;
         ImGui::SetWindowPos(kWindowRenderer, ImVec2(at.x - 40, at.y - 40));
         ImGui::SetWindowFocus(kWindowRenderer);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_display(ImVec2(1920, 1080));
    shader_editor_install_link();
    uitest::ParamNode* node = add_text_node();
    frames(2);
    press_editor_button(node);
    ASSERT_EQ(shader_editor_state().target_uuid, node->source.uuid);
    ASSERT_EQ(shader_editor_state().editor.GetText(), "void main() {}");
    shader_editor_state().editor.SetText("void main() { edited(); }");
    c.hide();
    frames(2);
    ASSERT_TRUE(window(kWindowShaderEditor)->Collapsed || !covering(kWindowShaderEditor).empty());

    press_editor_button(node);
    EXPECT_FALSE(window(kWindowShaderEditor)->Collapsed);
    EXPECT_EQ(covering(kWindowShaderEditor), std::vector<std::string>{});
    EXPECT_EQ(front_most(), kWindowShaderEditor);
    EXPECT_EQ(focused(), kWindowShaderEditor);
    EXPECT_TRUE(shader_editor_state().focused) << "the text takes the keys";
    EXPECT_EQ(shader_editor_state().editor.GetText(), "void main() { edited(); }");
  }
}

// The shader editor and the gradient manager come in front of the window that
// covered them when the user clicks them, as every other window does: a click on
// the title bar, or a drag by the title onto another window.
TEST_F(EditorLayoutTest, AWindowTheUserClicksComesToTheFront) {
  for (const char* title : {kWindowShaderEditor, kWindowGradientManager}) {
    for (const bool dragged : {false, true}) {
      SCOPED_TRACE(std::string(title) + (dragged ? ", dragged" : ", clicked"));
      use_display(ImVec2(1920, 1080));
      frames(3);
      const EditorWindowPlace* place = editor_window_place(layout(), title);
      const EditorWindowPlace* renderer = editor_window_place(layout(), kWindowRenderer);
      const ImVec2 on_title(place->pos.x + 30, place->pos.y + 8);
      if (dragged) {
        ImGui::SetWindowFocus(kWindowRenderer);
        frames(2);
        drag(on_title, ImVec2(renderer->pos.x + renderer->size.x / 2, renderer->pos.y + renderer->size.y / 2));
        ASSERT_TRUE(overlap(rect_of(window(title)), rect_of(window(kWindowRenderer))));
      } else {
        // The Renderer over the window's lower part, in front of it.
        ImGui::SetWindowPos(kWindowRenderer, ImVec2(place->pos.x + 10, place->pos.y + 40));
        ImGui::SetWindowFocus(kWindowRenderer);
        frames(2);
        const std::vector<std::string> over = covering(title);
        ASSERT_NE(std::find(over.begin(), over.end(), kWindowRenderer), over.end());
        ui_->mouse(on_title.x, on_title.y);
        frames(1);
        ui_->click(on_title.x, on_title.y, [] { uiFrame(); });
        frames(2);
      }
      EXPECT_EQ(front_most(), title);
      EXPECT_EQ(covering(title), std::vector<std::string>{});
    }
  }
}

// At the smallest supported display and at the most common one, with every
// command of the rows shown (a node selected and the clipboard filled in the
// node editor, a scene and an image listed in the resource manager, a timeline
// row selected): nothing of the node editor, the resource manager, the Renderer
// and the Sequencer lies outside what the window shows.
TEST_F(EditorLayoutTest, NoButtonOfARowIsCutOff) {
  for (const ImVec2 size : {ImVec2(1280, 720), ImVec2(1920, 1080)}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(size.x)) + " x " + std::to_string(static_cast<int>(size.y)));
    use_display(size);
    uitest::ParamNode* node = add_text_node();
    ResourceRegistry* registry = project()->registry;
    registry_add_scene_uri(registry, "scene.gltf", "scenes/scene.gltf");
    registry_add_texture(registry, "textures/image.png", nullptr)->path = "textures/image.png";
    node_editor_create();
    node_editor()->clipboard.push_back(NodeClipboardEntry{"n", 9, "n", "", 0.0f, 0.0f});
    frames(2);
    node_canvas::SelectNode(node->id);
    sequence_get().selected_row = 0;
    frames(3);
    ASSERT_EQ(node_canvas::NumSelectedNodes(), 1);
    for (const char* title : {kWindowNodeEditor, kWindowResourceManager, kWindowRenderer, kWindowSequencer}) {
      EXPECT_EQ(cut_off(title), std::vector<std::string>{}) << title;
    }
  }
}

// Where the window drew that text: the box round its glyphs (spaces aside) in
// the draw lists of the window and its child regions, at their first
// occurrence; an empty box when it drew none.
editorscreen::Box drawn_text(const char* title, const std::string& text) {
  const ImGuiWindow* root = ImGui::FindWindowByName(title);
  const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
  std::vector<const ImFontGlyph*> glyphs;
  for (const char c : text) {
    if (c != ' ') glyphs.push_back(font->FindGlyph(static_cast<ImWchar>(c)));
  }
  for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (w->RootWindow != root || !w->Active) continue;
    const ImVector<ImDrawVert>& v = w->DrawList->VtxBuffer;
    const int n = static_cast<int>(glyphs.size());
    for (int i = 0; n > 0 && i + 4 * n <= v.Size; ++i) {
      bool match = true;
      for (int k = 0; k < n && match; ++k) {
        match = v[i + 4 * k].uv.x == glyphs[k]->U0 && v[i + 4 * k].uv.y == glyphs[k]->V0;
      }
      if (match) {
        const ImVec2 lo = v[i].pos, hi = v[i + 4 * (n - 1) + 2].pos;
        return editorscreen::Box{static_cast<int>(lo.x), static_cast<int>(lo.y), static_cast<int>(hi.x - lo.x),
                                 static_cast<int>(hi.y - lo.y)};
      }
    }
  }
  return editorscreen::Box{};
}

bool inside(const editorscreen::Box& inner, const editorscreen::Box& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.right() <= outer.right() && inner.bottom() <= outer.bottom();
}

std::string describe(const editorscreen::Box& b) {
  return "(" + std::to_string(b.x) + ", " + std::to_string(b.y) + ") " + std::to_string(b.w) + " x " +
         std::to_string(b.h);
}

// The end-to-end tests find the node canvas, the picture and the Sequencer's
// frame counter where the editor's wrapping rows put them, at every supported
// display size: a node at grid (40, 50) of the unpanned canvas is drawn there
// (also once it is selected and the row shows more commands), the picture lies
// where the Renderer fits it, the timeline widget below the Sequencer's
// controls, and the frame counter's text inside its box.
TEST_F(EditorLayoutTest, TheEndToEndTestsFindTheRowsContentsWhereTheyAre) {
  for (const ImVec2 size : kDisplays) {
    SCOPED_TRACE(std::to_string(static_cast<int>(size.x)) + " x " + std::to_string(static_cast<int>(size.y)));
    use_display(size);
    const editorscreen::Screen screen(static_cast<int>(size.x), static_cast<int>(size.y));
    uitest::ParamNode* node = add_text_node();
    Texture picture;
    picture.id = 4242;
    picture.width = 1920;
    picture.height = 1080;
    picture.image_type = 1;
    LayerResource layer("Main Layer", nullptr);
    layer.color_target = &picture;
    ASSERT_TRUE(registry_insert_into(project()->registry, "Main Layer", &layer));
    sequencer_time().audio_track_name = "music/production.wav";
    frames(2);
    node_canvas::SetNodeGridSpacePos(node->id, ImVec2(40, 50));
    for (const bool selected : {false, true}) {
      SCOPED_TRACE(selected ? "node selected" : "nothing selected");
      if (selected) node_canvas::SelectNode(node->id);
      frames(3);
      ASSERT_EQ(node_canvas::NumSelectedNodes(), selected ? 1 : 0);
      const editorscreen::Box canvas = screen.canvas("p");
      const ImVec2 at = node_canvas::GetNodeScreenMin(node->id);
      EXPECT_NEAR(at.x, canvas.x + 40, 1.0f);
      EXPECT_NEAR(at.y, canvas.y + 50, 1.0f);
    }
    const ViewportImageRect& image = renderer_window_last().image;
    const editorscreen::Box fitted = screen.picture(16.0f / 9.0f, "Main Layer");
    EXPECT_NEAR(image.x, fitted.x, 1.0f);
    EXPECT_NEAR(image.y, fitted.y, 1.0f);
    EXPECT_NEAR(image.width, fitted.w, 1.0f);
    EXPECT_NEAR(image.height, fitted.h, 1.0f);
    EXPECT_NEAR(timeline::widget_state().canvas_y, screen.sequencer_widget_top(), 1.0f);
    const editorscreen::Box frame_text = drawn_text(kWindowSequencer, "Current Frame:");
    ASSERT_GT(frame_text.w, 0) << "no frame counter drawn";
    EXPECT_TRUE(inside(frame_text, screen.sequencer_frame_text()))
        << describe(frame_text) << " outside " << describe(screen.sequencer_frame_text());
    project()->registry->records.erase("Main Layer");
  }
}

// The Sequencer at its first-use place shows a few of the timeline's rows
// without being scrolled, below the controls that tell the current frame, at
// every supported display size, also when the display shrank to the smallest
// size from the full one (as a window manager resizes the program's window);
// and a Sequencer made shorter than that still scrolls down to a few rows.
TEST_F(EditorLayoutTest, TheSequencerShowsRowsOfTheTimelineAtEverySize) {
  // The rows area: the Sequencer's child frame drawn by the timeline widget.
  const auto rows_shown = [] {
    ImGuiWindow* sequencer = window(kWindowSequencer);
    const float top = timeline::widget_state().content_y;
    float shown = 0.0f;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (w->ParentWindow != sequencer || !w->Active || top < w->Pos.y || top >= w->Pos.y + w->Size.y) continue;
      ImRect area(w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y - ImGui::GetStyle().FramePadding.y));
      area.Min.y = top;
      area.ClipWith(sequencer->InnerClipRect);
      shown = std::max(shown, area.GetHeight());
    }
    return shown / timeline::kRowHeight;
  };
  const auto check = [&](const std::string& how) {
    SCOPED_TRACE(how);
    ImGuiWindow* sequencer = window(kWindowSequencer);
    ASSERT_NE(sequencer, nullptr);
    EXPECT_EQ(describe(rect_of(sequencer)), describe(rect_of(*editor_window_place(layout(), kWindowSequencer))));
    EXPECT_EQ(sequencer->Scroll.y, 0.0f);
    EXPECT_GE(rows_shown(), static_cast<float>(timeline::kMinShownRows));
    const editorscreen::Box frame_text = drawn_text(kWindowSequencer, "Current Frame:");
    ASSERT_GT(frame_text.w, 0) << "no frame counter drawn";
    EXPECT_LE(frame_text.bottom(), timeline::widget_state().canvas_y) << "the frame counter lies in sight";
  };
  for (const ImVec2 size : kDisplays) {
    const std::string at = std::to_string(static_cast<int>(size.x)) + " x " + std::to_string(static_cast<int>(size.y));
    use_display(size);
    add_project("q");
    add_project("r");
    frames(3);
    check("first use at " + at);
  }
  use_display(ImVec2(1920, 1080));
  add_project("q");
  add_project("r");
  frames(3);
  ImGui::GetIO().DisplaySize = ImVec2(1280, 720);
  frames(3);
  check("shrunk from 1920 x 1080 to 1280 x 720");

  // A window manager's size too small for the rows and the controls: the
  // window scrolled to its end shows the rows.
  ImGui::SetWindowSize(kWindowSequencer, ImVec2(700, 120));
  frames(2);
  ImGui::SetScrollY(window(kWindowSequencer), window(kWindowSequencer)->ScrollMax.y);
  frames(2);
  EXPECT_GE(rows_shown(), static_cast<float>(timeline::kMinShownRows)) << "scrolled to the end";
}

// The program's window shrunk and restored: the windows stay inside the small
// screen in proportion and take their places back, both the first-use ones and
// one the user moved.
TEST_F(EditorLayoutTest, ShrinkingAndRestoringTheDisplayGivesTheLayoutBack) {
  frames(3);
  // The user drags the Sequencer up by its title bar.
  const EditorWindowPlace* sequencer = editor_window_place(layout(), kWindowSequencer);
  const ImVec2 title(sequencer->pos.x + 100, sequencer->pos.y + 8);
  drag(title, ImVec2(title.x + 60, title.y - 200));
  const std::map<std::string, Rect> before = window_rects();
  ASSERT_EQ(before.at(kWindowSequencer).x0, sequencer->pos.x + 60);
  ASSERT_EQ(before.at(kWindowSequencer).y0, sequencer->pos.y - 200);

  for (const ImVec2 small : {ImVec2(960, 540), ImVec2(700, 400), ImVec2(1280, 720)}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(small.x)) + " x " + std::to_string(static_cast<int>(small.y)));
    ImGui::GetIO().DisplaySize = small;
    frames(3);
    for (const auto& [title, r] : window_rects()) {
      EXPECT_GE(r.x0, 0) << title;
      EXPECT_GE(r.y0, 0) << title;
      EXPECT_LE(r.x1, small.x + 1) << title;
      EXPECT_LE(r.y1, small.y + 1) << title;
    }
    // Not piled up: the Renderer keeps its column and the statistics theirs.
    const Rect renderer = window_rects().at(kWindowRenderer);
    const Rect statistics = window_rects().at(kWindowGpuQueries);
    EXPECT_GT(renderer.x0, small.x * 0.1f);
    EXPECT_GT(statistics.x0, small.x * 0.6f);
    EXPECT_GT(statistics.y0, small.y * 0.6f);
    // A minimised window (0 x 0) changes nothing.
    ImGui::GetIO().DisplaySize = ImVec2(0, 0);
    frames(2);
    ImGui::GetIO().DisplaySize = ImVec2(1920, 1080);
    frames(3);
    const std::map<std::string, Rect> after = window_rects();
    for (const auto& [title, r] : before) {
      ASSERT_TRUE(after.count(title)) << title;
      EXPECT_EQ(describe(after.at(title)), describe(r)) << title;
    }
  }
}

// A layout file written while the window was small (the UI library saves every
// few seconds and at exit) holds the display size: loaded at the full size it
// gives the full-size layout, not windows piled in a corner.
TEST_F(EditorLayoutTest, ALayoutSavedWhileSmallIsScaledWhenLoaded) {
  frames(3);
  ImGui::GetIO().DisplaySize = ImVec2(800, 450);
  frames(3);
  size_t size = 0;
  const std::string ini = ImGui::SaveIniSettingsToMemory(&size);
  ASSERT_NE(ini.find("Size=800,450"), std::string::npos) << ini;

  use_display(ImVec2(1920, 1080));
  ImGui::LoadIniSettingsFromMemory(ini.c_str(), ini.size());
  frames(3);
  expect_first_use_places();
}

// "Reset Layout": moved, collapsed and closed windows are back at their first-use
// places, expanded and shown; the windows shown on demand are closed.
TEST_F(EditorLayoutTest, ResetLayoutPutsTheFirstUseLayoutBack) {
  frames(3);
  const EditorWindowPlace* renderer = editor_window_place(layout(), kWindowRenderer);
  drag(ImVec2(renderer->pos.x + 300, renderer->pos.y + 8), ImVec2(renderer->pos.x + 500, renderer->pos.y + 300));
  ASSERT_NE(window(kWindowRenderer)->Pos.x, renderer->pos.x);
  ImGui::SetWindowCollapsed(kWindowToolbox, true);
  ImGui::SetWindowSize(kWindowNodeEditor, ImVec2(300, 200));
  sequencer_window_visible() = false;
  editor_flags().logger = false;
  // The windows shown on demand, open.
  editor_flags().help = true;
  editor_flags().graph_processing = true;
  frames(2);
  for (const EditorWindowPlace& p : layout()) {
    if (!p.shown_at_start) {
      ASSERT_TRUE(window(p.title) && window(p.title)->Active) << p.title;
    }
  }
  choose(kMenuResetLayout);
  frames(2);
  EXPECT_TRUE(sequencer_window_visible());
  EXPECT_TRUE(editor_flags().logger);
  expect_first_use_places();
  // The first-use screen: the windows shown on demand are closed.
  for (const EditorWindowPlace& p : layout()) {
    if (!p.shown_at_start) {
      EXPECT_FALSE(window(p.title) && window(p.title)->Active) << p.title;
    }
  }
  EXPECT_FALSE(editor_flags().help);
  EXPECT_FALSE(editor_flags().graph_processing);
  // And kept on the following frames.
  frames(3);
  expect_first_use_places();
}

}  // namespace
