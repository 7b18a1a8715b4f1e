/*
 * Checks an entity's defaults and copying, the world matrix that entSetupTransformation builds
 * from position, rotation and scale, and the bounding box helpers. The fields and the matrix are
 * separate state: setting a field changes nothing in the matrix until the update runs. The
 * transform tests therefore set fields, update, and then send points through the matrix to see
 * where they land.
 */
#include "engine/scene/entity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "engine/scene/import/bounds.h"
#include "engine/scene/camera.h"
#include "engine/scene/light.h"
#include "scene_test_util.h"

using scenetest::expect_matrix_near;
using scenetest::expect_vec3_near;
using scenetest::rows;

namespace {

// A w of 1 lets the translation act on the point. The result's w is dropped without dividing,
// which holds for world matrices because their last row is 0, 0, 0, 1.
vec3 transform_point(const Matrix& M, vec3 p) {
  const vec4 r = matrix_transform_vec4({p.x, p.y, p.z, 1.0f}, M);
  return {r.x, r.y, r.z};
}

TEST(Entity, ConstructionDefaults) {
  Entity e;
  EXPECT_EQ(e.kind, EntityKind::Object);
  EXPECT_EQ(e.disabled, 0);
  EXPECT_EQ(e.selected, 0);
  EXPECT_EQ(e.owns_geometry, 0);
  expect_vec3_near(e.rotation, {0, 0, 0}, 0, "rotation");
  expect_vec3_near(e.position, {0, 0, 0}, 0, "position");
  expect_vec3_near(e.scale, {1, 1, 1}, 0, "scale");
  expect_matrix_near(e.world, Matrix{}, 0, "world is zero until the first update");
  EXPECT_EQ(e.frame_stamp, 0u);
  EXPECT_TRUE(e.name.empty());

  Object o;
  EXPECT_EQ(o.kind, EntityKind::Object);
  EXPECT_EQ(o.geometry, nullptr);
  EXPECT_EQ(o.gltf_scene, nullptr);
}

TEST(Entity, CopyTakesEveryFieldAndTheName) {
  // The values set here differ from the defaults checked above, so a field left out of the copy
  // would show up as its default.
  Entity a;
  a.kind = EntityKind::Camera;
  a.disabled = 1;
  a.selected = 1;
  a.owns_geometry = 1;
  a.rotation = {1, 2, 3};
  a.position = {4, 5, 6};
  a.scale = {7, 8, 9};
  a.world.m[5] = 42.0f;
  a.bounds = {{-1, -2, -3}, {1, 2, 3}};
  a.frame_stamp = 77;
  a.name = "copied";
  const Entity b(a);
  EXPECT_EQ(0, std::memcmp(&b.world, &a.world, sizeof(Matrix)));
  EXPECT_EQ(b.kind, a.kind);
  EXPECT_EQ(b.disabled, 1);
  EXPECT_EQ(b.selected, 1);
  EXPECT_EQ(b.owns_geometry, 1);
  expect_vec3_near(b.rotation, a.rotation, 0, "rotation");
  expect_vec3_near(b.position, a.position, 0, "position");
  expect_vec3_near(b.scale, a.scale, 0, "scale");
  expect_vec3_near(b.bounds.max, a.bounds.max, 0, "bounds");
  EXPECT_EQ(b.frame_stamp, 77u);
  EXPECT_EQ(b.name, "copied");
}

TEST(Entity, EmptyObject) {
  std::unique_ptr<Object> o(object_create_empty());
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->kind, EntityKind::Object);
  EXPECT_EQ(o->geometry, nullptr);
  EXPECT_EQ(o->owns_geometry, 0);
}

// ---- world transform -----------------------------------------------------------

TEST(EntityWorld, ZeroRotationIsAnExactIdentity) {
  Entity e;
  entSetupTransformation(&e);
  Matrix I;
  matrix_identity(I);
  // Comparing bytes is stricter than comparing numbers: a -0.0 left by a product with a negated
  // sine would equal 0.0 but fail here.
  EXPECT_EQ(0, std::memcmp(&e.world, &I, sizeof(Matrix)));
}

// Right-handed rotations, z first, then x, then y.
TEST(EntityWorld, NinetyDegreeRotationsTurnTheAxes) {
  struct Case {
    vec3 rotation;
    vec3 input;
    vec3 expected;
  };
  const Case cases[] = {
      {{0, 90, 0}, {0, 0, 1}, {1, 0, 0}},    // +z into +x
      {{0, 90, 0}, {1, 0, 0}, {0, 0, -1}},   // +x into -z
      {{90, 0, 0}, {0, 1, 0}, {0, 0, 1}},    // +y into +z
      {{90, 0, 0}, {0, 0, 1}, {0, -1, 0}},   // +z into -y
      {{0, 0, 90}, {1, 0, 0}, {0, 1, 0}},    // +x into +y
      {{0, -90, 0}, {0, 0, 1}, {-1, 0, 0}},  // +z into -x
      {{180, 0, 0}, {0, 1, 0}, {0, -1, 0}},
      // z acts first: +x -> (z 90) +y -> (x 90) +z -> (y 90) +x.
      {{90, 90, 90}, {1, 0, 0}, {1, 0, 0}},
      // +y -> (z 90) -x -> (x 90) -x -> (y 90) +z.
      {{90, 90, 90}, {0, 1, 0}, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    Entity e;
    e.rotation = c.rotation;
    entSetupTransformation(&e);
    // The sine and cosine of 90 degrees are rounded in floating point, so the axes land within a
    // tolerance and not exactly.
    expect_vec3_near(transform_point(e.world, c.input), c.expected, 1e-6f, "rotation case");
  }
}

// world = T * R * S: the scale applies first, then the rotation, then the move.
TEST(EntityWorld, TranslationRotationScaleOrder) {
  Entity e;
  e.position = {1, 2, 3};
  e.rotation = {0, 90, 0};
  // Unequal scales make a wrong order visible. If the rotation came before the scale, (1, 0, 0)
  // would become (0, 0, -1), then (0, 0, -4), and end at (1, 2, -1) in place of (1, 2, 1).
  e.scale = {2, 3, 4};
  entSetupTransformation(&e);
  // (1,0,0) -> scale (2,0,0) -> rotate (0,0,-2) -> move (1,2,1).
  expect_vec3_near(transform_point(e.world, {1, 0, 0}), {1, 2, 1}, 1e-6f, "x axis");
  // (0,0,1) -> (0,0,4) -> (4,0,0) -> (5,2,3).
  expect_vec3_near(transform_point(e.world, {0, 0, 1}), {5, 2, 3}, 1e-6f, "z axis");
  // Read by columns, the matrix holds the images of the three axes and then the translation: the
  // third column (4, 0, 0) is the z axis scaled by 4 and turned onto +x.
  expect_matrix_near(e.world, rows({0, 0, 4, 1, 0, 3, 0, 2, -2, 0, 0, 3, 0, 0, 0, 1}), 1e-6f, "matrix");
}

TEST(EntityWorld, ObjectsGetNoProjection) {
  // Only the world matrix of an object changes.
  Object o;
  o.position = {5, 0, 0};
  entSetupTransformation(&o);
  // Elements are stored row by row, so index 3 is the end of the first row, the x translation.
  EXPECT_FLOAT_EQ(o.world.m[3], 5.0f);
  entSetupTransformation(nullptr);  // ignored
}

// ---- bounds ----------------------------------------------------------------------

TEST(Bounds, ConstantBoxes) {
  expect_vec3_near(bounds_unit_cube.min, {-0.5f, -0.5f, -0.5f}, 0, "unit min");
  expect_vec3_near(bounds_unit_cube.max, {0.5f, 0.5f, 0.5f}, 0, "unit max");
  expect_vec3_near(bounds_clip_cube.min, {-1, -1, -1}, 0, "clip min");
  expect_vec3_near(bounds_clip_cube.max, {1, 1, 1}, 0, "clip max");
  // Six floats without padding let a box be handled as one plain run of numbers.
  static_assert(sizeof(Bounds) == 6 * sizeof(float));
}

TEST(Bounds, FromPoints) {
  // These are three packed xyz points: (1, -2, 3), (-4, 5, 0) and (2, 2, -6). Each corner of the
  // box mixes coordinates of different points, so the axes have to be tracked separately.
  const float points[] = {1, -2, 3, -4, 5, 0, 2, 2, -6};
  // Starting at 9 shows that the old box is replaced: if it were only grown, the maximum would
  // remain 9.
  Bounds b{{9, 9, 9}, {9, 9, 9}};
  EXPECT_TRUE(bounds_from_points(points, 3, &b));
  expect_vec3_near(b.min, {-4, -2, -6}, 0, "min");
  expect_vec3_near(b.max, {2, 5, 3}, 0, "max");

  // No points: the box stays as it was.
  Bounds untouched{{7, 7, 7}, {8, 8, 8}};
  EXPECT_FALSE(bounds_from_points(points, 0, &untouched));
  expect_vec3_near(untouched.min, {7, 7, 7}, 0, "min kept");
  expect_vec3_near(untouched.max, {8, 8, 8}, 0, "max kept");
}

}  // namespace
