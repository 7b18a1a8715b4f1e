/*
 * Checks the values a camera starts with, how copying carries them, and the projection matrices
 * that entSetupTransformation derives from them. The projection tests fill in an entity's fields,
 * run that update and then read the projection, either against a matrix worked by hand or by
 * sending points through project_point. Perspective cameras come first, then orthographic ones,
 * then a directional light, which goes through the same update but is sized by its extents. Where
 * the input is unusable, the tests look at both the matrix, which must stay finite, and the
 * captured log, which must report the problem.
 */
#include "engine/scene/camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <new>

#include "engine/scene/light.h"
#include "scene_test_util.h"

using scenetest::expect_matrix_near;
using scenetest::expect_vec3_near;
using testenv::LogCapture;
using scenetest::matrix_all_finite;
using scenetest::project_point;
using scenetest::rows;

namespace {

TEST(Camera, ConstructionDefaults) {
  Camera c;
  EXPECT_EQ(c.kind, EntityKind::Camera);
  EXPECT_FLOAT_EQ(c.fov, 90.0f);
  EXPECT_FLOAT_EQ(c.near_plane, 0.1f);
  EXPECT_FLOAT_EQ(c.far_plane, 10000.0f);
  // An aspect of 0 is the starting state, so a perspective camera that is updated before its
  // aspect is set takes the reported path checked in ZeroAspectIsReportedAndStaysFinite.
  EXPECT_FLOAT_EQ(c.aspect, 0.0f);
  EXPECT_FLOAT_EQ(c.cascade_split_factor, 0.75f);
  EXPECT_EQ(c.owner, nullptr);
  expect_vec3_near(c.scale, {1, 1, 1}, 0, "scale");
}

TEST(Camera, FactoryDefaults) {
  std::unique_ptr<Camera> c(camera_create(45.0f));
  EXPECT_EQ(c->name, "Camera::Default");
  EXPECT_EQ(c->kind, EntityKind::Camera);
  EXPECT_FLOAT_EQ(c->fov, 45.0f);
  EXPECT_FLOAT_EQ(c->near_plane, 0.1f);
  // The factory's far plane is 1000, a tenth of the 10000 that a plain Camera starts with; near
  // plane, aspect and split factor agree between the two.
  EXPECT_FLOAT_EQ(c->far_plane, 1000.0f);
  EXPECT_FLOAT_EQ(c->aspect, 0.0f);
  EXPECT_FLOAT_EQ(c->cascade_split_factor, 0.75f);
  EXPECT_EQ(c->owner, nullptr);
}

TEST(Camera, AssignmentCopiesEntityAndCameraFields) {
  Camera source;
  source.name = "viewer";
  source.position = {1, 2, 3};
  source.rotation = {10, 20, 30};
  source.fov = 33.0f;
  source.near_plane = 0.5f;
  source.far_plane = 55.0f;
  source.aspect = 1.25f;
  source.cascade_split_factor = 0.5f;
  // One element of each matrix is marked, and finding it at the same index in the target shows
  // that the matrix went along with the assignment.
  source.projection.m[7] = 9.0f;
  source.view.m[3] = -4.0f;
  source.frame_stamp = 12;
  Camera target;
  target = source;
  EXPECT_EQ(target.name, "viewer");
  expect_vec3_near(target.position, source.position, 0, "position");
  expect_vec3_near(target.rotation, source.rotation, 0, "rotation");
  EXPECT_FLOAT_EQ(target.fov, 33.0f);
  EXPECT_FLOAT_EQ(target.near_plane, 0.5f);
  EXPECT_FLOAT_EQ(target.far_plane, 55.0f);
  EXPECT_FLOAT_EQ(target.aspect, 1.25f);
  EXPECT_FLOAT_EQ(target.cascade_split_factor, 0.5f);
  EXPECT_FLOAT_EQ(target.projection.m[7], 9.0f);
  EXPECT_FLOAT_EQ(target.view.m[3], -4.0f);
  EXPECT_EQ(target.frame_stamp, 12u);
  // Copy construction is a separate operation from the assignment above, so it is checked too,
  // with one entity field and one camera field.
  const Camera copy(source);
  EXPECT_EQ(copy.name, "viewer");
  EXPECT_FLOAT_EQ(copy.fov, 33.0f);
}

TEST(Camera, StorageClearZeroesRawStorage) {
  alignas(Camera) unsigned char storage[sizeof(Camera)];
  // The non-zero fill makes sure that the zeros found below come from the clear and not from
  // whatever the stack held.
  std::memset(storage, 0xAB, sizeof(storage));
  camera_storage_clear(storage);
  for (unsigned char byte : storage) {
    ASSERT_EQ(byte, 0);
  }
  // Constructing over the cleared bytes must still give a fov of 90, so the defaults come from the
  // constructor and do not depend on the storage.
  Camera* c = new (storage) Camera();
  EXPECT_FLOAT_EQ(c->fov, 90.0f);
  // The array owns the memory, so the destructor is called by hand and nothing is deleted.
  c->~Camera();
  camera_storage_clear(nullptr);  // ignored
}

// ---- perspective -----------------------------------------------------------------

TEST(CameraProjection, PerspectiveMatricesByHand) {
  struct Case {
    float fov, aspect, znear, zfar;
    Matrix expected;
  };
  const float s30 = std::tan(30.0 * 3.14159265358979323846 / 180.0);  // tan(fov/2) for fov 60
  const Case cases[] = {
      // t = 1, r = 2: 2n/(r-l) = 0.5, 2n/(t-b) = 1, (f+n)/(f-n) = 2, -2fn/(f-n) = -3.
      {90, 2, 1, 3, rows({0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, -3, 0, 0, 1, 0})},
      {90, 1, 0.1f, 10000, rows({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 10000.1f / 9999.9f, -2000.0f / 9999.9f, 0, 0, 1, 0})},
      // t = 2 tan 30, r = 1.5 t: m00 = 1 / (1.5 tan 30), m11 = 1 / tan 30, m22 = 104/100, m23 = -408/100.
      {60, 1.5f, 2, 102, rows({1.0f / (1.5f * s30), 0, 0, 0, 0, 1.0f / s30, 0, 0, 0, 0, 1.04f, -4.08f, 0, 0, 1, 0})},
  };
  for (const Case& c : cases) {
    Camera cam;
    cam.fov = c.fov;
    cam.aspect = c.aspect;
    cam.near_plane = c.znear;
    cam.far_plane = c.zfar;
    entSetupTransformation(&cam);
    expect_matrix_near(cam.projection, c.expected, 1e-5f, "fov " + std::to_string(c.fov));
    // The free function must give the same matrix as the camera route, which ties the order of its
    // four arguments to the camera's fields.
    expect_matrix_near(projection_perspective(c.fov, c.aspect, c.znear, c.zfar), c.expected, 1e-5f, "direct");
  }
}

// Depth over w runs from -1 at the near plane to +1 at the far plane; the
// frustum's edges at distance z map to x = +-1 and y = +-1.
TEST(CameraProjection, PerspectiveDepthRangeAndFrustumEdges) {
  struct Case {
    float fov, aspect, znear, zfar;
  };
  const Case cases[] = {{90, 1, 0.1f, 10000}, {90, 2, 1, 3}, {60, 16.0f / 9.0f, 0.5f, 500}, {120, 1, 0.01f, 1}};
  for (const Case& c : cases) {
    Camera cam;
    cam.fov = c.fov;
    cam.aspect = c.aspect;
    cam.near_plane = c.znear;
    cam.far_plane = c.zfar;
    entSetupTransformation(&cam);
    const std::string what = "fov " + std::to_string(c.fov) + " near " + std::to_string(c.znear);
    // With planes 1 and 3 the depth row is (0, 0, 2, -3) and w equals z: z = 1 gives (2 - 3) / 1 =
    // -1, and z = 3 gives (6 - 3) / 3 = 1.
    EXPECT_NEAR(project_point(cam.projection, {0, 0, c.znear}).z, -1.0f, 1e-4f) << what;
    EXPECT_NEAR(project_point(cam.projection, {0, 0, c.zfar}).z, 1.0f, 1e-4f) << what;
    const float mid = (c.znear + c.zfar) / 2;
    // Half the visible height at depth mid is mid * tan(fov / 2), and the aspect widens it. For
    // fov 90, aspect 2 and planes 1 and 3, mid is 2 and the corner is (4, -2, 2), which lands on
    // (1, -1). The negative y staying negative shows that perspective does not flip y.
    const float half_h = mid * static_cast<float>(std::tan(c.fov / 2.0 * 3.14159265358979323846 / 180.0));
    const vec3 corner = project_point(cam.projection, {half_h * c.aspect, -half_h, mid});
    EXPECT_NEAR(corner.x, 1.0f, 1e-4f) << what;
    EXPECT_NEAR(corner.y, -1.0f, 1e-4f) << what;
  }
}

TEST(CameraProjection, ZeroAspectIsReportedAndStaysFinite) {
  LogCapture log;
  Camera cam;
  cam.fov = 60.0f;
  cam.aspect = 0.0f;
  entSetupTransformation(&cam);
  entSetupTransformation(&cam);
  EXPECT_EQ(log.count("Camera aspect ratio invalid"), 2u) << "logged at every update";
  EXPECT_TRUE(matrix_all_finite(cam.projection));
  // Built as a square projection.
  EXPECT_FLOAT_EQ(cam.projection.m[0], cam.projection.m[5]);

  // An orthographic camera does not use its aspect.
  Camera ortho;
  // A fov of 0 selects the orthographic path; the aspect is left at its default 0, which would be
  // reported for a perspective camera.
  ortho.fov = 0.0f;
  LogCapture quiet;
  entSetupTransformation(&ortho);
  EXPECT_FALSE(quiet.contains("aspect"));
}

TEST(CameraProjection, DegenerateCamerasNeverGiveNonFiniteMatrices) {
  struct Case {
    const char* what;
    float fov, aspect, znear, zfar;
  };
  // In the terms of the hand-worked matrices, equal planes make f - n zero, a near plane of 0
  // makes r and t zero so that 2n / (r - l) is 0 / 0, and an infinite far plane makes (f + n) / (f
  // - n) infinity over infinity.
  const Case cases[] = {
      {"perspective near equals far", 60, 1, 5, 5},
      {"perspective near 0", 60, 1, 0, 100},
      {"perspective infinite far", 60, 1, 0.1f, INFINITY},
      {"perspective NaN aspect", 60, NAN, 0.1f, 100},
      {"orthographic near equals far", 0, 1, 2, 2},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Camera cam;
    cam.name = c.what;
    cam.fov = c.fov;
    cam.aspect = c.aspect;
    cam.near_plane = c.znear;
    cam.far_plane = c.zfar;
    entSetupTransformation(&cam);
    EXPECT_TRUE(matrix_all_finite(cam.projection)) << c.what;
    EXPECT_TRUE(log.contains("is degenerate")) << c.what;
    EXPECT_TRUE(log.contains(c.what)) << "the camera is named in the message";
  }
}

// ---- orthographic -------------------------------------------------------------------

TEST(CameraProjection, OrthographicCameraFlipsY) {
  struct Case {
    float fov, znear, zfar;
    vec3 input, expected;
  };
  // Depth runs from 0 to 1 here, not from -1 to 1 as in perspective: with planes 2 and 6, z = 4
  // gives (4 - 2) / (6 - 2) = 0.5. The view spans -0.5 to 0.5 in x and y, so both are doubled, and
  // y also changes sign.
  const Case cases[] = {
      {0, 0, 1, {0.5f, 0.5f, 0}, {1, -1, 0}},
      {0, 0, 1, {-0.5f, -0.5f, 1}, {-1, 1, 1}},
      {0, 0, 1, {0, 0, 0.5f}, {0, 0, 0.5f}},
      {-10, 2, 6, {0.25f, 0, 2}, {0.5f, 0, 0}},  // any fov of 0 or less is orthographic
      {-10, 2, 6, {0, 0.25f, 6}, {0, -0.5f, 1}},
      {0, 2, 6, {0, 0, 4}, {0, 0, 0.5f}},
  };
  for (const Case& c : cases) {
    Camera cam;
    cam.fov = c.fov;
    cam.near_plane = c.znear;
    cam.far_plane = c.zfar;
    entSetupTransformation(&cam);
    expect_vec3_near(project_point(cam.projection, c.input), c.expected, 1e-6f, "orthographic camera");
  }
  Camera cam;
  cam.fov = 0;
  cam.near_plane = 0;
  cam.far_plane = 1;
  entSetupTransformation(&cam);
  expect_matrix_near(cam.projection, rows({2, 0, 0, 0, 0, -2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}), 0, "m11 is -2");
}

TEST(CameraProjection, OrthographicLightUsesItsExtents) {
  std::unique_ptr<Light> light(light_create_directional(4.0f, 2.0f, false, 1024, 1024));
  entSetupTransformation(light.get());
  struct Case {
    vec3 input, expected;
  };
  // Extents of 4 by 2 reach 2 and 1 to either side of the centre, so x = 1 maps to 0.5. Depth 0.1
  // lands on 0 and 1000 on 1, with their midpoint 500.05 at 0.5.
  const Case cases[] = {
      {{2, 1, 0.1f}, {1, 1, 0}},  // y is not flipped for lights
      {{-2, -1, 1000}, {-1, -1, 1}},
      {{1, -0.5f, 500.05f}, {0.5f, -0.5f, 0.5f}},
  };
  for (const Case& c : cases) {
    expect_vec3_near(project_point(light->projection, c.input), c.expected, 1e-5f, "directional light");
  }

  LogCapture log;
  // A zero width alone is enough to leave the x scale without a finite value; the height keeps its
  // valid 2.
  light->directional_extents = {0.0f, 2.0f};
  entSetupTransformation(light.get());
  EXPECT_TRUE(matrix_all_finite(light->projection)) << "zero extents";
  EXPECT_TRUE(log.contains("is degenerate"));
}

}  // namespace
