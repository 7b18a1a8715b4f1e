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

// The downloads, each a "model.gltf": ka's grid is 4 x 4 vertices, kb's 6 x 6,
// both a mesh "knot" with an image "knot.png"; kc's 5 x 5 is a mesh "othermesh"
// with an image "other.png"; kd's 3 x 3 is a mesh "knot" without an image.
struct Download {
  const char* folder;
  int side;
  const char* mesh;
  const char* image;
};
constexpr Download kDownloads[] = {{"projects/ka", 4, "knot", "knot.png"},
                                   {"projects/kb", 6, "knot", "knot.png"},
                                   {"projects/kc", 5, "othermesh", "other.png"},
                                   {"projects/kd", 3, "knot", ""}};

class ModelFilesProjectTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kSize, kSize);
    gltf_gpu_install_resource_hooks();
    for (const Download& d : kDownloads) {
      testenv::write_text_file(asset(std::string(d.folder) + "/model.gltf"),
                               gltftest::downloaded_model(d.side, d.mesh, d.image).gltf_embedded());
      if (*d.image) {
        testenv::write_text_file(asset(std::string(d.folder) + "/" + d.image),
                                 gltftest::to_string(gltftest::png_rgb(4, 4, 10, 20, 30)));
      }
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

  // What the first material block of each renderer of the current project names
  // as its albedo texture, and the image file whose texture that name gives it
  // ("": none), in list order, for the renderers that name one.
  static std::vector<std::pair<std::string, std::string>> textured(const std::vector<std::string>& files) {
    std::vector<std::pair<std::string, std::string>> out;
    for (EngineComponent* c : *current_components()) {
      auto* renderer = dynamic_cast<meshrendererfx*>(c);
      if (!renderer || renderer->blocks.empty()) continue;
      const std::string& name = renderer->blocks[0][MaterialSlot::AlbedoTexture].text;
      if (name.empty()) continue;
      const auto* record = dynamic_cast<const TextureResource*>(registry_find(current_registry(), name));
      std::string from;
      for (const std::string& file : files) {
        if (record && record->texture && record->texture == gltf_image_cache_find(file)) from = file;
      }
      out.emplace_back(name, from);
    }
    return out;
  }

  // The graph text of renderers naming `objects`, and each the albedo texture of
  // `albedo` at its place ("" or none: no texture), made by the program's own save.
  std::string graph_naming(const std::vector<std::string>& objects, const std::vector<std::string>& albedo = {}) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      EngineComponent* node = create("Meshrenderer", "Knot " + std::to_string(i));
      auto* renderer = dynamic_cast<meshrendererfx*>(node);
      EXPECT_NE(renderer, nullptr);
      if (!renderer) continue;
      renderer->param(MeshRendererRow::Object)->text = objects[i];
      if (i < albedo.size() && !renderer->blocks.empty()) {
        renderer->blocks[0][MaterialSlot::AlbedoTexture].text = albedo[i];
      }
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

std::string scene_entry_list(const std::vector<const char*>& folders) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const char* folder : folders) entries.emplace_back(folder, std::string(folder) + "/model.gltf");
  return scene_entries(entries);
}

// The image files of the downloads, each of which gives a texture of its own.
const std::vector<std::string> kImageFiles = {"projects/ka/knot.png", "projects/kb/knot.png", "projects/kc/other.png"};

// An earlier build named every record of a file "model.gltf/..." and gave each
// name to the first file that made it: files whose meshes and images have names
// of their own each drew as themselves, in either order of their entries, and a
// name two files hold drew the first's. A project it saved draws the same here,
// says only the names both files hold, and its save names each file's own path.
TEST_F(ModelFilesProjectTest, EachRendererDrawsItsOwnFileAfterASaveAndAReload) {
  struct Row {
    const char* what;
    std::string resources;
    std::vector<std::string> named;                          // as the saved graph names them
    std::vector<std::string> albedo;                         // their albedo textures, as saved
    std::vector<std::pair<std::string, uint32_t>> expected;  // named and drawn after the open
    std::vector<std::pair<std::string, std::string>> textured;  // albedo named, and the file drawn
    std::size_t repointed;                                      // parameters said re-pointed
    std::string shared;  // the start of the line saying the names both files hold ("": none said)
  };
  std::vector<Row> rows = {
      {"two files named by their paths",
       kBoth,
       {"projects/ka/model.gltf/mesh/0/knot", "projects/kb/model.gltf/mesh/0/knot"},
       {},
       {{"projects/ka/model.gltf/mesh/0/knot", 16}, {"projects/kb/model.gltf/mesh/0/knot", 36}},
       {},
       0,
       "Model files <projects/ka/model.gltf> and <projects/kb/model.gltf> both hold <model.gltf/mesh/0/knot> and 1 "
       "more name of <model.gltf/...>: those lead to <projects/ka/model.gltf>"},
      {"an earlier build's names of two files",
       kBoth,
       {"model.gltf/mesh/0/knot", "model.gltf/mesh/0/knot"},
       {"model.gltf/images/0/knot.png", "model.gltf/images/0/knot.png"},
       {{"projects/ka/model.gltf/mesh/0/knot", 16}, {"projects/ka/model.gltf/mesh/0/knot", 16}},
       {{"projects/ka/model.gltf/images/0/knot.png", "projects/ka/knot.png"},
        {"projects/ka/model.gltf/images/0/knot.png", "projects/ka/knot.png"}},
       4,
       "Model files <projects/ka/model.gltf> and <projects/kb/model.gltf> both hold <model.gltf/mesh/0/knot>"},
      {"a name of the path's form, its file alone",
       scene_entries({{"projects/kb/model.gltf", "projects/kb/model.gltf"}}),
       {"projects/kb/model.gltf/mesh/0/knot"},
       {},
       {{"projects/kb/model.gltf/mesh/0/knot", 36}},
       {},
       0,
       ""},
  };
  // Two files whose meshes and images have names of their own, in both orders:
  // each name leads to the one file that holds it.
  for (const auto& order : {std::vector<const char*>{"projects/ka", "projects/kc"},
                            std::vector<const char*>{"projects/kc", "projects/ka"}}) {
    rows.push_back({"an earlier build's names of two files whose meshes and images differ",
                    scene_entry_list(order),
                    {"model.gltf/mesh/0/knot", "model.gltf/mesh/0/othermesh"},
                    {"model.gltf/images/0/knot.png", "model.gltf/images/0/other.png"},
                    {{"projects/ka/model.gltf/mesh/0/knot", 16}, {"projects/kc/model.gltf/mesh/0/othermesh", 25}},
                    {{"projects/ka/model.gltf/images/0/knot.png", "projects/ka/knot.png"},
                     {"projects/kc/model.gltf/images/0/other.png", "projects/kc/other.png"}},
                    4,
                    ""});
  }
  // Two files of one mesh name, the one without an image listed first: the mesh
  // is the first's, the image the only one there is.
  rows.push_back({"an earlier build's names of two files, the first without the image",
                  scene_entry_list({"projects/kd", "projects/ka"}),
                  {"model.gltf/mesh/0/knot"},
                  {"model.gltf/images/0/knot.png"},
                  {{"projects/kd/model.gltf/mesh/0/knot", 9}},
                  {{"projects/ka/model.gltf/images/0/knot.png", "projects/ka/knot.png"}},
                  2,
                  "Model files <projects/kd/model.gltf> and <projects/ka/model.gltf> both hold "
                  "<model.gltf/mesh/0/knot>: the name leads to <projects/kd/model.gltf>"});
  int opened = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SCOPED_TRACE(row.resources);
    project_set_current(project_);
    const std::string graph = graph_naming(row.named, row.albedo);
    log_.clear();
    open("first" + std::to_string(opened++), row.resources, graph);
    EXPECT_EQ(drawn(), row.expected) << log_text();
    EXPECT_EQ(textured(kImageFiles), row.textured) << log_text();
    if (row.repointed > 0) {
      EXPECT_NE(log_text().find(std::to_string(row.repointed) + " parameters of <first" + std::to_string(opened - 1) +
                                "> named a mesh"),
                std::string::npos)
          << log_text();
    } else {
      EXPECT_EQ(log_text().find("named a mesh or an image by a name two model files share"), std::string::npos);
    }
    if (row.shared.empty()) {
      EXPECT_EQ(log_text().find(" both hold "), std::string::npos) << log_text();
    } else {
      EXPECT_EQ(log_.count(row.shared), 1u) << log_text();
    }
    EXPECT_EQ(log_text().find("which is not loaded"), std::string::npos) << log_text();
    // What the open saves reopens as it is, and saves the same again.
    const std::string saved = graph_to_text();
    open("again" + std::to_string(opened++), row.resources, saved);
    EXPECT_EQ(drawn(), row.expected);
    EXPECT_EQ(textured(kImageFiles), row.textured);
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
