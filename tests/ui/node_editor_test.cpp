// The node-graph editor driven with the mouse and keys on a headless UI: the
// "Simple node editor" window at the origin (1200 x 800) and the toolbox beside
// it, over a project whose nodes are small test components (three node types
// with factories), with the end-of-frame deletion run after every frame as the
// editor frame does.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/texture.h"
#include "engine/graph/build_failure.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/identity.h"
#include "engine/graph/kept_component.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/project_files.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/raytracer_partition.h"
#include "fx/texture/texture_publication.h"
#include "headless_ui.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "support/nested_lists.h"
#include "support/project_test_util.h"
#include "support/scene_player_util.h"
#include "support/test_env.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/log_lines.h"
#include "system/process_state.h"
#include "system/strings.h"
#include "system/subprocess.h"
#include "ui/editor_save.h"
#include "ui/node_canvas.h"
#include "ui/node_config_editor.h"
#include "ui/node_deletion.h"
#include "ui/node_editor.h"
#include "ui/node_editor_window.h"
#include "ui/node_graph_canvas.h"
#include "ui/node_placement.h"
#include "ui/node_toolbox.h"
#include "ui/renderer_window.h"
#include "ui/ui_text.h"

namespace {

// Node types the tests give factories to (category 0, 0 and 3).
constexpr int32_t kSourceType = node_type_index("ValueWave");       // out "value" (8)
constexpr int32_t kMixType = node_type_index("ValueMultiplyAdd");   // in "a" (8), in "many" (8, multi), out "value" (8)
constexpr int32_t kTextureType = node_type_index("TextureGenerator4PointRamp");  // in "factor" (8), out "Color" (15)

// "<node>:<input id>" of every input told of a change, in the order told.
std::vector<std::string>& inputs_told() {
  static std::vector<std::string> told;
  return told;
}

class TestNode : public EngineComponent {
 public:
  TestNode(int32_t type, const std::string& node_name) : EngineComponent(type, node_name), tree(node_name) {
    CvarTreeRegisterFloat(&amount, "amount", 0.25f, 0.0f, 1.0f, kCvarGiven, &tree);
    amount.uuid = uuid_counter_next();
    tree.owner = this;
  }
  CvarTreeNode* GetCvarTree() override { return &tree; }
  void OnInputConnected(int pin) override { connected.push_back(pin); }
  void OnInputDisconnected(int pin) override { disconnected.push_back(pin); }
  void OnInputChanged(int pin) override { inputs_told().push_back(name + ":" + std::to_string(pin)); }

  CvarTreeNode tree;
  Cvar amount;
  std::vector<int> connected;
  std::vector<int> disconnected;
};

EngineComponent* make_source(const std::string& name) {
  auto* node = new TestNode(kSourceType, name);
  EngineComponentAddPin(node, "value", ResourceType::Value);
  return node;
}

EngineComponent* make_mix(const std::string& name) {
  auto* node = new TestNode(kMixType, name);
  component_add_input(node, "a", {ResourceType::Value}, 0);
  component_add_input(node, "many", {ResourceType::Value}, 1);
  EngineComponentAddPin(node, "value", ResourceType::Value);
  return node;
}

// Publishes a texture record under "TestTex/<name>/Color" and releases it when destroyed.
class TexturePublisher : public TestNode {
 public:
  explicit TexturePublisher(const std::string& node_name, int32_t flags = kPinFlagThumbnail)
      : TestNode(kTextureType, node_name) {
    component_add_input(this, "factor", {ResourceType::Value}, 0);
    texture_publication_init(&publication, this, "TestTex", "Color", &texture, flags);
  }
  ~TexturePublisher() override { texture_publication_release(&publication); }
  Texture texture;
  TexturePublication publication;
};

EngineComponent* make_texture(const std::string& name) { return new TexturePublisher(name); }

TestNode* as_test(EngineComponent* c) { return dynamic_cast<TestNode*>(c); }

// A node with a text parameter, which Clone and Paste copy with the rest.
constexpr int32_t kTextType = node_type_index("PostTonemap");
class TextNode : public EngineComponent {
 public:
  TextNode(int32_t type, const std::string& node_name) : EngineComponent(type, node_name), tree(node_name) {
    CvarTreeRegisterText(&text, "text", "", kCvarGiven, &tree);
    tree.owner = this;
  }
  CvarTreeNode* GetCvarTree() override { return &tree; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}

  Cvar text;  // before the tree, which looks at it when it goes
  CvarTreeNode tree;
};

EngineComponent* make_text(const std::string& name) { return new TextNode(kTextType, name); }

// The most vertices a frame of the node editor draws: a view full of nodes
// and the link curves a frame draws, with room (a curve is about a hundred).
constexpr size_t kMostVerticesInView = 600000;

class NodeEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_state_release();
    node_types_test_set_factory(kSourceType, make_source);
    node_types_test_set_factory(kMixType, make_mix);
    node_types_test_set_factory(kTextureType, make_texture);
    project_ = add_project("p");
    project_set_current(project_);
    ui_ = std::make_unique<uitest::HeadlessUi>(ImVec2(1600, 900));
    node_editor_create();
    // The editor frame's own order of the first frame.
    frame();
  }
  void TearDown() override {
    ui_.reset();
    for (Project* p : project_list()) graphtest::delete_components(p);
    process_state_release();  // frees the projects
  }

  Project* add_project(const std::string& name) {
    Project* p = project_create(name);
    p->path = "projects/" + name;
    project_list().push_back(p);
    return p;
  }

  // A node of the type at the grid position, appended to the current project.
  TestNode* add(int32_t type, const std::string& name, float x, float y) {
    EngineComponent* c = node_type_create(type, name);
    c->editor_x = x;
    c->editor_y = y;
    current_components()->push_back(c);
    graph_structure_changed();
    return as_test(c);
  }

  static int32_t out(EngineComponent* c, size_t k = 0) { return c->outputs.at(k)->id; }
  static InputPin* in(EngineComponent* c, size_t k = 0) { return c->inputs.at(k); }
  static void connect(EngineComponent* from, EngineComponent* to, size_t input = 0) {
    input_connection_append(to->inputs.at(input), out(from));
  }

  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 800));
    ImGui::SetNextWindowCollapsed(collapsed_);
    ui_node_editor_window();
    ImGui::SetNextWindowPos(ImVec2(1300, 0));
    ImGui::SetNextWindowSize(ImVec2(280, 800));
    ui_graph_node_toolbox();
    if (typing_field_) {
      // Another window's text field, below the toolbox.
      ImGui::SetNextWindowPos(ImVec2(1300, 810));
      ImGui::SetNextWindowSize(ImVec2(280, 80));
      ImGui::Begin("Typing");
      ImGui::InputText("##typed", typed_, sizeof(typed_));
      typing_field_at_ = ImGui::GetItemRectMin();
      ImGui::End();
    }
    node_deletion_flush();
    if (measure_saves_) editor_saves_frame();
  }
  void frame(int count = 1) {
    for (int i = 0; i < count; ++i) ui_->frame([&] { draw(); });
  }

  ImVec2 pin(int32_t id) {
    ImVec2 p(0, 0);
    EXPECT_TRUE(node_canvas::GetPinScreenPos(id, &p)) << "pin " << id << " not drawn";
    return p;
  }
  // A point on the node's title bar.
  static ImVec2 on_node(const EngineComponent* c) {
    const ImVec2 min = node_canvas::GetNodeScreenMin(c->id);
    return ImVec2(min.x + 30.0f, min.y + 6.0f);
  }

  // Left-drag from one point to another in a few steps; Ctrl held when asked.
  void drag(ImVec2 from, ImVec2 to, bool ctrl = false, int button = 0) {
    ui_->modifiers(ctrl, false);
    ui_->mouse(from.x, from.y);
    frame();
    ui_->button(button, true);
    frame();
    ui_->modifiers(false, false);
    for (int k = 1; k <= 4; ++k) {
      ui_->mouse(from.x + (to.x - from.x) * k / 4.0f, from.y + (to.y - from.y) * k / 4.0f);
      frame();
    }
    ui_->button(button, false);
    frame();
  }
  void click(ImVec2 at, bool ctrl = false) {
    ui_->modifiers(ctrl, false);
    ui_->mouse(at.x, at.y);
    frame();
    ui_->click(at.x, at.y, [&] { draw(); });
    ui_->modifiers(false, false);
  }

  // The centre of a command button: the row's buttons are as wide as their
  // labels (no padding or spacing in the headless style), below the title bar.
  ImVec2 button(const std::string& label) {
    const int selected = node_canvas::NumSelectedNodes();
    const bool selection = selected >= 1 && selected <= 4095;
    const bool clipboard = !node_editor()->clipboard.empty();
    std::vector<std::string> row = {"SaveGraphLayout", "First", "Next", "Prev", "Add Inputs To Selection"};
    if (selection) row.insert(row.end(), {"Organize Child", "Clone", "Copy"});
    if (clipboard) row.push_back("Paste");
    if (selection) row.insert(row.end(), {"Delete", "Delete With Inputs"});
    float x = 0.0f;
    const float title = ImGui::GetFontSize();
    for (const std::string& item : row) {
      const float w = ImGui::CalcTextSize(item.c_str()).x;
      if (item == label) return ImVec2(x + w * 0.5f, title + title * 0.5f);
      x += w;
    }
    ADD_FAILURE() << label << " is not shown";
    return ImVec2(-100, -100);
  }
  void press(const std::string& label) {
    const ImVec2 at = button(label);
    click(at);
  }

  // Selects exactly these nodes with a selection box around them.
  void box_select(const std::vector<EngineComponent*>& nodes) {
    ImVec2 lo(1e9f, 1e9f), hi(-1e9f, -1e9f);
    for (const EngineComponent* c : nodes) {
      const ImVec2 a = node_canvas::GetNodeScreenMin(c->id), b = node_canvas::GetNodeScreenMax(c->id);
      lo = ImVec2(std::min(lo.x, a.x), std::min(lo.y, a.y));
      hi = ImVec2(std::max(hi.x, b.x), std::max(hi.y, b.y));
    }
    drag(ImVec2(lo.x - 12.0f, lo.y - 12.0f), ImVec2(hi.x + 4.0f, hi.y + 4.0f));
  }

  EngineComponent* named(const std::string& name) {
    for (EngineComponent* c : *current_components()) {
      if (c->name == name) return c;
    }
    return nullptr;
  }
  size_t count_named(const std::string& name) {
    const ComponentList& list = *current_components();
    return static_cast<size_t>(std::count_if(list.begin(), list.end(), [&](auto* c) { return c->name == name; }));
  }

  // After a frame: no two components of the project share a name, and no two
  // nodes as drawn overlap.
  void expect_names_unique_and_nodes_apart() {
    frame();
    const ComponentList& list = *current_components();
    for (size_t i = 0; i < list.size(); ++i) {
      const ImVec2 a0 = node_canvas::GetNodeScreenMin(list[i]->id), a1 = node_canvas::GetNodeScreenMax(list[i]->id);
      ASSERT_GT(a1.y, a0.y) << list[i]->name << " was drawn";
      for (size_t j = i + 1; j < list.size(); ++j) {
        EXPECT_NE(list[i]->name, list[j]->name);
        const ImVec2 b0 = node_canvas::GetNodeScreenMin(list[j]->id), b1 = node_canvas::GetNodeScreenMax(list[j]->id);
        const bool apart = a1.x <= b0.x || b1.x <= a0.x || a1.y <= b0.y || b1.y <= a0.y;
        EXPECT_TRUE(apart) << list[i]->name << " (" << a0.x << ", " << a0.y << ")-(" << a1.x << ", " << a1.y
                           << ") overlaps " << list[j]->name << " (" << b0.x << ", " << b0.y << ")-(" << b1.x << ", "
                           << b1.y << ")";
      }
    }
  }
  // The node as drawn lies inside the node editor window.
  static bool on_screen(const EngineComponent* c) {
    const ImVec2 a = node_canvas::GetNodeScreenMin(c->id), b = node_canvas::GetNodeScreenMax(c->id);
    return a.x >= 0 && a.y >= 0 && b.x <= 1200 && b.y <= 800;
  }

  // Whether any vertex drawn in the last frame within `radius` of `at` has exactly this colour.
  static bool drawn_near(ImVec2 at, ImU32 color, float radius = 6.0f) {
    const ImDrawData* data = ImGui::GetDrawData();
    if (!data) return false;
    for (int l = 0; l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        const float dx = v.pos.x - at.x, dy = v.pos.y - at.y;
        if (v.col == color && dx * dx + dy * dy <= radius * radius) return true;
      }
    }
    return false;
  }

  // Vertices the last frame drew, in every draw list; and of them those of exactly this colour.
  static size_t drawn_vertices() {
    const ImDrawData* data = ImGui::GetDrawData();
    size_t count = 0;
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
      count += static_cast<size_t>(data->CmdLists[l]->VtxBuffer.Size);
    }
    return count;
  }
  static size_t drawn_with_color(ImU32 color) {
    const ImDrawData* data = ImGui::GetDrawData();
    size_t count = 0;
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) count += v.col == color ? 1 : 0;
    }
    return count;
  }
  // The characters of the count drawn last on a plate within the box, in that
  // colour: the glyphs submitted after the last plate there, read back from
  // their places in the font atlas (spaces draw nothing and are left out).
  static std::string text_drawn(ImVec2 lo, ImVec2 hi, ImU32 color) {
    const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    const ImU32 plate = node_canvas::GetStyle().colors[node_canvas::ColorStyle_CountBackground];
    const auto inside = [&](const ImDrawVert& v) {
      return v.pos.x >= lo.x && v.pos.x <= hi.x && v.pos.y >= lo.y && v.pos.y <= hi.y;
    };
    std::string text;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
      const ImVector<ImDrawVert>& vertices = data->CmdLists[l]->VtxBuffer;
      int after = -1;
      for (int k = 0; k < vertices.Size; ++k) {
        if (vertices[k].col == plate && inside(vertices[k])) after = k;
      }
      if (after < 0) continue;
      int corner = 0;
      for (int k = after + 1; k < vertices.Size; ++k) {
        const ImDrawVert& v = vertices[k];
        if (v.col != color || !inside(v)) {
          corner = 0;
          continue;
        }
        // A glyph is four vertices, its top-left one first.
        if (corner++ % 4 != 0) continue;
        for (ImWchar ch = 33; ch < 127; ++ch) {
          const ImFontGlyph* glyph = font->FindGlyphNoFallback(ch);
          if (glyph && glyph->U0 == v.uv.x && glyph->V0 == v.uv.y) {
            text += static_cast<char>(ch);
            break;
          }
        }
      }
    }
    return text;
  }
  static std::string without_spaces(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
  }
  // How a count of what was not drawn lies among what the last frame drew
  // over the box of its plate, triangle by triangle in the order drawn:
  // triangles with a vertex of `under_color` drawn before the plate, and after
  // the plate those of its text (in `text`, by default the links' colour) and
  // any other, which would cover it.
  struct CountLayering {
    bool plate = false;
    size_t under = 0;
    size_t text = 0;
    size_t over = 0;
  };
  static CountLayering count_layering(ImVec2 lo, ImVec2 hi, ImU32 under_color, ImU32 text = 0) {
    const node_canvas::Style& style = node_canvas::GetStyle();
    const ImU32 plate = style.colors[node_canvas::ColorStyle_CountBackground];
    if (text == 0) text = style.colors[node_canvas::ColorStyle_Link];
    CountLayering layering;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
      const ImDrawList* list = data->CmdLists[l];
      for (const ImDrawCmd& cmd : list->CmdBuffer) {
        if (cmd.UserCallback) continue;
        for (unsigned int i = cmd.IdxOffset; i + 2 < cmd.IdxOffset + cmd.ElemCount; i += 3) {
          const ImDrawVert* v[3];
          ImVec2 min(FLT_MAX, FLT_MAX), max(-FLT_MAX, -FLT_MAX);
          for (unsigned int k = 0; k < 3; ++k) {
            v[k] = &list->VtxBuffer[static_cast<int>(cmd.VtxOffset + list->IdxBuffer[static_cast<int>(i + k)])];
            min = ImVec2(std::min(min.x, v[k]->pos.x), std::min(min.y, v[k]->pos.y));
            max = ImVec2(std::max(max.x, v[k]->pos.x), std::max(max.y, v[k]->pos.y));
          }
          if (max.x <= lo.x || min.x >= hi.x || max.y <= lo.y || min.y >= hi.y) continue;
          const auto any = [&](ImU32 color) { return v[0]->col == color || v[1]->col == color || v[2]->col == color; };
          if (any(plate)) {
            layering.plate = true;
          } else if (!layering.plate) {
            layering.under += any(under_color) ? 1 : 0;
          } else if (v[0]->col == text && v[1]->col == text && v[2]->col == text) {
            ++layering.text;
          } else {
            ++layering.over;
          }
        }
      }
    }
    return layering;
  }
  // The box of the vertices in the count plates' colour within the region.
  static std::pair<ImVec2, ImVec2> count_plate(ImVec2 lo = ImVec2(-FLT_MAX, -FLT_MAX),
                                               ImVec2 hi = ImVec2(FLT_MAX, FLT_MAX)) {
    const ImU32 plate = node_canvas::GetStyle().colors[node_canvas::ColorStyle_CountBackground];
    ImVec2 min(FLT_MAX, FLT_MAX), max(-FLT_MAX, -FLT_MAX);
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        if (v.col != plate || v.pos.x < lo.x || v.pos.x > hi.x || v.pos.y < lo.y || v.pos.y > hi.y) continue;
        min = ImVec2(std::min(min.x, v.pos.x), std::min(min.y, v.pos.y));
        max = ImVec2(std::max(max.x, v.pos.x), std::max(max.y, v.pos.y));
      }
    }
    return {min, max};
  }

  // The count of nodes not drawn in the canvas's bottom left corner (in the
  // text's colour), as text_drawn reads it.
  static std::string count_shown_in_corner() {
    return text_drawn(ImVec2(0, 600), ImVec2(800, 800), ImGui::GetColorU32(ImGuiCol_Text));
  }

  // The point at `t` of the curve the canvas draws for a link from an output
  // at `from` to an input at `to`; its points at steps of 1/24 are vertices of
  // the curve as drawn.
  static ImVec2 curve_point(ImVec2 from, ImVec2 to, float t) {
    const float offset = std::max(std::fabs(to.x - from.x) * 0.5f, 30.0f);
    const ImVec2 p[4] = {from, ImVec2(from.x + offset, from.y), ImVec2(to.x - offset, to.y), to};
    const float u = 1.0f - t;
    const float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    return ImVec2(a * p[0].x + b * p[1].x + c * p[2].x + d * p[3].x, a * p[0].y + b * p[1].y + c * p[2].y + d * p[3].y);
  }

  bool collapsed_ = false;     // the node editor window is drawn collapsed
  bool measure_saves_ = false;  // the saves are measured again after edits, as the editor frame does
  bool typing_field_ = false;  // a text field in a window of its own is drawn too
  char typed_[64] = "";
  ImVec2 typing_field_at_{0, 0};
  Cvar exposed_;  // outlives the nodes (TearDown deletes them)
  Project* project_ = nullptr;
  std::unique_ptr<uitest::HeadlessUi> ui_;
};

// A project with a file the editor could not save back shows a marker beside
// its name in the command row; its tooltip's text says which files, of the
// project and of the shared one, at what size, what is largest in them, and
// names no path (a path quotes the project's folder). A project without such a
// file shows none.
TEST_F(NodeEditorTest, AProjectThatCannotBeSavedShowsAMarkerBesideItsName) {
  using Kind = ProjectFileLargest::Kind;
  const ImU32 marker = ImGui::ColorConvertFloat4ToU32(ImVec4(1.0f, 0.45f, 0.3f, 1.0f));
  const auto marker_drawn = [marker] {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        if (v.col == marker) return true;
      }
    }
    return false;
  };
  frame();
  EXPECT_FALSE(marker_drawn());
  EXPECT_EQ(node_editor_unsavable_text(project_), "");

  project_->unsavable_files.push_back({"graph.json",
                                       "/assets/projects/p/graph.json",
                                       120'300'000,
                                       0,
                                       0,
                                       {Kind::kKeptNode, "the node <Nested> (NoSuchNode)", 120'000'000, 2, "nodes"}});
  Project* shared = project_create("global");
  global_project_set(shared);
  shared->unsavable_files.push_back({"resources.json",
                                     "/assets/projects/global/resources.json",
                                     51'000'000,
                                     0,
                                     0,
                                     {Kind::kPart, "the gradient <g1>", 102, 500'000, "gradients"}});
  frame();
  EXPECT_TRUE(marker_drawn());
  const std::string text = node_editor_unsavable_text(project_);
  EXPECT_NE(text.find("graph.json would be written at 120.3 MB, past the 48 MiB a project file may hold"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("The shared resources.json would be written at 51.0 MB"), std::string::npos) << text;
  EXPECT_EQ(text.find("/assets/"), std::string::npos) << text;
  project_->unsavable_files.clear();
  EXPECT_NE(node_editor_unsavable_text(project_), "") << "the shared file still cannot be saved";
  shared->unsavable_files.clear();
  frame();
  EXPECT_FALSE(marker_drawn());

  // What the user can do: what is largest in the file, or nothing of it when
  // nothing was found; and the sizes, in bytes where they read alike in MB.
  struct Row {
    const char* what;
    UnsavableFile file;
    std::vector<std::string> said;
    std::vector<std::string> not_said;
  };
  const std::vector<Row> rows = {
      {"a node whose type this build lacks, kept as read",
       {"graph.json",
        "",
        120'300'000,
        0,
        0,
        {Kind::kKeptNode, "the node <Nested> (NoSuchNode)", 120'000'000, 2, "nodes"}},
       {"What grows most is data kept as read from the file: the node <Nested> (NoSuchNode), a node whose type this "
        "build lacks",
        "removing that node from the file clears it"},
       {}},
      {"a graph large by one text",
       {"graph.json", "", 66'100'000, 0, 0, {Kind::kPart, "the node <Long text> (Text)", 33'000'050, 3, "nodes"}},
       {"What is largest in it is the node <Long text> (Text), written at 33.0 MB (33000050 bytes)"},
       {"kept as read", "lacks"}},
      {"a file large by its many entries",
       {"resources.json", "", 51'000'000, 0, 0, {Kind::kPart, "the entry <s1>", 96, 500'001, "entries"}},
       {"It lists 500001 entries, none written at more than 96 bytes: removing some of them clears it."},
       {"<s1>", "kept as read"}},
      {"nothing known of its parts",
       {"graph.json", "", 60'000'000},
       {"edits to it cannot be saved.\n"},
       {"largest", "grows"}},
      {"a size at other frames that reads the same in MB",
       {"graph.json", "", 50'300'000, 0, 40},
       {"graph.json would be written at 50300000 bytes now, and at up to 50300040 bytes at other frames of the "
        "timeline",
        "so edits to it may not be saved"},
       {"MB now"}},
      {"a size at other frames that reads otherwise in MB",
       {"graph.json", "", 50'300'000, 0, 200'000},
       {"graph.json would be written at 50.3 MB now, and at up to 50.5 MB at other frames of the timeline"},
       {"bytes now"}},
      {"a file and its largest node that read the same in MB",
       {"graph.json", "", 50'340'000, 0, 0, {Kind::kPart, "the node <Long text> (Text)", 50'310'000, 3, "nodes"}},
       {"graph.json would be written at 50.3 MB (50340000 bytes), past the 48 MiB (50331648 bytes) a project file "
        "may hold",
        "What is largest in it is the node <Long text> (Text), written at 50.3 MB (50310000 bytes)"},
       {}},
      {"a file and its largest node that read otherwise in MB",
       {"graph.json", "", 66'100'000, 0, 0, {Kind::kPart, "the node <Long text> (Text)", 33'000'050, 3, "nodes"}},
       {"graph.json would be written at 66.1 MB, past the 48 MiB a project file may hold"},
       {"66100000"}},
      {"a size now that reads as the largest node's",
       {"graph.json", "", 50'300'000, 0, 200'000, {Kind::kPart, "the node <Keyed> (Text)", 50'280'000, 3, "nodes"}},
       {"graph.json would be written at 50300000 bytes now, and at up to 50500000 bytes at other frames",
        "past the 48 MiB (50331648 bytes) a project file may hold", "written at 50.3 MB (50280000 bytes)"},
       {"MB now"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    project_->unsavable_files = {row.file};
    const std::string said = node_editor_unsavable_text(project_);
    for (const std::string& part : row.said) EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
    for (const std::string& part : row.not_said) EXPECT_EQ(said.find(part), std::string::npos) << part << "\n" << said;
  }
  project_->unsavable_files.clear();

  // A file past the limit only at the frames whose keyed values are written
  // longest: the other marker, in its own colour.
  project_->unsavable_files.push_back({"graph.json", "/assets/projects/p/graph.json", 50'300'000, 0, 200'000});
  frame();
  EXPECT_FALSE(marker_drawn());
  const ImU32 may_not = ImGui::ColorConvertFloat4ToU32(ImVec4(1.0f, 0.8f, 0.3f, 1.0f));
  const ImDrawData* data = ImGui::GetDrawData();
  bool may_not_drawn = false;
  for (int l = 0; data && l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) may_not_drawn = may_not_drawn || v.col == may_not;
  }
  EXPECT_TRUE(may_not_drawn);
  EXPECT_EQ(std::string(node_editor_unsavable_marker(project_)), kMayNotSaveMarker);
  // Beside a file that cannot be saved at all, the marker says that.
  shared->unsavable_files.push_back({"resources.json", "/assets/projects/global/resources.json", 51'000'000});
  EXPECT_EQ(std::string(node_editor_unsavable_marker(project_)), kUnsavableMarker);
}

// The marker says what the next save will do as the hands change the graph: the
// editor measures the saves again after the frames in which the hands were at
// work, within a second or so. A kept node whose nested lists put graph.json past
// the size limit is said at open; once the node is deleted the marker goes and
// the exit saves the graph (it used to stay, saying edits could not be saved,
// and the exit then saved the file). The converse: a graph under the limit gains
// the marker when a clone of its node of a long text puts it past, the exit then
// refuses the file (the run would end with status 5, naming it), and deleting
// the clone clears it again.
TEST_F(NodeEditorTest, TheCannotSaveMarkerSaysWhatTheNextSaveWillDoAfterEachEdit) {
  const testenv::TempDir dir;
  dataSetBasePath(dir.str() + "/assets/");
  static const char* const editor_args[] = {"kestrune", "-ui"};
  cmdlineSet(2, editor_args);
  std::filesystem::create_directories(dir.path() / "assets" / project_->path);
  editor_project_files_install();
  measure_saves_ = true;
  const std::string graph_path = dataGetFullPath(project_->path + "/graph.json");
  node_types_test_set_factory(kTextType, make_text);

  const auto marker = [this] {
    frame();
    return std::string(node_editor_unsavable_marker(project_) ? node_editor_unsavable_marker(project_) : "");
  };
  // Frames with the hands off until the marker says `expected`: generous, the
  // measure waits at least half a second after the last one.
  const auto marker_becomes = [&](const std::string& expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string now = marker();
    while (now != expected && std::chrono::steady_clock::now() < until) now = marker();
    return now;
  };
  const auto exit_saves = [] {
    const std::vector<std::string> failed = project_files_save(project_list());
    return failed;
  };

  // A kept node of nested lists, written at more than the limit, beside a node of
  // this build.
  add(kSourceType, "Kept beside", 40, 40);
  auto* kept =
      new KeptComponent(nlohmann::json{{"type", "NoSuchNode"},
                                       {"name", "Nested"},
                                       {"id", 9},
                                       {"held", nlohmann::json::parse(testenv::nested_empty_lists(500, 110000))},
                                       {"visual", {{"position", {{"x", 300.0}, {"y", 40.0}}}}}});
  kept->editor_x = 300.0f;
  kept->editor_y = 40.0f;
  current_components()->push_back(kept);
  graph_structure_changed();
  editor_saves_measure(project_list());
  EXPECT_EQ(marker(), kUnsavableMarker);
  EXPECT_NE(node_editor_unsavable_text(project_).find("graph.json would be written at"), std::string::npos);
  click(on_node(kept));
  press("Delete");
  EXPECT_EQ(marker_becomes(""), "") << "the deleted node took the cause of the marker with it";
  EXPECT_EQ(node_editor_unsavable_text(project_), "");
  EXPECT_EQ(exit_saves(), std::vector<std::string>{}) << "the exit saves every file";
  EXPECT_EQ(nlohmann::json::parse(testenv::read_text_file(graph_path))["components"].size(), 1u);

  // A node of a long text: the graph is under the limit, and past it once cloned.
  TextNode* long_text = static_cast<TextNode*>(node_type_create(kTextType, "Long text"));
  long_text->text.text = std::string(30u << 20, 't');
  long_text->editor_x = 600.0f;
  long_text->editor_y = 40.0f;
  current_components()->push_back(long_text);
  graph_structure_changed();
  EXPECT_EQ(marker_becomes(""), "");
  click(on_node(long_text));
  press("Clone");
  EngineComponent* clone = named("Long text Clone");
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(marker_becomes(kUnsavableMarker), kUnsavableMarker) << "the clone put the graph past the limit";
  // The tooltip names what is largest: a node of a long text, not data kept as read.
  const std::string said = node_editor_unsavable_text(project_);
  EXPECT_NE(said.find("What is largest in it is the node <Long text"), std::string::npos) << said;
  EXPECT_EQ(said.find("kept as read"), std::string::npos) << said;
  EXPECT_EQ(exit_saves(), std::vector<std::string>{graph_path}) << "as the marker said";
  // A deletion that lands at the end of a frame, with no hand at work in that
  // frame or after (as a command's deletion does a frame after its click): the
  // change of the graph is measured all the same.
  frame(2);
  auto& list = *current_components();
  list.erase(std::remove(list.begin(), list.end(), clone), list.end());
  node_deletion_defer(clone);
  EXPECT_EQ(marker_becomes(""), "") << "the deletion measured without a hand at work";
  EXPECT_EQ(exit_saves(), std::vector<std::string>{});
  EXPECT_NE(testenv::read_text_file(graph_path).find("Long text"), std::string::npos);
  static const char* const player_args[] = {"kestrune"};
  cmdlineSet(1, player_args);
}

// Every press makes a node, named after its type and numbered when the name is
// taken; the first lands at the visible corner's spot, the others at free
// places, so none is hidden under another.
TEST_F(NodeEditorTest, TheToolboxCreatesANodeForEveryPressAtAFreePlaceWithANameOfItsOwn) {
  // Buttons: the two category-0 types in table order, then the category-3 one.
  const float row = ImGui::GetFontSize();
  const auto toolbox_button = [&](int k) { return ImVec2(1310.0f, row + row * k + row * 0.5f); };
  click(toolbox_button(1));
  click(toolbox_button(1));
  click(toolbox_button(2));
  const ComponentList& list = *current_components();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->type_index, kMixType);
  EXPECT_EQ(list[0]->name, "Value: MultiplyAdd");
  EXPECT_EQ(list[1]->type_index, kMixType) << "the same button twice makes two nodes";
  EXPECT_EQ(list[1]->name, "Value: MultiplyAdd 2");
  EXPECT_NE(list[0]->id, list[1]->id);
  EXPECT_EQ(list[2]->type_index, kTextureType);
  EXPECT_FLOAT_EQ(list[0]->editor_x, 400.0f);
  EXPECT_FLOAT_EQ(list[0]->editor_y, 200.0f);
  for (const EngineComponent* c : list) {
    const ImVec2 grid = node_canvas::GetNodeGridSpacePos(c->id);
    EXPECT_FLOAT_EQ(c->editor_x, grid.x) << c->name << " stored where it is drawn";
    EXPECT_FLOAT_EQ(c->editor_y, grid.y) << c->name;
    EXPECT_FALSE(c->selected) << "the toolbox selects nothing";
    EXPECT_TRUE(on_screen(c)) << c->name;
  }
  expect_names_unique_and_nodes_apart();
}

// A node at the spot new nodes take and one just below it: a node from the
// toolbox goes to the free place nearest that spot, in view, and a click on its
// title selects it.
TEST_F(NodeEditorTest, ANodeFromTheToolboxCoversNoNodeAndItsTitleSelectsIt) {
  add(kMixType, "Warm Fill", 400, 200);
  add(kSourceType, "Sceneplayer", 380, 330);
  frame(2);
  const float row = ImGui::GetFontSize();
  click(ImVec2(1310.0f, row + row * 2 + row * 0.5f));
  ASSERT_EQ(current_components()->size(), 3u);
  EngineComponent* made = current_components()->back();
  expect_names_unique_and_nodes_apart();
  EXPECT_TRUE(on_screen(made));
  click(on_node(made));
  EXPECT_EQ(node_editor()->selected_ids, std::vector<int32_t>{made->id});
}

// Two nodes overlap; the one added later is drawn over the other. A click on
// its title selects it, wherever the covered node's pins or body lie under the
// click, and a drag from there moves it alone.
TEST_F(NodeEditorTest, AClickWhereNodesOverlapSelectsAndDragsTheOneDrawnOnTop) {
  enum class Under { OutputPin, InputPin, Body };
  struct Case {
    const char* what;
    Under under;  // what of the covered node lies under the click
  };
  const Case cases[] = {
      {"over the covered node's output pin", Under::OutputPin},
      {"over the covered node's input pin", Under::InputPin},
      {"over the covered node's body", Under::Body},
  };
  float x = 40.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestNode* covered = add(kMixType, std::string("Covered ") + c.what, x, 100);
    frame(2);
    const ImVec2 covered_min = node_canvas::GetNodeScreenMin(covered->id);
    const ImVec2 at = c.under == Under::OutputPin  ? pin(out(covered))
                      : c.under == Under::InputPin ? pin(in(covered)->id)
                                                   : ImVec2(covered_min.x + 60.0f, covered_min.y + 40.0f);
    // The top node's title bar runs through the point (the canvas is not panned).
    const ImVec2 origin(covered_min.x - x, covered_min.y - 100.0f);
    TestNode* top = add(kMixType, std::string("Top ") + c.what, at.x - 30.0f - origin.x, at.y - 6.0f - origin.y);
    frame(2);
    const ImVec2 top_min = node_canvas::GetNodeScreenMin(top->id), top_max = node_canvas::GetNodeScreenMax(top->id);
    ASSERT_TRUE(at.x > top_min.x && at.x < top_max.x && at.y > top_min.y && at.y < top_min.y + 12.0f)
        << "the click lies on the top node's title";
    click(at);
    EXPECT_EQ(node_editor()->selected_ids, std::vector<int32_t>{top->id});
    EXPECT_TRUE(node_editor()->drag_types.empty()) << "no link dragged from the covered node";
    const ImVec2 covered_at = node_canvas::GetNodeGridSpacePos(covered->id);
    const ImVec2 top_at = node_canvas::GetNodeGridSpacePos(top->id);
    drag(at, ImVec2(at.x, at.y + 300.0f));
    EXPECT_FLOAT_EQ(node_canvas::GetNodeGridSpacePos(top->id).y, top_at.y + 300.0f) << "the top node moved";
    EXPECT_FLOAT_EQ(node_canvas::GetNodeGridSpacePos(covered->id).y, covered_at.y) << "the covered node stayed";
    EXPECT_TRUE(in(covered)->connections.empty());
    x += 380.0f;
  }
}

TEST_F(NodeEditorTest, DraggingALinkConnectsCompatiblePinsOnly) {
  TestNode* a = add(kSourceType, "A", 40, 40);
  TestNode* b = add(kMixType, "B", 400, 40);
  TestNode* c = add(kMixType, "C", 400, 300);
  frame(2);

  // Output of A to B's single input: connected, B told once.
  ui_->mouse(pin(out(a)).x, pin(out(a)).y);
  frame();
  ui_->button(0, true);
  frame();
  EXPECT_EQ(node_editor()->drag_types, std::vector<int32_t>{ResourceType::Value}) << "drag types from the output";
  EXPECT_TRUE(node_editor()->drag_from_output);
  EXPECT_TRUE(PinMatchesTypes(in(b)->id, node_editor()->drag_types));
  EXPECT_FALSE(PinMatchesTypes(out(c), node_editor()->drag_types) && !node_editor()->drag_from_output);
  ui_->mouse(pin(in(b)->id).x, pin(in(b)->id).y);
  frame(2);
  ui_->button(0, false);
  frame();
  EXPECT_EQ(in(b)->connections, std::vector<int32_t>{out(a)});
  EXPECT_EQ(b->connected, std::vector<int>{in(b)->id});
  EXPECT_TRUE(node_editor()->drag_types.empty()) << "emptied when the link is made";

  // Refused: output to output, and a node's output to its own input.
  drag(pin(out(c)), pin(out(a)));
  drag(pin(out(b)), pin(in(b, 1)->id));
  EXPECT_TRUE(c->connected.empty());
  EXPECT_TRUE(in(b, 1)->connections.empty());
  EXPECT_EQ(b->connected.size(), 1u);
  EXPECT_TRUE(node_editor()->drag_types.empty()) << "emptied when the link is dropped";

  // A single input takes the new link in place of the old; a multi input keeps both.
  drag(pin(out(c)), pin(in(b)->id));
  EXPECT_EQ(in(b)->connections, std::vector<int32_t>{out(c)});
  drag(pin(out(a)), pin(in(b, 1)->id));
  drag(pin(out(c)), pin(in(b, 1)->id));
  EXPECT_EQ(in(b, 1)->connections.size(), 2u);
  // Sorted by the sources' heights: A above C.
  EXPECT_EQ(in(b, 1)->connections.front(), out(a));
}

TEST_F(NodeEditorTest, ALinkMayCloseACycleAndTheUpstreamWalkStillEnds) {
  TestNode* a = add(kMixType, "A", 40, 40);
  TestNode* b = add(kMixType, "B", 400, 40);
  TestNode* c = add(kMixType, "C", 400, 300);
  connect(a, b);
  connect(b, c);
  connect(a, c, 1);  // a diamond into C: A reaches it twice
  frame(2);
  drag(pin(out(c)), pin(in(a)->id));
  ASSERT_EQ(in(a)->connections, std::vector<int32_t>{out(c)}) << "the cycle is made";
  HashSet<int32_t> upstream;
  SelectInputsRecursive(a, upstream);
  EXPECT_EQ(upstream.size(), 3u);
  frame(2);  // and drawn
  click(on_node(b));
  press("Delete With Inputs");
  EXPECT_TRUE(current_components()->empty());
}

// The upstream walk follows a chain as long as a project file may hold on a
// thread whose stack would not take one call per node.
TEST_F(NodeEditorTest, TheUpstreamWalkFollowsALongChainOnASmallStack) {
  constexpr int kChain = 4000;
  std::vector<TestNode*> chain;
  for (int i = 0; i < kChain; ++i) {
    chain.push_back(add(kMixType, "N" + std::to_string(i), 40, 40));
    if (i > 0) connect(chain[i - 1], chain[i]);
  }
  HashSet<int32_t> upstream;
  ASSERT_TRUE(run_with_stack(64 * 1024, [&] { SelectInputsRecursive(chain.back(), upstream); }));
  EXPECT_EQ(upstream.size(), static_cast<size_t>(kChain));
}

// A link is drawn, hovered and detached wherever its nodes are, in view or
// either side of it.
TEST_F(NodeEditorTest, CtrlClickOnALinkDetachesIt) {
  struct Case {
    const char* what;
    float from_x, to_x;  // grid positions of the two nodes
  };
  const Case cases[] = {
      {"both nodes in view", 40.0f, 500.0f},
      {"the nodes out of view either side", -1500.0f, 2600.0f},
  };
  float y = 40.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestNode* a = add(kSourceType, std::string("A ") + c.what, c.from_x, y);
    TestNode* b = add(kMixType, std::string("B ") + c.what, c.to_x, y);
    connect(a, b);
    ui_->mouse(1150, 780);
    frame(2);
    const ImVec2 from = pin(out(a)), to = pin(in(b)->id);
    const ImVec2 middle((from.x + to.x) * 0.5f, (from.y + to.y) * 0.5f);
    EXPECT_TRUE(drawn_near(middle, node_canvas::GetStyle().colors[node_canvas::ColorStyle_Link], 3.0f))
        << "the link is drawn where it crosses the view";
    // Ctrl-click picks the link up; releasing it on empty canvas drops it.
    drag(middle, ImVec2(middle.x, middle.y + 200.0f), true);
    EXPECT_TRUE(in(b)->connections.empty());
    EXPECT_EQ(b->disconnected, std::vector<int>{in(b)->id});
    y += 300.0f;
  }
}

// Every connection the editor's hands make or undo (a link dropped on a pin, a
// link detached, a node deleted with its links, a pasted node linked) goes through
// the graph's connection calls, so the consumer index is current at once: the next
// notification from a source, in the same frame or later, tells exactly the
// inputs that list it, in list order, and none that lost it or was deleted.
TEST_F(NodeEditorTest, WhatTheHandsConnectIsSeenByTheNextNotification) {
  TestNode* a = add(kSourceType, "A", 40, 40);
  TestNode* b = add(kMixType, "B", 400, 40);
  TestNode* c = add(kMixType, "C", 400, 300);
  frame(2);
  // The inputs a notification from A tells now, in the order told.
  const auto told = [&] {
    inputs_told().clear();
    notify_output_consumers(out(a));
    return inputs_told();
  };
  const auto at = [](TestNode* n, size_t k) { return n->name + ":" + std::to_string(in(n, k)->id); };

  drag(pin(out(a)), pin(in(c, 1)->id));  // dropped on C's multi input
  drag(pin(out(a)), pin(in(b)->id));     // and on B's single one
  ASSERT_EQ(in(b)->connections, std::vector<int32_t>{out(a)});
  EXPECT_EQ(told(), (std::vector<std::string>{at(b, 0), at(c, 1)})) << "dropped links, in list order";

  // Detached by Ctrl-drag: B is told no more.
  const ImVec2 from = pin(out(a)), to = pin(in(b)->id);
  const ImVec2 middle((from.x + to.x) * 0.5f, (from.y + to.y) * 0.5f);
  drag(middle, ImVec2(middle.x, middle.y + 150.0f), true);
  ASSERT_TRUE(in(b)->connections.empty());
  EXPECT_EQ(told(), (std::vector<std::string>{at(c, 1)})) << "a detached link";

  // A pasted copy of C starts without links; a link dropped on it is seen.
  click(on_node(c));
  press("Copy");
  press("Paste");
  auto* pasted = as_test(named("C Clone"));
  ASSERT_NE(pasted, nullptr);
  frame(2);
  EXPECT_EQ(told(), (std::vector<std::string>{at(c, 1)})) << "the paste links nothing";
  drag(pin(out(a)), pin(in(pasted)->id));
  ASSERT_EQ(in(pasted)->connections, std::vector<int32_t>{out(a)});
  EXPECT_EQ(told(), (std::vector<std::string>{at(c, 1), at(pasted, 0)})) << "a link to the paste";

  // C deleted: out of the list (and destroyed at the frame's end), told nothing.
  const int32_t c_input = in(c, 1)->id;
  click(on_node(c));
  press("Delete");
  ASSERT_EQ(named("C"), nullptr);
  EXPECT_EQ(told(), (std::vector<std::string>{at(pasted, 0)})) << "a deleted consumer";
  const auto listings = output_listings(out(a));
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0].pin, in(pasted));
  EXPECT_NE(listings[0].pin->id, c_input);

  // A deleted: its consumer loses the link and is never told of it again.
  const int32_t gone = out(a);
  click(on_node(a));
  press("Delete");
  EXPECT_TRUE(in(pasted)->connections.empty());
  EXPECT_TRUE(output_listings(gone).empty());
}

// Links whose curves fall on the same pixels are drawn as one curve: many links
// between the same two pins, and links from nodes stacked at one place. The
// curve is hovered and detached as the link submitted last: a detach of links
// between the same two pins takes them all (they are one link of the graph),
// of stacked nodes the one drawn on top, and the others stay drawn.
TEST_F(NodeEditorTest, LinksOnTheSamePixelsAreDrawnAsOneCurve) {
  struct Case {
    const char* what;
    int sources;  // nodes stacked at one place
    int repeats;  // times the input lists each one's output
  };
  const Case cases[] = {
      {"one link", 1, 1},
      {"one link listed 1,000 times", 1, 1000},
      {"1,000 nodes stacked at one place", 1000, 1},
  };
  const ImU32 link_color = node_canvas::GetStyle().colors[node_canvas::ColorStyle_Link];
  // As the editor's renderer: a draw list past 65,536 vertices starts a new command.
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  size_t one_curve = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    graphtest::delete_components(project_);
    graph_structure_changed();
    std::vector<TestNode*> sources;
    for (int k = 0; k < c.sources; ++k) sources.push_back(add(kSourceType, "S" + std::to_string(k), 40.0f, 40.0f));
    TestNode* hub = add(kMixType, "Hub", 500.0f, 300.0f);
    for (TestNode* source : sources) {
      for (int r = 0; r < c.repeats; ++r) connect(source, hub, 1);
    }
    ui_->mouse(1150, 780);
    frame(2);
    const size_t curves = drawn_with_color(link_color);
    if (one_curve == 0) one_curve = curves;
    ASSERT_GT(curves, 0u);
    EXPECT_EQ(curves, one_curve) << "drawn as one link is";

    const ImVec2 from = pin(out(sources.back())), to = pin(in(hub, 1)->id);
    const ImVec2 middle((from.x + to.x) * 0.5f, (from.y + to.y) * 0.5f);
    ui_->mouse(middle.x, middle.y);
    frame();
    int64_t hovered = 0;
    ASSERT_TRUE(node_canvas::IsLinkHovered(&hovered));
    EXPECT_EQ(hovered, node_link_id(out(sources.back()), in(hub, 1)->id)) << "the link submitted last";
    drag(middle, ImVec2(middle.x, middle.y + 200.0f), true);
    std::vector<int32_t> left;
    for (size_t k = 0; k + 1 < sources.size(); ++k) left.push_back(out(sources[k]));
    EXPECT_EQ(in(hub, 1)->connections, left);
    ui_->mouse(1150, 780);
    frame();
    EXPECT_EQ(drawn_with_color(link_color), left.empty() ? 0u : one_curve) << "the links left are still one curve";
  }
}

// Past kMostLinkCurves curves a frame, the links whose other end lies nearest
// the view are drawn one by one, and the rest are counted beside the pin in
// view they join.
TEST_F(NodeEditorTest, LinksPastTheCurvesAFrameDrawsAreCountedBesideTheirPin) {
  constexpr int kPast = 904;
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  const ImU32 link_color = node_canvas::GetStyle().colors[node_canvas::ColorStyle_Link];
  TestNode* hub = add(kMixType, "Hub", 600.0f, 300.0f);
  // Sources far below the view, each at a place of its own: their links rise
  // into the view just left of the hub's input.
  for (int k = 0; k < kPast; ++k)
    connect(add(kSourceType, "Far " + std::to_string(k), 500.0f, 100000.0f + 2.0f * k), hub, 1);
  ui_->mouse(1150, 780);
  frame(2);
  EXPECT_EQ(node_canvas::LinksNotDrawn(), 0u);
  const size_t one_curve = drawn_with_color(link_color) / kPast;
  // A point of those links below the input, where their curves come up.
  const ImVec2 below = curve_point(pin(out(named("Far 0"))), pin(in(hub, 1)->id), 23.0f / 24.0f);
  EXPECT_TRUE(drawn_near(below, link_color, 3.0f));

  // As many sources just left of the view as a frame draws curves: their links
  // are nearer and are drawn; the far ones are counted.
  for (int k = 0; k < node_canvas::kMostLinkCurves; ++k) {
    connect(add(kSourceType, "Near " + std::to_string(k), -400.0f - k, 300.0f), hub, 1);
  }
  frame(2);
  EXPECT_EQ(node_canvas::LinksNotDrawn(), static_cast<size_t>(kPast));
  EXPECT_FALSE(drawn_near(below, link_color, 3.0f)) << "the far links are not drawn";
  const size_t drawn = drawn_with_color(link_color);
  const size_t curves = static_cast<size_t>(node_canvas::kMostLinkCurves) * one_curve;
  EXPECT_GT(drawn, curves) << "the count is drawn, in the links' colour";
  EXPECT_LE(drawn, curves + 64);
  // The count lies on the curves that come into the pin, and is drawn over
  // them on a plate of its own: nothing drawn after the plate covers it.
  {
    const auto [lo, hi] = count_plate();
    ASSERT_LT(lo.x, hi.x) << "the count has its plate";
    EXPECT_LT(hi.x, pin(in(hub, 1)->id).x) << "left of the input";
    EXPECT_EQ(text_drawn(lo, hi, link_color), "+904");
    const CountLayering layering = count_layering(lo, hi, link_color);
    EXPECT_GT(layering.under, 0u) << "the curves run under the count";
    EXPECT_GT(layering.text, 0u);
    EXPECT_EQ(layering.over, 0u) << "nothing covers the count";
  }

  // Links whose two ends lie out of view, past the curves a frame draws, are
  // counted in the canvas's corner, drawn over a node that lies there.
  graphtest::delete_components(project_);
  graph_structure_changed();
  constexpr int kCrossing = 12;
  TestNode* far_hub = add(kMixType, "Far hub", 5000.0f, 300.0f);
  for (int k = 0; k < node_canvas::kMostLinkCurves + kCrossing; ++k) {
    connect(add(kSourceType, "Left " + std::to_string(k), -3000.0f, 100.0f + 2.0f * k), far_hub, 1);
  }
  TestNode* corner = add(kSourceType, "Corner", 0.0f, 0.0f);
  frame(2);
  const ImVec2 canvas_corner(0.0f, 800.0f);
  auto [lo, hi] = count_plate(ImVec2(canvas_corner.x, canvas_corner.y - 200.0f), ImVec2(600.0f, canvas_corner.y));
  ASSERT_LT(lo.x, hi.x) << "the corner count has its plate";
  // The node moved over the count.
  const ImVec2 grid = node_canvas::GetNodeGridSpacePos(corner->id);
  const ImVec2 screen = node_canvas::GetNodeScreenMin(corner->id);
  node_canvas::SetNodeGridSpacePos(corner->id,
                                   ImVec2(grid.x + lo.x - 10.0f - screen.x, grid.y + lo.y - 10.0f - screen.y));
  frame(2);
  std::tie(lo, hi) = count_plate(ImVec2(canvas_corner.x, canvas_corner.y - 200.0f), ImVec2(600.0f, canvas_corner.y));
  const ImVec2 corner_min = node_canvas::GetNodeScreenMin(corner->id);
  const ImVec2 corner_max = node_canvas::GetNodeScreenMax(corner->id);
  EXPECT_TRUE(corner_min.x <= lo.x && corner_min.y <= lo.y && corner_max.x > lo.x && corner_max.y >= hi.y)
      << "the node lies over the count's place";
  EXPECT_EQ(text_drawn(lo, hi, link_color), without_spaces(fmt::format("{0} more links not drawn", kCrossing)));
  const CountLayering layering =
      count_layering(lo, hi, node_canvas::GetStyle().colors[node_canvas::ColorStyle_NodeBackground]);
  EXPECT_GT(layering.under, 0u) << "the node lies under the count";
  EXPECT_GT(layering.text, 0u);
  EXPECT_EQ(layering.over, 0u) << "nothing covers the count";
}

// Past NodesDrawnBound() nodes in view (stacked: they cannot be told apart), a
// frame draws the selected ones first, then those nearest the view's centre (of
// as near ones, those on top), and counts the others in the canvas's corner,
// over whatever lies there. A node at the view's edge is not drawn in place of
// the stack at its centre, though it comes last in the list. A node not drawn is
// not there for the mouse (hovers find the node drawn over it, or the canvas),
// but keeps its place for its links and for box selection (a click on the
// canvas where it lies is a box of no size), and once selected it is drawn.
TEST_F(NodeEditorTest, NodesInViewPastWhatAFrameDrawsAreCountedAndTheNearestDrawn) {
  constexpr int kPast = 300;
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  const node_canvas::Style& style = node_canvas::GetStyle();
  // As many as the canvas holds side by side, from its area.
  const int bound = node_canvas::NodesDrawnBound();
  const ImVec2 canvas = node_canvas::EditorContextGetCanvasSize();
  EXPECT_EQ(bound, std::clamp(static_cast<int>(canvas.x * canvas.y / node_canvas::kLeastNodeArea),
                              node_canvas::kLeastNodesDrawn, node_canvas::kMostNodesDrawn));
  // A stack over the view's centre, a hub in its top-left corner and, last in
  // the list (so drawn over all the others), a node at its bottom-right edge
  // linked to the hub.
  const ImVec2 centre(canvas.x * 0.5f, canvas.y * 0.5f);
  std::vector<TestNode*> stack;
  for (int k = 0; k < bound + kPast - 2; ++k) {
    stack.push_back(add(kSourceType, "Stacked " + std::to_string(k), centre.x - 60.0f + static_cast<float>(k % 40),
                        centre.y - 30.0f + static_cast<float>(k / 40)));
  }
  TestNode* hub = add(kMixType, "Hub", 30.0f, 30.0f);
  TestNode* edge = add(kSourceType, "Edge", canvas.x - 300.0f, canvas.y - 150.0f);
  connect(edge, hub);
  ui_->mouse(1150, 780);
  frame(3);
  EXPECT_EQ(node_canvas::NodesNotDrawn(), static_cast<size_t>(kPast));
  EXPECT_EQ(count_shown_in_corner(), without_spaces(fmt::format("{0} more nodes not drawn", kPast)));
  {
    const auto [lo, hi] = count_plate();
    const CountLayering layering =
        count_layering(lo, hi, style.colors[node_canvas::ColorStyle_GridBackground], ImGui::GetColorU32(ImGuiCol_Text));
    EXPECT_TRUE(layering.plate);
    EXPECT_GT(layering.text, 0u);
    EXPECT_EQ(layering.over, 0u) << "nothing covers the count";
  }

  // A node laid out while not drawn (past the room of its first frame) is
  // measured as one drawn then.
  const auto size_of = [](const EngineComponent* c) {
    const ImVec2 a = node_canvas::GetNodeScreenMin(c->id), b = node_canvas::GetNodeScreenMax(c->id);
    return ImVec2(b.x - a.x, b.y - a.y);
  };
  const EngineComponent* drawn_first = named("Stacked 100");
  const EngineComponent* measured_only = named("Stacked " + std::to_string(bound + 10));
  ASSERT_TRUE(drawn_first && measured_only);
  ASSERT_EQ(drawn_first->name.size(), measured_only->name.size());
  EXPECT_GT(size_of(drawn_first).y, 20.0f);
  EXPECT_EQ(size_of(measured_only).x, size_of(drawn_first).x);
  EXPECT_EQ(size_of(measured_only).y, size_of(drawn_first).y);

  // The node at the edge is not drawn, nor hovered, but its link ends at its pin.
  const ImVec2 edge_at = on_node(edge);
  const ImU32 background = style.colors[node_canvas::ColorStyle_NodeBackground];
  const ImU32 link_color = style.colors[node_canvas::ColorStyle_Link];
  EXPECT_FALSE(drawn_near(node_canvas::GetNodeScreenMin(edge->id), background, 1.0f))
      << "the node at the edge is not drawn, though last in the list";
  EXPECT_FALSE(drawn_near(node_canvas::GetNodeScreenMin(hub->id), background, 1.0f));
  ui_->mouse(edge_at.x, edge_at.y);
  frame();
  EXPECT_FALSE(node_canvas::IsNodeHovered(nullptr)) << "a node not drawn is not there for the mouse";
  EXPECT_TRUE(drawn_near(curve_point(pin(out(edge)), pin(in(hub)->id), 1.0f / 24.0f), link_color, 3.0f))
      << "its link is drawn from where its pin is";
  // Of the stack, which all lies over the view's centre, the nodes on top are
  // drawn: the mouse at the centre finds the topmost.
  const ImVec2 hub_at = node_canvas::GetNodeScreenMin(hub->id);
  const ImVec2 at_centre(hub_at.x - 30.0f + centre.x, hub_at.y - 30.0f + centre.y);
  EngineComponent* top = nullptr;
  for (TestNode* node : stack) {
    const ImVec2 a = node_canvas::GetNodeScreenMin(node->id), b = node_canvas::GetNodeScreenMax(node->id);
    if (a.x <= at_centre.x && at_centre.x <= b.x && a.y <= at_centre.y && at_centre.y <= b.y) top = node;
  }
  ASSERT_EQ(top, stack.back()) << "the whole stack lies over the centre";
  ui_->mouse(at_centre.x, at_centre.y);
  frame();
  int hovered = 0;
  ASSERT_TRUE(node_canvas::IsNodeHovered(&hovered));
  EXPECT_EQ(hovered, top->id);
  drag(at_centre, ImVec2(at_centre.x - 400.0f, at_centre.y + 250.0f));
  EXPECT_EQ(node_editor()->selected_ids, std::vector<int32_t>{top->id}) << "a click on it selects it";
  EXPECT_TRUE(drawn_near(node_canvas::GetNodeScreenMin(top->id),
                         style.colors[node_canvas::ColorStyle_NodeBackgroundSelected], 1.0f))
      << "dragged out of the stack, still drawn";

  // A click where the edge node lies is a selection box of no size, which
  // takes it; selected, it is drawn, and the mouse finds it.
  const ImVec2 edge_min = node_canvas::GetNodeScreenMin(edge->id);
  click(edge_at);
  EXPECT_EQ(node_editor()->selected_ids, std::vector<int32_t>{edge->id});
  ui_->mouse(edge_at.x, edge_at.y);
  frame();
  EXPECT_TRUE(drawn_near(edge_min, style.colors[node_canvas::ColorStyle_NodeBackgroundSelected], 1.0f))
      << "a selected node is drawn";
  ASSERT_TRUE(node_canvas::IsNodeHovered(&hovered));
  EXPECT_EQ(hovered, edge->id);
  EXPECT_EQ(node_canvas::NodesNotDrawn(), static_cast<size_t>(kPast)) << "in its place a node of the stack";
}

// Nodes spread over the whole view, more than a frame draws: the frame draws
// the selected node, far out in the view's corner, and of the others exactly
// those nearest the view's centre, whatever their place in the list (the
// nearest come first in it, the farthest last, where a frame that drew the last
// nodes listed would draw the farthest).
TEST_F(NodeEditorTest, PastWhatAFrameDrawsTheSelectedAndTheNodesNearestTheCentreAreDrawn) {
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  const node_canvas::Style& style = node_canvas::GetStyle();
  const int bound = node_canvas::NodesDrawnBound();
  const ImVec2 canvas = node_canvas::EditorContextGetCanvasSize();
  const ImVec2 centre(canvas.x * 0.5f, canvas.y * 0.5f);
  // Places over the whole view, a few pixels from a grid so that no two lie
  // as far from the centre, listed from the nearest to the farthest.
  std::vector<ImVec2> places;
  uint32_t seed = 12345;
  const auto jitter = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>((seed >> 8) % 1000) / 100.0f;
  };
  for (float y = 10.0f; y < canvas.y - 60.0f; y += 37.0f) {
    for (float x = 10.0f; x < canvas.x - 150.0f; x += 41.0f) places.emplace_back(x + jitter(), y + jitter());
  }
  const auto far_from_centre = [&](ImVec2 p) { return std::hypot(p.x - centre.x, p.y - centre.y); };
  std::sort(places.begin(), places.end(), [&](ImVec2 a, ImVec2 b) { return far_from_centre(a) < far_from_centre(b); });
  ASSERT_GT(places.size(), static_cast<size_t>(bound) + 100);
  std::vector<TestNode*> nodes;
  for (size_t k = 0; k < places.size(); ++k) {
    nodes.push_back(add(kSourceType, "N" + std::to_string(k), places[k].x, places[k].y));
  }
  TestNode* corner = add(kSourceType, "Corner", 2.0f, 2.0f);
  ui_->mouse(1250, 850);  // off the canvas: nothing hovered
  frame(2);
  node_canvas::SelectNode(corner->id);
  frame(2);
  ASSERT_EQ(node_editor()->selected_ids, std::vector<int32_t>{corner->id});
  EXPECT_EQ(node_canvas::NodesNotDrawn(), nodes.size() + 1 - static_cast<size_t>(bound));

  // Drawn: vertices of its own background at its top-left and bottom-right corners.
  const auto drawn = [&](const EngineComponent* c, ImU32 color) {
    return drawn_near(node_canvas::GetNodeScreenMin(c->id), color, 0.5f) &&
           drawn_near(node_canvas::GetNodeScreenMax(c->id), color, 0.5f);
  };
  EXPECT_TRUE(drawn(corner, style.colors[node_canvas::ColorStyle_NodeBackgroundSelected])) << "the selected node";
  // Of the others, the nearest to the centre as drawn (the node's rectangle
  // nearest to the view's centre on the screen).
  const ImVec2 corner_at = node_canvas::GetNodeScreenMin(corner->id);
  const ImVec2 at_centre(corner_at.x - 2.0f + centre.x, corner_at.y - 2.0f + centre.y);
  std::vector<std::pair<float, size_t>> by_distance;
  for (size_t k = 0; k < nodes.size(); ++k) {
    const ImVec2 a = node_canvas::GetNodeScreenMin(nodes[k]->id), b = node_canvas::GetNodeScreenMax(nodes[k]->id);
    const float dx = std::max({0.0f, a.x - at_centre.x, at_centre.x - b.x});
    const float dy = std::max({0.0f, a.y - at_centre.y, at_centre.y - b.y});
    by_distance.emplace_back(std::sqrt(dx * dx + dy * dy), k);
  }
  std::sort(by_distance.begin(), by_distance.end(),
            [](const auto& x, const auto& y) { return x.first != y.first ? x.first < y.first : x.second > y.second; });
  const ImU32 background = style.colors[node_canvas::ColorStyle_NodeBackground];
  size_t wrong = 0;
  for (size_t k = 0; k < by_distance.size(); ++k) {
    const bool expected = k + 1 < static_cast<size_t>(bound);
    const EngineComponent* node = nodes[by_distance[k].second];
    if (drawn(node, background) != expected) {
      ++wrong;
      ADD_FAILURE() << node->name << " at " << by_distance[k].first << " px from the centre (" << k + 1
                    << " nearest) is " << (expected ? "not drawn" : "drawn");
      if (wrong > 5) break;
    }
  }
}

// A node out of view is kept as it was last laid out: its pins are where it
// would show them, so links to it end there, box selection reaches it and a
// drag of the selection moves it with the rest. The same holds for the rows
// of a tall node that lie below the view.
TEST_F(NodeEditorTest, NodesOutOfViewKeepTheirPlacesForLinksSelectionAndDrags) {
  TestNode* near_node = add(kMixType, "Near", 100.0f, 100.0f);
  TestNode* far_node = add(kMixType, "Far", 1500.0f, 120.0f);  // right of the 1200-wide window
  TestNode* tall = add(kMixType, "Tall", 400.0f, 100.0f);
  for (int k = 0; k < 2000; ++k) component_add_input(tall, "row " + std::to_string(k), {ResourceType::Value}, 0);
  connect(far_node, near_node);
  const size_t last_row = tall->inputs.size() - 1;
  connect(near_node, tall, last_row);
  ui_->mouse(1150, 780);
  frame(2);
  ASSERT_FALSE(on_screen(far_node));
  // Where the pins out of view are now, and where they show once panned into view.
  const ImVec2 far_output = pin(out(far_node)), far_input = pin(in(far_node)->id);
  const ImVec2 far_min = node_canvas::GetNodeScreenMin(far_node->id);
  const ImVec2 far_max = node_canvas::GetNodeScreenMax(far_node->id);
  const ImVec2 row = pin(tall->inputs[last_row]->id);
  ASSERT_GT(row.y, 20000.0f);
  const auto panned_by = [&](ImVec2 by) {
    node_canvas::EditorContextResetPanning(by);
    frame(2);
  };
  panned_by(ImVec2(-1000.0f, 0.0f));
  EXPECT_TRUE(on_screen(far_node));
  EXPECT_NEAR(pin(out(far_node)).x, far_output.x - 1000.0f, 0.01f);
  EXPECT_NEAR(pin(out(far_node)).y, far_output.y, 0.01f);
  EXPECT_NEAR(pin(in(far_node)->id).x, far_input.x - 1000.0f, 0.01f);
  EXPECT_NEAR(pin(in(far_node)->id).y, far_input.y, 0.01f);
  EXPECT_NEAR(node_canvas::GetNodeScreenMax(far_node->id).x - node_canvas::GetNodeScreenMin(far_node->id).x,
              far_max.x - far_min.x, 0.01f);
  EXPECT_NEAR(node_canvas::GetNodeScreenMax(far_node->id).y - node_canvas::GetNodeScreenMin(far_node->id).y,
              far_max.y - far_min.y, 0.01f);
  const float up = std::floor(row.y - 400.0f);
  panned_by(ImVec2(0.0f, -up));
  EXPECT_NEAR(pin(tall->inputs[last_row]->id).y, row.y - up, 0.01f);
  EXPECT_NEAR(pin(tall->inputs[last_row]->id).x, row.x, 0.01f);
  panned_by(ImVec2(0.0f, 0.0f));

  // A box from the view past its right edge takes the node out there.
  const ImVec2 near_min = node_canvas::GetNodeScreenMin(near_node->id);
  drag(ImVec2(near_min.x - 12.0f, near_min.y - 12.0f), ImVec2(1590.0f, far_max.y + 4.0f));
  EXPECT_EQ(node_editor()->selected_ids, (std::vector<int32_t>{near_node->id, far_node->id, tall->id}));
  // Dragging a node in view moves the one out of view too; its pins follow.
  drag(on_node(near_node), ImVec2(on_node(near_node).x + 50.0f, on_node(near_node).y + 30.0f));
  EXPECT_FLOAT_EQ(node_canvas::GetNodeGridSpacePos(far_node->id).x, 1550.0f);
  EXPECT_FLOAT_EQ(node_canvas::GetNodeGridSpacePos(far_node->id).y, 150.0f);
  EXPECT_NEAR(pin(out(far_node)).x, far_output.x + 50.0f, 0.01f);
  EXPECT_NEAR(pin(out(far_node)).y, far_output.y + 30.0f, 0.01f);
  EXPECT_NEAR(pin(tall->inputs[last_row]->id).y, row.y + 30.0f, 0.01f);
}

TEST_F(NodeEditorTest, BoxSelectionAndNodeDrag) {
  TestNode* a = add(kSourceType, "A", 40, 40);
  TestNode* b = add(kSourceType, "B", 300, 60);
  TestNode* c = add(kSourceType, "C", 40, 400);
  frame(2);
  box_select({a, b});
  EXPECT_EQ(node_editor()->selected_ids, (std::vector<int32_t>{a->id, b->id}));
  EXPECT_TRUE(std::find(node_editor()->selected_ids.begin(), node_editor()->selected_ids.end(), c->id) ==
              node_editor()->selected_ids.end());
  // Dragging one selected node moves both; the stored positions follow only at persist.
  drag(on_node(a), ImVec2(on_node(a).x + 100.0f, on_node(a).y + 40.0f));
  EXPECT_FLOAT_EQ(node_canvas::GetNodeGridSpacePos(a->id).x, 140.0f);
  EXPECT_FLOAT_EQ(node_canvas::GetNodeGridSpacePos(b->id).y, 100.0f);
  EXPECT_FLOAT_EQ(node_canvas::GetNodeGridSpacePos(c->id).x, 40.0f);
  EXPECT_EQ(node_editor()->selected_ids.size(), 2u);
}

// A slow frame may see the mouse arrive and the button go down at once: the jump
// to the press point is no drag.
TEST_F(NodeEditorTest, AMoveAndAPressInOneFrameMoveNothing) {
  TestNode* a = add(kSourceType, "A", 40, 40);
  frame(2);
  ui_->mouse(900, 700);
  frame();
  for (int button : {0, 2}) {
    SCOPED_TRACE(button);
    const ImVec2 target = on_node(a);
    ui_->mouse(target.x, target.y);
    ui_->button(button, true);
    frame();
    ui_->button(button, false);
    frame();
    EXPECT_FLOAT_EQ(node_canvas::GetNodeGridSpacePos(a->id).x, 40.0f);
    EXPECT_FLOAT_EQ(node_canvas::GetNodeGridSpacePos(a->id).y, 40.0f);
    EXPECT_FLOAT_EQ(node_canvas::EditorContextGetPanning().x, 0.0f);
    EXPECT_FLOAT_EQ(node_canvas::EditorContextGetPanning().y, 0.0f);
    ui_->mouse(900, 700);
    frame();
  }
}

TEST_F(NodeEditorTest, AComponentSelectedElsewhereBecomesTheCanvasSelection) {
  TestNode* a = add(kSourceType, "A", 40, 40);
  TestNode* b = add(kSourceType, "B", 300, 40);
  frame(2);
  click(on_node(a));
  ASSERT_EQ(node_editor()->selected_ids, std::vector<int32_t>{a->id});
  EXPECT_FALSE(a->selected) << "the flags are the configuration editor's to set";
  viewport_select_component(project_, b);  // the viewport's pick
  ASSERT_TRUE(b->selected);
  frame();
  EXPECT_EQ(node_editor()->selected_ids, std::vector<int32_t>{b->id});
  frame();
  EXPECT_EQ(node_editor()->selected_ids, std::vector<int32_t>{b->id});
}

// The viewport's pick marks a component selected; with the node editor window
// collapsed it must still replace the selection, not be undone by the old one.
TEST_F(NodeEditorTest, APickWhileTheWindowIsCollapsedReplacesTheSelection) {
  TestNode* a = add(kSourceType, "A", 40, 40);
  TestNode* b = add(kSourceType, "B", 300, 40);
  frame(2);
  click(on_node(a));
  ASSERT_EQ(node_editor()->selected_ids, std::vector<int32_t>{a->id});
  collapsed_ = true;
  frame(2);
  ASSERT_TRUE(a->selected) << "collapsed: the flags follow the node editor's selection";
  viewport_select_component(project_, b);  // the viewport's pick
  ASSERT_FALSE(a->selected);
  frame();
  EXPECT_TRUE(b->selected);
  EXPECT_FALSE(a->selected);
  EXPECT_EQ(node_editor()->selected_ids, std::vector<int32_t>{b->id});
  frame();
  EXPECT_TRUE(b->selected) << "and it stays";
  collapsed_ = false;
  frame(2);
  EXPECT_EQ(node_editor()->selected_ids, std::vector<int32_t>{b->id}) << "the canvas shows it when opened";
}

// "Add" leaves a scene's group collapsed. A node inside it picked in the
// Renderer took no part in the canvas, which dropped it from the selection at
// the end of the frame: the log said it was selected, while the panel stayed
// empty and the canvas showed nothing. The pick opens the group; the node is
// selected on the canvas, in the node editor's selection and in the panel's
// list, drawn, and stays selected. A group already open stays as it was.
TEST_F(NodeEditorTest, APickOfANodeInsideACollapsedGroupSelectsAndShowsIt) {
  testenv::LogCapture log;
  for (const bool collapsed : {true, false}) {
    SCOPED_TRACE(collapsed ? "a collapsed group" : "an open group");
    log.clear();
    graphtest::delete_components(project_);
    graph_structure_changed();
    TestNode* group = add(kMixType, "Group", 400, 40);
    TestNode* inside = add(kSourceType, "Knot", 40, 40);
    inside->parent_id = group->id;
    connect(inside, group);
    group->collapsed = collapsed;
    TestNode* other = add(kSourceType, "Other", 40, 400);
    frame(2);
    click(on_node(other));
    ASSERT_EQ(node_editor()->selected_ids, std::vector<int32_t>{other->id});
    ImVec2 unused;
    ASSERT_EQ(node_canvas::GetPinScreenPos(out(inside), &unused), !collapsed) << "hidden by its group";

    viewport_select_component(project_, inside);  // the viewport's pick
    frame();
    EXPECT_FALSE(group->collapsed) << "the group opened to show the pick";
    EXPECT_EQ(node_editor()->selected_ids, std::vector<int32_t>{inside->id});
    EXPECT_TRUE(node_canvas::IsNodeSelected(inside->id));
    EXPECT_EQ(node_configuration_list(node_editor()->selected_ids), std::vector<EngineComponent*>{inside})
        << "the panel lists it";
    frame(2);
    EXPECT_EQ(node_editor()->selected_ids, std::vector<int32_t>{inside->id}) << "and it stays selected";
    EXPECT_TRUE(node_canvas::GetPinScreenPos(out(inside), &unused)) << "drawn";
    EXPECT_EQ(log.contains("Group <Group> opened to show <Knot>"), collapsed) << log.text();
  }
}

TEST_F(NodeEditorTest, CopyThenPasteTwiceKeepsOffsetsWithFreshIdentitiesNamesAndPlaces) {
  TestNode* a = add(kSourceType, "A", 40, 40);
  TestNode* b = add(kMixType, "B", 340, 90);
  connect(a, b);
  a->amount.value[0] = 0.75f;
  frame(2);
  box_select({a, b});
  press("Copy");
  ASSERT_EQ(node_editor()->clipboard.size(), 2u);
  press("Paste");
  press("Paste");
  const ComponentList& list = *current_components();
  ASSERT_EQ(list.size(), 6u);
  const char* names[2][2] = {{"A Clone", "B Clone"}, {"A Clone 2", "B Clone 2"}};
  for (size_t pair = 0; pair < 2; ++pair) {
    auto* ca = as_test(list[2 + 2 * pair]);
    auto* cb = as_test(list[3 + 2 * pair]);
    EXPECT_EQ(ca->name, names[pair][0]);
    EXPECT_EQ(cb->name, names[pair][1]);
    EXPECT_FLOAT_EQ(cb->editor_x - ca->editor_x, 300.0f) << "the copied offsets are kept";
    EXPECT_FLOAT_EQ(cb->editor_y - ca->editor_y, 50.0f);
    EXPECT_FLOAT_EQ(ca->amount.value[0], 0.75f) << "parameters copied";
    EXPECT_NE(ca->amount.uuid, a->amount.uuid) << "fresh parameter uuids";
    EXPECT_NE(ca->uuid, a->uuid);
    EXPECT_EQ(ca->tree.name, ca->name);
    for (const InputPin* p : cb->inputs) EXPECT_TRUE(p->connections.empty()) << "no links to the originals";
  }
  EXPECT_NE(as_test(list[2])->amount.uuid, as_test(list[4])->amount.uuid);
  expect_names_unique_and_nodes_apart();
}

// Nodes far apart (a graph places them anywhere a float reaches) are pasted with
// their offset kept as far as a float reaches: an offset past the float range is
// stored as the nearest finite place, the same on the canvas and in the graph
// file, and said once naming the node. The place was stored infinite, saved as
// null, and the next start refused the graph.
TEST_F(NodeEditorTest, APasteOfNodesFarApartStoresFinitePlaces) {
  TestNode* a = add(kSourceType, "A", -3e38f, 40);
  TestNode* b = add(kMixType, "B", 3e38f, 90);
  frame(2);
  // Flagged elsewhere, as the viewport's picking flags one, and told: neither is in view.
  a->selected = b->selected = true;
  node_editor_flags_set(a);
  node_editor_flags_set(b);
  frame();
  ASSERT_EQ(node_editor()->selected_ids.size(), 2u);
  press("Copy");
  const std::string before = event_log_buffer().text;
  press("Paste");
  frame(2);
  EngineComponent* pasted_a = named("A Clone");
  EngineComponent* pasted_b = named("B Clone");
  ASSERT_TRUE(pasted_a && pasted_b);
  EXPECT_TRUE(std::isfinite(pasted_a->editor_x));
  EXPECT_EQ(pasted_b->editor_x, FLT_MAX) << "the offset, as far as a float reaches";
  EXPECT_FLOAT_EQ(pasted_b->editor_y - pasted_a->editor_y, 50.0f);
  EXPECT_EQ(node_canvas::GetNodeGridSpacePos(pasted_b->id).x, FLT_MAX);
  const std::string said = event_log_buffer().text.substr(before.size());
  EXPECT_EQ(testenv::count_of(said, "Node <B Clone>: position x was inf"), 1u) << said;
  EXPECT_EQ(testenv::count_of(said, "\n"), 1u) << said;

  node_editor()->PersistLayoutForGraph(project_);
  const std::string text = graph_to_text();
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_TRUE(graph_load_text(text, "the saved graph")) << "what the editor writes it reads back";
}

// A node sits right where new nodes go when there is room, and its clone and
// every paste of it must still be seen: each gets a name of its own and a place
// no other node covers, inside the visible canvas.
TEST_F(NodeEditorTest, CloneAndPasteGiveNamesOfTheirOwnAndPlacesNoNodeCovers) {
  TestNode* glow = add(kMixType, "Glow", 400, 200);
  add(kSourceType, "Below", 420, 330);
  add(kMixType, "Glow Clone 2", 40, 600);  // a name a paste would otherwise take
  frame(2);
  click(on_node(glow));
  press("Clone");
  press("Copy");
  for (int k = 0; k < 3; ++k) press("Paste");
  const ComponentList& list = *current_components();
  ASSERT_EQ(list.size(), 7u);
  const std::vector<std::string> made{list[3]->name, list[4]->name, list[5]->name, list[6]->name};
  EXPECT_EQ(made, (std::vector<std::string>{"Glow Clone", "Glow Clone 3", "Glow Clone 4", "Glow Clone 5"}));
  expect_names_unique_and_nodes_apart();
  for (size_t k = 3; k < list.size(); ++k) EXPECT_TRUE(on_screen(list[k])) << list[k]->name;
  // The stored positions are the canvas's, so a save keeps the places.
  for (size_t k = 3; k < list.size(); ++k) {
    const ImVec2 grid = node_canvas::GetNodeGridSpacePos(list[k]->id);
    EXPECT_FLOAT_EQ(list[k]->editor_x, grid.x);
    EXPECT_FLOAT_EQ(list[k]->editor_y, grid.y);
  }
}

TEST_F(NodeEditorTest, CloneActsOnExactlyOneSelectedNode) {
  TestNode* a = add(kSourceType, "A", 40, 40);
  TestNode* b = add(kMixType, "B", 340, 40);
  connect(a, b);
  b->amount.value[0] = 0.5f;
  frame(2);
  box_select({a, b});
  press("Clone");
  EXPECT_EQ(current_components()->size(), 2u) << "two selected: nothing";
  click(ImVec2(1100, 700));  // empty canvas: the selection goes
  click(on_node(b));
  ASSERT_EQ(node_editor()->selected_ids, std::vector<int32_t>{b->id});
  press("Clone");
  TestNode* clone = as_test(named("B Clone"));
  ASSERT_NE(clone, nullptr);
  EXPECT_FLOAT_EQ(clone->amount.value[0], 0.5f);
  EXPECT_NE(clone->amount.uuid, b->amount.uuid);
  EXPECT_FLOAT_EQ(clone->editor_x, 400.0f);
  EXPECT_FLOAT_EQ(clone->editor_y, 200.0f);
  EXPECT_TRUE(in(clone)->connections.empty());
  EXPECT_EQ(in(b)->connections, std::vector<int32_t>{out(a)}) << "the source keeps its links";
}

// Clone, and Copy then Paste, of a node whose parameter is exposed and linked:
// the node made has the parameter exposed with its own input, as exposing it by
// hand makes it, drawn on the canvas, unconnected, and listed by the save; the
// source keeps its input and link. A parameter not exposed gets no input.
TEST_F(NodeEditorTest, CloneAndPasteMakeTheInputOfEveryExposedParameterTheyCopy) {
  const struct {
    const char* label;
    const char* command;  // "Clone", or "Paste" after "Copy"
    bool exposed;
  } cases[] = {
      {"clone, exposed", "Clone", true},
      {"paste, exposed", "Paste", true},
      {"clone, not exposed", "Clone", false},
      {"paste, not exposed", "Paste", false},
  };
  TestNode* wave = add(kSourceType, "Wave", 40, 40);
  float y = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = fmt::format("Mix {0}", &c - cases);
    TestNode* source = add(kMixType, name, 300, y);
    y += 150;
    if (c.exposed) {
      source->amount.graph_exposed = true;
      source->OnCvarExposureChanged(&source->amount);
      component_connect_from_editor(source, source->inputs.back(), out(wave));
    }
    const std::vector<InputPin*> source_inputs = source->inputs;
    frame(2);
    click(ImVec2(1100, 700));  // empty canvas: the selection goes
    click(on_node(source));
    ASSERT_EQ(node_editor()->selected_ids, std::vector<int32_t>{source->id});
    if (std::string(c.command) == "Paste") press("Copy");
    press(c.command);
    TestNode* made = as_test(named(name + " Clone"));
    ASSERT_NE(made, nullptr);
    frame();

    EXPECT_EQ(made->amount.graph_exposed, c.exposed);
    EXPECT_NE(made->amount.uuid, source->amount.uuid);
    std::vector<InputPin*> exposed_inputs;
    for (InputPin* p : made->inputs) {
      if (p->exposed) exposed_inputs.push_back(p);
    }
    ASSERT_EQ(exposed_inputs.size(), c.exposed ? 1u : 0u);
    EXPECT_EQ(made->inputs.size(), source_inputs.size());
    if (c.exposed) {
      const InputPin* input = exposed_inputs[0];
      EXPECT_EQ(input->exposed, &made->amount);
      EXPECT_EQ(input->name, "amount");
      EXPECT_EQ(input->accepted_types, std::vector<int32_t>{ResourceType::Value});
      EXPECT_TRUE(input->connections.empty()) << "the source's links are not copied";
      ImVec2 at;
      EXPECT_TRUE(node_canvas::GetPinScreenPos(input->id, &at)) << "the node shows the pin";
      EXPECT_EQ(source->inputs, source_inputs);
      EXPECT_EQ(source->inputs.back()->connections, std::vector<int32_t>{out(wave)}) << "the source keeps its link";
      // The save lists the input with its parameter, so the pin comes back on reopening.
      bool listed = false;
      const nlohmann::json saved = nlohmann::json::parse(graph_to_text());
      for (const nlohmann::json& component : saved["components"]) {
        if (component["name"] != made->name) continue;
        for (const nlohmann::json& entry : component.value("inputs", nlohmann::json::array())) {
          listed = listed ||
                   (entry.value("name", "") == "amount" && entry.value("cvar_uuid", uint64_t{0}) == made->amount.uuid);
        }
      }
      EXPECT_TRUE(listed) << graph_to_text();
    }
  }
}

TEST_F(NodeEditorTest, DeleteWithInputsTakesTheWholeUpstreamAndTellsTheOthers) {
  TestNode* a = add(kSourceType, "A", 40, 40);
  TestNode* b = add(kMixType, "B", 300, 40);
  TestNode* c = add(kMixType, "C", 600, 40);
  TestNode* d = add(kMixType, "D", 300, 400);
  connect(a, b);
  connect(b, c);
  connect(a, d);
  connect(a, d, 1);
  std::vector<std::string> told;
  node_deletion_listener_add([&](EngineComponent* gone) { told.push_back(gone->name); });
  frame(2);
  click(on_node(c));
  press("Delete With Inputs");
  EXPECT_EQ(*current_components(), ComponentList{d});
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(in(d)->connections.empty());
  EXPECT_TRUE(in(d, 1)->connections.empty());
  // Once per input pin.
  EXPECT_EQ(d->disconnected, (std::vector<int>{in(d)->id, in(d, 1)->id}));
  EXPECT_EQ(node_deletion_pending(), 0u);
  EXPECT_TRUE(node_editor()->selected_ids.empty());
}

TEST_F(NodeEditorTest, DeleteRemovesTheSelectionAndItsLinks) {
  TestNode* a = add(kSourceType, "A", 40, 40);
  TestNode* b = add(kMixType, "B", 300, 40);
  connect(a, b);
  frame(2);
  click(on_node(a));
  press("Delete");
  EXPECT_EQ(*current_components(), ComponentList{b});
  EXPECT_TRUE(in(b)->connections.empty());
  EXPECT_EQ(b->disconnected, std::vector<int>{in(b)->id});
  frame(2);  // the canvas goes on without the node
}

// With every free place in view taken, a pasted node goes to the nearest free
// place out of view and the canvas pans to show it whole.
TEST_F(NodeEditorTest, APasteWithNoRoomInViewPansTheCanvasToTheNewNode) {
  std::vector<TestNode*> wall;
  for (int row = 0; row < 8; ++row) {
    for (int column = 0; column < 7; ++column) {
      wall.push_back(add(kMixType, "Wall " + std::to_string(row) + "." + std::to_string(column),
                         20.0f + 170.0f * static_cast<float>(column), 10.0f + 100.0f * static_cast<float>(row)));
    }
  }
  frame(2);
  click(on_node(wall[8]));
  press("Copy");
  const ImVec2 panning = node_canvas::EditorContextGetPanning();
  press("Paste");
  EngineComponent* pasted = named("Wall 1.1 Clone");
  ASSERT_NE(pasted, nullptr);
  EXPECT_NE(node_canvas::EditorContextGetPanning().y, panning.y) << "the canvas moved to the new node";
  expect_names_unique_and_nodes_apart();
  EXPECT_TRUE(on_screen(pasted));
}

// A pasted node whose type the canvas never drew is placed by a guessed size;
// drawn wider than that, it moves off the node it covers.
TEST_F(NodeEditorTest, APastedNodeDrawnLargerThanGuessedMovesOffWhatItCovers) {
  TestNode* wide = add(kTextureType, "A texture node with a rather long name indeed", 40, 500);
  add(kMixType, "Right", 400.0f + kUnmeasuredNodeWidth + kNodeGapX, 200);  // clear of the guess only
  frame(2);
  const float width = node_canvas::GetNodeScreenMax(wide->id).x - node_canvas::GetNodeScreenMin(wide->id).x;
  ASSERT_GT(width, kUnmeasuredNodeWidth + kNodeGapX) << "the fixture's node is wider than the guess and the gap";
  click(on_node(wide));
  press("Copy");
  press("Delete");
  press("Paste");
  ASSERT_NE(named("A texture node with a rather long name indeed Clone"), nullptr);
  expect_names_unique_and_nodes_apart();
}

// Two selected nodes one above the other, each with inputs taller than the old
// fixed step: every input goes into a column left of its node, stacked by its
// drawn height, and no node covers another.
TEST_F(NodeEditorTest, OrganizeChildStacksTheDirectInputsByTheirDrawnHeights) {
  TestNode* top = add(kMixType, "Top", 700, 100);
  TestNode* bottom = add(kMixType, "Bottom", 700, 260);
  TestNode* a = add(kMixType, "A", 40, 500);
  TestNode* b = add(kMixType, "B", 40, 40);
  TestNode* c = add(kSourceType, "C", 300, 600);
  TestNode* d = add(kMixType, "D", 300, 40);
  TestNode* e = add(kMixType, "E", 40, 300);
  connect(a, top);
  connect(b, top, 1);
  connect(c, top, 1);
  connect(a, top, 1);  // a second link from A: A is placed once
  connect(d, bottom);
  connect(e, bottom, 1);
  frame(2);
  const float tall = node_canvas::GetNodeScreenMax(a->id).y - node_canvas::GetNodeScreenMin(a->id).y;
  ASSERT_GT(tall, 75.0f) << "the inputs are taller than the old step";
  box_select({top, bottom});
  ASSERT_EQ(node_editor()->selected_ids.size(), 2u);
  press("Organize Child");
  const auto grid = [](const EngineComponent* n) { return node_canvas::GetNodeGridSpacePos(n->id); };
  const auto height = [](const EngineComponent* n) {
    return node_canvas::GetNodeScreenMax(n->id).y - node_canvas::GetNodeScreenMin(n->id).y;
  };
  const auto right = [&](const EngineComponent* n) {
    return grid(n).x + node_canvas::GetNodeScreenMax(n->id).x - node_canvas::GetNodeScreenMin(n->id).x;
  };
  // Top's inputs in pin and connection order, the first level with it.
  EXPECT_FLOAT_EQ(grid(a).y, 100.0f);
  EXPECT_FLOAT_EQ(grid(b).y, grid(a).y + height(a) + 20.0f);
  EXPECT_FLOAT_EQ(grid(c).y, grid(b).y + height(b) + 20.0f);
  for (const EngineComponent* n : {a, b, c}) {
    EXPECT_LE(right(n), 700.0f) << n->name << " left of its node";
    EXPECT_FLOAT_EQ(n->editor_x, grid(n).x) << "stored as placed";
    EXPECT_FLOAT_EQ(n->editor_y, grid(n).y);
  }
  // Bottom's column starts below Top's where the two would meet.
  EXPECT_GE(grid(d).y, grid(c).y + height(c));
  EXPECT_FLOAT_EQ(grid(e).y, grid(d).y + height(d) + 20.0f);
  expect_names_unique_and_nodes_apart();
}

// A node that is no input of the organized one stands where its inputs' column
// would start: the column goes below it, and nothing else moves.
TEST_F(NodeEditorTest, OrganizeChildKeepsTheColumnOffNodesItDoesNotStack) {
  TestNode* parent = add(kMixType, "Sceneplayer", 700, 100);
  TestNode* a = add(kMixType, "Key Spot", 40, 500);
  TestNode* b = add(kSourceType, "Warm Fill", 300, 600);
  TestNode* unrelated = add(kMixType, "Post: Custom", 40, 40);
  connect(a, parent);
  connect(b, parent, 1);
  frame(2);
  const auto drawn_width = [](const EngineComponent* n) {
    return node_canvas::GetNodeScreenMax(n->id).x - node_canvas::GetNodeScreenMin(n->id).x;
  };
  const float width = std::max(drawn_width(a), drawn_width(b));
  // Where the column's first node would go.
  const ImVec2 column(700.0f - kNodeGapX - width, 100.0f);
  node_canvas::SetNodeGridSpacePos(unrelated->id, ImVec2(column.x + 10.0f, column.y + 30.0f));
  unrelated->editor_x = column.x + 10.0f;
  unrelated->editor_y = column.y + 30.0f;
  frame(2);
  click(on_node(parent));
  ASSERT_EQ(node_editor()->selected_ids, std::vector<int32_t>{parent->id});
  press("Organize Child");
  const auto grid = [](const EngineComponent* n) { return node_canvas::GetNodeGridSpacePos(n->id); };
  EXPECT_FLOAT_EQ(grid(unrelated).x, column.x + 10.0f) << "the other node stays";
  EXPECT_FLOAT_EQ(grid(unrelated).y, column.y + 30.0f);
  EXPECT_FLOAT_EQ(grid(a).x, column.x) << "the column stays left of its node";
  EXPECT_GT(grid(a).y, column.y + 30.0f) << "below the other node";
  EXPECT_GT(grid(b).y, grid(a).y) << "in pin order";
  expect_names_unique_and_nodes_apart();
}

TEST_F(NodeEditorTest, CtrlRStacksTheNodesAndSavingPersistsThem) {
  std::vector<TestNode*> nodes = {add(kSourceType, "A", 500, 500), add(kSourceType, "B", 50, 300),
                                  add(kSourceType, "C", 700, 100)};
  frame(2);
  drag(ImVec2(900, 700), ImVec2(950, 650), false, 2);  // a middle-drag pans
  EXPECT_NE(node_canvas::EditorContextGetPanning().x, 0.0f);
  ui_->modifiers(true, false);
  ui_->key(static_cast<ImGuiKey>('R'), true);
  frame();
  ui_->key(static_cast<ImGuiKey>('R'), false);
  ui_->modifiers(false, false);
  frame();
  EXPECT_FLOAT_EQ(node_canvas::EditorContextGetPanning().x, 0.0f);
  const float stored_x[] = {500.0f, 50.0f, 700.0f};
  for (size_t k = 0; k < nodes.size(); ++k) {
    const float expected = 10.0f * static_cast<float>(k + 1);
    EXPECT_FLOAT_EQ(node_canvas::GetNodeGridSpacePos(nodes[k]->id).x, expected);
    EXPECT_FLOAT_EQ(node_canvas::GetNodeGridSpacePos(nodes[k]->id).y, expected);
    EXPECT_FLOAT_EQ(nodes[k]->editor_x, stored_x[k]) << "stored only at the next persist";
  }
  node_editor()->PersistLayoutForGraph(project_);
  for (size_t k = 0; k < nodes.size(); ++k) EXPECT_FLOAT_EQ(nodes[k]->editor_y, 10.0f * static_cast<float>(k + 1));
}

// Ctrl+R is a canvas command, not an edit of the text being typed elsewhere.
TEST_F(NodeEditorTest, CtrlRLeavesTheNodesWhileATextFieldHasTheKeyboard) {
  TestNode* a = add(kSourceType, "A", 500, 500);
  TestNode* b = add(kSourceType, "B", 50, 300);
  typing_field_ = true;
  frame(2);
  // Into the text field: it takes the keyboard from the next frame on.
  click(ImVec2(typing_field_at_.x + 20.0f, typing_field_at_.y + 4.0f));
  frame();
  ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "the text field did not take the keyboard";
  ui_->modifiers(true, false);
  ui_->key(static_cast<ImGuiKey>('R'), true);
  frame();
  ui_->key(static_cast<ImGuiKey>('R'), false);
  frame();
  ui_->modifiers(false, false);
  frame();
  EXPECT_FLOAT_EQ(node_canvas::GetNodeGridSpacePos(a->id).x, 500.0f);
  EXPECT_FLOAT_EQ(node_canvas::GetNodeGridSpacePos(b->id).y, 300.0f);
}

// What a pin shows while a link is dragged over it is what dropping there does:
// a pin that would refuse the link (wrong type, the dragged pin's own node, a
// pin of the same kind) is red and is never lit as a target, and a drop on it
// makes no link; an accepting pin is lit and the drop links.
TEST_F(NodeEditorTest, APinLitUnderADraggedLinkIsOneTheDropConnects) {
  TestNode* a = add(kSourceType, "A", 40, 40);
  TestNode* b = add(kMixType, "B", 400, 40);
  TestNode* t = add(kTextureType, "T", 40, 300);
  frame(2);
  const ImU32 lit = node_canvas::GetStyle().colors[node_canvas::ColorStyle_PinHovered];
  const ImU32 red = IM_COL32(230, 0, 0, 255);
  struct Case {
    const char* what;
    int32_t from;
    int32_t to;
    bool accepted;
  };
  const Case cases[] = {
      {"texture output on a value input", out(t), in(b)->id, false},
      {"output on an output", out(a), out(b), false},
      {"output on its own node's input", out(b), in(b, 1)->id, false},
      {"input on an input", in(b)->id, in(t)->id, false},
      {"value output on a value input", out(a), in(b)->id, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<int32_t> before = in(b)->connections;
    const size_t told = b->connected.size() + t->connected.size();
    const ImVec2 from = pin(c.from), to = pin(c.to);
    ui_->mouse(from.x, from.y);
    frame();
    ui_->button(0, true);
    frame();
    for (int k = 1; k <= 4; ++k) {
      ui_->mouse(from.x + (to.x - from.x) * k / 4.0f, from.y + (to.y - from.y) * k / 4.0f);
      frame();
    }
    frame();
    EXPECT_EQ(drawn_near(to, lit), c.accepted) << "lit as the drop target";
    if (!c.accepted) {
      EXPECT_TRUE(drawn_near(to, red)) << "shown refusing";
    }
    ui_->button(0, false);
    frame();
    const size_t told_after = b->connected.size() + t->connected.size();
    if (c.accepted) {
      EXPECT_EQ(in(b)->connections, std::vector<int32_t>{c.from});
      EXPECT_EQ(told_after, told + 1);
    } else {
      EXPECT_EQ(in(b)->connections, before);
      EXPECT_TRUE(in(b, 1)->connections.empty());
      EXPECT_TRUE(in(t)->connections.empty());
      EXPECT_EQ(told_after, told) << "no node told of a link";
    }
    EXPECT_TRUE(node_editor()->drag_types.empty());
  }
}

// A link let go over a pin that does not take it says why in the event log,
// with both pins and their types, the output first; a link let go over empty
// canvas or made says nothing.
TEST_F(NodeEditorTest, ALinkRefusedByThePinItWasDroppedOnSaysWhyInTheEventLog) {
  TestNode* a = add(kSourceType, "A", 40, 40);
  TestNode* b = add(kMixType, "B", 400, 40);
  TestNode* t = add(kTextureType, "T", 40, 300);
  frame(2);
  struct Case {
    const char* what;
    int32_t from;
    int32_t to;  // 0: empty canvas
    const char* line;
  };
  const Case cases[] = {
      {"texture output on a value input", out(t), in(b)->id,
       "Cannot link T.Color (texture) to B.a (value): the types differ"},
      {"value input on a texture output", in(b)->id, out(t),
       "Cannot link T.Color (texture) to B.a (value): the types differ"},
      {"output on an output", out(a), out(b), "Cannot link A.value (value) to B.value (value): both pins are outputs"},
      {"input on an input", in(b)->id, in(t)->id, "Cannot link B.a (value) to T.factor (value): both pins are inputs"},
      {"output on its own node's input", out(b), in(b, 1)->id,
       "Cannot link B.value (value) to B.many (value): both pins are on the same node"},
      {"output on empty canvas", out(a), 0, ""},
      {"value output on a value input", out(a), in(b)->id, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = event_log_buffer().text;
    drag(pin(c.from), c.to ? pin(c.to) : ImVec2(900, 700));
    const std::string added = event_log_buffer().text.substr(before.size());
    EXPECT_EQ(added, *c.line ? std::string(c.line) + "\n" : std::string());
  }
  EXPECT_EQ(in(b)->connections, std::vector<int32_t>{out(a)}) << "only the accepted link was made";
}

// A refusal names each pin's type as the editor's user knows it, for every type
// a pin can have: an output of the type dropped on an input that takes another,
// and an input that takes the type and others.
TEST_F(NodeEditorTest, ARefusedLinkNamesEveryPinTypeByItsName) {
  struct Case {
    int32_t type;
    const char* name;
  };
  const Case cases[] = {
      {ResourceType::Any, "any"},
      {ResourceType::EnvironmentMap, "environment map"},
      {ResourceType::Component, "component"},
      {ResourceType::Object, "object"},
      {ResourceType::Light, "light"},
      {ResourceType::Camera, "camera"},
      {ResourceType::Value, "value"},
      {ResourceType::Particles, "particles"},
      {ResourceType::ParticleModifier, "particle modifier"},
      {ResourceType::Instances, "instances"},
      {ResourceType::PostEffect, "post effect"},
      {ResourceType::Layer, "layer"},
      {ResourceType::Texture, "texture"},
      {ResourceType::VertexModifier, "vertex modifier"},
      {ResourceType::Material, "material"},
      {ResourceType::SceneReference, "scene reference"},
      {ResourceType::Gradient, "gradient"},
      {ResourceType::InstanceModifier, "instance modifier"},
      {ResourceType::Entity, "entity"},
      {ResourceType::ModifierFactor, "modifier factor"},
  };
  TestNode* from = add(kSourceType, "From", 40, 40);
  TestNode* to = add(kSourceType, "To", 400, 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input takes the type before and after this one in the table, not this one.
    const size_t k = static_cast<size_t>(&c - cases);
    const Case& before = cases[(k + std::size(cases) - 1) % std::size(cases)];
    const Case& after = cases[(k + 1) % std::size(cases)];
    from->outputs.at(0)->type = c.type;
    InputPin* input = component_add_input(to, fmt::format("in {0}", k), {before.type, after.type}, 0);
    EXPECT_EQ(node_link_refusal(out(from), input->id),
              fmt::format("Cannot link From.value ({0}) to To.in {1} ({2} or {3}): the types differ", c.name, k,
                          before.name, after.name));
    InputPin* taking = component_add_input(to, fmt::format("all {0}", k), {before.type, c.type, after.type}, 0);
    from->outputs.at(0)->type = cases[(k + 2) % std::size(cases)].type;
    EXPECT_EQ(node_link_refusal(out(from), taking->id),
              fmt::format("Cannot link From.value ({0}) to To.all {1} ({2}, {3} or {4}): the types differ",
                          cases[(k + 2) % std::size(cases)].name, k, before.name, c.name, after.name));
  }
}

TEST_F(NodeEditorTest, EachProjectKeepsItsCanvasAcrossSwitches) {
  TestNode* a = add(kSourceType, "A", 40, 40);
  frame(2);
  drag(ImVec2(800, 650), ImVec2(900, 700), false, 2);
  drag(on_node(a), ImVec2(on_node(a).x + 30.0f, on_node(a).y + 20.0f));
  const ImVec2 panning = node_canvas::EditorContextGetPanning();
  const ImVec2 pos = node_canvas::GetNodeGridSpacePos(a->id);
  ASSERT_NE(panning.x, 0.0f);

  Project* other = add_project("q");
  project_set_current(other);
  TestNode* q_node = add(kSourceType, "Q", 10, 10);
  frame(2);
  EXPECT_FLOAT_EQ(node_canvas::EditorContextGetPanning().x, 0.0f) << "a fresh canvas";
  EXPECT_FLOAT_EQ(node_canvas::GetNodeGridSpacePos(q_node->id).x, 10.0f);

  project_set_current(project_);
  frame(2);
  EXPECT_FLOAT_EQ(node_canvas::EditorContextGetPanning().x, panning.x);
  EXPECT_FLOAT_EQ(node_canvas::EditorContextGetPanning().y, panning.y);
  EXPECT_FLOAT_EQ(node_canvas::GetNodeGridSpacePos(a->id).x, pos.x);
  EXPECT_FLOAT_EQ(node_canvas::GetNodeGridSpacePos(a->id).y, pos.y);
}

TEST_F(NodeEditorTest, StatusMessagesAreCappedPerFrameAndShownOnHover) {
  TestNode* a = add(kSourceType, "A", 40, 40);
  frame(2);
  NodeEditor& editor = *node_editor();
  for (int k = 0; k < 12; ++k) component_status_notify(a, 2, "problem " + std::to_string(k));
  ASSERT_EQ(editor.status_messages[a->uuid].size(), kStatusMessagesPerComponent);
  EXPECT_EQ(editor.status_messages[a->uuid].back().text, "problem 10");
  ui_->mouse(on_node(a).x, on_node(a).y);
  frame();
  EXPECT_TRUE(editor.status_messages.empty()) << "emptied at the end of every window frame";
  component_status_notify(a, 2, "again");
  EXPECT_EQ(editor.status_messages[a->uuid].size(), 1u);
}

// A failed build of a node's own program stays on the node, frame after frame
// (title and tooltip), while the messages told in a frame go at its end: until
// a build succeeds or the text it failed on is edited (and again when the edit
// is undone). A build that succeeds turns nothing red.
TEST_F(NodeEditorTest, AFailedBuildStaysShownOnItsNodeUntilItsTextBuildsOrChanges) {
  TestNode* a = add(kSourceType, "A", 40, 40);
  TestNode* b = add(kSourceType, "B", 400, 40);
  frame(2);
  NodeEditor& editor = *node_editor();
  const std::string failure = "A: the program did not compile\nERROR: 2: 'x' : undeclared identifier";
  component_build_failed(a, 2, failure);
  component_status_notify(b, 2, "told once");
  ASSERT_EQ(editor.status_messages[a->uuid].size(), 1u) << "told to the editor as it happened";
  EXPECT_EQ(node_status_texts(editor, *a), std::vector<std::string_view>{failure}) << "shown once, not twice";
  ui_->mouse(on_node(a).x, on_node(a).y);
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(f);
    frame();
    EXPECT_EQ(node_status_texts(editor, *a), std::vector<std::string_view>{failure});
    EXPECT_TRUE(node_status_shown(editor, *a));
    EXPECT_EQ(node_status_tooltip(editor, *a), "Component Error\n" + failure);
    EXPECT_FALSE(node_status_shown(editor, *b)) << "a message told once goes with its frame";
  }
  component_build_text_changed(a);
  frame();
  EXPECT_FALSE(node_status_shown(editor, *a)) << "the edited text is not the one that failed";
  component_build_text_back(a);
  frame();
  EXPECT_TRUE(node_status_shown(editor, *a)) << "the edit undone";
  component_build_succeeded(a);
  EXPECT_FALSE(node_status_shown(editor, *a)) << "a build that succeeded says all is well";
  frame();
  EXPECT_TRUE(node_status_texts(editor, *a).empty());
  EXPECT_EQ(node_status_tooltip(editor, *a), "");
}

// The tooltip holds each text cut on its own and stays within what a tooltip
// draws whole, so no text in it is cut a second time.
TEST_F(NodeEditorTest, AStatusTooltipCutsEachTextOnce) {
  TestNode* a = add(kSourceType, "A", 40, 40);
  frame(2);
  NodeEditor& editor = *node_editor();
  component_build_failed(a, 2, std::string(100000, 'f'));
  for (int k = 0; k < 6; ++k) component_status_notify(a, 2, std::string(3000, static_cast<char>('a' + k)));
  const std::string tip = node_status_tooltip(editor, *a);
  EXPECT_LE(tip.size(), kUiTextShownBytes) << "drawn as it is";
  EXPECT_NE(tip.find("... (100,000 characters)"), std::string::npos);
  EXPECT_NE(tip.find("... (3,000 characters)"), std::string::npos);
  EXPECT_TRUE(tip.ends_with(" more)")) << tip.substr(tip.size() - 40);
  component_build_succeeded(a);
}

TEST_F(NodeEditorTest, DoubleClickAndCtrlFCollapseTheHoveredNodeAndHideItsChildren) {
  TestNode* parent = add(kMixType, "P", 400, 40);
  TestNode* child = add(kSourceType, "K", 40, 40);
  child->parent_id = parent->id;
  connect(child, parent);
  frame(2);
  ImVec2 unused;
  ASSERT_TRUE(node_canvas::GetPinScreenPos(out(child), &unused));
  click(on_node(child));
  EXPECT_EQ(node_editor()->selected_ids, std::vector<int32_t>{child->id}) << "a parented node is selected by a click";
  ui_->mouse(on_node(parent).x, on_node(parent).y);
  frame();
  ui_->modifiers(true, false);
  ui_->key(static_cast<ImGuiKey>('F'), true);
  frame();
  ui_->key(static_cast<ImGuiKey>('F'), false);
  ui_->modifiers(false, false);
  frame();
  EXPECT_TRUE(parent->collapsed);
  EXPECT_FALSE(node_canvas::GetPinScreenPos(out(child), &unused)) << "the child is hidden";
  EXPECT_TRUE(node_editor()->selected_ids.empty()) << "and leaves the selection";
  EXPECT_FALSE(node_canvas::IsNodeSelected(child->id));
  ui_->button(0, true);
  frame();
  ui_->button(0, false);
  frame();
  ui_->button(0, true);
  frame();
  ui_->button(0, false);
  frame();
  EXPECT_FALSE(parent->collapsed) << "double-click expands it again";
  EXPECT_TRUE(node_canvas::GetPinScreenPos(out(child), &unused));
}

TEST_F(NodeEditorTest, OpeningTheNodePopupChangesNothingUntilAnEntryIsChosen) {
  TestNode* a = add(kMixType, "A", 40, 40);
  Cvar& exposed = exposed_;
  CvarTreeRegisterFloat(&exposed, "gain", 1.0f, 0.0f, 2.0f, kCvarGiven, &a->tree);
  exposed.uuid = uuid_counter_next();
  InputPin* bound = component_add_exposed_input(a, &exposed);
  ASSERT_NE(bound, nullptr);
  InputPin* lost = component_add_exposed_input(a, &exposed);
  ASSERT_NE(lost, nullptr);
  lost->exposed = nullptr;  // its parameter went away
  const size_t inputs = a->inputs.size();
  frame(2);
  ui_->mouse(on_node(a).x, on_node(a).y);
  frame();
  ui_->button(1, true);
  frame();
  ui_->button(1, false);
  frame(3);
  EXPECT_EQ(a->inputs.size(), inputs) << "looking at the popup prunes nothing";
  EXPECT_FALSE(component_debug_break(a));

  // The popup's entries, one line each from where the right click was.
  const ImVec2 corner = on_node(a);
  const float line = ImGui::GetFontSize();
  click(ImVec2(corner.x + 5.0f, corner.y + 1.0f + line * 0.5f));
  EXPECT_EQ(a->inputs.size(), inputs - 1) << "the input without a parameter went";
  EXPECT_EQ(a->dynamic_inputs.size(), 1u);
  EXPECT_EQ(a->dynamic_inputs.front()->exposed, &exposed) << "a valid binding stays";
  EXPECT_FALSE(component_debug_break(a));

  // "Trigger breakpoint" sets the flag for the rest of the frame; the next frame clears it.
  ui_->mouse(corner.x, corner.y);
  frame();
  ui_->button(1, true);
  frame();
  ui_->button(1, false);
  frame(3);
  click(ImVec2(corner.x + 5.0f, corner.y + 1.0f + line * 1.5f));
  EXPECT_TRUE(component_debug_break(a));
  frame();
  EXPECT_FALSE(component_debug_break(a));
}

// "Prune dangling cvars" on a node of 370,000 exposed parameters, each with its
// input, every other one a parameter the node does not declare (as a load keeps
// one its file names): the undeclared ones lose their inputs, the declared ones
// keep theirs, within the bound of a frame or two. Each input's parameter was
// looked for by two walks of the whole tree (hours for this node); a line per
// input went to standard output with the names whole, and the lines are now
// counted.
TEST_F(NodeEditorTest, PruneDanglingCvarsOnANodeOfManyExposedInputsTakesAFrame) {
  constexpr std::size_t kExposed = 370'000;
  const testenv::LogCapture log;
  TestNode* a = add(kMixType, "A", 40, 40);
  // Put into the branch as a load leaves them (a registration each would search
  // the branch for the name), owned by the tree: the prune frees the undeclared
  // ones, the node's tree the others.
  for (std::size_t i = 0; i < kExposed; ++i) {
    auto* cvar = new Cvar;
    cvar->loader_owned = true;
    cvar->name = "p" + std::to_string(i);
    cvar->type = CvarType::Float;
    cvar->uuid = uuid_counter_next();
    cvar->graph_exposed = true;
    cvar->undeclared = i % 2 == 1;
    a->tree.parameters.push_back(cvar);
    auto* pin = new InputPin(cvar->name, {ResourceType::Value}, 1);
    pin->exposed = cvar;
    a->dynamic_inputs.push_back(pin);
  }
  component_lists_rebuild(a);
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;  // the node draws its every pin
  frame(2);
  ui_->mouse(on_node(a).x, on_node(a).y);
  frame();
  ui_->button(1, true);
  frame();
  ui_->button(1, false);
  frame(3);
  const ImVec2 corner = on_node(a);
  const float line = ImGui::GetFontSize();
  const double start = testenv::thread_cpu_seconds();
  click(ImVec2(corner.x + 5.0f, corner.y + 1.0f + line * 0.5f));
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 10.0, "the click's frames"));

  std::size_t bound = 0;
  for (const InputPin* pin : a->inputs) {
    if (!pin->exposed) continue;
    ++bound;
    if (pin->exposed->undeclared || pin->exposed->name != pin->name) {
      ADD_FAILURE() << "input <" << pin->name << "> kept, bound to <" << pin->exposed->name << ">";
      break;
    }
  }
  EXPECT_EQ(bound, kExposed / 2) << "the declared parameters keep their inputs";
  EXPECT_EQ(a->dynamic_inputs.size(), kExposed / 2);
  EXPECT_EQ(a->tree.parameters.size(), kExposed / 2 + 1) << "the undeclared parameters are pruned";
  EXPECT_EQ(log.count("its parameter is gone"), kLogLinesShown);
  EXPECT_TRUE(log.contains("Inputs whose parameter is gone, unbound: 185,000 in all")) << log.text().substr(0, 2000);
}

// Run under AddressSanitizer too: every holder lets go before the nodes are freed.
TEST_F(NodeEditorTest, DeletedNodesLeaveNoHolderPointingAtThem) {
  sceneplayerfx* player = testscene::scene_player_with_one_camera(project_, {});
  ASSERT_NE(player, nullptr);
  player->editor_x = 40.0f;
  player->editor_y = 500.0f;
  TestNode* raytracer = new TestNode(kRaytracerTypeIndex, "rt");
  TestNode* voxelizer = new TestNode(kVoxelizerTypeIndex, "vx");
  auto* publisher = static_cast<TexturePublisher*>(make_texture("pub"));
  const float xs[] = {40.0f, 300.0f, 560.0f};
  EngineComponent* doomed[] = {raytracer, voxelizer, publisher};
  for (int k = 0; k < 3; ++k) {
    doomed[k]->editor_x = xs[k];
    doomed[k]->editor_y = 40.0f;
    current_components()->push_back(doomed[k]);
  }
  graph_structure_changed();
  player->first_raytracer = raytracer;
  player->first_voxelizer = voxelizer;
  player->picked_component = publisher;
  frame_raytracer_set(raytracer);  // the frame's raytracer, as the frame renderer found it
  ASSERT_NE(registry_find(project_->registry, "TestTex/pub/Color"), nullptr);
  // The timeline holds a keyed parameter, a row and a selected key of the raytracer.
  AddKeyframe(&raytracer->amount, 10);
  Sequence& sequence = sequence_get();
  FindOrAddComponentItem(sequence, raytracer);
  RebuildRows(sequence, project_);
  sequence.selected_keys.push_back(SelectedKey{&raytracer->amount, 10});
  const size_t rows_before = sequence.rows.size();
  std::vector<std::string> told;
  node_deletion_listener_add([&](EngineComponent* gone) { told.push_back(gone->name); });
  frame(2);

  box_select({raytracer, voxelizer, publisher});
  ASSERT_EQ(node_editor()->selected_ids.size(), 3u);
  press("Delete");

  EXPECT_EQ(*current_components(), ComponentList{player});
  EXPECT_EQ(told, (std::vector<std::string>{"rt", "vx", "pub"}));
  EXPECT_EQ(player->first_raytracer, nullptr);
  EXPECT_EQ(frame_raytracer(), nullptr);
  EXPECT_EQ(player->first_voxelizer, nullptr);
  EXPECT_EQ(player->picked_component, nullptr);
  EXPECT_EQ(registry_find(project_->registry, "TestTex/pub/Color"), nullptr);
  EXPECT_EQ(sequence.component_items.count(static_cast<EngineComponent*>(raytracer)), 0u);
  EXPECT_EQ(sequence.rows.size(), rows_before - 1);
  EXPECT_TRUE(sequence.selected_keys.empty());
  // The timeline and the canvas go on over what is left.
  RebuildRows(sequence, project_);
  EvaluateSequence(0.2);
  frame(3);
  EXPECT_TRUE(node_editor()->selected_ids.empty());
}

// A raytracer or voxelizer made with the toolbox is the scene player's at its next
// frame, and when the first one is deleted the next one takes its place, without a
// scene rebuild. Run under AddressSanitizer too.
TEST_F(NodeEditorTest, TheScenePlayerTakesUpRaytracersAndVoxelizersAddedOrDeletedInTheEditor) {
  node_types_test_set_factory(kRaytracerTypeIndex,
                              [](const std::string& name) -> EngineComponent* { return new TestNode(kRaytracerTypeIndex, name); });
  node_types_test_set_factory(kVoxelizerTypeIndex,
                              [](const std::string& name) -> EngineComponent* { return new TestNode(kVoxelizerTypeIndex, name); });
  sceneplayerfx* player = testscene::scene_player_with_one_camera(project_, {});
  ASSERT_NE(player, nullptr);
  player->editor_x = 40.0f;
  player->editor_y = 500.0f;
  // The toolbox's button of a type: one line per type with a factory, by category
  // and then table order.
  const float line = ImGui::GetFontSize();
  auto toolbox_button = [&](int32_t wanted) {
    int k = 0;
    for (int32_t category = 0; category < 10; ++category) {
      for (int32_t type = 0; type < kNodeTypeInvalid; ++type) {
        const NodeTypeEntry* entry = node_type_entry(type);
        if (!entry || entry->category != category || !node_type_factory(type)) continue;
        if (type == wanted) return ImVec2(1310.0f, line + line * static_cast<float>(k) + line * 0.5f);
        ++k;
      }
    }
    ADD_FAILURE() << "no button for type " << wanted;
    return ImVec2(-100, -100);
  };
  // The node the last toolbox press made, moved to its own place on the canvas.
  auto made = [&](float x) {
    EngineComponent* c = current_components()->back();
    c->editor_x = x;
    c->editor_y = 40.0f;
    node_canvas::SetNodeGridSpacePos(c->id, ImVec2(x, 40.0f));
    return c;
  };
  auto next_frame = [&] {
    frame();
    RenderPassRequestList requests;
    player->Process(&requests, Timestep{});
  };
  next_frame();
  EXPECT_EQ(player->first_raytracer, nullptr);
  EXPECT_EQ(player->first_voxelizer, nullptr);

  click(toolbox_button(kRaytracerTypeIndex));
  EngineComponent* first = made(40.0f);
  ASSERT_EQ(first->type_index, kRaytracerTypeIndex);
  next_frame();
  EXPECT_EQ(player->first_raytracer, first) << "a raytracer added in the editor is used at the next frame";

  click(toolbox_button(kVoxelizerTypeIndex));
  EngineComponent* voxelizer = made(300.0f);
  click(toolbox_button(kRaytracerTypeIndex));
  EngineComponent* second = made(560.0f);
  next_frame();
  EXPECT_EQ(player->first_raytracer, first) << "the first in the list stays the first";
  EXPECT_EQ(player->first_voxelizer, voxelizer);

  frame(2);
  box_select({first});
  ASSERT_EQ(node_editor()->selected_ids.size(), 1u);
  press("Delete");
  next_frame();
  EXPECT_EQ(player->first_raytracer, second) << "the second raytracer takes the deleted one's place";
  EXPECT_EQ(player->first_voxelizer, voxelizer);

  frame(2);
  box_select({voxelizer, second});
  ASSERT_EQ(node_editor()->selected_ids.size(), 2u);
  press("Delete");
  next_frame();
  EXPECT_EQ(player->first_raytracer, nullptr);
  EXPECT_EQ(player->first_voxelizer, nullptr);
  EXPECT_EQ(*current_components(), ComponentList{player});
}

TEST_F(NodeEditorTest, TextureOutputsShowAThumbnailSixtyFourHigh) {
  // Without a GPU image nothing is drawn into the thumbnail, but it takes its place:
  // 64 high, 64 x width / height wide (64 with the square flag).
  const struct {
    const char* name;
    int32_t flags;
  } cases[] = {
      {"wide", kPinFlagThumbnail},
      {"square flag", kPinFlagThumbnail | kPinFlagSquare},
      {"no preview flag", 0},
  };
  std::vector<TexturePublisher*> nodes;
  float y = 40.0f;
  for (const auto& c : cases) {
    auto* node = new TexturePublisher(c.name, c.flags);
    node->texture.width = 4096;
    node->texture.height = 512;
    node->editor_x = 40.0f;
    node->editor_y = y;
    y += 200.0f;
    current_components()->push_back(node);
    nodes.push_back(node);
  }
  graph_structure_changed();
  frame(2);
  const auto size = [](const EngineComponent* c) {
    const ImVec2 min = node_canvas::GetNodeScreenMin(c->id), max = node_canvas::GetNodeScreenMax(c->id);
    return ImVec2(max.x - min.x, max.y - min.y);
  };
  const float padding = node_canvas::GetStyle().node_padding.x;
  EXPECT_NEAR(size(nodes[0]).x, 64.0f * 4096.0f / 512.0f + 2.0f * padding, 0.5f);
  EXPECT_NEAR(size(nodes[1]).x, size(nodes[2]).x, 0.5f) << "a square thumbnail is narrower than the title";
  EXPECT_NEAR(size(nodes[0]).y - size(nodes[2]).y, 64.0f, 0.5f);
  EXPECT_NEAR(size(nodes[1]).y - size(nodes[2]).y, 64.0f, 0.5f);
}

// The sizes a project file within its limit holds: each editor frame costs in
// proportion to its nodes, pins, links and selection, never to the product of
// two of them (each node searching the pins drawn before it, each link its pins
// among all pins and its source among all components, each node its parent
// among all nodes or the selection among all selected ids), and lays out and
// draws what is in view: nodes and pin rows outside it are kept as last laid
// out, links are drawn as a bounded number of curves, and a change of the
// graph's structure measures again only the nodes whose pins changed. A frame
// of these took seconds to tens of seconds before, and the larger ones drew
// gigabytes of vertices. The first frame lays out every node once and names
// every row's pin, and a frame after a change of the structure names every node
// and link again: passes over the whole project, which at the size a file may
// hold cost seconds on a loaded machine, so they are bounded apart from the
// frames that follow, which lay out only what they draw. The bound is the
// thread's processor time, so a loaded machine does not fail it.
TEST_F(NodeEditorTest, AFrameOfTensOfThousandsOfNodesTakesUnderASecond) {
  enum class Shape {
    ValueNodes,
    LinksIntoOneNode,
    ParentedNodes,
    LoadedSelected,
    LinkDragged,
    InputsOnOneOutput,
    OutputsOnOneNode,
    NodesInView
  };
  struct Case {
    const char* what;
    Shape shape;
    int count;  // value nodes; of the last two shapes the pins of one node
    // The bound, in seconds, of the first frame and of the frame after a change
    // of the structure. They cost up to 0.55 s (80,000 nodes) and 2.5 s (300,000
    // nodes linked into one) on a loaded machine; a search of the project's list
    // per node costs them 13 s at 80,000 nodes and about three minutes at 300,000.
    double whole_pass;
  };
  const Case cases[] = {
      {"80,000 value nodes", Shape::ValueNodes, 80000, 3.0},
      {"80,000 links into one node", Shape::LinksIntoOneNode, 80000, 3.0},
      {"80,000 nodes naming one parent", Shape::ParentedNodes, 80000, 3.0},
      {"80,000 nodes stored selected", Shape::LoadedSelected, 80000, 3.0},
      {"a link dragged over 80,000 nodes", Shape::LinkDragged, 80000, 3.0},
      {"300,000 value nodes", Shape::ValueNodes, 300000, 30.0},
      {"300,000 value nodes linked into one node", Shape::LinksIntoOneNode, 300000, 30.0},
      {"a selected node of 1,000,000 inputs linked to one output", Shape::InputsOnOneOutput, 1000000, 30.0},
      {"a node of 3,000,000 outputs, its last linked", Shape::OutputsOnOneNode, 3000000, 30.0},
      {"60,000 value nodes in view", Shape::NodesInView, 60000, 3.0},
  };
  // As the editor's renderer: a draw list past 65,536 vertices starts a new command.
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    graphtest::delete_components(project_);
    graph_structure_changed();
    const bool one_node = c.shape == Shape::InputsOnOneOutput || c.shape == Shape::OutputsOnOneNode;
    // A grid of nodes from the view's corner on, most of them out of view; or
    // all of them in view, a few pixels apart.
    const bool in_view = c.shape == Shape::NodesInView;
    const auto at = [in_view](int k) {
      return in_view ? ImVec2(40.0f + 3.0f * (k % 300), 40.0f + 2.5f * (k / 300))
                     : ImVec2(40.0f + 220.0f * (k % 200), 40.0f + 120.0f * (k / 200));
    };
    std::vector<TestNode*> nodes;
    for (int k = 0; k < (one_node ? 1 : c.count); ++k) {
      nodes.push_back(add(kSourceType, "V" + std::to_string(k), at(k).x, at(k).y));
      if (c.shape == Shape::LoadedSelected) nodes.back()->selected = true;
    }
    // The node they all name comes last in the list, where a search finds it
    // last; of a single node's pins, beside it in view.
    TestNode* hub = add(kMixType, "Hub", one_node ? 400.0f : at(c.count).x, one_node ? 40.0f : at(c.count).y);
    for (TestNode* node : nodes) {
      if (c.shape == Shape::LinksIntoOneNode) connect(node, hub, 1);
      if (c.shape == Shape::ParentedNodes) node->parent_id = hub->id;
    }
    // Pins made at once, as a load makes them (one at a time rebuilds the lists each time).
    EngineComponent* tall = nullptr;
    if (c.shape == Shape::InputsOnOneOutput) {
      for (int k = 0; k < c.count; ++k) {
        hub->static_inputs.push_back(new InputPin("in " + std::to_string(k), {ResourceType::Value}, 0));
        input_connection_append(hub->static_inputs.back(), out(nodes.front()));
      }
      component_lists_rebuild(hub);
      hub->selected = true;
      tall = hub;
    }
    if (c.shape == Shape::OutputsOnOneNode) {
      for (int k = 1; k < c.count; ++k) {
        nodes.front()->static_outputs.push_back(new OutputPin("out " + std::to_string(k), ResourceType::Value));
      }
      component_lists_rebuild(nodes.front());
      input_connection_append(in(hub), nodes.front()->outputs.back()->id);
      tall = nodes.front();
    }
    // The graph's own index of pins is built at its first look-up after a
    // change, as a load does: a cost of its own, not the frame's.
    component_find_by_pin(out(hub));
    if (c.shape == Shape::LinkDragged) {
      // Every pin drawn is asked whether it would take the link.
      frame();
      ui_->mouse(pin(out(nodes.front())).x, pin(out(nodes.front())).y);
      frame();
      ui_->button(0, true);
      frame();
      ASSERT_FALSE(node_editor()->drag_types.empty()) << "a link is dragged";
    }
    // The mouse over the canvas between two columns of nodes: hover looks at
    // pins, nodes and links.
    ui_->mouse(240.0f, 400.0f);
    // Past the first frame, a frame lays out the nodes it draws and no other:
    // counted, as a pass that lays out every node again costs a frame only a
    // few times what the frame costs without it.
    const auto timed_frame = [&](double bound, const char* which, bool first) {
      const double start = testenv::thread_cpu_seconds();
      frame();
      EXPECT_TRUE(
          testenv::cost_within(testenv::thread_cpu_seconds() - start, bound, std::string(c.what) + ": " + which));
      // What a frame draws is what the view holds: the nodes in it and at
      // most so many link curves.
      EXPECT_LT(drawn_vertices(), kMostVerticesInView) << which;
      if (!first) {
        EXPECT_LE(node_canvas::NodesLaidOut(), static_cast<size_t>(node_canvas::NodesDrawnBound())) << which;
      }
    };
    timed_frame(c.whole_pass, "the first frame", true);
    timed_frame(1.0, "the second frame", false);
    timed_frame(1.0, "the third frame", false);
    // A change of the structure elsewhere (a node added) measures no node again.
    graph_structure_changed();
    component_find_by_pin(out(hub));
    timed_frame(c.whole_pass, "a frame after a change of the structure", false);
    ui_->button(0, false);
    frame();
    ImVec2 unused;
    EXPECT_TRUE(node_canvas::GetPinScreenPos(out(nodes.back()), &unused)) << "every node takes part";
    EXPECT_TRUE(node_canvas::GetPinScreenPos(out(hub), &unused));
    if (c.shape == Shape::LinksIntoOneNode) {
      EXPECT_EQ(in(hub, 1)->connections.size(), static_cast<size_t>(c.count));
    }
    if (c.shape == Shape::LoadedSelected) {
      EXPECT_EQ(node_canvas::NumSelectedNodes(), c.count) << "the stored selection is the canvas's";
    }
    if (in_view) {
      // The nodes and the hub are in view: those past what a frame draws are
      // counted in the canvas's corner.
      const size_t not_drawn = static_cast<size_t>(c.count) + 1 - node_canvas::NodesDrawnBound();
      EXPECT_EQ(node_canvas::NodesNotDrawn(), not_drawn);
      EXPECT_EQ(count_shown_in_corner(),
                without_spaces(fmt::format("{0} more nodes not drawn", count_grouped(not_drawn))));
    } else {
      EXPECT_EQ(node_canvas::NodesNotDrawn(), 0u);
    }
    if (tall) {
      // The pins far below the view are where their rows put them, each one
      // line below the one before, and the node holds them all.
      const auto row_pin = [&](size_t k) {
        return c.shape == Shape::InputsOnOneOutput ? tall->inputs.at(k)->id : tall->outputs.at(k)->id;
      };
      const size_t last = static_cast<size_t>(c.count) - 1;
      const float pitch = pin(row_pin(1)).y - pin(row_pin(0)).y;
      ASSERT_GT(pitch, 0.0f);
      EXPECT_NEAR(pin(row_pin(last)).y, pin(row_pin(0)).y + static_cast<float>(last) * pitch, 8.0f);
      EXPECT_GT(node_canvas::GetNodeScreenMax(tall->id).y, pin(row_pin(last)).y);
    }
  }
}

// The commands that place or arrange nodes, in a project of 40,000 nodes that
// cover the view: each looks at what a place would cover among the nodes near
// it and chooses a name in one pass over the project's names. Before, a Clone
// weighed a place beside every pair of nodes (the square of the project),
// Organize Child searched every node for each input it stacked and Delete With
// Inputs walked the project once for each node it took.
TEST_F(NodeEditorTest, PlacingCommandsInAProjectOfTensOfThousandsOfNodesTakeUnderASecond) {
  constexpr int kCount = 40000;
  constexpr int kInputs = 20000;  // of them linked into one node
  const auto at = [](int k) { return ImVec2(40.0f + 220.0f * (k % 200), 40.0f + 120.0f * (k / 200)); };
  std::vector<TestNode*> nodes;
  for (int k = 0; k < kCount; ++k) nodes.push_back(add(kSourceType, "V" + std::to_string(k), at(k).x, at(k).y));
  TestNode* hub = add(kMixType, "Hub", at(kCount).x, at(kCount).y);
  for (int k = 0; k < kInputs; ++k) connect(nodes[static_cast<size_t>(k)], hub, 1);
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  frame(2);
  // The frames of a command's press and the one after (which settles what it placed).
  const auto timed_press = [&](const std::string& label) {
    const double start = testenv::thread_cpu_seconds();
    press(label);
    frame();
    return testenv::thread_cpu_seconds() - start;
  };
  const auto near_nodes_apart = [&](const EngineComponent* placed) {
    const ImVec2 p0 = node_canvas::GetNodeGridSpacePos(placed->id);
    const ImVec2 size(node_canvas::GetNodeScreenMax(placed->id).x - node_canvas::GetNodeScreenMin(placed->id).x,
                      node_canvas::GetNodeScreenMax(placed->id).y - node_canvas::GetNodeScreenMin(placed->id).y);
    for (const EngineComponent* c : *current_components()) {
      if (c == placed) continue;
      const ImVec2 q0 = node_canvas::GetNodeGridSpacePos(c->id);
      const ImVec2 q1(q0.x + node_canvas::GetNodeScreenMax(c->id).x - node_canvas::GetNodeScreenMin(c->id).x,
                      q0.y + node_canvas::GetNodeScreenMax(c->id).y - node_canvas::GetNodeScreenMin(c->id).y);
      const bool apart = p0.x + size.x <= q0.x || q1.x <= p0.x || p0.y + size.y <= q0.y || q1.y <= p0.y;
      if (!apart) return testing::AssertionFailure() << placed->name << " covers " << c->name;
    }
    return testing::AssertionSuccess();
  };

  click(on_node(nodes[0]));
  ASSERT_EQ(node_editor()->selected_ids, std::vector<int32_t>{nodes[0]->id});
  EXPECT_TRUE(testenv::cost_within(timed_press("Clone"), 1.0, "Clone"));
  ASSERT_NE(named("V0 Clone"), nullptr);
  EXPECT_TRUE(near_nodes_apart(named("V0 Clone")));

  click(on_node(nodes[1]));
  press("Copy");
  EXPECT_TRUE(testenv::cost_within(timed_press("Paste"), 1.0, "Paste"));
  ASSERT_NE(named("V1 Clone"), nullptr);
  EXPECT_TRUE(near_nodes_apart(named("V1 Clone")));

  node_canvas::ClearNodeSelection();
  node_canvas::SelectNode(hub->id);
  frame();
  EXPECT_TRUE(testenv::cost_within(timed_press("Organize Child"), 1.0, "Organize Child"));
  const ImVec2 hub_at = node_canvas::GetNodeGridSpacePos(hub->id);
  float y = hub_at.y;
  for (int k = 0; k < kInputs; ++k) {
    const ImVec2 input_at = node_canvas::GetNodeGridSpacePos(nodes[static_cast<size_t>(k)]->id);
    ASSERT_LT(input_at.x, hub_at.x) << "input " << k << " left of the node";
    ASSERT_GE(input_at.y, y) << "input " << k << " below the one before";
    y = input_at.y;
  }

  EXPECT_TRUE(testenv::cost_within(timed_press("Delete With Inputs"), 1.0, "Delete With Inputs"));
  EXPECT_EQ(current_components()->size(), static_cast<size_t>(kCount - kInputs + 2)) << "the clone and paste stay";
  EXPECT_EQ(named("Hub"), nullptr);
  EXPECT_EQ(named("V0"), nullptr);
  EXPECT_NE(named("V" + std::to_string(kInputs)), nullptr);
}

// The project's line above the canvas is cut to the window's width, as the
// canvas cuts a title: a long name shows its start and the note of its whole
// length inside the window (cut at a byte count, the note lay about 1,850
// pixels to the right, past a window's edge); a short name shows whole.
TEST_F(NodeEditorTest, TheProjectLineIsCutToTheWindowsWidth) {
  struct Case {
    const char* what;
    std::string name;
    float window_width;
    const char* note;  // empty: the name whole
  };
  std::string accented;
  for (int i = 0; i < 3000; ++i) accented += "\xC3\xA9";
  const Case cases[] = {
      {"a short name", "p", 1200.0f, ""},
      {"100,000 characters", std::string(100000, 'W'), 1200.0f, "... (100,000 characters)"},
      {"100,000 characters in a narrow window", std::string(100000, 'W'), 400.0f, "... (100,000 characters)"},
      {"two-byte characters", accented, 700.0f, "... (3,000 characters)"},
  };
  const std::string kept_name = project_->name;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    project_->name = c.name;
    std::string text;
    for (int i = 0; i < 2; ++i) {
      ui_->frame([&] {
        text = uitest::logged_text([&] {
          ImGui::SetNextWindowPos(ImVec2(0, 0));
          ImGui::SetNextWindowSize(ImVec2(c.window_width, 800));
          ui_node_editor_window();
        });
      });
    }
    std::string line = uitest::logged_line(text, "Project:");
    ASSERT_FALSE(line.empty()) << text.substr(0, 300);
    line = line.substr(line.find("Project:"));
    if (*c.note == '\0') {
      EXPECT_EQ(line, "Project:" + c.name);
      continue;
    }
    EXPECT_TRUE(line.ends_with(c.note)) << line;
    const std::string start = line.substr(8, line.size() - 8 - std::strlen(c.note));
    EXPECT_TRUE(c.name.starts_with(start)) << "the name's start";
    const ImGuiWindow* window = ImGui::FindWindowByName("Simple node editor");
    ASSERT_NE(window, nullptr);
    EXPECT_LE(ImGui::CalcTextSize(line.c_str()).x, window->ContentRegionRect.GetWidth()) << "the note in view";
    EXPECT_GT(ImGui::CalcTextSize(line.c_str()).x, window->ContentRegionRect.GetWidth() - 40.0f)
        << "as much of the name as the width holds";
  }
  project_->name = kept_name;
  frame();
}

// A node's title or pin name longer than the canvas shows is cut to a width
// that keeps the node workable, with its whole length said; the output pin
// stays at the node's right edge within reach, and the name stays whole.
TEST_F(NodeEditorTest, ALongNameIsDrawnCutToAWidthThatKeepsTheNodeWorkable) {
  enum class Named { Node, Input };
  struct Case {
    const char* what;
    Named named;
  };
  const Case cases[] = {
      {"a node named with 100,000 characters", Named::Node},
      {"an input named with 100,000 characters", Named::Input},
  };
  const std::string long_name(100000, 'W');
  const float padding = node_canvas::GetStyle().node_padding.x;
  float y = 40.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestNode* node = add(kMixType, c.named == Named::Node ? long_name : std::string("Short"), 40.0f, y);
    if (c.named == Named::Input) component_add_input(node, long_name, {ResourceType::Value}, 0);
    frame(2);
    const ImVec2 min = node_canvas::GetNodeScreenMin(node->id), max = node_canvas::GetNodeScreenMax(node->id);
    EXPECT_LE(node_canvas::GetNodeTitleBarContentWidth(node->id), kNodeTitleShownWidth);
    EXPECT_LE(max.x - min.x, kNodeTitleShownWidth + 2.0f * padding + 1.0f) << "the node is no wider than its title";
    const ImVec2 output = pin(out(node));
    EXPECT_NEAR(output.x, max.x, 0.5f) << "the output pin is at the node's right edge";
    EXPECT_LE(output.x - min.x, kNodeTitleShownWidth + 2.0f * padding + 1.0f);
    EXPECT_EQ(node->name.size(), c.named == Named::Node ? long_name.size() : 5u) << "the name is kept whole";
    y += 300.0f;
  }
}

TEST(NodeLinkIds, SixtyFourBitIdsKeepLargePinIdsApart) {
  const struct {
    int32_t output, input;
  } cases[] = {{1, 2}, {65535, 65536}, {65536, 1}, {1, 65536}, {0x7fffffff, 0x7ffffffe}};
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    const int64_t id = node_link_id(c.output, c.input);
    int32_t output = 0, input = 0;
    node_link_split(id, &output, &input);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(input, c.input);
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace
