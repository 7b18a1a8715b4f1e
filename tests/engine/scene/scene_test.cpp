/*
 * Checks how a scene update stamps its entities and builds their view matrices, how a layer record
 * copies a camera, and how world matrices are carried down a node tree. The scene tests put
 * entities into a scene, run the update and read the results back from the entities or from the
 * captured log. The stamps come from one counter that outlives each scene, so these tests use a
 * fixture that releases the process state around them. The layer and node tests work on local
 * objects without that fixture.
 */
#include "engine/scene/scene.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/scene/import/node_hierarchy.h"
#include "engine/scene/layer.h"
#include "scene_test_util.h"
#include "system/process_state.h"

using scenetest::expect_matrix_near;
using scenetest::expect_vec3_near;
using testenv::LogCapture;
using scenetest::project_point;
using scenetest::rows;
using mathtest::translation;

namespace {

class SceneTest : public ::testing::Test {
 protected:
  // The release puts the transform counter back to 1, which lets the tests expect exact stamps
  // whatever ran before them.
  void SetUp() override { process_state_release(); }
  void TearDown() override { process_state_release(); }
};

TEST_F(SceneTest, CreateAndAddCameras) {
  std::unique_ptr<Scene> scene(scene_create());
  EXPECT_TRUE(scene->cameras.empty());
  EXPECT_TRUE(scene->lights.empty());
  EXPECT_EQ(scene->active_camera, nullptr);
  EXPECT_FLOAT_EQ(scene->ambient.x, 0.0f);
  EXPECT_FLOAT_EQ(scene->ambient.y, 0.0f);
  EXPECT_FLOAT_EQ(scene->ambient.z, 0.0f);
  EXPECT_FLOAT_EQ(scene->ambient.w, 1.0f);

  Camera a, b;
  scene_add_camera(scene.get(), &a);
  EXPECT_EQ(scene->active_camera, &a);
  scene_add_camera(scene.get(), &b);
  EXPECT_EQ(scene->active_camera, &b) << "the last camera added becomes active";
  ASSERT_EQ(scene->cameras.size(), 2u);
  // The scene keeps the addresses it was given, in the order of adding; making b active does not
  // move it to the front.
  EXPECT_EQ(scene->cameras[0], &a);
  EXPECT_EQ(scene->cameras[1], &b);
  scene_add_camera(nullptr, &a);  // ignored
}

TEST_F(SceneTest, StampsAreConsecutiveFromTwo) {
  Scene scene;
  Camera cam;
  cam.aspect = 1.0f;
  Light light;
  light.aspect = 1.0f;
  scene_add_camera(&scene, &cam);
  scene.lights.push_back(&light);
  // An update advances the counter first and then stamps, so the first stamp is 2, and both
  // entities of one update share it.
  EXPECT_EQ(scene_transform_counter(), 1u);
  scene_update_transforms(&scene);
  EXPECT_EQ(cam.frame_stamp, 2u);
  EXPECT_EQ(light.frame_stamp, 2u);
  scene_update_transforms(&scene);
  EXPECT_EQ(cam.frame_stamp, 3u);
  EXPECT_EQ(light.frame_stamp, 3u);

  // The counter is shared by every scene.
  Scene other;
  Camera other_cam;
  other_cam.aspect = 1.0f;
  scene_add_camera(&other, &other_cam);
  scene_update_transforms(&other);
  EXPECT_EQ(other_cam.frame_stamp, 4u);
  EXPECT_EQ(cam.frame_stamp, 3u) << "entities of other scenes keep their stamp";
}

TEST_F(SceneTest, ViewIsTheRigidInverseOfWorld) {
  struct Case {
    vec3 position, rotation;
  };
  // No rotation, a turn about one axis, and all three angles at once, where a wrong order of the
  // rotations in the inverse would show.
  const Case cases[] = {{{0, 0, 0}, {0, 0, 0}}, {{1, 2, 3}, {0, 90, 0}}, {{-4, 5, 0.5f}, {30, -45, 10}}};
  for (const Case& c : cases) {
    Scene scene;
    Camera cam;
    cam.aspect = 1.5f;
    cam.position = c.position;
    cam.rotation = c.rotation;
    Light light;
    light.aspect = 1.0f;
    light.position = c.position;
    light.rotation = c.rotation;
    scene_add_camera(&scene, &cam);
    scene.lights.push_back(&light);
    scene_update_transforms(&scene);
    // The casts give the list one element type, so the same checks run on the light through its
    // Camera base.
    for (const Camera* e : {static_cast<const Camera*>(&cam), static_cast<const Camera*>(&light)}) {
      Matrix product;
      // The result is the middle argument, and the matrix passed first is the one applied first to
      // a point.
      matrix_multiply(e->world, product, e->view);  // view * world
      Matrix I;
      matrix_identity(I);
      expect_matrix_near(product, I, 1e-5f, "view * world");
      expect_vec3_near(project_point(e->view, c.position), {0, 0, 0}, 1e-5f, "eye at the origin");
    }
  }
  // A camera at (0, 0, -5) turned by 90 about y looks along +x; a point ahead of
  // it at (2, 0, -5) is at view z = 2.
  Scene scene;
  Camera cam;
  cam.aspect = 1.0f;
  cam.position = {0, 0, -5};
  cam.rotation = {0, 90, 0};
  scene_add_camera(&scene, &cam);
  scene_update_transforms(&scene);
  expect_vec3_near(project_point(cam.view, {2, 0, -5}), {0, 0, 2}, 1e-6f, "ahead");
  // Row 0 gives x = -z - 5 and row 2 gives z = x, so (2, 0, -5) comes out as (0, 0, 2).
  expect_matrix_near(cam.view, rows({0, 0, -1, -5, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}), 1e-6f, "view by hand");
}

TEST_F(SceneTest, LightsAreSetUpBeforeCameras) {
  LogCapture log;
  Scene scene;
  Camera cam;
  cam.name = "the-camera";
  cam.aspect = 1.0f;
  cam.near_plane = cam.far_plane = 3.0f;  // degenerate: named in the log
  Light light;
  light.name = "the-light";
  light.aspect = 1.0f;
  light.near_plane = light.far_plane = 3.0f;
  // The camera goes in first, so the order in the log comes from the update and not from the order
  // of adding.
  scene_add_camera(&scene, &cam);
  scene.lights.push_back(&light);
  scene_update_transforms(&scene);
  const std::string text = log.text();
  // Both names must be found before comparing: a missing camera would give npos, which is larger
  // than any position, and the order check would pass.
  ASSERT_NE(text.find("the-light"), std::string::npos);
  ASSERT_NE(text.find("the-camera"), std::string::npos);
  EXPECT_LT(text.find("the-light"), text.find("the-camera"));
}

TEST_F(SceneTest, NullEntriesAndNullScenesAreSkipped) {
  Scene scene;
  Camera cam;
  cam.aspect = 1.0f;
  // The null comes before the real camera, so the stamp below shows that the loop goes on past it.
  scene.cameras = {nullptr, &cam};
  scene.lights = {nullptr};
  scene_update_transforms(&scene);
  EXPECT_EQ(cam.frame_stamp, 2u);
  scene_update_shadow_matrices(&scene, &cam);
  scene_update_transforms(nullptr);
  scene_update_shadow_matrices(nullptr, &cam);
  // Still 2: neither the update of a null scene nor the shadow matrix calls advance the counter.
  EXPECT_EQ(scene_transform_counter(), 2u);
}

// ---- layer records ------------------------------------------------------------------

TEST(LayerResource, WithoutCamera) {
  LayerResource layer("Layer A", nullptr);
  EXPECT_EQ(layer.type, ResourceType::Layer);
  EXPECT_EQ(layer.name, "Layer A");
  EXPECT_EQ(layer.camera, nullptr);
  EXPECT_EQ(layer.color_target, nullptr);
  EXPECT_EQ(layer.depth_target, nullptr);
  EXPECT_EQ(layer.hidden, 0);
  // The embedded camera is still a valid default camera.
  EXPECT_EQ(layer.embedded_camera.kind, EntityKind::Camera);
  EXPECT_FLOAT_EQ(layer.embedded_camera.fov, 90.0f);
  EXPECT_FLOAT_EQ(layer.embedded_camera.far_plane, 10000.0f);
  EXPECT_EQ(layer.embedded_camera.owner, nullptr);
}

TEST(LayerResource, WithCameraCopiesIt) {
  Camera source;
  source.name = "shot";
  source.fov = 40.0f;
  source.aspect = 2.0f;
  source.position = {1, 2, 3};
  // Set by hand, so finding 7 in the layer shows that the matrix was copied, not rebuilt from fov
  // and aspect.
  source.projection.m[0] = 7.0f;
  LayerResource layer("Layer B", &source);
  // The pointer leads into the layer itself, so it is valid only as long as the layer is.
  EXPECT_EQ(layer.camera, &layer.embedded_camera);
  EXPECT_EQ(layer.embedded_camera.name, "shot");
  EXPECT_FLOAT_EQ(layer.embedded_camera.fov, 40.0f);
  EXPECT_FLOAT_EQ(layer.embedded_camera.aspect, 2.0f);
  expect_vec3_near(layer.embedded_camera.position, {1, 2, 3}, 0, "position");
  EXPECT_FLOAT_EQ(layer.embedded_camera.projection.m[0], 7.0f);
  source.fov = 10.0f;
  EXPECT_FLOAT_EQ(layer.camera->fov, 40.0f) << "a copy, not a reference";
}

// ---- node hierarchies ----------------------------------------------------------------

struct TestNode {
  // Borrowed pointers: each test keeps its nodes alive in locals or in a vector.
  std::vector<TestNode*> children;
  Matrix current;
};

TEST(NodeHierarchy, PropagatesParentTimesChildDepthFirst) {
  TestNode root{{}, translation(1, 0, 0)};
  // With the factors swapped, a's point (0,0,1) would be moved first and then turned, ending at
  // (1,0,-1) instead of (2,0,0).
  TestNode a{{}, matrix_from_euler(0, 90, 0)};
  TestNode a1{{}, translation(0, 0, 2)};
  TestNode b{{}, translation(0, 5, 0)};
  root.children = {&a, &b};
  a.children = {&a1};
  // Works in place: current holds the local matrix before the call and the world matrix after it,
  // so a second call would apply the parents again.
  node_propagate_matrices(&root);
  // a1 in world: root * a * a1 applied to the origin: (0,0,2) turned to (2,0,0), moved to (3,0,0).
  expect_vec3_near(project_point(a1.current, {0, 0, 0}), {3, 0, 0}, 1e-6f, "grandchild");
  expect_vec3_near(project_point(b.current, {0, 0, 0}), {1, 5, 0}, 0, "second child");
  // a keeps its rotation and takes root's translation (parent * child, not child * parent).
  expect_vec3_near(project_point(a.current, {0, 0, 1}), {2, 0, 0}, 1e-6f, "child");
  expect_vec3_near(project_point(root.current, {0, 0, 0}), {1, 0, 0}, 0, "the root is not changed");
}

TEST(NodeHierarchy, CyclesAreReportedNotFollowed) {
  LogCapture log;
  TestNode root{{}, translation(1, 0, 0)};
  TestNode child{{}, translation(0, 1, 0)};
  // The null child is skipped without a report; the two reports counted below are child's links
  // back to root and to itself.
  root.children = {&child, nullptr};
  child.children = {&root, &child};
  node_propagate_matrices(&root);
  expect_vec3_near(project_point(child.current, {0, 0, 0}), {1, 1, 0}, 0, "child updated once");
  expect_vec3_near(project_point(root.current, {0, 0, 0}), {1, 0, 0}, 0, "root untouched");
  EXPECT_EQ(log.count("is reached twice"), 2u);
  // The template argument is spelled out because nullptr gives the compiler no node type to
  // deduce.
  node_propagate_matrices<TestNode>(nullptr);
}

TEST(NodeHierarchy, DeepChainsDoNotExhaustTheStack) {
  // Sized up front, so the addresses stored as children stay valid. Recursion would need one stack
  // frame per node, 200000 deep here.
  std::vector<TestNode> chain(200000);
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    chain[i].children = {&chain[i + 1]};
    chain[i].current = translation(1, 0, 0);
  }
  chain.back().current = translation(1, 0, 0);
  node_propagate_matrices(&chain.front());
  // m[3] is the x translation. Each of the 200000 nodes adds 1, and a float holds whole numbers of
  // this size exactly, so the sum has no rounding error.
  EXPECT_FLOAT_EQ(chain.back().current.m[3], 200000.0f);
}

}  // namespace
