/*
 * Tests how the tree of parameters is loaded at startup and saved with the projects. The load
 * reads one project's variables.json into a single global tree and adds a globals branch; a save
 * then writes that tree to the listed projects, provided the file entry is registered and the
 * command line has -ui. A project file that differs from the tree is reported after the load and
 * copied aside by the first save, so the order of load, report and save matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include "engine/graph/cvar.h"
#include "engine/graph/cvar_json.h"
#include "engine/graph/project_files.h"
#include "engine/graph/variables_startup.h"
#include "fake_nodes.h"
#include "system/cmdline.h"
#include "system/event_log.h"

namespace {

// Puts the program name in slot 0, so callers list just the switches.
void set_args(std::vector<const char*> args) {
  args.insert(args.begin(), "kestrune");
  cmdlineSet(static_cast<int>(args.size()), args.data());
}

class StartupVariablesTest : public fake::GraphFixture {
 protected:
  // The command line outlives a test, and a -ui left in it would let a later test save.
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
  // The file has no such branch, so the load itself must have added it.
  EXPECT_NE(CvarTreeFindBranch("globals", kCvarGlobalRoot), nullptr);
  EXPECT_EQ(CvarTreeCurrent(), CvarTreeGlobalRoot());
}

TEST_F(StartupVariablesTest, WithoutAFileGlobalsStillExistsAndEveryProjectReceivesTheTree) {
  startup_load_variables();
  EXPECT_NE(CvarTreeFindBranch("globals", kCvarGlobalRoot), nullptr);
  Project* second = project_create("second");
  project_list().push_back(second);
  project_files_set({variables_file_entry()});
  set_args({"-ui"});
  // An empty result means no failure was reported, not that a file was written, so the files are
  // read back below.
  EXPECT_TRUE(project_files_save(project_list()).empty());
  std::string expected = CvarTreeToJsonString(CvarTreeGlobalRoot());
  EXPECT_EQ(testenv::read_text_file(asset("projects/test/variables.json")), expected);
  EXPECT_EQ(testenv::read_text_file(asset("projects/second/variables.json")), expected);
  // Without this check, the comparisons above would also pass for a tree that lacks the branch.
  EXPECT_NE(expected.find("\"globals\""), std::string::npos);
}

// An entry the tree cannot hold (a type this build does not know, naming no
// parameter) is said at the load, with the count and the first, not dropped by
// the next save without a word.
TEST_F(StartupVariablesTest, EntriesOfATypeThisBuildDoesNotKnowAreSaidAtTheLoad) {
  // Type 0 is known, 99 and 98 are not, so the expected count is 2 and the first one named is
  // camera/future. The known entry beside them must still load.
  testenv::write_text_file(asset("projects/test/variables.json"),
                           R"({"branch_name": "", "children": [{"branch_name": "camera", "variables": [
                                {"name": "fov", "type": 0, "value": {"v": 60}},
                                {"name": "future", "type": 99, "value": {"v": 1}},
                                {"name": "later", "type": 98, "value": {"v": 2}}]}]})");
  startup_load_variables();
  EXPECT_NE(CvarTreeNodeFindCvar("fov", CvarTreeFindBranch("camera", kCvarGlobalRoot)), nullptr);
  const std::string said = "2 parameter entries this build cannot hold (of a type it does not know) are left out "
                           "of its next save; the first: <camera/future>";
  EXPECT_NE(log_text().find(said), std::string::npos) << log_text();
  EXPECT_NE(event_log_buffer().text.find(said), std::string::npos);
}

TEST_F(StartupVariablesTest, OnlyTheEditorSaves) {
  // The rows are an empty command line and one with a switch other than -ui. The number of
  // switches, 0 or 1, tells them apart in a failure message.
  for (std::vector<const char*> args : {std::vector<const char*>{}, std::vector<const char*>{"-record"}}) {
    set_args(args);
    project_files_set({variables_file_entry()});
    EXPECT_TRUE(project_files_save(project_list()).empty());
    EXPECT_FALSE(std::filesystem::exists(asset("projects/test/variables.json"))) << args.size();
  }
}

TEST_F(StartupVariablesTest, TheTreeIsReadFromTheFolderTheProjectIsLoadedFrom) {
  testenv::write_text_file(asset("projects/test/variables.json"),
                           R"({"branch_name": "", "children": [{"branch_name": "own", "variables": []}]})");
  testenv::write_text_file(asset("projects/test/backup_202401010000/variables.json"),
                           R"({"branch_name": "", "children": [{"branch_name": "backed_up", "variables": []}]})");
  // Both folders hold a file with a different branch, so the branch found afterwards tells which
  // one was read.
  project_->load_path = "projects/test/backup_202401010000";
  startup_load_variables();
  EXPECT_NE(CvarTreeFindBranch("backed_up", kCvarGlobalRoot), nullptr);
  EXPECT_EQ(CvarTreeFindBranch("own", kCvarGlobalRoot), nullptr);
}

// Every project receives the one tree; a project's own file that holds other
// parameters is not lost: said at open, before any save, with the name of the
// copy, and kept beside it by the first save (a malformed one as ".refused", as
// every project file is).
TEST_F(StartupVariablesTest, AProjectsOwnFileThatDiffersFromTheTreeIsKeptBesideIt) {
  const std::string read =
      R"({"branch_name": "", "children": [{"branch_name": "camera", "variables": [{"name": "fov", "type": 0, "value": {"v": 60}}]}]})";
  struct Project_ {
    const char* name;
    const char* text;  // nullptr: no file
    const char* kept;  // the kept copy's name, nullptr for none
  } projects[] = {
      {"same", nullptr, nullptr},  // its file is written first below, as the tree writes it
      {"other", R"({"branch_name": "", "children": [{"branch_name": "mine", "variables": []}]})",
       "variables.json.replaced"},
      {"malformed", "{ not json", "variables.json.refused"},
      {"none", nullptr, nullptr},
      {"test", nullptr, nullptr},  // the last listed: the tree is read from its file
  };
  // The list is rebuilt so that the project whose file feeds the tree comes last, behind projects
  // with matching, differing, malformed and absent files.
  project_list().clear();
  for (const Project_& p : projects) {
    project_list().push_back(std::string(p.name) == "test" ? project_ : project_create(p.name));
    if (p.text) testenv::write_text_file(asset(std::string("projects/") + p.name + "/variables.json"), p.text);
  }
  testenv::write_text_file(asset("projects/test/variables.json"), read);
  // The load goes by the current project, not by the first in the list.
  project_set_current(project_);
  startup_load_variables();
  // Written after the load because it has to match the whole tree, including the globals branch
  // that the load adds. Written earlier, it would count as differing.
  testenv::write_text_file(asset("projects/same/variables.json"), CvarTreeToJsonString(CvarTreeGlobalRoot()));
  // And a copy an earlier run kept is kept too.
  testenv::write_text_file(asset("projects/other/variables.json.replaced"), "an earlier run's");

  // Runs before the save, while the projects' own files are still in place to be compared with the
  // tree.
  variables_keep_differing(project_list());
  for (const char* said : {"Project <other>: <", "Project <malformed>: <"}) {
    EXPECT_NE(log_text().find(said), std::string::npos) << said;
    EXPECT_NE(event_log_buffer().text.find(said), std::string::npos) << said;
  }
  // Each names the copy the exit save will make.
  EXPECT_NE(log_text().find("keeps the file as <" + asset("projects/other/variables.json.replaced.2").string() +
                            "> before it writes"),
            std::string::npos)
      << log_text();
  EXPECT_NE(log_text().find("keeps it as <" + asset("projects/malformed/variables.json.refused").string() +
                            "> before it writes"),
            std::string::npos);
  EXPECT_EQ(log_text().find("Project <same>: <"), std::string::npos);
  // This file also differs from the tree's text, as it has no globals branch, but the tree was
  // read from it, so its parameters are not lost and no copy is needed.
  EXPECT_EQ(log_text().find("Project <test>: <"), std::string::npos);

  project_files_set({variables_file_entry()});
  set_args({"-ui"});
  EXPECT_TRUE(project_files_save(project_list()).empty());
  const std::string tree = CvarTreeToJsonString(CvarTreeGlobalRoot());
  for (const Project_& p : projects) {
    SCOPED_TRACE(p.name);
    const std::filesystem::path folder = asset(std::string("projects/") + p.name);
    EXPECT_EQ(testenv::read_text_file(folder / "variables.json"), tree);
    if (p.kept) {
      // For the project named other, the plain copy name is already taken by the earlier run's
      // file, so the new copy gets the suffix .2. The malformed file finds its name free and takes
      // it unchanged.
      const std::filesystem::path kept =
          std::string(p.name) == "other" ? folder / (std::string(p.kept) + ".2") : folder / p.kept;
      EXPECT_EQ(testenv::read_text_file(kept), p.text);
    }
  }
  EXPECT_EQ(testenv::read_text_file(asset("projects/other/variables.json.replaced")), "an earlier run's");
  EXPECT_FALSE(std::filesystem::exists(asset("projects/same/variables.json.replaced")));
  EXPECT_FALSE(std::filesystem::exists(asset("projects/test/variables.json.replaced")));
  // The next save keeps nothing more.
  EXPECT_TRUE(project_files_save(project_list()).empty());
  // After the first save the project's file equals the tree, so a second save finds no difference
  // and the numbering stops at .2.
  EXPECT_FALSE(std::filesystem::exists(asset("projects/other/variables.json.replaced.3")));
}

}  // namespace
