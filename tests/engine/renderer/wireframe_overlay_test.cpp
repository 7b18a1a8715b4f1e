// The wireframe overlay's line meshes, the placement of each overlay record, the
// motion trails of keyed positions and the trail buffer's capacity.
#include "engine/renderer/wireframe_overlay.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/api/grd_context.h"
#include "engine/graph/project.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "renderer_fakes.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequencer_time.h"
#include "support/gpu_process_state.h"
#include "support/gpu_test_env.h"
#include "support/test_env.h"
#include "support/thread_time.h"
#include "system/process_state.h"

namespace {

using rendertest::FakeComponent;

// Matrices are row-major with the translation in elements 3, 7 and 11. The last row is not read
// and there is no division by w, so this holds for affine matrices only, which is what the
// placement functions are expected to return.
vec3 apply(const Matrix& m, const vec3& p) {
  return {m.m[0] * p.x + m.m[1] * p.y + m.m[2] * p.z + m.m[3], m.m[4] * p.x + m.m[5] * p.y + m.m[6] * p.z + m.m[7],
          m.m[8] * p.x + m.m[9] * p.y + m.m[10] * p.z + m.m[11]};
}

// The tolerance is absolute and applies to each axis separately, not to the distance. A NaN makes
// its comparison false, so a broken matrix fails the test. Around 100 neighbouring floats are
// already about 8e-6 apart, hence the wider 1e-3 that callers pass for rotated or interpolated
// points.
bool near(const vec3& a, const vec3& b, float eps = 1e-5f) {
  return std::fabs(a.x - b.x) < eps && std::fabs(a.y - b.y) < eps && std::fabs(a.z - b.z) < eps;
}

// The box the mesh's vertices span after the matrix.
std::pair<vec3, vec3> span(const WireLines& lines, const Matrix& m) {
  // The limits start inside out, so the first vertex replaces both. A mesh without vertices would
  // come back as this inverted box, not as an empty one at the origin.
  vec3 lo{1e30f, 1e30f, 1e30f}, hi{-1e30f, -1e30f, -1e30f};
  for (const vec3& p : lines.positions) {
    const vec3 q = apply(m, p);
    lo = {std::min(lo.x, q.x), std::min(lo.y, q.y), std::min(lo.z, q.z)};
    hi = {std::max(hi.x, q.x), std::max(hi.y, q.y), std::max(hi.z, q.z)};
  }
  return {lo, hi};
}

// Line lists take two vertices a segment, so the counts follow from the shapes: 12 cube edges give
// 24, 4 square sides and 4 rays give 16, 10 cone steps of 3 segments give 60, and 3 circles of 64
// segments give 384.
TEST(WireMeshes, EachShapeHasItsVertexCountAndOneColourPerVertex) {
  const std::tuple<const char*, std::function<WireLines()>, std::size_t> shapes[] = {
      {"cube", wire_cube_lines, 24},
      {"frustum", wire_frustum_lines, 16},
      {"cone", wire_cone_lines, 60},
      {"sphere", wire_sphere_lines, 384},
  };
  for (const auto& [name, make, count] : shapes) {
    const WireLines lines = make();
    EXPECT_EQ(lines.positions.size(), count) << name;
    EXPECT_EQ(lines.colours.size(), count) << name;
  }
}

TEST(WireMeshes, TheCubeHasTwelveDistinctUnitEdgesAlongTheAxesInFaceOrder) {
  const WireLines cube = wire_cube_lines();
  // An edge is keyed by its lower and upper corner, so the direction it is drawn in does not
  // matter: (1,0,0) to (0,0,0) gives the same key as the reverse. Twelve segments with twelve
  // different keys mean that no edge is missing or drawn twice. Exact float keys work because the
  // loop also requires each coordinate to be exactly 0 or 1.
  std::set<std::tuple<float, float, float, float, float, float>> edges;
  for (std::size_t i = 0; i < cube.positions.size(); i += 2) {
    const vec3 a = cube.positions[i], b = cube.positions[i + 1];
    EXPECT_FLOAT_EQ(vec3_length(b - a), 1.0f) << "segment " << i / 2;
    for (float c : {a.x, a.y, a.z, b.x, b.y, b.z}) EXPECT_TRUE(c == 0.0f || c == 1.0f);
    const vec3 lo{std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)};
    const vec3 hi{std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)};
    edges.insert({lo.x, lo.y, lo.z, hi.x, hi.y, hi.z});
    EXPECT_TRUE(near(cube.colours[i], {1, 1, 1}) && near(cube.colours[i + 1], {1, 1, 1}));
  }
  EXPECT_EQ(edges.size(), 12u);
  // The face z = 0, then the face z = 1, then the edges along z.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(cube.positions[i].z, 0.0f);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(cube.positions[i].z, 1.0f);
  // The step of 2 visits whole segments: the two ends of one must lie on different faces, which a
  // segment within either face would not.
  for (int i = 16; i < 24; i += 2) EXPECT_NE(cube.positions[i].z, cube.positions[i + 1].z);
}

TEST(WireMeshes, TheFrustumIsASquareAtDepthTwoJoinedToTheOrigin) {
  const WireLines f = wire_frustum_lines();
  const vec3 corners[4] = {{-1, -1, 2}, {1, -1, 2}, {1, 1, 2}, {-1, 1, 2}};
  // Vertices 0 to 7 are the four sides of the square and 8 to 15 the rays from its corners to the
  // origin. The remainder closes the square: side 3 runs from corner 3 back to corner 0.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(near(f.positions[2 * i], corners[i]));
    EXPECT_TRUE(near(f.positions[2 * i + 1], corners[(i + 1) % 4]));
    EXPECT_TRUE(near(f.positions[8 + 2 * i], corners[i]));
    EXPECT_TRUE(near(f.positions[8 + 2 * i + 1], {0, 0, 0}));
  }
}

TEST(WireMeshes, TheConeRunsFromATinyTipToAGreenUnitRim) {
  const WireLines cone = wire_cone_lines();
  // Each of the ten steps emits six vertices in a fixed order: the rim segment, the tip segment
  // and the side joining them. Step 3, for example, occupies vertices 18 to 23.
  for (std::size_t step = 0; step < 10; ++step) {
    const std::size_t v = step * 6;
    // Rim segment: radius 1 at z = 2, green.
    for (std::size_t k : {v, v + 1}) {
      EXPECT_NEAR(std::hypot(cone.positions[k].x, cone.positions[k].y), 1.0f, 1e-5f);
      EXPECT_EQ(cone.positions[k].z, 2.0f);
      EXPECT_TRUE(near(cone.colours[k], {0.2f, 1.0f, 0.2f}));
    }
    // Tip segment: radius 0.001 at z = 0, white.
    for (std::size_t k : {v + 2, v + 3}) {
      // The tolerance is tighter than for the rim because 1e-5 would already be one percent of a
      // radius of 0.001.
      EXPECT_NEAR(std::hypot(cone.positions[k].x, cone.positions[k].y), 0.001f, 1e-7f);
      EXPECT_EQ(cone.positions[k].z, 0.0f);
      EXPECT_TRUE(near(cone.colours[k], {1, 1, 1}));
    }
    // Side: from the rim point (green) to the tip point of the same angle (white).
    EXPECT_TRUE(near(cone.positions[v + 4], cone.positions[v]));
    EXPECT_TRUE(near(cone.positions[v + 5], cone.positions[v + 2]));
    EXPECT_TRUE(near(cone.colours[v + 4], {0.2f, 1.0f, 0.2f}));
    EXPECT_TRUE(near(cone.colours[v + 5], {1, 1, 1}));
  }
  // Step 0 starts at angle 0: (sin 0, cos 0) = (0, 1).
  EXPECT_TRUE(near(cone.positions[0], {0, 1, 2}));
}

TEST(WireMeshes, TheSphereIsThreeHalfUnitCirclesColouredByPlane) {
  const WireLines sphere = wire_sphere_lines();
  // The circles are listed in the order they are emitted, 128 vertices each, and flat_axis is the
  // index of the coordinate (0 for x, 1 for y, 2 for z) that stays zero in the circle's plane.
  // Reordering the mesh's circles means reordering these rows.
  const struct {
    vec3 colour;
    int flat_axis;
  } circles[3] = {{{0, 1, 0}, 1}, {{0, 0, 1}, 2}, {{1, 0, 0}, 0}};
  for (int c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < 128; ++i) {
      const std::size_t k = static_cast<std::size_t>(c) * 128 + i;
      const vec3 p = sphere.positions[k];
      EXPECT_NEAR(vec3_length(p), 0.5f, 1e-5f) << k;
      const float flat[3] = {p.x, p.y, p.z};
      // Compared exactly, since the flat coordinate should be written as zero and not come out of
      // a sine or cosine. The other two coordinates carry rounding, so the radius above gets a
      // tolerance.
      EXPECT_EQ(flat[circles[c].flat_axis], 0.0f) << k;
      EXPECT_TRUE(near(sphere.colours[k], circles[c].colour)) << k;
    }
    // Each circle closes: its last segment ends where its first begins.
    EXPECT_TRUE(near(sphere.positions[static_cast<std::size_t>(c) * 128 + 127],
                     sphere.positions[static_cast<std::size_t>(c) * 128]));
  }
}

// ----- placement

class WirePlacementTest : public ::testing::Test {
 protected:
  // Requests, projects and the published frame are process-wide, so the state is released on both
  // sides of a test. The tests' components are locals that die before TearDown runs, which is why
  // a test that puts them in a project's list empties that list before it returns.
  void SetUp() override { process_state_release(); }
  void TearDown() override { process_state_release(); }
  // Builds a record directly, without going through the request list. Bounds are the three minima
  // followed by the three maxima. The local matrix is the identity, so a test of the trail parent
  // has to set its own.
  static WireframeOverlayRecord record(EngineComponent* c, int32_t mode, std::array<float, 6> bounds, uint8_t active,
                                       const Matrix& world) {
    WireframeOverlayRecord r;
    r.component = c;
    r.mode = mode;
    for (int i = 0; i < 6; ++i) r.bounds[i] = bounds[static_cast<std::size_t>(i)];
    r.active = active;
    r.world_matrix = world;
    matrix_identity(r.local_matrix);
    return r;
  }
};

TEST_F(WirePlacementTest, ABoxOfPlusMinusOneHasSideTwoAroundTheComponentOrigin) {
  FakeComponent node("node");
  const Matrix world = rendertest::translation(5, -2, 7);
  // The cube mesh spans 0 to 1, so the model matrix must both scale it by the box's size and shift
  // it by the box's minimum. On x, mesh 0 lands at 5 - 1 = 4 and mesh 1 at 5 + 1 = 6: side 2 with
  // its middle at 5.
  const WirePlacement p = wireframe_record_placement(record(&node, 0, {-1, -1, -1, 1, 1, 1}, 1, world));
  EXPECT_EQ(p.shape, WireShape::Cube);
  const auto [lo, hi] = span(wire_cube_lines(), p.model);
  EXPECT_TRUE(near(hi - lo, {2, 2, 2})) << hi.x - lo.x << " " << hi.y - lo.y << " " << hi.z - lo.z;
  EXPECT_TRUE(near(0.5f * (lo + hi), {5, -2, 7}));
}

TEST_F(WirePlacementTest, ModesPickTheShapeAndScaleByTheBoundsUnlessEmpty) {
  FakeComponent node("node");
  const Matrix world = rendertest::translation(1, 2, 3);
  // Empty bounds are those whose minimum equals their maximum, not just zeros: the cone with 3 in
  // all six places keeps its unit size, so x = 1 lands at 1 + 1 = 2. With an x extent of 3 it
  // lands at 1 + 3 = 4. The frustum rows have extents of 10 and 1, and both still land at 2.
  const struct {
    int32_t mode;
    std::array<float, 6> bounds;
    WireShape shape;
    vec3 unit_x_lands;  // where the point (1, 0, 0) of the mesh goes
  } cases[] = {
      {1, {0, 0, 0, 0, 0, 0}, WireShape::Sphere, {2, 2, 3}},    // empty bounds: unit size
      {1, {-2, -1, 0, 2, 1, 4}, WireShape::Sphere, {5, 2, 3}},  // scaled by (4, 2, 4)
      {2, {3, 3, 3, 3, 3, 3}, WireShape::Cone, {2, 2, 3}},
      {2, {0, 0, 0, 3, 1, 1}, WireShape::Cone, {4, 2, 3}},
      {3, {-5, -5, -5, 5, 5, 5}, WireShape::Frustum, {2, 2, 3}},  // the world matrix alone
      {7, {0, 0, 0, 1, 1, 1}, WireShape::Frustum, {2, 2, 3}},
  };
  for (const auto& c : cases) {
    const WirePlacement p = wireframe_record_placement(record(&node, c.mode, c.bounds, 1, world));
    EXPECT_EQ(p.shape, c.shape) << "mode " << c.mode;
    EXPECT_TRUE(near(apply(p.model, {1, 0, 0}), c.unit_x_lands)) << "mode " << c.mode;
    // Unlike the cube, these shapes are scaled about the component's origin and not moved to the
    // middle of the box: the sphere whose z bounds are 0 to 4 still has its centre at z = 3.
    EXPECT_TRUE(near(apply(p.model, {0, 0, 0}), {1, 2, 3})) << "mode " << c.mode;
  }
}

TEST_F(WirePlacementTest, LightsAndCamerasAreDrawnWhateverTheirFlagOthersOnlyWhenActive) {
  // The second argument is the component's type, and it decides here whether the flag counts: 6
  // and 8 are drawn even with a flag of 0, while 1 needs the flag set.
  FakeComponent light("light", 6), camera("camera", 8), mesh("mesh", 1);
  Matrix identity;
  matrix_identity(identity);
  const struct {
    EngineComponent* c;
    uint8_t active;
    bool drawn;
  } cases[] = {{&light, 0, true}, {&light, 1, true}, {&camera, 0, true},
               {&mesh, 0, false}, {&mesh, 1, true}};
  for (const auto& c : cases) {
    // The flag is a uint8_t, which a stream would print as a character, so the failure message
    // converts it to int.
    EXPECT_EQ(wireframe_record_placement(record(c.c, 2, {}, c.active, identity)).drawn, c.drawn)
        << c.c->name << " active " << int(c.active);
  }
}

TEST_F(WirePlacementTest, ACameraTakesItsKeyedPlacementAtThePublishedFrameAndScalesByBoundsOrHundred) {
  // The component's type outranks the record's mode: mode 0 would give a cube, yet a camera gets
  // the frustum, and its place comes from its own keys.
  FakeComponent camera("camera", 8);
  AddKeyframeValue(&camera.position, 0, {0, 0, 0, 0});
  AddKeyframeValue(&camera.position, 100, {10, 20, 30, 0});
  AddKeyframeValue(&camera.rotation, 0, {0, 90, 0, 0});
  // Frame 50 is halfway between the position keys, giving (5, 10, 15). The rotation has a single
  // key, so its 90 degrees hold at this frame too.
  sequencer_time().published_frame = 50;
  Matrix ignored = rendertest::translation(99, 99, 99);  // the request's world matrix plays no part
  const WirePlacement empty = wireframe_record_placement(record(&camera, 0, {}, 0, ignored));
  EXPECT_EQ(empty.shape, WireShape::Frustum);
  EXPECT_TRUE(empty.drawn);
  EXPECT_TRUE(near(apply(empty.model, {0, 0, 0}), {5, 10, 15}, 1e-3f));
  // Yaw 90 turns +z onto +x; the frustum is 100 times its size.
  EXPECT_TRUE(near(apply(empty.model, {0, 0, 1}), {105, 10, 15}, 1e-3f));
  // The bounds' extents (2, 3, 4) replace the factor of 100 and apply before the rotation. The
  // mesh's z of 1 becomes 4 and turns onto x, giving 5 + 4 = 9, while y stays on its axis, giving
  // 10 + 3 = 13.
  const WirePlacement sized = wireframe_record_placement(record(&camera, 0, {0, 0, 0, 2, 3, 4}, 0, ignored));
  EXPECT_TRUE(near(apply(sized.model, {0, 0, 1}), {9, 10, 15}, 1e-3f));
  EXPECT_TRUE(near(apply(sized.model, {0, 1, 0}), {5, 13, 15}, 1e-3f));
}

TEST_F(WirePlacementTest, TheTrailParentUndoesTheComponentsOwnTransform) {
  FakeComponent node("node");
  // The trail's keys are in the parent's space, so the parent frame is the world matrix with the
  // component's local one taken out. Here 10 - 1 = 9, and a key at the component's own position
  // (1, 0, 0) lands back at its world position of 10.
  WireframeOverlayRecord r = record(&node, 0, {}, 0, rendertest::translation(10, 0, 0));
  r.local_matrix = rendertest::translation(1, 0, 0);  // its parent sits at (9, 0, 0)
  EXPECT_TRUE(near(apply(wireframe_trail_parent(r), {1, 0, 0}), {10, 0, 0}));
  EXPECT_TRUE(near(apply(wireframe_trail_parent(r), {0, 0, 0}), {9, 0, 0}));
  // A flattened own transform has no inverse: the world frame is used as it is.
  r.local_matrix.m[0] = 0.0f;
  EXPECT_TRUE(near(apply(wireframe_trail_parent(r), {0, 0, 0}), {10, 0, 0}));
}

TEST_F(WirePlacementTest, RecordsAreThoseOfTheCurrentProjectsComponentsInRequestOrder) {
  Project* a = project_create("a");
  project_list().push_back(a);  // freed at the release of the process state
  Project* b = project_create("b");
  project_list().push_back(b);  // freed at the release of the process state
  FakeComponent n1("n1"), n2("n2"), n3("n3"), stranger("stranger");
  n1.id = 11;
  n2.id = 12;
  n3.id = 14;
  stranger.id = 13;
  a->components->push_back(&n1);
  a->components->push_back(&n2);
  a->components->push_back(&n3);
  b->components->push_back(&stranger);
  const float bounds[6] = {0, 0, 0, 1, 1, 1};
  Matrix identity;
  matrix_identity(identity);
  // A request remembers the project that was current when it was pushed, so the switches between
  // the pushes matter. A record needs both that project and the component's membership to match:
  // stranger fails the second condition and n3 the first.
  project_set_current(a);
  uiPushActiveTransformationForComponent(&n2, nullptr, identity, identity, bounds, 2);
  uiPushActiveTransformationForComponent(&stranger, nullptr, identity, identity, bounds, 0);  // not in a
  uiPushActiveTransformationForComponent(&n1, nullptr, identity, identity, bounds, 1);
  project_set_current(b);
  uiPushActiveTransformationForComponent(&n3, nullptr, identity, identity, bounds, 0);  // a's, pushed under b
  project_set_current(a);
  const std::vector<WireframeOverlayRecord> records = wireframe_overlay_records();
  // The order is that of the pushes, n2 before n1, although both the project's list and the ids
  // have n1 first.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].component, &n2);
  EXPECT_EQ(records[0].mode, 2);
  EXPECT_EQ(records[1].component, &n1);
  EXPECT_EQ(records[1].mode, 1);
  a->components->clear();
  b->components->clear();
}

// Every node of a large scene has a request: each record finds its component in
// the graph's index, not by a search of the project (the requests here come in
// the reverse of the list's order, the search's worst case).
TEST_F(WirePlacementTest, TheRecordsOfALargeSceneAreFoundInTheIndex) {
  constexpr int kCount = 100000;
  Project* a = project_create("a");
  project_list().push_back(a);  // freed at the release of the process state
  project_set_current(a);
  std::vector<std::unique_ptr<FakeComponent>> nodes;
  for (int i = 0; i < kCount; ++i) {
    nodes.push_back(std::make_unique<FakeComponent>("n" + std::to_string(i)));
    a->components->push_back(nodes.back().get());
  }
  const float bounds[6] = {0, 0, 0, 1, 1, 1};
  Matrix identity;
  matrix_identity(identity);
  // Pushing from the last node to the first makes the first record belong to the last node, which
  // the checks on front and back confirm.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    uiPushActiveTransformationForComponent(it->get(), nullptr, identity, identity, bounds, 0);
  }
  // The clock starts after the pushes, so only the building of the records counts against the
  // limit. Thread CPU time leaves out time spent waiting while other processes run.
  const double start = testenv::thread_cpu_seconds();
  const std::vector<WireframeOverlayRecord> records = wireframe_overlay_records();
  EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 5.0, "the records of 100,000 requests"));
  ASSERT_EQ(records.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(records.front().component, nodes.back().get());
  EXPECT_EQ(records.back().component, nodes.front().get());
  a->components->clear();
}

// ----- the trail buffer

class WireTrailTest : public GpuTest {
 protected:
  // The base class must bring up the device before the line buffers can be made. list_ belongs to
  // the frame slot current at this point, so a test that advances frames has to fetch the list
  // again.
  void SetUp() override {
    GpuTest::SetUp();
    gputest::process_state_reset();
    wire_line_list_init();
    list_ = wire_line_list_current();
    ASSERT_NE(list_, nullptr);
    matrix_identity(identity_);
  }
  // The device has to finish with the buffers before the reset gives up the state that holds them,
  // and the base class takes down its own part last.
  void TearDown() override {
    gputest::wait_idle();
    gputest::process_state_reset();
    GpuTest::TearDown();
  }
  // The pending segments: (from, to, colour).
  std::vector<std::tuple<vec3, vec3, vec3>> segments() const {
    std::vector<std::tuple<vec3, vec3, vec3>> out;
    const auto* p = reinterpret_cast<const vec3*>(geometry_find_attribute(list_->geometry, "VTXCoords")->shadow);
    const auto* c = reinterpret_cast<const vec3*>(geometry_find_attribute(list_->geometry, "VTXAlbedo")->shadow);
    for (uint32_t i = list_->start; i < list_->start + list_->count; i += 2) out.emplace_back(p[i], p[i + 1], c[i]);
    return out;
  }
  static std::size_t count_colour(const std::vector<std::tuple<vec3, vec3, vec3>>& s, const vec3& colour) {
    std::size_t n = 0;
    for (const auto& seg : s) n += near(std::get<2>(seg), colour) ? 1 : 0;
    return n;
  }

  // The two parameters start without keys; each test adds the keys it needs. identity_ is all
  // zeros until SetUp fills it in.
  WireLineList* list_ = nullptr;
  Matrix identity_{};
  Cvar position_, rotation_;
};

TEST_F(WireTrailTest, ThereIsOneBufferOfFullCapacityPerFrameSlot) {
  std::set<WireLineList*> lists;
  // Advancing one frame at a time for as many frames as there are slots visits each slot once. The
  // set collapses repeated pointers, so its size equals the slot count only if no two slots share
  // a list.
  for (uint32_t i = 0; i < kFrameSlotCount; ++i) {
    WireLineList* l = wire_line_list_current();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->capacity, kWireLineCapacity);
    EXPECT_EQ(l->geometry->vertex_count, kWireLineCapacity);
    lists.insert(l);
    gputest::advance_frames(1);
  }
  EXPECT_EQ(lists.size(), kFrameSlotCount);
}

TEST_F(WireTrailTest, OneKeyDrawsFifteenHundredFramesEitherSideOfThePublishedFrame) {
  // One key at frame 0, the timeline at 1234: frames 0 to 2730 in steps of 10.
  AddKeyframeValue(&position_, 0, {1, 2, 3, 0});
  AddKeyframeValue(&rotation_, 0, {0, 0, 0, 0});
  // With one key the range follows the timeline: 1234 - 1500 is negative and is held at 0, and
  // 1234 + 1500 = 2734 leaves 2730 as the last multiple of ten. That is 273 segments, plus three
  // for each of the 27 crosses.
  sequencer_time().published_frame = 1234;
  motion_trail_append(&position_, &rotation_, list_, identity_);
  const auto s = segments();
  EXPECT_EQ(count_colour(s, {0.7f, 0.7f, 0.7f}), 273u);  // 10..2730 after the start at 0
  // Crosses at 100, 200, ..., 2700: green, red and blue each.
  EXPECT_EQ(count_colour(s, {0.4f, 1.0f, 0.4f}), 27u);
  EXPECT_EQ(count_colour(s, {1.0f, 0.4f, 0.4f}), 27u);
  EXPECT_EQ(count_colour(s, {0.4f, 0.4f, 1.0f}), 27u);
  EXPECT_EQ(s.size(), 273u + 81u);

  // Later on the timeline the trail starts 1500 frames back.
  list_->count = 0;
  // The count was set back to zero so that segments() returns the second trail alone. The range is
  // now 2500 to 5500, clear of zero, and 3000 frames in steps of ten make 300 segments.
  sequencer_time().published_frame = 4000;
  motion_trail_append(&position_, &rotation_, list_, identity_);
  EXPECT_EQ(count_colour(segments(), {0.7f, 0.7f, 0.7f}), 300u);  // 2510..5500
}

TEST_F(WireTrailTest, SeveralKeysDrawFromTheFirstKeyRoundedToAHundredToJustBeforeTheLast) {
  AddKeyframeValue(&position_, 150, {0, 0, 0, 0});
  AddKeyframeValue(&position_, 1000, {850, 0, 0, 0});  // x = frame - 150 between the keys
  AddKeyframeValue(&rotation_, 0, {0, 90, 0, 0});
  sequencer_time().published_frame = 5000;  // plays no part with two keys
  const Matrix parent = rendertest::translation(0, 10, 0);
  motion_trail_append(&position_, &rotation_, list_, parent);
  const auto s = segments();
  // Sorting by colour keeps the order of drawing, so the front of grey is the step from frame 100
  // to 110 and its back the step from 980 to 990.
  std::vector<std::tuple<vec3, vec3, vec3>> grey, green;
  for (const auto& seg : s) {
    if (near(std::get<2>(seg), {0.7f, 0.7f, 0.7f})) grey.push_back(seg);
    if (near(std::get<2>(seg), {0.4f, 1.0f, 0.4f})) green.push_back(seg);
  }
  // Frames 100 (before the first key: its value) to 990: 89 steps.
  ASSERT_EQ(grey.size(), 89u);
  EXPECT_TRUE(near(std::get<0>(grey.front()), {0, 10, 0}));
  EXPECT_TRUE(near(std::get<1>(grey.front()), {0, 10, 0}));  // frame 110 is still before the key at 150
  EXPECT_TRUE(near(std::get<1>(grey.back()), {840, 10, 0}, 1e-3f));  // frame 990
  // Crosses at 200, ..., 900 with their axes untouched by the parent: yaw 90 puts
  // the x axis (red) along -z, 2.5 steps of 10 long.
  EXPECT_EQ(green.size(), 8u);
  for (const auto& seg : s) {
    if (!near(std::get<2>(seg), {1.0f, 0.4f, 0.4f})) continue;
    const vec3 axis = std::get<1>(seg) - std::get<0>(seg);
    EXPECT_TRUE(near(axis, {0, 0, -25}, 1e-3f)) << axis.x << " " << axis.y << " " << axis.z;
  }
}

TEST_F(WireTrailTest, APositionWithoutKeysOrWithoutParameterAddsNothing) {
  motion_trail_append(&position_, &rotation_, list_, identity_);
  motion_trail_append(nullptr, &rotation_, list_, identity_);
  // Neither a parameter without keys nor a null one may leave even a partial segment behind, so
  // the count is compared with exactly zero.
  EXPECT_EQ(list_->count, 0u);
  // Without a rotation the trail is drawn without crosses.
  AddKeyframeValue(&position_, 0, {0, 0, 0, 0});
  // The range is 0 to 1500, so 150 segments of two vertices. Crosses at the 15 hundreds would add
  // 45 segments and bring the count to 390.
  sequencer_time().published_frame = 0;
  motion_trail_append(&position_, nullptr, list_, identity_);
  EXPECT_EQ(list_->count, 2u * 150u);  // 10..1500
}

TEST_F(WireTrailTest, KeysAtTheEndsOfTheFrameRangeFillTheBufferThenStop) {
  testenv::LogCapture log;
  // The keys are 4,294,967,295 frames apart, which does not fit an int32_t, and steps of ten would
  // make over 400 million segments. The trail therefore has to end when the buffer is full, not
  // when the last key is reached.
  AddKeyframeValue(&position_, INT32_MIN, {-1, 0, 0, 0});
  AddKeyframeValue(&position_, INT32_MAX, {1, 0, 0, 0});
  motion_trail_append(&position_, &rotation_, list_, identity_);
  EXPECT_LE(list_->start + list_->count + 2, kWireLineCapacity);
  EXPECT_GT(list_->count, kWireLineCapacity - 16);  // filled, not cut short
  // One drop, not millions: the trail gives up at the first segment refused.
  EXPECT_EQ(list_->dropped, 1u);
  EXPECT_EQ(log.count("Wireframe trail buffer full"), 1u);
}

TEST_F(WireTrailTest, SegmentsThatWouldReachTheEndAreDroppedWithOneWarning) {
  testenv::LogCapture log;
  // The totals below assume that the whole buffer is free, so the start is checked first. A
  // segment is taken only if it ends short of the capacity, hence 32,767 of the 32,770 attempts
  // fit and use 65,534 vertices.
  ASSERT_EQ(list_->start, 0u);
  uint32_t accepted = 0;
  for (uint32_t i = 0; i < 32770; ++i) {
    accepted += wire_line_list_add(list_, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}) ? 1 : 0;
  }
  EXPECT_EQ(accepted, 32767u);
  EXPECT_EQ(list_->count, 65534u);
  EXPECT_EQ(list_->dropped, 3u);
  EXPECT_EQ(log.count("Wireframe trail buffer full"), 1u);

  // A trail into the full buffer stops at once and adds nothing.
  AddKeyframeValue(&position_, 0, {0, 0, 0, 0});
  motion_trail_append(&position_, &rotation_, list_, identity_);
  EXPECT_EQ(list_->count, 65534u);

  // Further on in the buffer less fits.
  list_->start = 60000;
  list_->count = 0;
  accepted = 0;
  for (uint32_t i = 0; i < 5000; ++i) accepted += wire_line_list_add(list_, {0, 0, 0}, {1, 0, 0}, {1, 1, 1}) ? 1 : 0;
  // The space counts from start, not from zero. With a capacity of 65,536 vertices this is (65536
  // - 60000 - 2) / 2 = 2767, fewer than the 5000 attempts, so the limit is really met.
  EXPECT_EQ(accepted, (kWireLineCapacity - 60000u - 2u) / 2u);
}

}  // namespace
