// The bundled projects' graphs as the editor opens them: each project's
// "graph.json" is loaded with the program's node classes and drawn on the node
// canvas with the editor's node font, and no node's rectangle may overlap
// another's (the production generator places them; a canvas that draws nodes
// larger, or a generator that packs them tighter, fails here).
#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/identity.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/gltf_gpu.h"
#include "engine/scene/materials.h"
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
#include "ui/node_deletion.h"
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

// The component of that uuid in a saved graph document (null when none).
nlohmann::json saved_component(const nlohmann::json& document, uint64_t uuid) {
  for (const nlohmann::json& c : document.value("components", nlohmann::json::array())) {
    if (c.value("uuid", uint64_t{0}) == uuid) return c;
  }
  return nullptr;
}

// A saved component with its ids read as what they stand for (itself, its
// outputs by place, no parent), so two saves of one node by two loads compare
// equal.
nlohmann::json ids_read(nlohmann::json component) {
  component["id"] = "itself";
  int k = 0;
  for (nlohmann::json& out : component["outputs"]) out["id"] = "output " + std::to_string(k++);
  if (component.contains("parent_id")) component["parent_id"] = "none";
  return component;
}

// The names of the branches below "materials" in a saved component's parameters.
std::vector<std::string> material_branches(const nlohmann::json& component) {
  std::vector<std::string> names;
  const nlohmann::json& root = component.value("variables", nlohmann::json::object());
  for (const nlohmann::json& child : root.value("children", nlohmann::json::array())) {
    if (child.value("branch_name", std::string()) != "materials") continue;
    for (const nlohmann::json& block : child.value("children", nlohmann::json::array())) {
      names.push_back(block.value("branch_name", std::string()));
    }
  }
  return names;
}

// Every node class as the editor makes it, pressed from the toolbox, cloned and
// copied and pasted (a node of the opening where it has one of the class, with
// the opening's resources, else the toolbox's), is saved as the next load of
// that save keeps it: the save, a load of it into another project and a save
// there give the same component, and the load says it left nothing out. A mesh
// renderer of the opening (a model of one surface, one material branch) was
// cloned and pasted with four, which the next load left out without a word:
// the load of such a save says so, naming the node and the first branch.
TEST_F(BundledGraphLayoutTest, EveryNodeClassTheEditorMakesComesBackFromASaveAsSaved) {
  const fs::path folder = testenv::source_dir() / "assets/projects/opening";
  testenv::LogCapture log;
  uitest::HeadlessUi ui(ImVec2(1920, 4000));
  node_editor_create();
  // The opening's models imported and its materials' roots made, as the
  // program does: a mesh renderer keeps the material blocks of its model.
  gltf_gpu_install_resource_hooks();
  ASSERT_GT(materials_create_builtin_roots(), 0);
  Project* again = project_create("again");
  projects_.push_back(again);
  project_set_current(again);
  ASSERT_TRUE(resources_load("projects/opening/resources.json"));
  Project* opening = project_create("opening");
  projects_.push_back(opening);
  project_set_current(opening);
  ASSERT_TRUE(resources_load("projects/opening/resources.json"));
  ASSERT_TRUE(graph_load_text(testenv::read_text_file(folder / "graph.json"), "opening"));
  const ComponentList loaded = *opening->components;

  const ImVec2 toolbox(1300.0f, 0.0f);
  const auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 800));
    ui_node_editor_window();
    ImGui::SetNextWindowPos(toolbox);
    ImGui::SetNextWindowSize(ImVec2(600, 3900));
    ui_graph_node_toolbox();
  };
  const auto frame = [&] { ui.frame(draw); };
  const auto click = [&](ImVec2 at) {
    ui.mouse(at.x, at.y);
    frame();
    ui.click(at.x, at.y, draw);
    frame();
  };
  // The headless style has no padding or spacing: a title bar and a button are
  // a line of text high, and the command row's buttons are as wide as their labels.
  float line = 0.0f;
  ui.frame([&] { line = ImGui::GetFontSize(); });
  const auto command = [&](const std::string& label) {
    const bool clipboard = !node_editor()->clipboard.empty();
    std::vector<std::string> row = {"SaveGraphLayout",         "First",          "Next",  "Prev",
                                    "Add Inputs To Selection", "Organize Child", "Clone", "Copy"};
    if (clipboard) row.push_back("Paste");
    float x = 0.0f;
    for (const std::string& item : row) {
      const float w = ImGui::CalcTextSize(item.c_str()).x;
      if (item == label) return click(ImVec2(x + w * 0.5f, line * 1.5f));
      x += w;
    }
    ADD_FAILURE() << label << " is not shown";
  };
  // The toolbox lists the classes by category, each in row order.
  std::vector<int32_t> listed;
  for (int32_t category = 0; category < 10; ++category) {
    for (int32_t row = 0; row < kNodeTypeInvalid; ++row) {
      const NodeTypeEntry* entry = node_type_entry(row);
      if (entry && entry->category == category && node_type_factory(row)) listed.push_back(row);
    }
  }
  ASSERT_GT(listed.size(), 100u) << "the node classes of every family";
  for (int k = 0; k < 3; ++k) frame();

  // The nodes a row made go at its end, as the editor deletes them, so each
  // row's saves and frames cost what one row's nodes cost.
  const auto delete_made = [&](Project* project, size_t keep) {
    project_set_current(project);
    std::vector<int32_t> ids;
    for (size_t k = keep; k < project->components->size(); ++k) ids.push_back((*project->components)[k]->id);
    for (EngineComponent* c : DeleteNodeAndLinks(ids)) node_deletion_defer(c);
    node_deletion_flush();
    project_set_current(opening);
  };
  const auto made_by = [&](const std::function<void()>& action) -> EngineComponent* {
    const size_t before = opening->components->size();
    action();
    return opening->components->size() == before + 1 ? opening->components->back() : nullptr;
  };
  const auto comes_back = [&](const EngineComponent* made, const char* how) -> nlohmann::json {
    SCOPED_TRACE(how);
    const nlohmann::json first = saved_component(nlohmann::json::parse(graph_to_text()), made->uuid);
    EXPECT_FALSE(first.is_null()) << "saved";
    if (first.is_null()) return first;
    project_set_current(again);
    const size_t said = log.count("keeps less than the file holds");
    const nlohmann::json document{{"components", nlohmann::json::array({first})}};
    EXPECT_TRUE(graph_load_text(document.dump(), "the save"));
    EXPECT_EQ(log.count("keeps less than the file holds"), said) << "the load left nothing out";
    const nlohmann::json second = saved_component(nlohmann::json::parse(graph_to_text()), made->uuid);
    project_set_current(opening);
    EXPECT_FALSE(second.is_null()) << "loaded";
    if (!second.is_null()) {
      EXPECT_EQ(ids_read(first), ids_read(second));
    }
    return first;
  };
  for (size_t index = 0; index < listed.size(); ++index) {
    const int32_t row = listed[index];
    const std::string type = node_type_entry(row)->type_key;
    SCOPED_TRACE(type);
    EngineComponent* from_toolbox = made_by(
        [&] { click(ImVec2(toolbox.x + 10.0f, toolbox.y + line + line * static_cast<float>(index) + line * 0.5f)); });
    ASSERT_NE(from_toolbox, nullptr) << "the toolbox made a node";
    ASSERT_EQ(from_toolbox->type_index, row);
    comes_back(from_toolbox, "from the toolbox");
    EngineComponent* source = from_toolbox;
    for (EngineComponent* c : loaded) {
      if (c->type_index == row) {
        source = c;
        break;
      }
    }
    node_canvas::ClearNodeSelection();
    node_canvas::SelectNode(source->id);
    frame();
    ASSERT_EQ(node_editor()->selected_ids, std::vector<int32_t>{source->id});
    EngineComponent* clone = made_by([&] { command("Clone"); });
    ASSERT_NE(clone, nullptr) << "Clone made a node";
    const nlohmann::json cloned = comes_back(clone, "cloned");
    command("Copy");
    EngineComponent* pasted = made_by([&] { command("Paste"); });
    ASSERT_NE(pasted, nullptr) << "Paste made a node";
    const nlohmann::json pasted_saved = comes_back(pasted, "pasted");
    if (type == "Meshrenderer" && source != from_toolbox) {
      const std::vector<std::string> one{"Material 0"};
      EXPECT_EQ(material_branches(saved_component(nlohmann::json::parse(graph_to_text()), source->uuid)), one);
      EXPECT_EQ(material_branches(cloned), one) << "cloned as the source is saved";
      EXPECT_EQ(material_branches(pasted_saved), one) << "pasted as the source is saved";
      // Four branches, as a clone was saved: the load says what it leaves out.
      nlohmann::json four = cloned;
      four["uuid"] = uuid_counter_next();
      for (nlohmann::json& child : four["variables"]["children"]) {
        if (child.value("branch_name", std::string()) != "materials") continue;
        const nlohmann::json block = child["children"].at(0);
        for (int k = 1; k < 4; ++k) {
          child["children"].push_back(block);
          child["children"].back()["branch_name"] = "Material " + std::to_string(k);
        }
      }
      ASSERT_EQ(material_branches(four).size(), 4u);
      project_set_current(again);
      const nlohmann::json document{{"components", nlohmann::json::array({four})}};
      EXPECT_TRUE(graph_load_text(document.dump(), "an older save"));
      project_set_current(opening);
      EXPECT_EQ(log.count("Component <" + four["name"].get<std::string>() +
                          "> (Meshrenderer) keeps less than the file holds: its next save leaves out 3 parameter "
                          "branches (the first: <materials/Material 1>)"),
                1u)
          << log.text().substr(log.text().size() > 4000 ? log.text().size() - 4000 : 0);
    }
    delete_made(opening, loaded.size());
    delete_made(again, 0);
    frame();
  }
  node_canvas::DestroyContext();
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
