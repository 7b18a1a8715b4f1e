/*
 * Builds the world a frame test runs in and records what the nodes in it saw. SetUp puts a probe
 * factory behind one node type, a hand-moved clock behind the timer and a fresh folder behind the
 * data path. A test then writes project folders, lists them and renders. Each probe update appends
 * an Observation to one shared list, which the fixture's queries read back. The list, the hooks
 * and the clock outlive a single test, so SetUp puts them back to a known state.
 */
#include "driver_fixture.h"

#include "ui/editor_save.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/graph/backups.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/pass_order.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/renderer/ui_requests.h"
#include "engine/shaders/res_watch.h"
#include "sequencer/keyframes.h"
#include "sequencer/music.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "shell/frame_driver.h"
#include "shell/project_loader.h"
#include "support/gpu_test_env.h"
#include "support/project_test_util.h"
#include "system/asset_use.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/process_state.h"
#include "system/timer.h"

namespace driver_test {

namespace {

double fake_seconds = 0.0;

EngineComponent* make_probe(const std::string& name) { return new ProbeNode(probe_row(), name); }

void reset_modules() {
  for (Project* p : project_list()) {
    graphtest::delete_components(p);
  }
  process_state_release();
}

}  // namespace

void fake_clock_set(double seconds) { fake_seconds = seconds; }
double fake_clock_now() { return fake_seconds; }

// One list for the whole process, created on first use. A later push_back may move its elements,
// so pointers into it hold only until the next probe update.
std::vector<Observation>& observations() {
  static std::vector<Observation> list;
  return list;
}

std::function<void(const ProbeNode&)>& on_probe_built() {
  static std::function<void(const ProbeNode&)> hook;
  return hook;
}

std::function<void(const Observation&)>& on_observation() {
  static std::function<void(const Observation&)> hook;
  return hook;
}

std::function<void(const ProbeNode&)>& on_probe_destroyed() {
  static std::function<void(const ProbeNode&)> hook;
  return hook;
}

ProbeNode::ProbeNode(int32_t type, const std::string& component_name)
    : EngineComponent(type, component_name), root(component_name) {
  built_in = rendered_project() ? rendered_project()->name : "";
  // Registrations attach to the current tree node, so root is made current before amount is
  // registered and popped afterwards.
  CvarTreeSetCurrent(&root);
  CvarTreeRegisterFloat(&amount, "amount", 0.0f, 0.0f, 100.0f);
  CvarTreePopBranch();
  root.owner = this;
  // Called last, so the hook gets a probe whose parameter tree is already complete.
  if (on_probe_built()) on_probe_built()(*this);
}

ProbeNode::~ProbeNode() {
  if (on_probe_destroyed()) on_probe_destroyed()(*this);
}

void ProbeNode::Process(RenderPassRequestList* requests, Timestep timestep) {
  Observation o;
  o.component = name;
  o.project = rendered_project() ? rendered_project()->name : "";
  o.timestep = timestep;
  if (ResourceRegistry* registry = current_registry()) {
    // The layer records and their textures, by type: a registry of many other
    // entries costs a probe nothing.
    for (int32_t type : {ResourceType::Layer, ResourceType::Texture}) {
      for (const Resource* record : registry_collect_by_type(registry, type)) {
        // rfind limited to position 0 is a prefix test: "layer/a/color" passes, "scene/layer/a"
        // does not.
        if (record->name.rfind("layer/", 0) == 0) o.layers.push_back(record->name);
      }
    }
    // Sorted so that a test can compare whole lists without depending on registry order or on
    // layers being collected before textures.
    std::sort(o.layers.begin(), o.layers.end());
  }
  o.context = requests && requests->frame ? requests->frame->context : nullptr;
  o.amount = amount.value[0];
  observations().push_back(o);
  // The hook receives the local copy, not the stored element, so it may clear or grow the list
  // without invalidating its argument.
  if (on_observation()) on_observation()(o);
}

int32_t probe_row() { return node_type_find("PostTonemap"); }

void install_probe() { node_types_test_set_factory(probe_row(), make_probe); }

void DriverFixture::SetUp() {
  // A project frame records its update pass on the device: no device, no frame.
  std::string why;
  ASSERT_TRUE(gputest::ensure_device(&why)) << "No Vulkan device for the frame tests: " << why;
  reset_modules();
  // Tables that run TearDown and SetUp again per case start each with an empty log.
  log_.clear();
  // The same folder asset() points into, so files written through asset() are found by relative
  // data paths.
  dataSetBasePath(dir_.str() + "/assets/");
  install_probe();
  System::Timer::timerSetClockSource(fake_clock_now);
  fake_clock_set(0.0);
  observations().clear();
  on_probe_built() = nullptr;
  on_observation() = nullptr;
  on_probe_destroyed() = nullptr;
  set_args({});
  global_project_set(project_create("global"));
  // As the wiring installs it at the start of every run.
  editor_project_files_install();
}

void DriverFixture::TearDown() {
  // The hooks go before the components: deleting a probe runs its destructor hook, which could
  // refer to locals of a test that has ended.
  on_probe_built() = nullptr;
  on_observation() = nullptr;
  on_probe_destroyed() = nullptr;
  gputest::wait_idle();
  reset_modules();
  System::Timer::timerSetClockSource(nullptr);
  set_args({});
}

void DriverFixture::set_args(std::vector<std::string> args) {
  args_ = std::move(args);
  args_.insert(args_.begin(), "kestrune");
  argv_.clear();
  // argv_ holds pointers into the strings of args_, so args_ must be complete before this loop.
  // Both are members, which keeps the pointers valid until the next set_args.
  for (const std::string& a : args_) {
    argv_.push_back(a.c_str());
  }
  cmdlineSet(static_cast<int>(argv_.size()), argv_.data());
}

void DriverFixture::write_project(const std::string& name, const std::vector<std::string>& probes,
                                  const std::vector<std::pair<int, int>>& ranges) {
  using nlohmann::json;
  const std::string folder = "projects/" + name;
  std::filesystem::create_directories(asset(folder));
  if (!probes.empty()) {
    json components = json::array();
    int id = 1;
    for (const std::string& probe : probes) {
      // The type names the row that carries the probe factory. Ids count from 1 in list order:
      // {"pa", "pb"} gives pa id 1 and pb id 2.
      components.push_back(json{{"type", "PostTonemap"}, {"name", probe}, {"id", id++}});
    }
    testenv::write_text_file(asset(folder + "/graph.json"), json{{"components", components}}.dump(2));
  }
  // Without ranges the project still gets its timeline item, with an empty "ranges" array.
  json list = json::array();
  for (const auto& [start, end] : ranges) {
    list.push_back(json{{"frame_start", start}, {"frame_end", end}});
  }
  json timeline{{"projects", json::array({json{{"name", name}, {"ranges", list}}})}};
  testenv::write_text_file(asset(folder + "/sequencer.json"), timeline.dump(2));
}

void DriverFixture::list_projects(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    Project* p = project_create(n);
    project_list().push_back(p);
    project_set_current(p);
  }
}

Project* DriverFixture::project(const std::string& name) const {
  for (Project* p : project_list()) {
    if (p->name == name) {
      return p;
    }
  }
  return nullptr;
}

ProbeNode* DriverFixture::probe(const std::string& project_name, const std::string& component) const {
  Project* p = project(project_name);
  if (!p) {
    return nullptr;
  }
  for (EngineComponent* c : *p->components) {
    if (c->name == component) {
      // The search stops at the first component with this name; if that one is not a ProbeNode,
      // the result is null.
      return dynamic_cast<ProbeNode*>(c);
    }
  }
  return nullptr;
}

std::vector<std::string> DriverFixture::projects_rendered_at(float time) const {
  std::vector<std::string> names;
  for (const Observation& o : observations()) {
    // Times are compared exactly, so pass the same float the frame was rendered with. Only
    // neighbouring repeats collapse: updates in a, a, b give {a, b}, while a, b, a gives all
    // three.
    if (o.timestep.time == time && (names.empty() || names.back() != o.project)) {
      names.push_back(o.project);
    }
  }
  return names;
}

}  // namespace driver_test
