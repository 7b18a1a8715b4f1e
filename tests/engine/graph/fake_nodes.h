// Small node types for the graph tests, registered into rows of the node-type
// table through the test hook, and a fixture that gives every test a fresh
// project, parameter tree, graph manager and asset folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/resource.h"
#include "support/test_env.h"
#include "engine/graph/project.h"

namespace fake {

// What the fake nodes did, in order ("process:A", "refresh:A", ...).
std::vector<std::string>& events();
size_t count_events(const std::string& event);

// Rows used by the fakes.
inline constexpr int32_t kValueRow = 32;     // "ValueWave": publishes a ValueResource on "value"
inline constexpr int32_t kNullRow = 9;       // "Null": has a transform ("child" and "entity" pins)
inline constexpr int32_t kPostRow = 54;      // "PostTonemap": list input "in", runs every frame
inline constexpr int32_t kMaterialRow = 51;  // "Material": publishes a named record, never runs on its own

// A node with an "in" list input, an "out" output and a few parameters in its
// own tree (a float "amount", a vec3 "offset", a texture resource "source" and,
// in the branch "advanced", a colour "tint").
class FakeNode : public EngineComponent {
 public:
  FakeNode(int32_t type, const std::string& name, bool transform, bool runs_every_frame);

  CvarTreeNode* GetCvarTree() override { return &root; }
  bool GetTransformCvars(Cvar** position, Cvar** rotation, Cvar** scale) override;
  void OnInputConnected(int pin) override { events().push_back("connected:" + name); }
  void OnInputDisconnected(int pin) override { events().push_back("disconnected:" + name); }
  void RefreshInputs() override { events().push_back("refresh:" + name); }
  void ConfigurationLoaded() override { events().push_back("configured:" + name); }
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  void OnCvarChanged(Cvar* cvar) override { events().push_back("changed:" + name + ":" + cvar->name); }
  bool VariableResourceReplaced(Cvar* cvar, Resource* old_record, Resource* new_record) override;
  void OnInputChanged(int pin) override { events().push_back("input:" + name); }
  bool SkipFrameUpdate() override { return !runs_every_frame_; }

  // Declared before the tree, so the tree (which looks at its parameters when
  // it goes) is destroyed first.
  Cvar amount, offset, source, tint, position, rotation, scale;
  CvarTreeNode root;
  OutputPin* out = nullptr;
  ValueResource value;  // published on "out"
  int process_count = 0;
  Timestep last_timestep;

 private:
  bool transform_;
  bool runs_every_frame_;
};

// Installs the fake factories into their rows.
void install();

// Fresh state for every test: the temporary working folder with the log captured
// in it (testenv::LogFolderTest), asset base path "<tmp>/assets/", one current
// project "test" in the list, no GPU device, and the id counters where a new
// run starts them.
class GraphFixture : public testenv::LogFolderTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path asset(const std::string& relative) const { return dir_.path() / "assets" / relative; }
  FakeNode* make(int32_t row, const std::string& name);  // created through the table, appended
  ComponentList& components() { return *current_components(); }

  Project* project_ = nullptr;
};

}  // namespace fake
