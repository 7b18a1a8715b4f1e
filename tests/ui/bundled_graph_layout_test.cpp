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
#include "ui/node_graph_canvas.h"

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

}  // namespace
