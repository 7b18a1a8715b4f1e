// Shared by the frame driver and project loader tests: a probe node that records
// what it saw each time it updated, and a fixture that builds small project
// folders under a temporary asset base path and resets every module the driver
// touches.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/project.h"
#include "shell/main_loop.h"
#include "support/test_env.h"
#include "system/timestep.h"

struct DeferredContext;

namespace driver_test {

// What a probe saw during one update.
struct Observation {
  std::string component;
  std::string project;               // current project while it updated
  Timestep timestep;
  std::vector<std::string> layers;   // names beginning "layer/" in the current registry
  DeferredContext* context = nullptr;  // the context of the frame Process was handed
  float amount = 0.0f;               // its "amount" parameter
};
std::vector<Observation>& observations();

class ProbeNode;
// A test's way into a load or a frame: called with every probe as it is built and
// with every observation as it is recorded. Empty unless a test sets them; the
// fixture empties them.
std::function<void(const ProbeNode&)>& on_probe_built();
std::function<void(const Observation&)>& on_observation();
// Called with every probe as its destructor runs (its name and project still set).
std::function<void(const ProbeNode&)>& on_probe_destroyed();

// SIGINT and SIGTERM caught the program's way (catch_interrupts) while it lives;
// then the handlers from before are back. A caught interrupt is forgotten with
// the main loop's state at the fixture's release.
class CaughtInterrupts {
 public:
  CaughtInterrupts() : previous_(catch_interrupts()) {}
  ~CaughtInterrupts() { restore_signal_handlers(previous_); }
  CaughtInterrupts(const CaughtInterrupts&) = delete;
  CaughtInterrupts& operator=(const CaughtInterrupts&) = delete;

 private:
  SignalHandlers previous_;
};

// A node that runs every frame and records an Observation per update.
class ProbeNode : public EngineComponent {
 public:
  ProbeNode(int32_t type, const std::string& name);
  ~ProbeNode() override;
  CvarTreeNode* GetCvarTree() override { return &root; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void Process(RenderPassRequestList* requests, Timestep timestep) override;
  bool SkipFrameUpdate() override { return false; }

  std::string built_in;  // the current project when it was constructed
  Cvar amount;
  CvarTreeNode root;
};

// The node-type row the probes are built through ("PostTonemap").
int32_t probe_row();
// Installs the probe factory into probe_row().
void install_probe();

class DriverFixture : public testenv::LogFolderTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Command line after the program name.
  void set_args(std::vector<std::string> args);
  // A project folder "projects/<name>" with a graph of probes (none: no
  // graph.json) and a timeline file giving the project these ranges.
  void write_project(const std::string& name, const std::vector<std::string>& probes,
                     const std::vector<std::pair<int, int>>& ranges);
  // Lists the projects (the last one current), as start-up does.
  void list_projects(const std::vector<std::string>& names);
  Project* project(const std::string& name) const;
  ProbeNode* probe(const std::string& project_name, const std::string& component) const;
  // Names of the projects the probes saw, in order, for observations of one time.
  std::vector<std::string> projects_rendered_at(float time) const;

  std::filesystem::path asset(const std::string& relative) const { return dir_.path() / "assets" / relative; }

  std::vector<std::string> args_;
  std::vector<const char*> argv_;
};

// A clock the tests move by hand (seconds).
void fake_clock_set(double seconds);
double fake_clock_now();

}  // namespace driver_test
