// Shared set-up of the timeline tests: a temporary working folder with the log
// captured in it (testenv::LogFolderTest) and the asset folder there, an
// injected process clock, the music module without an audio device, and small
// components with parameters to key.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "support/test_env.h"
#include "engine/graph/project.h"

namespace seqtest {

// What the test components were told, in order ("changed:<component>:<parameter>").
std::vector<std::string>& events();

// A component with its own parameter tree: "amount" (float) and "rotation"
// (vec3) at the root, "speed" (float) in the branch "advanced".
class TestNode : public EngineComponent {
 public:
  TestNode(int32_t type, const std::string& name);
  CvarTreeNode* GetCvarTree() override { return &root; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void OnCvarChanged(Cvar* cvar) override { events().push_back("changed:" + name + ":" + cvar->name); }

  // Declared before the tree, which looks at them when it goes.
  Cvar amount, rotation, speed;
  CvarTreeNode root;
};

// The fake process clock (seconds).
double& clock_now();

class SequencerFixture : public testenv::LogFolderTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A listed project (made current: the last one added is current).
  Project* add_project(const std::string& name);
  // A component appended to the project's list.
  TestNode* add_node(Project* project, const std::string& name, int32_t type = 9);
  // Another component made by the test, appended to the project's list; the
  // fixture frees it after the test.
  void add_component(Project* project, std::unique_ptr<EngineComponent> component);

  std::filesystem::path asset(const std::string& relative) const { return dir_.path() / "assets" / relative; }
  void advance(double seconds) { clock_now() += seconds; }

  std::vector<std::unique_ptr<TestNode>> nodes_;
  std::vector<std::unique_ptr<EngineComponent>> components_;
};

}  // namespace seqtest
