/*
 * Builds a fresh timeline environment around each test and supplies components with parameters to
 * key. Time comes from one static number that the timer reads through a function pointer, so it
 * moves only when a test changes it. Projects list components by raw pointer, while the fixture's
 * vectors own them until tear-down.
 */
#include "sequencer_fixture.h"

#include "engine/graph/project_file_guard.h"
#include "sequencer/keyframes.h"
#include "sequencer/music.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "system/data.h"
#include "system/process_state.h"
#include "system/timer.h"

namespace seqtest {

std::vector<std::string>& events() {
  static std::vector<std::string> list;
  return list;
}

double& clock_now() {
  static double now = 0.0;
  return now;
}

namespace {
double fake_clock() { return clock_now(); }
}  // namespace

TestNode::TestNode(int32_t type, const std::string& component_name)
    : EngineComponent(type, component_name), root(component_name) {
  CvarTreeSetCurrent(&root);
  CvarTreeRegisterFloat(&amount, "amount", 1.0f, 0.0f, 10.0f);
  const float zero3[3] = {0, 0, 0};
  CvarTreeRegisterVec3(&rotation, "rotation", zero3);
  CvarTreePushBranch("advanced");
  CvarTreeRegisterFloat(&speed, "speed", 2.0f, 0.0f, 10.0f);
  CvarTreePopBranch();
  // The first pop closes "advanced", the second balances CvarTreeSetCurrent.
  CvarTreePopBranch();
  root.owner = this;
}

void SequencerFixture::SetUp() {
  process_state_release();
  dataSetBasePath(dir_.str() + "/assets/");
  clock_now() = 1000.0;
  System::Timer::timerSetClockSource(&fake_clock);
  // The reset must follow the clock setting and source, so that frame time counts from 1000:
  // advancing to 1000.42 gives frame 42.
  System::Timer::timerReset();
  events().clear();
}

void SequencerFixture::TearDown() {
  nodes_.clear();
  components_.clear();
  process_state_release();
}

Project* SequencerFixture::add_project(const std::string& name) {
  Project* project = project_create(name);
  project_list().push_back(project);
  project_set_current(project);
  return project;
}

TestNode* SequencerFixture::add_node(Project* project, const std::string& name, int32_t type) {
  // Each node has its own allocation, so returned pointers survive growth of the vector.
  nodes_.push_back(std::make_unique<TestNode>(type, name));
  project->components->push_back(nodes_.back().get());
  return nodes_.back().get();
}

void SequencerFixture::add_component(Project* project, std::unique_ptr<EngineComponent> component) {
  // Take the raw pointer first; the move below empties the argument.
  project->components->push_back(component.get());
  components_.push_back(std::move(component));
}

}  // namespace seqtest
