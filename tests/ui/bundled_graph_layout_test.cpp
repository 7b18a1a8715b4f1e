// The bundled projects' graphs as the editor opens them: each project's
// "graph.json" is loaded with the program's node classes and drawn on the node
// canvas with the editor's node font, and no node's rectangle may overlap
// another's (the production generator places them; a canvas that draws nodes
// larger, or a generator that packs them tighter, fails here).
#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "fx/geometry/geometry_nodes.h"
#include "fx/instancing/instancing_nodes.h"
#include "fx/modifiers/modifiers_nodes.h"
#include "fx/particles/particles_nodes.h"
#include "fx/raytracing/raytracing_nodes.h"
#include "fx/scene/scene_nodes.h"
#include "fx/texture/texture_nodes.h"
#include "fx/values/values_nodes.h"
#include "headless_ui.h"
#include "support/gpu_process_state.h"
#include "support/gpu_test_env.h"
#include "support/project_test_util.h"
#include "support/source_assets.h"
#include "support/test_env.h"
#include "system/data.h"
#include "ui/editor_fonts.h"
#include "ui/node_canvas.h"
#include "ui/node_editor.h"
#include "ui/node_editor_window.h"
#include "ui/node_graph_canvas.h"
#include "ui/node_placement.h"
#include "ui/node_toolbox.h"
#include "ui/resource_actions.h"

namespace {

namespace fs = std::filesystem;

class BundledGraphLayoutTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    gputest::process_state_reset();
    dataSetBasePath(testenv::source_dir().string() + "/assets/");
    register_scene_nodes();
    register_modifiers_nodes();
    register_instancing_nodes();
    register_particles_nodes();
    register_geometry_nodes();
    register_texture_nodes();
    register_raytracing_nodes();
    register_values_nodes();
  }
  void TearDown() override {
    gputest::wait_idle();
    project_set_current(nullptr);
    for (Project* p : projects_) {
      graphtest::delete_components(p);
      project_destroy(p);
    }
    gputest::process_state_reset();
    GpuTest::TearDown();
  }
  std::vector<Project*> projects_;
};

struct NodeRect {
  std::string name;
  ImVec2 min, max;
};

TEST_F(BundledGraphLayoutTest, EveryBundledGraphOpensWithNoNodeOverAnother) {
  const fs::path folder = testenv::source_dir() / "assets/projects";
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    if (fs::exists(e.path() / "graph.json")) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 9u);

  uitest::HeadlessUi ui(ImVec2(16384, 16384));
  ImGui::GetStyle() = ImGuiStyle();
  ASSERT_TRUE(editor_fonts_load().node_file) << "the node font is in the source assets (scripts/setup.sh)";
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  node_canvas::CreateContext();
  node_editor_create();

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Project* project = project_create(name);
    projects_.push_back(project);
    project_set_current(project);
    ASSERT_TRUE(graph_load_text(testenv::read_text_file(folder / name / "graph.json"), name));
    ASSERT_FALSE(project->components->empty());

    node_canvas::EditorContext* canvas = node_canvas::EditorContextCreate();
    node_canvas::EditorContextSet(canvas);
    // Output pins line up with the title measured the frame before.
    for (int frame = 0; frame < 3; ++frame) {
      ui.frame([] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("graph", nullptr, ImGuiWindowFlags_NoDecoration);
        node_graph_canvas_draw(*node_editor(), false);
        ImGui::End();
      });
    }
    std::vector<NodeRect> nodes;
    for (const EngineComponent* c : *project->components) {
      const ImVec2 a = node_canvas::GetNodeScreenMin(c->id), b = node_canvas::GetNodeScreenMax(c->id);
      ASSERT_GT(b.y - a.y, 40.0f) << c->name << " was drawn";
      nodes.push_back(NodeRect{c->name, a, b});
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
      for (size_t j = i + 1; j < nodes.size(); ++j) {
        const NodeRect &a = nodes[i], &b = nodes[j];
        const bool overlap = a.min.x < b.max.x && b.min.x < a.max.x && a.min.y < b.max.y && b.min.y < a.max.y;
        EXPECT_FALSE(overlap) << a.name << " and " << b.name;
      }
    }
    node_canvas::EditorContextSet(node_canvas::DefaultEditorContext());
    node_canvas::EditorContextFree(canvas);
  }
  node_canvas::DestroyContext();
}

// The opening as the editor shows it, a node added with the toolbox's first
// button: it lands where it covers none of the opening's nodes (the spot new
// nodes take lies over Warm Fill and the Sceneplayer), and a click on its title
// selects it.
TEST_F(BundledGraphLayoutTest, ANodeFromTheToolboxCoversNoNodeOfTheOpening) {
  const fs::path folder = testenv::source_dir() / "assets/projects/opening";
  uitest::HeadlessUi ui(ImVec2(1920, 4000));
  ImGui::GetStyle() = ImGuiStyle();
  ASSERT_TRUE(editor_fonts_load().node_file) << "the node font is in the source assets (scripts/setup.sh)";
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  node_editor_create();
  Project* project = project_create("opening");
  projects_.push_back(project);
  project_set_current(project);
  ASSERT_TRUE(graph_load_text(testenv::read_text_file(folder / "graph.json"), "opening"));
  const ComponentList before = *project->components;

  const ImVec2 toolbox(1300.0f, 0.0f);
  const auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 800));
    ui_node_editor_window();
    ImGui::SetNextWindowPos(toolbox);
    ImGui::SetNextWindowSize(ImVec2(300, 3900));
    ui_graph_node_toolbox();
  };
  const auto frame = [&] { ui.frame(draw); };
  const auto click = [&](ImVec2 at) {
    ui.mouse(at.x, at.y);
    frame();
    ui.click(at.x, at.y, draw);
  };
  for (int k = 0; k < 3; ++k) frame();
  // The toolbox's first button: below its title bar and the window's padding
  // (the child region around the buttons has none).
  ImVec2 first_button(0, 0);
  ui.frame([&] {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float title = ImGui::GetFontSize() + style.FramePadding.y * 2.0f;
    first_button = ImVec2(toolbox.x + style.WindowPadding.x + 10.0f,
                          toolbox.y + title + style.WindowPadding.y + ImGui::GetFrameHeight() * 0.5f);
  });
  click(first_button);
  ASSERT_EQ(project->components->size(), before.size() + 1) << "the toolbox made a node";
  const EngineComponent* made = project->components->back();
  for (int k = 0; k < 3; ++k) frame();

  const ImVec2 a0 = node_canvas::GetNodeScreenMin(made->id), a1 = node_canvas::GetNodeScreenMax(made->id);
  ASSERT_GT(a1.y - a0.y, 20.0f) << made->name << " was drawn";
  EXPECT_TRUE(a0.x >= 0.0f && a0.y >= 0.0f && a1.x <= 1200.0f && a1.y <= 800.0f) << "in view";
  for (const EngineComponent* c : before) {
    const ImVec2 b0 = node_canvas::GetNodeScreenMin(c->id), b1 = node_canvas::GetNodeScreenMax(c->id);
    const bool overlap = a0.x < b1.x && b0.x < a1.x && a0.y < b1.y && b0.y < a1.y;
    EXPECT_FALSE(overlap) << made->name << " (" << a0.x << ", " << a0.y << ")-(" << a1.x << ", " << a1.y << ") covers "
                          << c->name << " (" << b0.x << ", " << b0.y << ")-(" << b1.x << ", " << b1.y << ")";
  }
  click(ImVec2(a0.x + 30.0f, a0.y + 6.0f));
  EXPECT_EQ(node_editor_selected_ids(), std::vector<int32_t>{made->id}) << "a click on its title selects it";
  node_canvas::DestroyContext();
}

// Every pin of every node class of the build has a type the editor names (a
// refused link names the types of both pins), none an internal number.
TEST_F(BundledGraphLayoutTest, EveryPinOfEveryNodeClassHasATypeOfItsName) {
  Project* project = project_create("every class");
  projects_.push_back(project);
  project_set_current(project);
  int made = 0;
  for (int32_t row = 0; row < kNodeTypeCount; ++row) {
    if (!node_type_factory(row)) continue;
    EngineComponent* c = node_type_create(row, node_type_entry(row)->type_key);
    ASSERT_NE(c, nullptr) << node_type_entry(row)->type_key;
    project->components->push_back(c);
    ++made;
    std::vector<int32_t> types;
    for (const OutputPin* out : c->outputs) types.push_back(out->type);
    for (const InputPin* in : c->inputs)
      types.insert(types.end(), in->accepted_types.begin(), in->accepted_types.end());
    for (int32_t type : types) {
      EXPECT_EQ(pin_type_name(type).rfind("type ", 0), std::string::npos)
          << c->name << " has a pin of type " << type << " without a name";
    }
  }
  EXPECT_GT(made, 100) << "the node classes of every family";
}

// The bundled scene added from the Resource Manager, into the opening (its
// mesh renderers drawn, so their size is known) and into an empty project
// (none drawn yet): once its group is opened, none of its nodes covers another
// or any node of the project, as the editor draws them.
TEST_F(BundledGraphLayoutTest, ASceneAddedFromTheResourceManagerCoversNoNodeWhenItsGroupIsOpened) {
  uitest::HeadlessUi ui(ImVec2(1920, 1080));
  ImGui::GetStyle() = ImGuiStyle();
  ASSERT_TRUE(editor_fonts_load().node_file) << "the node font is in the source assets (scripts/setup.sh)";
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  node_editor_create();
  const auto frames = [&ui](int count) {
    for (int k = 0; k < count; ++k) {
      ui.frame([] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1200, 800));
        ui_node_editor_window();
      });
    }
  };
  for (const char* graph : {"opening", ""}) {
    SCOPED_TRACE(*graph ? graph : "an empty project");
    Project* project = project_create(*graph ? graph : "empty");
    projects_.push_back(project);
    project_set_current(project);
    if (*graph) {
      const fs::path file = testenv::source_dir() / "assets/projects" / graph / "graph.json";
      ASSERT_TRUE(graph_load_text(testenv::read_text_file(file), graph));
    }
    frames(3);
    const size_t before = project->components->size();
    ASSERT_TRUE(resource_scene_add("models/production/shapes.gltf"));
    const std::vector<EngineComponent*> scene(project->components->begin() + static_cast<std::ptrdiff_t>(before),
                                              project->components->end());
    ASSERT_EQ(scene.size(), 7u) << "the group and a renderer for each of the six shapes";
    frames(3);
    scene.front()->collapsed = false;
    frames(3);

    const auto shown = [&](const EngineComponent* c) {
      for (const EngineComponent* p : *project->components) {
        if (c->parent_id != 0 && p->id == c->parent_id) return !p->collapsed;
      }
      return true;
    };
    std::vector<NodeRect> nodes;
    for (const EngineComponent* c : *project->components) {
      if (!shown(c)) continue;
      const ImVec2 a = node_canvas::GetNodeScreenMin(c->id), b = node_canvas::GetNodeScreenMax(c->id);
      ASSERT_GT(b.y - a.y, 40.0f) << c->name << " was drawn";
      nodes.push_back(NodeRect{c->name, a, b});
    }
    for (const EngineComponent* c : scene) {
      const ImVec2 a = node_canvas::GetNodeScreenMin(c->id), b = node_canvas::GetNodeScreenMax(c->id);
      for (const NodeRect& o : nodes) {
        if (o.name == c->name) continue;
        const bool overlap = a.x < o.max.x && o.min.x < b.x && a.y < o.max.y && o.min.y < b.y;
        EXPECT_FALSE(overlap) << c->name << " (" << a.x << ", " << a.y << ")-(" << b.x << ", " << b.y << ") covers "
                              << o.name << " (" << o.min.x << ", " << o.min.y << ")-(" << o.max.x << ", " << o.max.y
                              << ")";
      }
    }
    // The builder's shape otherwise: the renderers in a column left of the
    // group, in their order, kept apart by the editor's gaps as drawn (in the
    // empty project the sizes guessed before the group was opened leave less).
    const float group_left = node_canvas::GetNodeScreenMin(scene[0]->id).x;
    for (size_t k = 1; k < scene.size(); ++k) {
      EXPECT_FLOAT_EQ(scene[k]->editor_x, scene[1]->editor_x) << scene[k]->name;
      EXPECT_LE(node_canvas::GetNodeScreenMax(scene[k]->id).x + kNodeGapX, group_left) << scene[k]->name;
      if (k > 1) {
        EXPECT_GE(node_canvas::GetNodeScreenMin(scene[k]->id).y,
                  node_canvas::GetNodeScreenMax(scene[k - 1]->id).y + kNodeGapY)
            << scene[k]->name;
      }
    }
  }
  node_canvas::DestroyContext();
}

}  // namespace
