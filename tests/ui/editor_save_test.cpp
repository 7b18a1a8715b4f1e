// The editor's exit save: a copy of a bundled project loaded as an editor run
// loads it, saved by the exit callbacks, gives back its graph component by
// component (a component of a type no build knows included), with its resource
// and editor state files; the global gradients are written once, after the last
// project, from every project's registry; a player run writes nothing.
#include "ui/editor_save.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "engine/graph/graph_file.h"
#include "engine/graph/kept_component.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "support/project_test_util.h"
#include "support/source_assets.h"
#include "support/test_env.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "ui/editor_flags.h"
#include "ui/ui_state_file.h"
#include "support/process_state.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void set_command_line(bool editor) {
  static const char* const editor_args[] = {"kestrune", "-project", "opening", "-ui"};
  static const char* const player_args[] = {"kestrune", "-project", "opening"};
  if (editor) {
    cmdlineSet(4, editor_args);
  } else {
    cmdlineSet(3, player_args);
  }
}

// The graph document with every id replaced by what it stands for: a component
// by its uuid, an output by its component's uuid and its place among the
// component's outputs. Two saves of the same graph are then equal whatever ids
// each run handed out.
json normalise(json doc) {
  std::map<int64_t, std::string> names;
  for (const json& c : doc["components"]) {
    const std::string uuid = std::to_string(c.value("uuid", int64_t{0}));
    names[c["id"].get<int64_t>()] = "component " + uuid;
    int k = 0;
    for (const json& o : c.value("outputs", json::array())) {
      names[o["id"].get<int64_t>()] = "output " + uuid + "/" + std::to_string(k++);
    }
  }
  auto name_of = [&](const json& id) -> json {
    auto it = names.find(id.get<int64_t>());
    return it == names.end() ? json("dangling " + id.dump()) : json(it->second);
  };
  for (json& c : doc["components"]) {
    c["id"] = name_of(c["id"]);
    if (c.contains("parent_id")) c["parent_id"] = c["parent_id"] == 0 ? json("none") : name_of(c["parent_id"]);
    for (json& o : c["outputs"]) o["id"] = name_of(o["id"]);
    for (json& in : c["inputs"]) {
      if (in.contains("outputs")) {
        for (json& id : in["outputs"]) id = name_of(id);
      }
    }
  }
  return doc;
}

class EditorSaveTest : public testenv::LogFolderTest {
 protected:
  void SetUp() override {
    process_state_test_reset();
    dataSetBasePath(dir_.str() + "/assets/");
    set_command_line(true);
    global_project_set(project_create("global"));
  }
  void TearDown() override {
    for (Project* p : project_list()) graphtest::delete_components(p);
    process_state_test_reset();
    set_command_line(false);
  }
  fs::path asset(const std::string& relative) const { return dir_.path() / "assets" / relative; }
  Project* add_project(const std::string& name) {
    Project* p = project_create(name);
    project_list().push_back(p);
    project_set_current(p);
    return p;
  }
  // What uiSetup registers, in its order.
  void register_savers() {
    ui_load_cvar_status();
    exit_callback_add(ui_save_graph_status);
  }
};

TEST_F(EditorSaveTest, ABundledProjectComesBackComponentByComponent) {
  ASSERT_TRUE(testenv::copy_source_asset("projects/opening", asset("")));
  ASSERT_TRUE(testenv::copy_source_asset("projects/global", asset("")));
  // A component of a type no build has, fed by the scene player's first output.
  json original = json::parse(testenv::read_text_file(asset("projects/opening/graph.json")));
  const int64_t feed = original["components"][0]["outputs"][0]["id"].get<int64_t>();
  original["components"].push_back(json{{"id", 9001},
                                        {"type", "FutureNode"},
                                        {"name", "from a later build"},
                                        {"uuid", 77},
                                        {"parent_id", 0},
                                        {"inputs", json::array({json{{"name", "in"}, {"outputs", {feed}}}})},
                                        {"outputs", json::array({json{{"id", 9002}}})},
                                        {"variables", json{{"branch_name", "x"}, {"setting", 3}}}});
  testenv::write_text_file(asset("projects/opening/graph.json"), original.dump(2));

  Project* opening = add_project("opening");
  register_savers();
  ASSERT_TRUE(Load("projects/opening/graph.json"));
  ASSERT_TRUE(resources_load("projects/opening/resources.json"));
  ASSERT_EQ(opening->components->size(), original["components"].size());
  const json resources_before = json::parse(testenv::read_text_file(asset("projects/opening/resources.json")));
  // The save must make these files itself.
  fs::remove(asset("projects/opening/graph.json"));
  fs::remove(asset("projects/opening/resources.json"));

  run_exit_callbacks_for_all_projects();

  EXPECT_NE(log_text().find("Save Graph Status:opening\\n"), std::string::npos) << log_text();
  ASSERT_TRUE(fs::exists(asset("projects/opening/graph.json")));
  ASSERT_TRUE(fs::exists(asset("projects/opening/resources.json")));
  ASSERT_TRUE(fs::exists(asset("projects/opening/ui_state.json")));
  EXPECT_EQ(json::parse(testenv::read_text_file(asset("projects/opening/resources.json"))), resources_before);
  EXPECT_TRUE(json::parse(testenv::read_text_file(asset("projects/opening/ui_state.json"))).contains("windows"));

  const json saved = json::parse(testenv::read_text_file(asset("projects/opening/graph.json")));
  const json a = normalise(original);
  const json b = normalise(saved);
  ASSERT_EQ(a["components"].size(), b["components"].size());
  for (size_t i = 0; i < a["components"].size(); ++i) {
    SCOPED_TRACE(a["components"][i].value("name", std::string("?")));
    EXPECT_EQ(a["components"][i], b["components"][i]);
  }

  // Loaded again, the saved graph has the same components.
  Project* again = add_project("again");
  ASSERT_TRUE(Load("projects/opening/graph.json"));
  ASSERT_EQ(again->components->size(), opening->components->size());
  for (size_t i = 0; i < again->components->size(); ++i) {
    const EngineComponent* x = (*opening->components)[i];
    const EngineComponent* y = (*again->components)[i];
    EXPECT_EQ(x->uuid, y->uuid) << i;
    EXPECT_EQ(x->name, y->name) << i;
  }
  const auto* kept = dynamic_cast<const KeptComponent*>(again->components->back());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->held()["variables"], (json{{"branch_name", "x"}, {"setting", 3}}));
}

TEST_F(EditorSaveTest, TheGlobalGradientsAreWrittenOnceAfterTheLastProject) {
  const fs::path global_file = asset("projects/global/resources.json");
  fs::create_directories(global_file.parent_path());
  Gradient first{{{1, 0, 0, 1, 0}, {0, 0, 1, 1, 1}}, 0, -1};
  Gradient second{{{0, 1, 0, 1, 0.5f}}, 1, -1};
  Gradient replaced{{{0, 0, 0, 1, 0}}, 0, -1};
  Project* a = add_project("a");
  registry_add_gradient("sky", &first);
  registry_add_gradient("shared", &replaced);
  Project* b = add_project("b");
  registry_add_gradient("fire", &second);
  registry_add_gradient("shared", &first);
  for (Project* p : {a, b}) fs::create_directories(asset(p->path));

  project_set_current(a);
  ui_save_graph_status();
  EXPECT_FALSE(fs::exists(global_file)) << "not before the last project's turn";
  project_set_current(b);
  ui_save_graph_status();
  ASSERT_TRUE(fs::exists(global_file));
  const json doc = json::parse(testenv::read_text_file(global_file));
  std::vector<std::string> names;
  for (const json& g : doc["gradient_resources"]) names.push_back(g["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"fire", "shared", "sky"})) << "every project's gradients";
  EXPECT_EQ(doc["gradient_resources"][1]["entries"].size(), 2u) << "a name in a later project wins";
  project_set_current(nullptr);
}

TEST_F(EditorSaveTest, APlayerRunWritesNothing) {
  set_command_line(false);
  Project* p = add_project("quiet");
  fs::create_directories(asset(p->path));
  register_savers();
  run_exit_callbacks_for_all_projects();
  EXPECT_TRUE(fs::is_empty(asset(p->path)));
  EXPECT_FALSE(fs::exists(asset("projects/global/resources.json")));
  EXPECT_EQ(log_text().find("Save Graph Status"), std::string::npos);
}

}  // namespace
