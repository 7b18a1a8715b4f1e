// The editor state file: the renderer viewport's "BBox" choice is written into and
// read back from "{0}/ui_state.json"; other keys of the file survive a write, and
// a missing, malformed or mistyped file leaves the current choice as it is.
#include "ui/ui_state_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/graph/project.h"
#include "engine/renderer/wireframe_overlay.h"
#include "support/test_env.h"
#include "system/data.h"

namespace {

namespace fs = std::filesystem;

class UiStateFileTest : public testenv::LogFolderTest {
 protected:
  void SetUp() override {
    dataTestReset();
    dataSetBasePath(dir_.str() + "/assets/");
    project_test_reset();
    wireframe_overlay_test_reset();
    fs::create_directories(dir_.path() / "assets/projects/demo");
    path_ = (dir_.path() / "assets/projects/demo/ui_state.json").string();
  }
  void TearDown() override {
    project_test_reset();
    wireframe_overlay_test_reset();
    dataTestReset();
  }
  std::string path_;
};

TEST_F(UiStateFileTest, EveryChoiceSurvivesAWriteAndARead) {
  for (int32_t mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    viewport_bbox_mode() = mode;
    ASSERT_TRUE(ui_state_write(path_));
    viewport_bbox_mode() = (mode + 1) % 3;
    EXPECT_EQ(ui_state_read(path_), UiStateRead::Read);
    EXPECT_EQ(viewport_bbox_mode(), mode);
  }
  const nlohmann::json written = nlohmann::json::parse(testenv::read_text_file(path_));
  EXPECT_EQ(written["rendering"]["bbox"], 2);
}

TEST_F(UiStateFileTest, AWriteKeepsTheOtherKeysOfTheFile) {
  testenv::write_text_file(path_, R"({"opengl": {"debug": true}, "rendering": {"bbox": 2, "main": 7},
                                      "windows": {"logger": false}})");
  viewport_bbox_mode() = 0;
  ASSERT_TRUE(ui_state_write(path_));
  const nlohmann::json written = nlohmann::json::parse(testenv::read_text_file(path_));
  EXPECT_EQ(written["rendering"]["bbox"], 0);
  EXPECT_EQ(written["rendering"]["main"], 7);
  EXPECT_EQ(written["opengl"]["debug"], true);
  EXPECT_EQ(written["windows"]["logger"], false);
}

TEST_F(UiStateFileTest, AMalformedFileIsReplacedByAWellFormedOne) {
  testenv::write_text_file(path_, "{\"rendering\": {\"bbox\": 1,");
  viewport_bbox_mode() = 1;
  ASSERT_TRUE(ui_state_write(path_));
  const nlohmann::json written = nlohmann::json::parse(testenv::read_text_file(path_));
  EXPECT_EQ(written, nlohmann::json::parse(R"({"rendering": {"bbox": 1}})"));
}

TEST_F(UiStateFileTest, AFailedWriteKeepsTheOldFile) {
  testenv::write_text_file(path_, R"({"rendering": {"bbox": 1}})");
  viewport_bbox_mode() = 0;
  dataTestFailWrites(true);
  EXPECT_FALSE(ui_state_write(path_));
  dataTestFailWrites(false);
  EXPECT_EQ(testenv::read_text_file(path_), R"({"rendering": {"bbox": 1}})");
  EXPECT_NE(log_text().find("Failed to write <" + path_), std::string::npos);
}

TEST_F(UiStateFileTest, BadFilesLeaveTheChoiceAsItIs) {
  struct Case {
    const char* name;
    const char* text;  // null: no file
    UiStateRead result;
    const char* logged;
  };
  const Case cases[] = {
      {"no file", nullptr, UiStateRead::Missing, nullptr},
      {"no rendering object", R"({"windows": {}})", UiStateRead::Read, nullptr},
      {"no bbox key", R"({"rendering": {"main": 3}})", UiStateRead::Read, nullptr},
      {"top-level null", "null", UiStateRead::Read, nullptr},
      {"truncated", R"({"rendering": {"bbox": 0)", UiStateRead::Failed, "Failed:"},
      {"empty file", "", UiStateRead::Failed, "Failed:"},
      {"top-level array", "[0, 1]", UiStateRead::Failed, "not a JSON object"},
      {"rendering is a number", R"({"rendering": 0})", UiStateRead::Failed, "is not an object"},
      {"bbox is a string", R"({"rendering": {"bbox": "None"}})", UiStateRead::Failed, "is not an integer"},
      {"bbox is a float", R"({"rendering": {"bbox": 0.5}})", UiStateRead::Failed, "is not an integer"},
      {"bbox too large", R"({"rendering": {"bbox": 3}})", UiStateRead::Failed, "is not 0, 1 or 2"},
      {"bbox negative", R"({"rendering": {"bbox": -1}})", UiStateRead::Failed, "is not 0, 1 or 2"},
      {"nesting too deep", nullptr, UiStateRead::Failed, "Failed:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(path_, ec);
    if (c.text) {
      testenv::write_text_file(path_, c.text);
    } else if (std::string(c.name) == "nesting too deep") {
      testenv::write_text_file(path_, std::string(5000, '[') + std::string(5000, ']'));
    }
    log_.clear();
    viewport_bbox_mode() = 1;
    EXPECT_EQ(ui_state_read(path_), c.result);
    EXPECT_EQ(viewport_bbox_mode(), 1);
    if (c.logged) {
      EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
      EXPECT_NE(log_text().find(path_), std::string::npos) << "the path is named";
    }
  }
}

TEST_F(UiStateFileTest, StartUpReadsTheCurrentProjectAndItsExitCallbackWritesIt) {
  Project* other = project_create("other");
  Project* demo = project_create("demo");
  project_list() = {other, demo};
  project_set_current(demo);
  testenv::write_text_file(path_, R"({"rendering": {"bbox": 0}})");

  ui_load_cvar_status();
  EXPECT_EQ(viewport_bbox_mode(), 0);
  EXPECT_NE(log_text().find("Loading ui_state.json file from " + path_), std::string::npos);
  ASSERT_EQ(exit_callbacks().size(), 1u);

  // At exit every listed project gets the current choice.
  viewport_bbox_mode() = 1;
  fs::create_directories(dir_.path() / "assets/projects/other");
  run_exit_callbacks_for_all_projects();
  for (const char* name : {"demo", "other"}) {
    SCOPED_TRACE(name);
    const fs::path written = dir_.path() / "assets/projects" / name / "ui_state.json";
    EXPECT_EQ(nlohmann::json::parse(testenv::read_text_file(written))["rendering"]["bbox"], 1);
  }
}

TEST_F(UiStateFileTest, StartUpWithoutAFileKeepsTheDefaultAndStillSavesAtExit) {
  Project* demo = project_create("demo");
  project_list() = {demo};
  project_set_current(demo);
  viewport_bbox_mode() = 2;

  ui_load_cvar_status();
  EXPECT_EQ(viewport_bbox_mode(), 2);
  EXPECT_NE(log_text().find("Failed to load file. Using Defaults"), std::string::npos);
  ASSERT_EQ(exit_callbacks().size(), 1u);
  exit_callbacks()[0]();
  EXPECT_EQ(nlohmann::json::parse(testenv::read_text_file(path_))["rendering"]["bbox"], 2);
}

}  // namespace
