// The program's wiring: after it every hook a lower layer calls upward is installed
// and reaches its module, and every node class of every family is registered.
#include "shell/wiring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "engine/api/binding.h"
#include "engine/graph/cvar.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resources_file.h"
#include "engine/renderer/fly_camera.h"
#include "engine/scene/curve_texture.h"
#include "engine/scene/curve_texture_gpu.h"
#include "engine/scene/gradient.h"
#include "engine/scene/gradient_texture_gpu.h"
#include "fx/node_families.h"
#include "shell/startup_services.h"
#include "shell/window_shell.h"
#include "support/gpu_test_env.h"
#include "support/test_env.h"
#include "ui/renderer_window.h"
#include "support/gpu_process_state.h"
#include "fx/scene/gltf_scene_graph.h"

namespace {

class WiringTest : public GpuTest {
 protected:
  testenv::LogCapture log;
  void SetUp() override {
    GpuTest::SetUp();
    gputest::process_state_reset();
  }
  void TearDown() override {
    gputest::wait_idle();
    gputest::process_state_reset();
    GpuTest::TearDown();
  }
};

TEST_F(WiringTest, EveryHookIsInstalledAndReachesItsModule) {
  EXPECT_FALSE(unwired_hooks().empty()) << "the check sees hooks that are not installed";
  wire_modules();
  EXPECT_EQ(unwired_hooks(), std::vector<std::string>{});

  // The resource loader's gradient bake and the curve bake reach their textures.
  Gradient gradient;
  gradient.entries = {{1.0f, 0.0f, 0.0f, 1.0f, 0.0f}};
  resource_load_hooks().gradient_texture_update({&gradient});
  EXPECT_NE(gradient_texture(), nullptr);
  CvarCurve curve;
  EXPECT_EQ(curve_texture_add_curve(&curve), 0);
  EXPECT_NE(curve_texture(), nullptr);
  // The standard samplers take the gradient texture.
  EXPECT_NE(standard_texture_source("s_Gradients")(), 0);
}

// The renderer window's picture hands its drags to the window's callbacks of
// editor mode, which steer the fly camera of the project shown on the timeline;
// outside editor mode there are none, and nothing moves.
TEST_F(WiringTest, PictureDragsReachTheFlyCameraInEditorMode) {
  wire_modules();
  Project* project = project_create("shown");
  project_list().push_back(project);
  CameraController controller;
  camera_controller_init(&controller, "controller");
  controller.detached.value[0] = 0.0f;
  fly_camera_update(&controller);
  project->fly_camera = &controller;

  // Player mode: no callbacks installed.
  startup_install_callbacks(false);
  viewport_mouse_hooks().button(0, 4, 100, 100);
  viewport_mouse_hooks().motion(100.0f, 0.0f);
  EXPECT_LT(controller.detached.value[0], 0.5f);

  // Editor mode: a left drag 100 pixels up pitches the camera 10 degrees down.
  startup_install_callbacks(true);
  viewport_mouse_hooks().button(0, 4, 100, 100);
  viewport_mouse_hooks().motion(100.0f, 0.0f);
  viewport_mouse_hooks().button(0, 3, 100, 0);
  EXPECT_GT(controller.detached.value[0], 0.5f);
  EXPECT_NEAR(controller.direction.value[1], -std::sin(10.0f * 0.017453292f), 1e-5f);
  EXPECT_EQ(eglut_input().drag_mode, 0);

  CvarTreeClear();  // the branch lists the controller's parameters: it goes first
  project->fly_camera = nullptr;
}

// A test after one that wired the program starts unwired: the process reset clears
// every hook the wiring installs.
TEST_F(WiringTest, TheProcessResetUnwiresEveryHook) {
  wire_modules();
  ASSERT_EQ(unwired_hooks(), std::vector<std::string>{});
  ASSERT_NE(gltf_node_placement_hook(), nullptr);
  gputest::process_state_reset();
  const auto& textures = standard_texture_names();
  std::vector<std::string> expected(textures.begin(), textures.end());
  for (const char* name : {"material name", "material look-up", "environment-map loading", "model import",
                           "glTF scene import", "gradient bake", "gradient texture upload", "curve texture upload",
                           "material export prompt", "renderer window mouse", "renderer window held keys", "load stops",
                           "device waits", "the node whose work holds the device"}) {
    expected.emplace_back(name);
  }
  EXPECT_EQ(unwired_hooks(), expected);
  EXPECT_EQ(gltf_node_placement_hook(), nullptr) << "imported nodes placed on the canvas";
}

TEST_F(WiringTest, EveryNodeClassOfEveryFamilyIsRegisteredOnce) {
  wire_modules();
  std::set<std::string> keys;
  for (const NodeFamily& family : node_families()) {
    for (const NodeClassEntry& entry : family.classes()) {
      SCOPED_TRACE(std::string(family.name) + " " + (entry.type_key ? entry.type_key : "(null)"));
      ASSERT_NE(entry.type_key, nullptr);
      EXPECT_TRUE(keys.insert(entry.type_key).second) << "one class per row";
      const int32_t index = node_type_find(entry.type_key);
      const NodeTypeEntry* row = node_type_entry(index);
      ASSERT_NE(row, nullptr) << "a row of the table";
      ASSERT_NE(row->node_class, nullptr);
      EXPECT_STREQ(row->node_class, entry.node_class);
      EXPECT_EQ(node_type_factory(index), entry.factory);
      EXPECT_NE(entry.factory, nullptr);
    }
  }
  // Nothing else has a factory: rows of classes not in the build stay unavailable.
  for (int32_t i = 0; i < kNodeTypeCount; ++i) {
    const NodeTypeEntry* row = node_type_entry(i);
    EXPECT_EQ(node_type_factory(i) != nullptr, keys.count(row->type_key) == 1) << row->type_key;
  }
}

}  // namespace
