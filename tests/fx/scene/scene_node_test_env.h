// Fixture of the scene-node suites: a current, listed project whose components the
// test adds, the parameter tree, overlay requests and scene hierarchy reset around
// each test, and helpers to set parameters as the editor does and to run a frame's
// update, hierarchy and request callbacks by hand.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/renderer/render_pass.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/renderer/ui_requests.h"
#include "fx/scene/scene_nodes.h"
#include "support/gpu_test_env.h"
#include "support/project_test_util.h"
#include "support/test_env.h"
#include "system/process_state.h"

namespace scenetest {

inline vec3 v3(const Cvar& c) { return {c.value[0], c.value[1], c.value[2]}; }

inline void expect_vec3(vec3 got, vec3 want, const std::string& what, float tolerance = 1e-5f) {
  EXPECT_NEAR(got.x, want.x, tolerance) << what;
  EXPECT_NEAR(got.y, want.y, tolerance) << what;
  EXPECT_NEAR(got.z, want.z, tolerance) << what;
}

inline void expect_matrix(const Matrix& got, const Matrix& want, const std::string& what, float tolerance = 1e-5f) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(got.m[i], want.m[i], tolerance) << what << " element " << i;
}

// The names of a branch's parameters, in order.
inline std::vector<std::string> names_of(const CvarTreeNode* branch) {
  std::vector<std::string> names;
  if (branch) {
    for (const Cvar* c : branch->parameters) names.push_back(c->name);
  }
  return names;
}

}  // namespace scenetest

class SceneNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_state_release();
    project_ = project_create("p");
    project_list().push_back(project_);
    project_set_current(project_);
  }
  void TearDown() override {
    graphtest::delete_components(project_);
    settle();
    process_state_release();
  }
  // What the deleted nodes left for later is done (GPU suites run frames).
  virtual void settle() {}

  // Makes a node through the node-type table (the family registered) and adds it
  // to the project with the pins the graph loader gives transform nodes.
  EngineComponent* create(const std::string& type_key, const std::string& name) {
    register_scene_nodes();
    EngineComponent* c = node_type_create(node_type_find(type_key), name);
    if (c) add(c);
    return c;
  }
  template <class T>
  T* add(T* c) {
    component_add_child_input(c);
    component_add_entity_output(c);
    project_->components->push_back(c);
    graph_structure_changed();
    return c;
  }

  static Cvar* param(EngineComponent* c, const std::string& name) {
    return CvarTreeNodeFindCvar(name, c->GetCvarTree());
  }
  // Sets the parameter's first components and tells the node, as the editor does.
  static void set(EngineComponent* c, const std::string& name, std::vector<float> values) {
    Cvar* cvar = param(c, name);
    ASSERT_NE(cvar, nullptr) << name;
    for (std::size_t i = 0; i < values.size() && i < 4; ++i) cvar->value[i] = values[i];
    CvarTreeNotifyOwner(c->GetCvarTree(), cvar);
  }

  // One frame by hand: Process of the nodes (in order), the hierarchy, then every
  // request's callback in each of the passes.
  void frame(const std::vector<EngineComponent*>& nodes, const std::vector<Renderer::Pass>& passes,
             Camera* camera = nullptr) {
    list_ = RenderPassRequestList{};
    for (EngineComponent* n : nodes) n->Process(&list_, Timestep{});
    scene_hierarchy_build(&list_);
    for (Renderer::Pass pass : passes) {
      for (RenderPassRequest& r : list_.requests) {
        if (r.callback) r.callback(camera, &r.transform, pass, Timestep{});
      }
    }
  }

  Project* project_ = nullptr;
  RenderPassRequestList list_;
  testenv::LogCapture log_;
};

// The same on the headless GPU device; fails a test that caused validation errors.
class SceneNodeGpuTest : public SceneNodeTest {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(gputest::ensure_device(&why)) << "No Vulkan device for the GPU tests: " << why;
    SceneNodeTest::SetUp();
    render_size() = RenderSize{gputest::kTestRenderWidth, gputest::kTestRenderHeight};
    errors_ = gputest::validation_errors();
  }
  void settle() override {
    gputest::advance_frames(3);  // what nodes left for the end of the frame goes
    gputest::wait_idle();
  }
  void TearDown() override {
    SceneNodeTest::TearDown();
    EXPECT_EQ(gputest::validation_errors(), errors_) << "validation errors during the test";
    gputest::forgive_validation_errors();
  }
  uint32_t errors_ = 0;
};
