/*
 * Provides graph nodes that append a line to one shared list when the graph calls them, so that
 * tests can check which callbacks ran and in what order. Factories for them are put into rows of
 * the node-type table, and the fixture's make() creates through that table as other code would.
 * SetUp resets state that belongs to the whole process before it installs the factories and makes
 * the project, and TearDown deletes the components before releasing that state.
 */
#include "fake_nodes.h"

#include <algorithm>

#include "engine/graph/graph_manager.h"
#include "engine/graph/identity.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/resources_file.h"
#include "support/gpu_test_env.h"
#include "support/project_test_util.h"
#include "system/asset_use.h"
#include "system/data.h"
#include "system/process_state.h"

namespace fake {

// The list is one static for the whole program; events from one test would count in the next if
// SetUp did not clear it.
std::vector<std::string>& events() {
  static std::vector<std::string> list;
  return list;
}

// Compares whole strings, so "process:A" does not count "process:AB".
size_t count_events(const std::string& event) {
  return static_cast<size_t>(std::count(events().begin(), events().end(), event));
}

FakeNode::FakeNode(int32_t type, const std::string& component_name, bool transform, bool runs_every_frame)
    : EngineComponent(type, component_name), root(component_name), transform_(transform),
      runs_every_frame_(runs_every_frame) {
  // The registrations below name no branch and go into the current one, so the node's own root has
  // to be current first.
  CvarTreeSetCurrent(&root);
  CvarTreeRegisterFloat(&amount, "amount", 1.0f, 0.0f, 10.0f);
  const float zero3[3] = {0, 0, 0};
  CvarTreeRegisterVec3(&offset, "offset", zero3);
  CvarTreeRegisterResource(&source, "source", "", ResourceType::Texture);
  if (transform_) {
    CvarTreeRegisterVec3(&position, "position", zero3);
    CvarTreeRegisterVec3(&rotation, "rotation", zero3);
    const float one3[3] = {1, 1, 1};
    CvarTreeRegisterVec3(&scale, "scale", one3);
  }
  CvarTreePushBranch("advanced");
  const float white[4] = {1, 1, 1, 1};
  CvarTreeRegisterColor(&tint, "tint", white);
  // The first pop leaves "advanced" for this node's root; the second leaves that root for the
  // global one, so later registrations do not land in this node.
  CvarTreePopBranch();
  CvarTreePopBranch();
  root.owner = this;
  component_add_input(this, "in", {ResourceType::Value, ResourceType::PostEffect}, 1);
  out = EngineComponentAddPin(this, "out", ResourceType::Value);
  value.name = component_name + "/value";
  value.value = {0.0f};
  // The pin points at a member of this node, so the record is valid only as long as the node is.
  out->record = &value;
}

// When it returns false the three output pointers are left untouched, so a caller must check the
// result before using them.
bool FakeNode::GetTransformCvars(Cvar** p, Cvar** r, Cvar** s) {
  if (!transform_) {
    return false;
  }
  *p = &position;
  *r = &rotation;
  *s = &scale;
  return true;
}

void FakeNode::Process(RenderPassRequestList*, Timestep timestep) {
  ++process_count;
  last_timestep = timestep;
  events().push_back("process:" + name);
}

// Logs as "replaced:node:parameter:old:new", with "null" standing in for a missing record.
bool FakeNode::VariableResourceReplaced(Cvar* cvar, Resource* old_record, Resource* new_record) {
  events().push_back("replaced:" + name + ":" + cvar->name + ":" + (old_record ? old_record->name : "null") + ":" +
                     (new_record ? new_record->name : "null"));
  return true;
}

namespace {
// Only the null row has a transform, and only the post row runs every frame.
EngineComponent* make_value(const std::string& n) { return new FakeNode(kValueRow, n, false, false); }
EngineComponent* make_null(const std::string& n) { return new FakeNode(kNullRow, n, true, false); }
EngineComponent* make_post(const std::string& n) { return new FakeNode(kPostRow, n, false, true); }
EngineComponent* make_material(const std::string& n) { return new FakeNode(kMaterialRow, n, false, false); }
}  // namespace

void install() {
  node_types_test_set_factory(kValueRow, make_value);
  node_types_test_set_factory(kNullRow, make_null);
  node_types_test_set_factory(kPostRow, make_post);
  node_types_test_set_factory(kMaterialRow, make_material);
}

void GraphFixture::SetUp() {
  process_state_release();
  // Each test starts as a run of its own would, whatever ran before it in the
  // program: a GPU suite keeps its device for the rest of the process, and with
  // a device the loaders keep what they make for later loads; and ids are never
  // reset within a run, so the ids a load gives (and logs) would depend on the
  // components made before it.
  if (gputest::device_active()) gputest::shutdown();
  identity_counters_restart(1, uuid_counter_startup_seed());
  dataSetBasePath(dir_.str() + "/assets/");
  install();
  events().clear();
  project_ = project_create("test");
  project_list().push_back(project_);
  project_set_current(project_);
}

void GraphFixture::TearDown() {
  for (Project* project : project_list()) {
    graphtest::delete_components(project);
  }
  // Covers project_ when a test has taken it off the list; otherwise the loop has already emptied
  // it.
  graphtest::delete_components(project_);
  process_state_release();
}

// The cast holds only for rows that install() filled with FakeNode factories. The pointer returned
// is not the caller's to delete, since TearDown deletes the components.
FakeNode* GraphFixture::make(int32_t row, const std::string& n) {
  auto* c = static_cast<FakeNode*>(node_type_create(row, n));
  component_add_child_input(c);
  component_add_entity_output(c);
  components().push_back(c);
  return c;
}

}  // namespace fake
