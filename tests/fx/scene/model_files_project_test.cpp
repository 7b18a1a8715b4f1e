// A project's mesh renderers and the model files its scene entries load: two files
// of one name are two models, each renderer draws its own file's mesh after a save
// and a reload, and a project saved by an earlier build (names of the file-name
// form) draws what it drew and is saved leading each renderer to its own file; a
// project whose files all have names of their own loads and saves as before.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/graph/graph_file.h"
#include "engine/graph/model_files.h"
#include "engine/graph/resources_file.h"
#include "fx/scene/gltf_scene_graph.h"
#include "fx/scene/meshrendererfx.h"
#include "scene_frame_env.h"
#include "support/gltf_asset_files.h"
#include "support/test_env.h"

namespace {

constexpr int kSize = 16;

// The two downloads: ka's grid is 4 x 4 vertices, kb's 6 x 6.
struct Download {
  const char* folder;
  int side;
};
constexpr Download kDownloads[] = {{"projects/ka", 4}, {"projects/kb", 6}};

class ModelFilesProjectTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kSize, kSize);
    gltf_gpu_install_resource_hooks();
    for (const Download& d : kDownloads) {
      testenv::write_text_file(asset(std::string(d.folder) + "/model.gltf"),
                               gltftest::downloaded_model(d.side).gltf_embedded());
      testenv::write_text_file(asset(std::string(d.folder) + "/knot.png"),
                               gltftest::to_string(gltftest::png_rgb(4, 4, 10, 20, 30)));
    }
  }
  void release_frame_state() override {
    for (Project* p : opened_) {
      project_set_current(p);
      graphtest::delete_components(p);
      project_list().erase(std::remove(project_list().begin(), project_list().end(), p), project_list().end());
      project_set_current(nullptr);
      project_destroy(p);
    }
    opened_.clear();
    resources_loader_release();
  }

  // A project of its own made current, as a start loads one: its resources file,
  // then its graph, then the parameters naming a name two files share re-pointed.
  Project* open(const std::string& name, const std::string& resources, const std::string& graph) {
    testenv::write_text_file(asset("projects/" + name + "/resources.json"), resources);
    Project* project = project_create(name);
    opened_.push_back(project);
    project_list().push_back(project);
    project_set_current(project);
    EXPECT_TRUE(resources_load("projects/" + name + "/resources.json"));
    EXPECT_TRUE(graph_load_text(graph, name));
    model_files_repoint_superseded(current_registry());
    return project;
  }

  // What each renderer of the current project names and how many vertices the
  // mesh it draws has (0: none), in list order.
  static std::vector<std::pair<std::string, uint32_t>> drawn() {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (EngineComponent* c : *current_components()) {
      auto* renderer = dynamic_cast<meshrendererfx*>(c);
      if (!renderer) continue;
      const Object* object = renderer->current_object;
      out.emplace_back(renderer->param(MeshRendererRow::Object)->text,
                       object && object->geometry ? object->geometry->vertex_count : 0u);
    }
    return out;
  }

  // The graph text of renderers naming `objects`, made by the program's own save.
  std::string graph_naming(const std::vector<std::string>& objects) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      EngineComponent* node = create("Meshrenderer", "Knot " + std::to_string(i));
      auto* renderer = dynamic_cast<meshrendererfx*>(node);
      EXPECT_NE(renderer, nullptr);
      if (renderer) renderer->param(MeshRendererRow::Object)->text = objects[i];
    }
    std::string text = graph_to_text();
    graphtest::delete_components(project_);
    return text;
  }

  std::vector<Project*> opened_;
};

// A graph file's document without its pins' and components' "id" members, which
// each load in one process numbers afresh (a start numbers them alike).
nlohmann::json without_ids(const std::string& text) {
  nlohmann::json document = nlohmann::json::parse(text);
  std::vector<nlohmann::json*> open{&document};
  while (!open.empty()) {
    nlohmann::json* value = open.back();
    open.pop_back();
    if (value->is_object()) value->erase("id");
    if (value->is_structured()) {
      for (nlohmann::json& inner : *value) open.push_back(&inner);
    }
  }
  return document;
}

std::string scene_entries(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string list;
  for (const auto& [name, path] : entries) {
    list += std::string(list.empty() ? "" : ", ") + R"({"load_on_startup": true, "name": ")" + name +
            R"(", "path": ")" + path + R"("})";
  }
  return R"({"scene_uri_resources": [)" + list + "]}";
}

const std::string kBoth =
    scene_entries({{"model.gltf", "projects/ka/model.gltf"}, {"projects/kb/model.gltf", "projects/kb/model.gltf"}});

TEST_F(ModelFilesProjectTest, EachRendererDrawsItsOwnFileAfterASaveAndAReload) {
  struct Row {
    const char* what;
    std::string resources;
    std::vector<std::string> named;                          // as the saved graph names them
    std::vector<std::pair<std::string, uint32_t>> expected;  // named and drawn after the open
    std::size_t repointed;                                   // parameters said re-pointed
  };
  const std::vector<Row> rows = {
      {"two files named by their paths",
       kBoth,
       {"projects/ka/model.gltf/mesh/0/knot", "projects/kb/model.gltf/mesh/0/knot"},
       {{"projects/ka/model.gltf/mesh/0/knot", 16}, {"projects/kb/model.gltf/mesh/0/knot", 36}},
       0},
      {"an earlier build's names of two files",
       kBoth,
       {"model.gltf/mesh/0/knot", "model.gltf/mesh/0/knot"},
       {{"projects/ka/model.gltf/mesh/0/knot", 16}, {"projects/ka/model.gltf/mesh/0/knot", 16}},
       2},
      {"a name of the path's form, its file alone",
       scene_entries({{"projects/kb/model.gltf", "projects/kb/model.gltf"}}),
       {"projects/kb/model.gltf/mesh/0/knot"},
       {{"projects/kb/model.gltf/mesh/0/knot", 36}},
       0},
  };
  int opened = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    project_set_current(project_);
    const std::string graph = graph_naming(row.named);
    log_.clear();
    open("first" + std::to_string(opened++), row.resources, graph);
    EXPECT_EQ(drawn(), row.expected) << log_text();
    if (row.repointed > 0) {
      EXPECT_NE(log_text().find(std::to_string(row.repointed) + " parameters of <first" + std::to_string(opened - 1) +
                                "> named a mesh"),
                std::string::npos)
          << log_text();
    } else {
      EXPECT_EQ(log_text().find("named a mesh or an image by a name two model files share"), std::string::npos);
    }
    // What the open saves reopens as it is, and saves the same again.
    const std::string saved = graph_to_text();
    open("again" + std::to_string(opened++), row.resources, saved);
    EXPECT_EQ(drawn(), row.expected);
    EXPECT_EQ(without_ids(graph_to_text()), without_ids(saved));
  }
}

// In the editor a second file of the name arrives after the nodes named the
// first's records by the file's name ("Load Resources" on a dropped entry): the
// nodes name the first file's path form from then on and draw what they drew, and
// the scene "Add" makes of the second file draws the second file's mesh.
TEST_F(ModelFilesProjectTest, ASecondFileArrivingInTheEditorLeavesTheNodesDrawingWhatTheyDrew) {
  project_set_current(project_);
  const std::string graph = graph_naming({"model.gltf/mesh/0/knot"});
  open("editing", scene_entries({{"model.gltf", "projects/ka/model.gltf"}}), graph);
  ASSERT_EQ(drawn(), (std::vector<std::pair<std::string, uint32_t>>{{"model.gltf/mesh/0/knot", 16}}));
  ASSERT_TRUE(gltf_import_file("projects/kb/model.gltf")) << log_text();
  SceneGraphBuildReport report;
  ASSERT_TRUE(graph_load_scene("projects/kb/model.gltf", &report)) << log_text();
  EXPECT_EQ(drawn(), (std::vector<std::pair<std::string, uint32_t>>{{"projects/ka/model.gltf/mesh/0/knot", 16},
                                                                    {"projects/kb/model.gltf/mesh/0/knot", 36}}));
  EXPECT_NE(log_text().find("1 parameter of <editing> named a mesh or an image by a name two model files share"),
            std::string::npos)
      << log_text();
}

// A project saved with one model file, named as earlier builds name it, loads and
// saves as it was: its resources file byte for byte and its graph (but for the
// pins' numbers, which each load in one process gives afresh), as the program's
// own saves wrote them.
TEST_F(ModelFilesProjectTest, AProjectOfOneFileLoadsAndSavesAsBefore) {
  project_set_current(project_);
  const std::string graph = graph_naming({"model.gltf/mesh/0/knot"});
  open("written", scene_entries({{"model.gltf", "projects/ka/model.gltf"}}), graph);
  const std::string resources = asset("projects/written/saved.json").string();
  ASSERT_TRUE(resources_save(resources));
  const std::string written_graph = graph_to_text();
  log_.clear();
  open("old", testenv::read_text_file(resources), written_graph);
  EXPECT_EQ(drawn(), (std::vector<std::pair<std::string, uint32_t>>{{"model.gltf/mesh/0/knot", 16}}));
  EXPECT_EQ(without_ids(graph_to_text()), without_ids(written_graph));
  const std::string saved = asset("projects/old/saved.json").string();
  ASSERT_TRUE(resources_save(saved));
  EXPECT_EQ(testenv::read_text_file(saved), testenv::read_text_file(resources));
  EXPECT_EQ(log_text().find("are both named"), std::string::npos);
  EXPECT_EQ(log_text().find("two model files share"), std::string::npos);
}

}  // namespace
