// The camera controller: moves, pitch, the per-frame update (follow, lens,
// write-back into the followed camera's node, own camera), renormalisation, mouse
// drags, and the look-up of hierarchy nodes by component id.
#include "engine/renderer/fly_camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/project.h"
#include "engine/renderer/render_pass.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/scene/light.h"
#include "renderer_fakes.h"
#include "support/test_env.h"
#include "system/process_state.h"

namespace {

using rendertest::FakeComponent;

vec3 v3(const Cvar& c) { return {c.value[0], c.value[1], c.value[2]}; }
void set3(Cvar& c, vec3 v) {
  c.value[0] = v.x;
  c.value[1] = v.y;
  c.value[2] = v.z;
}
void expect_vec3(vec3 got, vec3 want, const std::string& what, float tolerance = 1e-5f) {
  EXPECT_NEAR(got.x, want.x, tolerance) << what;
  EXPECT_NEAR(got.y, want.y, tolerance) << what;
  EXPECT_NEAR(got.z, want.z, tolerance) << what;
}
vec3 column(const Matrix& m, int c) { return {m.m[c], m.m[4 + c], m.m[8 + c]}; }

Matrix placed(float rx, float ry, float rz, vec3 p) {
  Matrix m = matrix_from_euler(rx, ry, rz);
  m.m[3] = p.x;
  m.m[7] = p.y;
  m.m[11] = p.z;
  return m;
}

// A node owning a camera, with position and rotation parameters in its own branch,
// that writes down every parameter change it is told of.
class CameraOwner : public FakeComponent {
 public:
  explicit CameraOwner(const std::string& n) : FakeComponent(n) {
    tree.owner = this;
    position.name = "Position";
    rotation.name = "Rotation";
    tree.parameters = {&position, &rotation};
    camera.owner = this;
  }
  ~CameraOwner() override { tree.parameters.clear(); }
  CvarTreeNode* GetCvarTree() override { return &tree; }
  bool GetTransformCvars(Cvar** p, Cvar** r, Cvar** s) override {
    *p = &position;
    *r = &rotation;
    *s = nullptr;
    return true;
  }
  void OnCvarChanged(Cvar* cvar) override {
    changes.push_back(cvar->name + " " + std::to_string(cvar->value[0]));
  }
  std::vector<std::string> changes;
  CvarTreeNode tree{"owner"};
  Camera camera;
};

class FlyCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_state_release();
    project_ = project_create("p");
    project_list().push_back(project_);  // freed at the release of the process state
    project_set_current(project_);
    controller_ = std::make_unique<CameraController>();
    camera_controller_init(controller_.get(), "controller");
  }
  void TearDown() override {
    for (EngineComponent* c : *project_->components) delete c;
    project_->components->clear();
    // The parameter tree lists the controller's parameters: it goes first.
    process_state_release();
    controller_.reset();
  }
  CameraOwner* add_owner(const std::string& name) {
    auto* c = new CameraOwner(name);
    project_->components->push_back(c);
    return c;
  }
  void place(vec3 position, vec3 direction, vec3 up) {
    set3(controller_->position, position);
    set3(controller_->direction, direction);
    set3(controller_->up, up);
  }

  Project* project_ = nullptr;
  std::unique_ptr<CameraController> controller_;
  testenv::LogCapture log_;
};

TEST_F(FlyCameraTest, ANewControllerHasItsParametersInItsBranchAndItsOwnCamera) {
  CvarTreeNode* branch = CvarTreeFindBranch("controller", kCvarGlobalRoot);
  ASSERT_NE(branch, nullptr);
  std::vector<std::string> names;
  for (const Cvar* c : branch->parameters) names.push_back(c->name);
  EXPECT_EQ(names, (std::vector<std::string>{"sensitivity", "position", "direction", "up", "detached",
                                             "follow detached"}));
  EXPECT_EQ(CvarTreeCurrent(), CvarTreeGlobalRoot()) << "the current branch is left as it was";
  EXPECT_FLOAT_EQ(controller_->sensitivity.value[0], 1.0f);
  EXPECT_FLOAT_EQ(controller_->sensitivity.min, 0.01f);
  EXPECT_FLOAT_EQ(controller_->sensitivity.max, 10.0f);
  expect_vec3(v3(controller_->direction), {0, 0, 1}, "direction");
  expect_vec3(v3(controller_->up), {0, 1, 0}, "up");
  EXPECT_GT(controller_->detached.value[0], 0.5f);
  EXPECT_LT(controller_->follow_detached.value[0], 0.5f);
  ASSERT_NE(controller_->camera, nullptr);
  EXPECT_EQ(controller_->camera->name, "controller");
  EXPECT_FLOAT_EQ(controller_->camera->fov, 90.0f);
  EXPECT_FLOAT_EQ(controller_->camera->aspect, 1920.0f / 1080.0f);
  EXPECT_EQ(controller_->followed, nullptr);

  // A second controller with the same word reuses the branch and takes its values over.
  controller_->sensitivity.value[0] = 3.0f;
  CameraController again;
  camera_controller_init(&again, "controller");
  EXPECT_FLOAT_EQ(again.sensitivity.value[0], 3.0f);
  EXPECT_EQ(CvarTreeGlobalRoot()->children.size(), 1u);
  CvarTreeClear();  // before `again` goes
}

TEST_F(FlyCameraTest, MovesGoAlongTheCameraAxesTimesTheSensitivity) {
  struct Case {
    vec3 direction, up, delta;
    float sensitivity;
    vec3 moved;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1}, {0, 1, 0}, {0, 0, 1}, 2.0f, {0, 0, 2}},      // looking along +z
      {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 1.0f, {1, 0, 0}},      // turned to +x: forward is +x
      {{1, 0, 0}, {0, 1, 0}, {1, 0, 0}, 0.5f, {0, 0, -0.5f}},  // its right is up x direction = -z
      {{0, 0, 1}, {0, 1, 0}, {0, 3, 0}, 1.0f, {0, 3, 0}},
  };
  for (const Case& c : cases) {
    place({1, 2, 3}, c.direction, c.up);
    controller_->detached.value[0] = 0.0f;
    controller_->sensitivity.value[0] = c.sensitivity;
    fly_camera_update(controller_.get());  // builds the matrix the move reads
    vec3 delta = c.delta;
    fly_camera_move(controller_.get(), delta);
    expect_vec3(delta, c.moved, "world step");
    expect_vec3(v3(controller_->position), vec3{1, 2, 3} + c.moved, "position");
    EXPECT_GT(controller_->detached.value[0], 0.5f) << "a move detaches";
  }
}

TEST_F(FlyCameraTest, PitchTurnsAboutTheRightAxisByTheRightHandRule) {
  controller_->detached.value[0] = 0.0f;
  fly_camera_pitch(controller_.get(), 90.0f);
  expect_vec3(v3(controller_->direction), {0, -1, 0}, "direction");
  expect_vec3(v3(controller_->up), {0, 0, 1}, "up");
  EXPECT_GT(controller_->detached.value[0], 0.5f);

  // Turned to +x, the right axis is -z: pitching up by -30 degrees lifts the view.
  place({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  fly_camera_pitch(controller_.get(), -30.0f);
  expect_vec3(v3(controller_->direction), {std::cos(0.5235988f), std::sin(0.5235988f), 0}, "direction");
  EXPECT_NEAR(vec3_length(v3(controller_->up)), 1.0f, 1e-6f);
}

TEST_F(FlyCameraTest, TheOwnCameraIsPlacedFromPositionDirectionAndUp) {
  place({4, 5, 6}, {1, 0, 0}, {0, 1, 0});
  fly_camera_update(controller_.get());
  const Camera& own = *controller_->camera;
  expect_vec3(own.position, {4, 5, 6}, "entity position");
  expect_vec3(column(own.world, 0), {0, 0, -1}, "right = up x direction");
  expect_vec3(column(own.world, 1), {0, 1, 0}, "up");
  expect_vec3(column(own.world, 2), {1, 0, 0}, "direction");
  expect_vec3(column(own.world, 3), {4, 5, 6}, "translation");
  Matrix product;
  matrix_multiply_into(own.view, own.world, product);  // world * view
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(product.m[i], (i % 5 == 0) ? 1.0f : 0.0f, 1e-5f) << i;
  // The controller matrix holds the axes as rows.
  expect_vec3({controller_->matrix.m[8], controller_->matrix.m[9], controller_->matrix.m[10]}, {1, 0, 0}, "row 2");
  EXPECT_FLOAT_EQ(controller_->matrix.m[11], 6.0f);
}

TEST_F(FlyCameraTest, AnAttachedControllerFollowsItsCamera) {
  // Cases: the camera's node queued a request (its final matrix is followed and
  // copied into the camera), it queued none, or a look-up made it a node without
  // request matrix (the camera's own world matrix is followed).
  enum Source { kRequest, kNoNode, kLookedUp };
  for (Source source : {kRequest, kNoNode, kLookedUp}) {
    SCOPED_TRACE(static_cast<int>(source));
    scene_hierarchy_clear();  // each case starts without nodes
    CameraOwner* owner = add_owner("cam" + std::to_string(source));
    owner->camera.world = placed(0, 90, 0, {7, 8, 9});
    owner->camera.fov = 33.0f;
    owner->camera.near_plane = 0.5f;
    owner->camera.far_plane = 77.0f;
    owner->camera.cascade_split_factor = 0.25f;
    owner->camera.projection = rendertest::translation(1, 1, 1);
    const Matrix request_matrix = placed(0, 0, 0, {-1, -2, -3});
    RenderPassRequestList list;
    if (source == kRequest) {
      RenderPassRequest r;
      r.owner = owner;
      r.transform = request_matrix;
      render_pass_request_add(&list, r);
      scene_hierarchy_build(&list);
    } else if (source == kLookedUp) {
      SceneHierarchyNode copy = scene_hierarchy_node_by_id(owner->id);
      EXPECT_EQ(copy.request_transform, nullptr);
      EXPECT_NE(scene_hierarchy_find(owner), nullptr) << "the look-up inserts a node";
    }
    controller_->followed = &owner->camera;
    controller_->detached.value[0] = 0.0f;
    fly_camera_update(controller_.get());
    const Matrix want = source == kRequest ? request_matrix : placed(0, 90, 0, {7, 8, 9});
    expect_vec3(v3(controller_->position), column(want, 3), "position");
    expect_vec3(v3(controller_->direction), column(want, 2), "direction");
    expect_vec3(v3(controller_->up), column(want, 1), "up");
    expect_vec3(column(controller_->camera->world, 3), column(want, 3), "own camera");
    if (source == kRequest) {
      expect_vec3(column(owner->camera.world, 3), {-1, -2, -3}, "followed camera placed");
      EXPECT_NEAR(owner->camera.view.m[3], 1.0f, 1e-6f);
    }
    // The lens comes along; the aspect stays the controller's.
    EXPECT_FLOAT_EQ(controller_->camera->fov, 33.0f);
    EXPECT_FLOAT_EQ(controller_->camera->near_plane, 0.5f);
    EXPECT_FLOAT_EQ(controller_->camera->far_plane, 77.0f);
    EXPECT_FLOAT_EQ(controller_->camera->cascade_split_factor, 0.25f);
    EXPECT_FLOAT_EQ(controller_->camera->projection.m[3], 1.0f);
    EXPECT_FLOAT_EQ(controller_->camera->aspect, 1920.0f / 1080.0f);
    EXPECT_TRUE(owner->changes.empty()) << "nothing is written back while following";
  }
}

TEST_F(FlyCameraTest, ADetachedControllerWritesItsPlacementBackPositionThenRotation) {
  CameraOwner* owner = add_owner("cam");
  controller_->followed = &owner->camera;
  controller_->follow_detached.value[0] = 1.0f;
  const Matrix m = placed(20, 30, 10, {0, 0, 0});
  place({1, 2, 3}, column(m, 2), column(m, 1));
  vec3 step{0, 0, 0};
  fly_camera_update(controller_.get());
  owner->changes.clear();
  fly_camera_move(controller_.get(), step = {0, 0, 1});  // one unit forward
  fly_camera_update(controller_.get());

  const vec3 moved = vec3{1, 2, 3} + column(m, 2);
  expect_vec3(v3(owner->position), moved, "position parameter (this frame's move)");
  expect_vec3(v3(owner->rotation), {20, 30, 10}, "rotation parameter", 1e-3f);
  ASSERT_EQ(owner->changes.size(), 2u);
  EXPECT_EQ(owner->changes[0].rfind("Position", 0), 0u);
  EXPECT_EQ(owner->changes[1].rfind("Rotation", 0), 0u);

  // Without "follow detached", or without a node (the camera entity takes it).
  controller_->follow_detached.value[0] = 0.0f;
  owner->changes.clear();
  fly_camera_update(controller_.get());
  EXPECT_TRUE(owner->changes.empty());

  Camera loose;
  controller_->followed = &loose;
  controller_->follow_detached.value[0] = 1.0f;
  fly_camera_update(controller_.get());
  expect_vec3(loose.position, moved, "entity position");
  expect_vec3(loose.rotation, {20, 30, 10}, "entity rotation", 1e-3f);

  // Looking straight down: a finite rotation of 90 degrees about x.
  place({0, 0, 0}, vec3_normalize({0, -1.0f, 1e-7f}), {0, 0, 1});
  fly_camera_update(controller_.get());
  EXPECT_NEAR(loose.rotation.x, 90.0f, 1e-2f);
  EXPECT_TRUE(std::isfinite(loose.rotation.y) && std::isfinite(loose.rotation.z));

  // A light is no camera entity: nothing is written back into it.
  Light light;
  controller_->followed = &light;
  fly_camera_update(controller_.get());
  expect_vec3(light.position, {0, 0, 0}, "light untouched");
}

TEST_F(FlyCameraTest, RenormalisationKeepsTheRowsOrthonormal) {
  struct Case {
    float rx, ry, rz;
    float noise;
  };
  const std::vector<Case> cases = {{0, 0, 0, 0.0f}, {10, 20, 30, 0.01f}, {-45, 170, 5, 0.02f}, {89, 0, 0, 0.005f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rx << " " << c.ry << " " << c.rz << " noise " << c.noise);
    Matrix m = matrix_from_euler(c.rx, c.ry, c.rz);
    m.m[1] += c.noise;
    m.m[4] -= c.noise;
    m.m[9] += c.noise;
    const float error_before = std::fabs(dot(column(m, 0), column(m, 1)));
    Matrix r = m;
    matrix_renormalise(r);
    const vec3 rows[3] = {{r.m[0], r.m[1], r.m[2]}, {r.m[4], r.m[5], r.m[6]}, {r.m[8], r.m[9], r.m[10]}};
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(vec3_length(rows[i]), 1.0f, 2e-3f + c.noise * c.noise * 4) << "row " << i;
      for (int j = i + 1; j < 3; ++j) {
        EXPECT_LT(std::fabs(dot(rows[i], rows[j])), 1e-3f + error_before) << i << " " << j;
      }
    }
    expect_vec3(cross(rows[0], rows[1]), rows[2], "right-handed", 2e-3f);
    EXPECT_EQ(r.m[3], m.m[3]) << "the fourth column is not touched";
    if (c.noise == 0.0f) {
      for (int i = 0; i < 12; ++i) EXPECT_NEAR(r.m[i], m.m[i], 1e-6f) << i;
    }
  }
}

TEST_F(FlyCameraTest, DragsPitchTurnRollAndLift) {
  fly_camera_update(controller_.get());
  controller_->detached.value[0] = 0.0f;
  // Left drag 100 pixels down: pitch -10 degrees, and 50 pixels right: turn -5
  // degrees about up.
  fly_camera_drag(controller_.get(), 1, 100, 100, 150, 200);
  EXPECT_GT(controller_->detached.value[0], 0.5f);
  // Pitched up about the right axis (+x), then turned about the pitched up vector:
  // direction cos 5 * (0, sin 10, cos 10) - sin 5 * right.
  const float s10 = std::sin(10.0f * kDegToRad), c10 = std::cos(10.0f * kDegToRad);
  const float s5 = std::sin(5.0f * kDegToRad), c5 = std::cos(5.0f * kDegToRad);
  expect_vec3(v3(controller_->direction), {-s5, s10 * c5, c10 * c5}, "direction");
  expect_vec3(v3(controller_->up), {0, c10, -s10}, "up");

  // Right drag: roll up about the direction and move along the camera's y axis.
  place({0, 0, 0}, {0, 0, 1}, {0, 1, 0});
  fly_camera_update(controller_.get());
  fly_camera_drag(controller_.get(), 2, 10, 10, 10, 0);
  expect_vec3(v3(controller_->position), {0, 1, 0}, "lifted by (py - y) / 10");
  fly_camera_drag(controller_.get(), 2, 10, 10, -890, 10);  // roll 90 degrees
  expect_vec3(v3(controller_->up), {-1, 0, 0}, "rolled up");
  // Other modes and a missing controller do nothing.
  const vec3 before = v3(controller_->position);
  fly_camera_drag(controller_.get(), 0, 0, 0, 50, 50);
  fly_camera_drag(nullptr, 1, 0, 0, 50, 50);
  expect_vec3(v3(controller_->position), before, "unchanged");
}

TEST_F(FlyCameraTest, HierarchyNodesAreLookedUpById) {
  CameraOwner* owner = add_owner("a");
  RenderPassRequestList list;
  RenderPassRequest r;
  r.owner = owner;
  r.transform = placed(0, 0, 0, {5, 0, 0});
  render_pass_request_add(&list, r);
  scene_hierarchy_build(&list);
  const SceneHierarchyNode found = scene_hierarchy_node_by_id(owner->id);
  EXPECT_FLOAT_EQ(found.world.m[3], 5.0f);
  EXPECT_EQ(found.request_transform, &list.requests[0].transform);
  // An unknown id is the null key: a zeroed node, inserted.
  const SceneHierarchyNode missing = scene_hierarchy_node_by_id(owner->id + 1000);
  EXPECT_EQ(missing.request_transform, nullptr);
  EXPECT_FLOAT_EQ(missing.world.m[0], 0.0f);
  EXPECT_NE(scene_hierarchy_find(nullptr), nullptr);
}

}  // namespace
