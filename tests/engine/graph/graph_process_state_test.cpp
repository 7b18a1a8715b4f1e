// The graph modules keep what they remember in the process state: the release
// (the end of the program, every fixture's reset) puts each back to its start,
// with no reset of its own to call.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/graph/cvar.h"
#include "engine/graph/project.h"
#include "engine/graph/project_files.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "support/process_state_cases.h"
#include "system/process_state.h"

namespace {

std::string no_name(const Material*) { return "m"; }
void no_import(const std::string&) {}

TEST(GraphProcessState, EveryModuleIsBackAtItsStartAfterTheRelease) {
  const ProcessStateCase cases[] = {
      {"project list and current project",
       [] {
         project_list().push_back(project_create("a"));
         project_set_current(project_list().back());
       },
       [] {
         return project_list().empty() && rendered_project() == nullptr && current_registry() == nullptr &&
                current_components() == nullptr;
       }},
      {"global project", [] { global_project_set(project_create("global")); },
       [] { return global_project() == nullptr; }},
      {"project files", [] { project_files_set({ProjectFileEntry{}}); }, [] { return project_files().empty(); }},
      {"parameter tree",
       [] {
         CvarTreePushBranch("branch", kCvarGlobalRoot, nullptr);
         Cvar* loaded = new Cvar;  // as a load makes one for a parameter no node declared yet
         loaded->name = "loaded";
         loaded->loader_owned = true;
         CvarTreeGlobalRoot()->parameters.push_back(loaded);
       },
       [] {
         const CvarTreeNode* root = CvarTreeGlobalRoot();
         return root->children.empty() && root->parameters.empty() && CvarTreeCurrent() == root;
       }},
      {"material hooks", [] { cvar_material_hooks().material_name = no_name; },
       [] { return cvar_material_hooks().material_name == nullptr; }},
      {"loader hooks", [] { resource_load_hooks().gltf_import = no_import; },
       [] { return resource_load_hooks().gltf_import == nullptr; }},
  };
  process_state_release();
  ASSERT_NO_FATAL_FAILURE(process_state_cases_change(cases));
  process_state_release();
  process_state_cases_expect_at_start(cases);
}

// The projects go with their registries and the records those own: a record's
// release runs at the release of the module state (under the leak checker, the
// projects themselves must go too).
TEST(GraphProcessState, TheReleaseFreesTheProjectsWithTheirRecords) {
  process_state_release();
  Project* listed = project_create("listed");
  Project* global = project_create("global");
  project_list().push_back(listed);
  project_list().push_back(global);  // listed and global at once: freed once
  global_project_set(global);
  GradientResource* record = registry_add_gradient_to(listed->registry, "g", nullptr);
  ASSERT_NE(record, nullptr);
  record->owned_gradient = std::make_unique<Gradient>();
  process_state_release();
  EXPECT_TRUE(project_list().empty());
  EXPECT_EQ(global_project(), nullptr);
}

// A tree emptied mid-run (a test loading into an empty tree) is a new tree whose
// root is current; the parameters the components own are let go, not freed.
TEST(GraphProcessState, ClearingTheTreeKeepsTheComponentsParameters) {
  process_state_release();
  Cvar owned;
  owned.name = "owned";
  CvarTreeNode* branch = CvarTreePushBranch("node", kCvarGlobalRoot, nullptr);
  ASSERT_NE(branch, nullptr);
  branch->parameters.push_back(&owned);
  CvarTreeClear();
  EXPECT_TRUE(CvarTreeGlobalRoot()->children.empty());
  EXPECT_EQ(CvarTreeCurrent(), CvarTreeGlobalRoot());
  EXPECT_EQ(owned.name, "owned");
  process_state_release();
}

}  // namespace
