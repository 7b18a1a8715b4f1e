#include <gtest/gtest.h>

#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json.h"
#include "fake_nodes.h"
#include "engine/graph/variables_startup.h"
#include "system/cmdline.h"

namespace {

void set_args(std::vector<const char*> args) {
  args.insert(args.begin(), "kestrune");
  cmdlineSet(static_cast<int>(args.size()), args.data());
}

class StartupVariablesTest : public fake::GraphFixture {
 protected:
  void TearDown() override {
    set_args({});
    fake::GraphFixture::TearDown();
  }
};

TEST_F(StartupVariablesTest, LoadsTheCurrentProjectsFileAndMakesSureGlobalsExists) {
  testenv::write_text_file(asset("projects/test/variables.json"),
                           R"({"branch_name": "", "open": true, "children": [
                                {"branch_name": "camera", "variables": [{"name": "fov", "type": 0, "value": {"v": 60}}]}]})");
  startup_load_variables();
  CvarTreeNode* camera = CvarTreeFindBranch("camera", kCvarGlobalRoot);
  ASSERT_NE(camera, nullptr);
  EXPECT_FLOAT_EQ(CvarTreeNodeFindCvar("fov", camera)->value[0], 60);
  EXPECT_NE(CvarTreeFindBranch("globals", kCvarGlobalRoot), nullptr);
  EXPECT_EQ(CvarTreeCurrent(), CvarTreeGlobalRoot());
}

TEST_F(StartupVariablesTest, WithoutAFileGlobalsStillExistsAndEveryProjectReceivesTheTree) {
  startup_load_variables();
  EXPECT_NE(CvarTreeFindBranch("globals", kCvarGlobalRoot), nullptr);
  Project* second = project_create("second");
  project_list().push_back(second);
  set_args({"-ui"});
  startup_register_save_variables();
  run_exit_callbacks_for_all_projects();
  std::string expected = CvarTreeToJsonString(CvarTreeGlobalRoot());
  EXPECT_EQ(testenv::read_text_file(asset("projects/test/variables.json")), expected);
  EXPECT_EQ(testenv::read_text_file(asset("projects/second/variables.json")), expected);
  EXPECT_NE(expected.find("\"globals\""), std::string::npos);
}

TEST_F(StartupVariablesTest, PlayerAndRecordRunsRegisterNoSaver) {
  for (std::vector<const char*> args : {std::vector<const char*>{}, std::vector<const char*>{"-record"}}) {
    set_args(args);
    startup_register_save_variables();
    EXPECT_TRUE(exit_callbacks().empty()) << args.size();
  }
  run_exit_callbacks_for_all_projects();
  EXPECT_FALSE(std::filesystem::exists(asset("projects/test/variables.json")));
}

}  // namespace
