// The editor's export prompt for the material node: the button opens the path
// prompt pre-filled in the asset folder; a confirmed path is checked and the node's
// branch written there; a refused path is logged and nothing is written.
#include "ui/material_export_prompt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "fx/scene/materialnode.h"
#include "headless_ui.h"
#include "support/test_env.h"
#include "system/data.h"
#include "system/process_state.h"
#include "ui/path_prompt.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a project of its own and an asset folder inside the test's folder. The tests
// press the button through the parameter tree, then answer the prompt by calling its functions
// directly, so no UI input is involved.
class MaterialExportPromptTest : public testenv::LogFolderTest {
 protected:
  void SetUp() override {
    process_state_release();
    // The trailing slash matters, because the tests append file names straight to the base path.
    dataSetBasePath(dir_.str() + "/assets/");
    fs::create_directories(dir_.path() / "assets");
    project_ = project_create("p");
    project_list().push_back(project_);
    project_set_current(project_);
    material_export_prompt_install();
  }
  void TearDown() override {
    // The nodes are deleted first, while the project that lists them can still be reached; the
    // list is cleared so no freed pointer stays in it.
    for (EngineComponent* c : *project_->components) delete c;
    project_->components->clear();
    process_state_release();
  }
  // The component list owns the node and TearDown deletes it. A test that deletes one itself must
  // take it out of the list first.
  materialnode* node(const std::string& name) {
    auto* n = new materialnode(name);
    project_->components->push_back(n);
    graph_structure_changed();
    return n;
  }
  // The export button as the editor presses it.
  static void press_export(materialnode* n) {
    // The button is found by its label, so renaming it fails here. A failed ASSERT leaves only
    // this helper, and the calling test goes on.
    Cvar* button = CvarTreeNodeFindCvar("Export to JSON", n->GetCvarTree());
    ASSERT_NE(button, nullptr);
    CvarTreeNotifyOwner(n->GetCvarTree(), button);
  }
  // Counts regular files at any depth. Overwriting a file or making an empty folder leaves the
  // count unchanged, so those need checks of their own.
  std::size_t files_in(const fs::path& folder) const {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) count += entry.is_regular_file();
    return count;
  }

  Project* project_ = nullptr;
};

TEST_F(MaterialExportPromptTest, TheButtonOpensThePromptAndSaveWritesTheBranch) {
  materialnode* mat = node("Shiny");
  press_export(mat);
  ASSERT_TRUE(path_prompt_pending());
  EXPECT_EQ(path_prompt_text(), dataBasePath() + "Shiny.mat.json") << "pre-filled in the asset folder";
  EXPECT_NE(path_prompt_title().find("Shiny"), std::string::npos);

  // The modal draws while it waits, without changing anything.
  {
    // The UI lives only in this block, so the pending check after it shows that the prompt
    // outlasts the ImGui context.
    uitest::HeadlessUi ui;
    for (int f = 0; f < 2; ++f) ui.frame([] { path_prompt_draw(); });
  }
  EXPECT_TRUE(path_prompt_pending());

  // "Save" with the proposed text, a path relative to the working folder.
  path_prompt_accept(path_prompt_text());
  EXPECT_FALSE(path_prompt_pending());
  const fs::path written = fs::absolute(dataBasePath() + "Shiny.mat.json");
  ASSERT_TRUE(fs::exists(written)) << log_text();
  // The file must equal the node's serialized tree exactly, not merely parse to the same values.
  EXPECT_EQ(testenv::read_text_file(written), CvarTreeToJsonString(mat->GetCvarTree()));

  // Another place the user types, outside the asset folder.
  press_export(mat);
  const fs::path elsewhere = dir_.path() / "exports";
  // The folder has to exist beforehand, since an export into a missing one is refused.
  fs::create_directories(elsewhere);
  path_prompt_accept((elsewhere / "copy.mat.json").string());
  EXPECT_TRUE(fs::exists(elsewhere / "copy.mat.json"));

  // Cancelling writes nothing.
  const std::size_t before = files_in(dir_.path());
  press_export(mat);
  path_prompt_cancel();
  EXPECT_FALSE(path_prompt_pending());
  EXPECT_EQ(files_in(dir_.path()), before);
}

TEST_F(MaterialExportPromptTest, RefusedPathsAreLoggedAndNothingIsWritten) {
  materialnode* mat = node("Mat");
  // A folder with the right ending gets past the name check, so the refusal has to come from its
  // being a folder.
  fs::create_directories(dir_.path() / "folder.mat.json");
  testenv::write_text_file(dir_.path() / "graph.json", "{}");
  struct Case {
    std::string path;
    const char* reason;
  };
  const std::string base = dir_.str();
  // Each path is paired with a part of the reason expected in the log. A name that is only the
  // ending, ".mat.json", is refused like a wrong ending.
  const std::vector<Case> cases = {
      {"", "no path given"},
      {base + "/graph.json", "must end with"},
      {base + "/.mat.json", "must end with"},
      {base + "/missing/x.mat.json", "does not exist"},
      {base + "/folder.mat.json", "names a folder"},
      {base + "/bad\nname.mat.json", "control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t before = files_in(dir_.path());
    press_export(mat);
    ASSERT_TRUE(path_prompt_pending());
    path_prompt_accept(c.path);
    EXPECT_EQ(files_in(dir_.path()), before) << "nothing written";
    const std::string log = log_text();
    // The log quotes the path as given between angle brackets, so the empty path reads "<>" and
    // the line break appears unescaped.
    EXPECT_NE(log.find("Refusing to export the material to <" + c.path + ">"), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
  }
  // Catches an overwrite of the existing file, which the file counts above cannot see.
  EXPECT_EQ(testenv::read_text_file(dir_.path() / "graph.json"), "{}");
  EXPECT_FALSE(fs::exists(dir_.path() / "missing")) << "no folder is made";
}

TEST_F(MaterialExportPromptTest, ANodeDeletedWhileThePromptIsOpenIsNotWritten) {
  materialnode* mat = node("Gone");
  press_export(mat);
  ASSERT_TRUE(path_prompt_pending());
  // Removed from the list before the delete, or TearDown would delete it a second time.
  std::erase(*project_->components, static_cast<EngineComponent*>(mat));
  delete mat;
  // This path would be accepted for a live node (right ending, existing folder), so only the
  // missing node can cause the refusal.
  const fs::path target = dir_.path() / "gone.mat.json";
  path_prompt_accept(target.string());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_NE(log_text().find("the material node is gone"), std::string::npos);
}

}  // namespace
