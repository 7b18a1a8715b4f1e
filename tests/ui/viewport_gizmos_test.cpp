// The Renderer window's gizmo pass: gizmo identities, which handles each frame's
// gizmo gets, the frames of a component's keys, the split of a dragged matrix
// into Position, Rotation (Euler round trips up to the poles) and Scale, the
// parent part of the rendered matrix, the write-back rules of auto-keying, and
// whole headless frames in which a gizmo is dragged.
#include "ui/viewport_gizmos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/node_types.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/camera.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "support/peak_memory.h"
#include "support/slowest_run.h"
#include "support/thread_time.h"
#include "system/timer.h"
#include "timeline_test_env.h"
#include "ui/node_config_editor.h"
#include "ui/transform_gizmo.h"

namespace {

namespace tg = transform_gizmo;

// A component with keyable "Position", "Rotation" and "Scale" that reports them
// as its transform and records what it is told.
class GizmoNode : public EngineComponent {
 public:
  GizmoNode(int32_t type, const std::string& node_name, bool with_scale = true)
      : EngineComponent(type, node_name), root(node_name), has_scale(with_scale) {
    CvarTreeSetCurrent(&root);
    const float zero[3] = {0, 0, 0};
    const float one[3] = {1, 1, 1};
    CvarTreeRegisterVec3(&position, "Position", zero);
    CvarTreeRegisterVec3(&rotation, "Rotation", zero);
    CvarTreeRegisterVec3(&scale, "Scale", one);
    CvarTreePopBranch();
    root.owner = this;
    position.keyable = rotation.keyable = scale.keyable = true;
  }
  CvarTreeNode* GetCvarTree() override { return &root; }
  bool GetTransformCvars(Cvar** p, Cvar** r, Cvar** s) override {
    *p = &position;
    *r = &rotation;
    *s = has_scale ? &scale : nullptr;
    return true;
  }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void OnCvarChanged(Cvar* cvar) override { told.push_back(cvar->name); }

  Cvar position, rotation, scale;
  CvarTreeNode root;
  bool has_scale;
  std::vector<std::string> told;
};

// A position key.
Keyframe key(int32_t frame, float x, float y, float z = 0.0f) {
  Keyframe k;
  k.frame = frame;
  k.v[0] = x;
  k.v[1] = y;
  k.v[2] = z;
  return k;
}

void set3(Cvar& c, float x, float y, float z) {
  c.value[0] = x;
  c.value[1] = y;
  c.value[2] = z;
}

void expect_matrix_near(const Matrix& a, const Matrix& b, float tolerance) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a.m[i], b.m[i], tolerance) << "element " << i;
}

class ViewportGizmosTest : public uitest::TimelineUiTest {
 protected:
  void SetUp() override {
    uitest::TimelineUiTest::SetUp();
    project_ = add_project("shown");
  }
  void TearDown() override {
    if (project_ && project_->components) project_->components->clear();
    gizmo_nodes_.clear();
    uitest::TimelineUiTest::TearDown();
  }
  GizmoNode* add_gizmo_node(const std::string& name, int32_t type = 9, bool with_scale = true) {
    gizmo_nodes_.push_back(std::make_unique<GizmoNode>(type, name, with_scale));
    gizmo_nodes_.back()->id = static_cast<int32_t>(100 + gizmo_nodes_.size());
    project_->components->push_back(gizmo_nodes_.back().get());
    return gizmo_nodes_.back().get();
  }

  Project* project_ = nullptr;
  std::vector<std::unique_ptr<GizmoNode>> gizmo_nodes_;
};

TEST(GizmoId, CombinesTheMixedValuesZeroExtendedInOrder) {
  // -1 (the whole component) is 0xffffffff widened, not sign-extended.
  EXPECT_EQ(gizmo_id(7, -1, 100), gizmo_combine(gizmo_combine(gizmo_mix(7), gizmo_mix(0xffffffffull)), gizmo_mix(100)));
  EXPECT_NE(gizmo_mix(0xffffffffull), gizmo_mix(~0ull));
  EXPECT_EQ(gizmo_mix(0), 0u) << "the finaliser keeps zero";
  // Different (component, sub-part, frame) never share an identity here, in
  // whatever order the values come.
  std::set<uint64_t> ids;
  int count = 0;
  for (int32_t c : {1, 2, 3, 250}) {
    for (int32_t s : {-1, 0, 1, 2}) {
      for (int32_t j : {0, 1, 2, 100, 200, kGizmoNoKeyFrames}) {
        ids.insert(gizmo_id(c, s, j));
        ++count;
      }
    }
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(count));
}

TEST_F(ViewportGizmosTest, EachFrameGetsTheHandlesOfTheOperationsTable) {
  GizmoNode* node = add_gizmo_node("n");
  AddKeyframeValue(&node->position, 100, {1, 2, 3, 0});
  struct Case {
    const char* name;
    bool position, rotation, scale, world, current;
    int32_t frame;
    int expected;
  };
  const Case cases[] = {
      {"current, world: translate and rotate", true, true, true, true, true, 150, tg::TRANSLATE | tg::ROTATE},
      {"current, local: all three", true, true, true, false, true, 150, tg::TRANSLATE | tg::ROTATE | tg::SCALE},
      {"position key, not current: translate only", true, true, true, false, false, 100, tg::TRANSLATE},
      {"no position key there: nothing", true, true, true, false, false, 120, 0},
      {"no position parameter, current", false, true, true, false, true, 150, tg::ROTATE | tg::SCALE},
      {"no scale parameter, local", true, true, false, false, true, 150, tg::TRANSLATE | tg::ROTATE},
      {"nothing", false, false, false, false, true, 150, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gizmo_operations(c.position ? &node->position : nullptr, c.rotation ? &node->rotation : nullptr,
                               c.scale ? &node->scale : nullptr, c.world, c.current, c.frame),
              c.expected);
  }
}

// The key gizmos a pass draws of a position track: keys whose gizmos fall on the
// picture, at most one per cell, the nearest in time to the timeline's frame
// first, never the key at that frame (the timeline's own gizmo stands there), and
// at most kMaxKeyGizmos, in frame order. The view: 800 x 600 pixels, looking
// along +z from z = -20 (one world unit is about 26 pixels at z = 0).
TEST(KeyGizmoFrames, KeysThatCanBeToldApartOnThePictureNearestInTimeFirst) {
  tg::ScreenView view;
  Matrix camera_world;
  matrix_identity(camera_world);
  camera_world.m[11] = -20.0f;
  matrix_inverse_rigid(camera_world, view.view);
  view.projection = projection_perspective(60.0f, 800.0f / 600.0f, 0.1f, 1000.0f);
  view.width = 800.0f;
  view.height = 600.0f;
  Matrix identity;
  matrix_identity(identity);
  struct Case {
    const char* what;
    std::vector<Keyframe> keys;
    Matrix parent;
    int32_t current;
    std::vector<int32_t> expected;
  };
  Matrix moved = identity;
  moved.m[3] = 100.0f;  // the parent part puts every key off the picture
  const std::vector<Case> cases = {
      {"keys apart, each drawn, the current one left out",
       {key(10, -4, 0), key(20, 0, 0), key(30, 4, 0)}, identity, 20, {10, 30}},
      {"keys in one cell: the nearest in time to the frame", {key(10, 0, 0), key(20, 0.01f, 0), key(30, 0.02f, 0)},
       identity, 24, {20}},
      {"two as near: the earlier", {key(10, 0, 0), key(30, 0.01f, 0)}, identity, 20, {10}},
      {"behind the camera or off the picture", {key(1, 0, 0, -30), key(2, 50, 0), key(3, 0, 0)}, identity, 0, {3}},
      {"placed by the parent part", {key(1, 0, 0), key(2, 1, 0)}, moved, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(key_gizmo_frames(c.keys, c.parent, view, c.current), c.expected);
  }
  // A sub-part draws only the frames it is shown at.
  const std::vector<Keyframe> three = {key(10, -4, 0), key(20, 0, 0), key(30, 4, 0)};
  EXPECT_EQ(key_gizmo_frames(three, identity, view, 0, [](int32_t frame) { return frame != 20; }),
            (std::vector<int32_t>{10, 30}));

  // A key a frame over a grid that fills the picture: at most kMaxKeyGizmos, each
  // in a cell of its own, those nearest the frame first.
  std::vector<Keyframe> grid;
  for (int32_t i = 0; i < 200'000; ++i) grid.push_back(key(i, -16.0f + 0.08f * (i % 400), -12.0f + 0.12f * (i / 1000)));
  const std::vector<int32_t> chosen = key_gizmo_frames(grid, identity, view, 100'200);
  EXPECT_EQ(chosen.size(), kMaxKeyGizmos);
  EXPECT_TRUE(std::is_sorted(chosen.begin(), chosen.end()));
  std::set<std::pair<int, int>> cells;
  for (int32_t frame : chosen) {
    const Keyframe& k = grid[static_cast<std::size_t>(frame)];
    ImVec2 at;
    ASSERT_TRUE(tg::world_to_screen(view, vec3{k.v[0], k.v[1], k.v[2]}, &at));
    EXPECT_TRUE(cells.insert({static_cast<int>(at.x / kKeyGizmoCellPixels), static_cast<int>(at.y / kKeyGizmoCellPixels)})
                    .second)
        << "two key gizmos in one cell, frame " << frame;
    EXPECT_LT(std::abs(frame - 100'200), 40'000) << "a key far from the frame while nearer ones had room";
  }
  EXPECT_TRUE(std::binary_search(chosen.begin(), chosen.end(), 100'199)) << "the key next to the frame";
}

// Translation, Euler angles and scale come back from the matrix they build,
// also at and next to the poles (pitch +-90), where only the sum or difference
// of the other two angles is defined: the rebuilt rotation is the same.
TEST(GizmoDecompose, RoundTripsUpToThePoles) {
  const vec3 angles[] = {{0, 0, 0},         {30, 40, 50},       {-20, 170, -120}, {89.0f, 20, 10},
                         {89.99f, 35, -15}, {90, 30, 0},        {90, 30, 25},     {-90, -20, 0},
                         {-90, 60, 40},     {-89.999f, 10, 80}, {-45, -90, 90},   {60, 179, -179}};
  for (const vec3& a : angles) {
    SCOPED_TRACE(testing::Message() << a.x << ", " << a.y << ", " << a.z);
    Matrix m = matrix_from_euler(a.x, a.y, a.z);
    const float s[3] = {2.0f, 0.5f, 3.0f};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m.m[4 * r + c] *= s[c];
    }
    m.m[3] = 4.0f;
    m.m[7] = -5.0f;
    m.m[11] = 6.0f;
    const GizmoTransform t = gizmo_decompose(m);
    EXPECT_TRUE(std::isfinite(t.rotation.x) && std::isfinite(t.rotation.y) && std::isfinite(t.rotation.z));
    EXPECT_NEAR(t.translation.x, 4.0f, 1e-6f);
    EXPECT_NEAR(t.translation.y, -5.0f, 1e-6f);
    EXPECT_NEAR(t.translation.z, 6.0f, 1e-6f);
    EXPECT_NEAR(t.scale.x, 2.0f, 1e-5f);
    EXPECT_NEAR(t.scale.y, 0.5f, 1e-5f);
    EXPECT_NEAR(t.scale.z, 3.0f, 1e-5f);
    const Matrix rebuilt = matrix_from_euler(t.rotation.x, t.rotation.y, t.rotation.z);
    const Matrix original = matrix_from_euler(a.x, a.y, a.z);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(rebuilt.m[4 * r + c], original.m[4 * r + c], 2e-3f) << r << c;
    }
  }
  // A collapsed axis gives no NaN either.
  Matrix flat = matrix_from_euler(10, 20, 30);
  for (int r = 0; r < 3; ++r) flat.m[4 * r + 1] = 0.0f;
  const GizmoTransform t = gizmo_decompose(flat);
  EXPECT_TRUE(std::isfinite(t.rotation.x) && std::isfinite(t.rotation.y) && std::isfinite(t.rotation.z));
}

// The parent part is world x local^-1 of the request; a camera node's world
// matrix is rebuilt from its current values, so a request whose local matrix
// comes from the same values has the identity for parent.
TEST_F(ViewportGizmosTest, TheParentIsTheRenderedMatrixWithoutTheLocalOne) {
  GizmoNode* node = add_gizmo_node("child");
  set3(node->position, 1, 2, 3);
  set3(node->rotation, 10, 20, 30);
  set3(node->scale, 2, 2, 2);
  const Matrix local = gizmo_local_matrix(&node->position, &node->rotation, &node->scale, 0);
  Matrix parent = matrix_from_euler(0, 45, 0);
  parent.m[3] = 10.0f;
  UiRequest r;
  r.local_matrix = local;
  matrix_multiply(local, r.world_matrix, parent);  // parent x local
  expect_matrix_near(gizmo_parent_matrix(r, node, &node->position, &node->rotation), parent, 1e-4f);

  GizmoNode* camera = add_gizmo_node("camera", node_type_find("Camera"), false);
  set3(camera->position, -3, 4, 5);
  set3(camera->rotation, 15, -30, 0);
  r.local_matrix = gizmo_local_matrix(&camera->position, &camera->rotation, nullptr, 0);
  matrix_identity(r.world_matrix);
  r.world_matrix.m[3] = 99.0f;  // not used for a camera
  Matrix identity;
  matrix_identity(identity);
  expect_matrix_near(gizmo_parent_matrix(r, camera, &camera->position, &camera->rotation), identity, 1e-4f);
}

// Auto-keying writes the dragged value into the key at the gizmo's frame only
// with the switch on, the clock paused, the parameter keyable and keyed; a keyed
// parameter then follows its track at the current frame, an unkeyed one takes
// the value. The owner is told every time.
TEST_F(ViewportGizmosTest, WriteBackKeysOnlyUnderAllFourConditions) {
  struct Case {
    const char* name;
    bool auto_keys, paused, keyable, keyed;
    bool key_written;
  };
  const Case cases[] = {
      {"all four", true, true, true, true, true},
      {"auto keyframes off", false, true, true, true, false},
      {"clock running", true, false, true, true, false},
      {"not keyable", true, true, false, true, false},
      {"not keyed: the value itself", true, true, true, false, false},
  };
  sequence_get().current_frame = 150;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keyframe_tracks_test_clear();  // each case starts without tracks
    GizmoNode* node = add_gizmo_node(c.name);
    set3(node->position, 7, 7, 7);
    node->position.keyable = c.keyable;
    if (c.keyed) {
      AddKeyframeValue(&node->position, 100, {1, 2, 3, 0});
      AddKeyframeValue(&node->position, 200, {4, 5, 6, 0});
    }
    node->position.uuid = 0;
    sequencer_time().auto_keyframes = c.auto_keys;
    System::Timer::frame_clock().paused = c.paused;

    gizmo_write_back(node, &node->position, {9, 10, 11}, 200);

    EXPECT_EQ(node->told, std::vector<std::string>{"Position"});
    if (!c.keyed) {
      EXPECT_FALSE(HasKeyframes(&node->position)) << "no track is made";
      EXPECT_EQ(node->position.value[0], 9.0f);
      EXPECT_EQ(node->position.value[2], 11.0f);
      continue;
    }
    const KeyframeTrack* track = keyframe_track_find(&node->position);
    ASSERT_NE(track, nullptr);
    ASSERT_EQ(track->keys.size(), 2u) << "the key at 200 is replaced, never added twice";
    EXPECT_EQ(track->keys[1].frame, 200);
    EXPECT_EQ(track->keys[1].v[0], c.key_written ? 9.0f : 4.0f);
    EXPECT_EQ(node->position.uuid != 0, c.key_written) << "keying gives the parameter its id";
    const KeyValue at_current = EvaluateTrack(&node->position, 150.0f);
    EXPECT_EQ(node->position.value[0], at_current[0]) << "the value follows the track";
    EXPECT_NE(node->position.value[0], 9.0f);
  }
}

// Whole frames of the pass over a 800 x 600 picture seen through the request's
// camera: a component without keys gets one gizmo whose arrow drag moves its
// Position by the dragged amount; one keyed at 100 and 200 with the timeline at
// 150 also gets translation gizmos at its keyed positions, and dragging the one
// at 200 with auto-keying replaces that key.
class ViewportGizmosDrawTest : public ViewportGizmosTest {
 protected:
  static constexpr float kW = 800.0f;
  static constexpr float kH = 600.0f;
  void SetUp() override {
    ViewportGizmosTest::SetUp();
    ui_.reset();  // one UI context at a time
    ui_ = std::make_unique<uitest::HeadlessUi>(ImVec2(kW, kH));
    camera_.reset(camera_create(60.0f));
    camera_->aspect = kW / kH;
    Matrix world;
    matrix_identity(world);
    world.m[3] = 0.0f;
    world.m[7] = 0.0f;
    world.m[11] = -20.0f;  // looking along +z at the origin
    matrix_inverse_rigid(world, camera_->view);
    camera_->projection = projection_perspective(60.0f, kW / kH, 0.1f, 1000.0f);
    view_.view = camera_->view;
    view_.projection = camera_->projection;
    view_.width = kW;
    view_.height = kH;
  }
  void push(GizmoNode* node) {
    const float bounds[6] = {-1, -1, -1, 1, 1, 1};
    const Matrix local =
        gizmo_local_matrix(&node->position, &node->rotation, &node->scale, sequence_get().current_frame);
    uiPushActiveTransformationForComponent(node, camera_.get(), local, local, bounds, 0);
  }
  bool frame(GizmoNode* node, bool world = true) {
    ui_requests().clear();  // only this frame's request
    push(node);
    bool used = false;
    ui_->frame([&] {
      uitest::begin_test_window("Renderer", ImVec2(kW, kH));
      used = viewport_gizmos_draw(0, 0, kW, kH, world, false);
      uitest::end_test_window();
    });
    return used;
  }
  // Drags the x arrow of a gizmo at `origin` by `amount` along x.
  void drag_x(GizmoNode* node, vec3 origin, float amount) {
    const float length = tg::handle_world_length(view_, origin);
    ImVec2 a, b;
    ASSERT_TRUE(tg::world_to_screen(view_, origin + vec3{0.85f * length, 0, 0}, &a));
    ASSERT_TRUE(tg::world_to_screen(view_, origin + vec3{0.85f * length + amount, 0, 0}, &b));
    ui_->mouse(a.x, a.y);
    frame(node);
    ui_->button(0, true);
    EXPECT_TRUE(frame(node)) << "the press grabbed the arrow";
    ui_->mouse(b.x, b.y);
    EXPECT_TRUE(frame(node));
    ui_->button(0, false);
    EXPECT_FALSE(frame(node));
  }
  // Whether a press on the x arrow of a gizmo at `origin` grabs a gizmo (released
  // where it was pressed: nothing moves).
  bool grabs(GizmoNode* node, vec3 origin) {
    const float length = tg::handle_world_length(view_, origin);
    ImVec2 a;
    if (!tg::world_to_screen(view_, origin + vec3{0.85f * length, 0, 0}, &a)) return false;
    ui_->mouse(a.x, a.y);
    frame(node);
    ui_->button(0, true);
    const bool used = frame(node);
    ui_->button(0, false);
    frame(node);
    return used;
  }
  float pixel_world(vec3 at) const {
    return tg::handle_world_length(view_, at) / std::max(40.0f, 0.15f * std::min(kW, kH));
  }

  std::unique_ptr<Camera> camera_;
  tg::ScreenView view_;
};

TEST_F(ViewportGizmosDrawTest, AnUnkeyedComponentMovesByTheDraggedAmount) {
  GizmoNode* node = add_gizmo_node("n");
  set3(node->position, 1, -1, 0);
  node->selected = true;
  drag_x(node, {1, -1, 0}, 2.0f);
  EXPECT_NEAR(node->position.value[0], 3.0f, 2.0f * pixel_world({1, -1, 0}));
  EXPECT_EQ(node->position.value[1], -1.0f);
  EXPECT_FALSE(node->told.empty());
  EXPECT_FALSE(HasKeyframes(&node->position)) << "no key is made for an unkeyed parameter";

  // Not active (neither selected nor pinned): no gizmo, the same press does nothing.
  node->selected = false;
  const float x = node->position.value[0];
  ImVec2 a;
  ASSERT_TRUE(tg::world_to_screen(view_, vec3{x + 0.85f * tg::handle_world_length(view_, {x, -1, 0}), -1, 0}, &a));
  ui_->mouse(a.x, a.y);
  EXPECT_FALSE(frame(node));
  ui_->button(0, true);
  EXPECT_FALSE(frame(node));
  ui_->mouse(a.x + 40.0f, a.y);
  EXPECT_FALSE(frame(node));
  ui_->button(0, false);
  frame(node);
  EXPECT_EQ(node->position.value[0], x);
}

TEST_F(ViewportGizmosDrawTest, AKeyframeGizmoDraggedWithAutoKeyingReplacesItsKey) {
  GizmoNode* node = add_gizmo_node("keyed");
  AddKeyframeValue(&node->position, 100, {-4, 0, 0, 0});
  AddKeyframeValue(&node->position, 200, {4, 3, 0, 0});
  sequence_get().current_frame = 150;
  pinned_component_uuids().insert(node->uuid = 77);  // pinned in the configuration editor: active
  sequencer_time().auto_keyframes = true;
  System::Timer::frame_clock().paused = true;

  drag_x(node, {4, 3, 0}, -1.5f);
  const KeyframeTrack* track = keyframe_track_find(&node->position);
  ASSERT_NE(track, nullptr);
  ASSERT_EQ(track->keys.size(), 2u);
  EXPECT_NEAR(track->keys[1].v[0], 2.5f, 2.0f * pixel_world({4, 3, 0}));
  EXPECT_NEAR(track->keys[1].v[1], 3.0f, 1e-4f);
  EXPECT_EQ(track->keys[0].v[0], -4.0f) << "the other key stays";
  EXPECT_EQ(node->position.value[0], EvaluateTrack(&node->position, 150.0f)[0]);

  // The clock running: the drag leaves no lasting change.
  System::Timer::frame_clock().paused = false;
  drag_x(node, {-4, 0, 0}, 1.0f);
  EXPECT_EQ(track->keys[0].v[0], -4.0f);
}

// Every node of a large scene pushes a gizmo request each frame: the gizmo pass
// finds each request's component in the graph's index, not by a search of the
// project, and draws the active one.
TEST_F(ViewportGizmosDrawTest, TheRequestsOfALargeSceneAreLookedUpOnce) {
  constexpr int kCount = 100000;
  const float bounds[6] = {-1, -1, -1, 1, 1, 1};
  Matrix identity;
  matrix_identity(identity);
  ui_requests().clear();
  for (int i = 0; i < kCount; ++i) {
    GizmoNode* node = add_gizmo_node("n" + std::to_string(i));
    node->id = 1000000 + i;  // past the ids the fixture gives
  }
  GizmoNode* chosen = gizmo_nodes_.front().get();
  chosen->selected = true;
  // Pushed last first: the search's worst case.
  for (int i = kCount - 1; i >= 0; --i) {
    uiPushActiveTransformationForComponent(gizmo_nodes_[i].get(), camera_.get(), identity, identity, bounds, 0);
  }
  const float length = tg::handle_world_length(view_, {0, 0, 0});
  ImVec2 a;
  ASSERT_TRUE(tg::world_to_screen(view_, vec3{0.85f * length, 0, 0}, &a));
  ui_->mouse(a.x, a.y);
  bool used = false;
  double slowest = 0.0;
  for (bool down : {false, true, true}) {
    ui_->button(0, down);
    const double start = testenv::thread_cpu_seconds();
    ui_->frame([&] {
      uitest::begin_test_window("Renderer", ImVec2(kW, kH));
      used = viewport_gizmos_draw(0, 0, kW, kH, true, false);
      uitest::end_test_window();
    });
    slowest = std::max(slowest, testenv::thread_cpu_seconds() - start);
  }
  ui_->button(0, false);
  EXPECT_TRUE(testenv::cost_within(slowest, 5.0, "one frame"));
  EXPECT_TRUE(used) << "the selected node's gizmo is drawn and grabbed";
}

// An edit of the track shows in the next frame's key gizmos, also one that keeps
// the track's length and storage: keys at 100 and 200 (the one at 200 off the
// picture), the timeline at 150 (its gizmo off the picture too), a few frames
// drawn, then the edit.
TEST_F(ViewportGizmosDrawTest, AKeyEditShowsInTheNextFramesKeyGizmos) {
  struct Case {
    const char* what;
    std::function<void(GizmoNode*)> edit;
    vec3 at;     // where a key gizmo is looked for after the edit
    bool grabs;  // whether one stands there
  };
  const std::vector<Case> cases = {
      {"a key's value moved onto the picture in place",
       [](GizmoNode* n) { AddKeyframeValue(&n->position, 200, {6, 3, 0, 0}); }, {6, 3, 0}, true},
      {"a key added", [](GizmoNode* n) { AddKeyframeValue(&n->position, 300, {6, 3, 0, 0}); }, {6, 3, 0}, true},
      {"the keys put back by a drag on the timeline",
       [](GizmoNode* n) { keyframe_track_set_keys(&n->position, {key(100, -6, -3), key(200, 6, 3)}); }, {6, 3, 0},
       true},
      {"the track forgotten and keyed again, as a load does",
       [](GizmoNode* n) {
         keyframe_tracks_forget_branch(&n->root);
         keyframe_track_add_keys(&n->position, {key(100, -6, -3), key(200, 6, 3)});
       },
       {6, 3, 0}, true},
      {"a key removed", [](GizmoNode* n) { RemoveKeyframe(&n->position, 100); }, {-6, -3, 0}, false},
  };
  sequence_get().current_frame = 150;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GizmoNode* node = add_gizmo_node(c.what);
    node->selected = true;
    keyframe_track_add_keys(&node->position, {key(100, -6, -3), key(200, 100, 3)});
    EXPECT_TRUE(grabs(node, {-6, -3, 0})) << "the key gizmo on the picture";
    EXPECT_FALSE(grabs(node, {6, 3, 0}));
    c.edit(node);
    EXPECT_EQ(grabs(node, c.at), c.grabs);
    node->selected = false;
  }
}

// A selected node whose position is keyed at 880,000 frames along a wave across
// the picture: a frame draws the key gizmos that can be told apart (a bounded
// number, each drawn where its key puts it), the key gizmo nearest the timeline's
// frame among them, and dragging one of them moves its key alone. A gizmo for
// every key made each frame's draw list grow by gigabytes (4.5 GB and frames of
// up to 52 s in the editor).
TEST_F(ViewportGizmosDrawTest, ATrackOfManyKeysDrawsTheKeyGizmosThatCanBeToldApart) {
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  constexpr int32_t kKeys = 880'000;
  GizmoNode* node = add_gizmo_node("keyed");
  node->selected = true;
  std::vector<Keyframe> keys(kKeys);
  for (int32_t i = 0; i < kKeys; ++i) {
    const float t = static_cast<float>(i) / kKeys;
    keys[static_cast<std::size_t>(i)].frame = i;
    keys[static_cast<std::size_t>(i)].v[0] = -9.0f + 18.0f * t;
    keys[static_cast<std::size_t>(i)].v[1] = 5.0f * std::sin(t * 12.0f * 3.14159265f);
  }
  keyframe_track_add_keys(&node->position, keys);
  sequence_get().current_frame = kKeys / 2;
  sequencer_time().auto_keyframes = true;
  System::Timer::frame_clock().paused = true;

  const testenv::PeakMemory memory;
  const double slowest = testenv::slowest_thread_cpu_seconds(3, [&] { frame(node); });
  EXPECT_TRUE(testenv::cost_within(slowest, 5.0, "one frame"));
  EXPECT_LT(memory.rise_mb(), 200u) << "the frames' memory, in megabytes";
  const ImDrawData* drawn = ImGui::GetDrawData();
  ASSERT_NE(drawn, nullptr);
  EXPECT_LT(drawn->TotalVtxCount, 100'000) << "the draw list holds a bounded number of gizmos";

  const Matrix parent = gizmo_parent_matrix(ui_requests().front(), node, &node->position, &node->rotation);
  const std::vector<int32_t> shown = key_gizmo_frames(keyframe_track_find(&node->position)->keys, parent, view_,
                                                      sequence_get().current_frame);
  ASSERT_GT(shown.size(), 20u);
  EXPECT_LE(shown.size(), kMaxKeyGizmos);
  EXPECT_TRUE(std::binary_search(shown.begin(), shown.end(), kKeys / 2 - 1)) << "the key before the frame";

  // The first key gizmo drawn (the earliest shown key) is grabbed by its x arrow
  // and moves its key alone.
  const int32_t grabbed = shown.front();
  const Keyframe before = keys[static_cast<std::size_t>(grabbed)];
  drag_x(node, {before.v[0], before.v[1], 0.0f}, 1.5f);
  const KeyframeTrack* track = keyframe_track_find(&node->position);
  ASSERT_EQ(track->keys.size(), static_cast<std::size_t>(kKeys));
  const Keyframe& after = track->keys[static_cast<std::size_t>(grabbed)];
  EXPECT_EQ(after.frame, grabbed);
  EXPECT_NEAR(after.v[0], before.v[0] + 1.5f, 2.0f * pixel_world({before.v[0], before.v[1], 0.0f}));
  EXPECT_NEAR(after.v[1], before.v[1], 1e-4f);
  for (int32_t other : {grabbed + 1, shown[1], kKeys / 2}) {
    EXPECT_EQ(track->keys[static_cast<std::size_t>(other)].v[0], keys[static_cast<std::size_t>(other)].v[0]) << other;
  }
}
}  // namespace
