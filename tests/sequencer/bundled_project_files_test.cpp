// The bundled production's files and the golden fixtures hold only members this
// build knows, so a member the readers' tables miss (one their writers write, or
// an earlier build wrote) shows here: each project loads without saying one.
// Every node type is made by a stand-in class, so that no component is kept
// whole and each of its members is looked at, and the parameters the file names
// are made by the load with their ids, so that every timeline track finds its
// parameter and is looked at too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../engine/graph/fake_nodes.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/node_types.h"
#include "engine/graph/resources_file.h"
#include "sequencer/sequencer_file.h"
#include "system/data.h"
#include "system/event_log.h"

namespace bundled_project_files_test {

namespace fs = std::filesystem;

EngineComponent* stand_in(const std::string& name) { return new fake::FakeNode(fake::kValueRow, name, false, false); }

// The project folders under `assets`/projects whose names start with `prefix`
// (the shared folder left out), in name order.
std::vector<std::string> projects_in(const fs::path& assets, const std::string& prefix) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(assets / "projects")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && name != "global" && name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class BundledProjectFilesTest : public fake::GraphFixture {};

TEST_F(BundledProjectFilesTest, HoldOnlyMembersThisBuildKnows) {
  struct Folder {
    fs::path assets;
    std::vector<std::string> projects;
  };
  const fs::path production = testenv::source_dir() / "assets";
  const fs::path golden = testenv::source_dir() / "tests" / "golden";
  const Folder folders[] = {{production, projects_in(production, "")}, {golden, projects_in(golden, "fixture_")}};
  ASSERT_GE(folders[0].projects.size(), 9u);
  ASSERT_GE(folders[1].projects.size(), 7u);
  for (const Folder& folder : folders) {
    for (const std::string& name : folder.projects) {
      SCOPED_TRACE(name);
      TearDown();
      SetUp();
      log_.clear();
      for (int32_t row = 0; row < kNodeTypeCount; ++row) {
        if (node_type_entry(row)->node_class) node_types_test_set_factory(row, stand_in);
      }
      dataSetBasePath(folder.assets.string() + "/");
      Project* project = project_create(name);
      project_list().push_back(project);
      project_set_current(project);
      const std::string path = project->path;
      EXPECT_TRUE(resources_load(path + "/resources.json"));
      if (fs::exists(folder.assets / "projects/global/resources.json")) {
        EXPECT_TRUE(gradient_resources_load("projects/global/resources.json"));
      }
      ASSERT_TRUE(Load(path + "/graph.json"));
      EXPECT_NE(CvarTreeLoad(path + "/variables.json"), nullptr);
      ASSERT_TRUE(SequencerManager::Load(path + "/sequencer.json"));

      const std::string log = log_text();
      EXPECT_EQ(log.find("this build does not know"), std::string::npos) << log;
      EXPECT_EQ(event_log_buffer().text.find("this build does not know"), std::string::npos);
      // What the walks must have reached: every component built, every entry of
      // the timeline and every track resolved.
      EXPECT_EQ(log.find("Kept component"), std::string::npos);
      EXPECT_EQ(log.find("No component with UUID"), std::string::npos);
      EXPECT_EQ(log.find("Variable with UUID"), std::string::npos);
      EXPECT_NE(log.find("Created component"), std::string::npos);
    }
  }
}

}  // namespace bundled_project_files_test
