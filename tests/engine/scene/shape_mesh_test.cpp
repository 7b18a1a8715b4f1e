/*
 * Builds subdivided spheres and small hand-made point lists, converts them to PrimitiveMesh and
 * checks geometry, winding and attributes. Every ShapeMesh here is flat: three floats per point or
 * normal and three indices per triangle. The sphere tests rely on the conversion too, because the
 * closedness, facing and volume helpers take the converted mesh. Tests on bad input create a
 * LogCapture before the call, so that the warning can be checked along with the repaired result.
 */
#include "engine/scene/shape_mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "scene_test_util.h"

namespace shape_mesh_test {

using scenetest::closed_and_consistent;
using scenetest::expect_vec3_near;
using scenetest::faces_away_from_origin;
using testenv::LogCapture;
using scenetest::meshes_identical;
using scenetest::signed_volume;

namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(SubdividedSphere, CountsClosedOutwardAndOnTheSphere) {
  struct Case {
    int subdivisions;
    uint32_t points, triangles;
  };
  // Each subdivision splits a triangle into four, so triangles are 20 * 4^n. In a closed triangle
  // mesh points are triangles / 2 + 2: for n = 4 that gives 5120 and 2562. A larger point count
  // would mean that points on shared edges were duplicated.
  const Case cases[] = {{0, 12, 20}, {1, 42, 80}, {2, 162, 320}, {3, 642, 1280}, {4, 2562, 5120}};
  for (const Case& c : cases) {
    const std::string what = "subdivisions " + std::to_string(c.subdivisions);
    const ShapeMesh shape = shape_mesh_create_subdivided_sphere(c.subdivisions);
    EXPECT_EQ(shape.point_count(), c.points) << what;
    EXPECT_EQ(shape.triangle_count(), c.triangles) << what;
    // Must stop the test on failure, since the loop below indexes normals with the offsets of
    // points.
    ASSERT_EQ(shape.normals.size(), shape.points.size()) << what;
    for (size_t i = 0; i < shape.points.size(); i += 3) {
      const vec3 p{shape.points[i], shape.points[i + 1], shape.points[i + 2]};
      EXPECT_NEAR(vec3_length(p), 1.0f, 1e-6f) << what;
      // On a unit sphere around the origin the outward normal equals the position, hence the
      // tolerance of 0.
      expect_vec3_near({shape.normals[i], shape.normals[i + 1], shape.normals[i + 2]}, p, 0, what + " normal");
    }
    const PrimitiveMesh mesh = primitive_from_shape_mesh(PrimitiveAttributes{}, shape);
    EXPECT_TRUE(closed_and_consistent(mesh.surfaces[0])) << what;
    EXPECT_TRUE(faces_away_from_origin(mesh, mesh.surfaces[0])) << what;
    const double volume = signed_volume(mesh, mesh.surfaces[0]);
    // The solid's corners lie on the sphere and its faces cut inside it, so the volume stays
    // between about 2.51 and 4.19. Inverted winding would make the signed volume negative and fail
    // here.
    EXPECT_GT(volume, 0.6 * 4.0 / 3.0 * kPi) << what;  // an icosahedron holds 60 % of the sphere
    EXPECT_LT(volume, 4.0 / 3.0 * kPi) << what;
  }
  // Finer spheres hold more of the ball.
  const ShapeMesh coarse = shape_mesh_create_subdivided_sphere(1), fine = shape_mesh_create_subdivided_sphere(3);
  EXPECT_LT(signed_volume(primitive_from_shape_mesh({}, coarse), primitive_from_shape_mesh({}, coarse).surfaces[0]),
            signed_volume(primitive_from_shape_mesh({}, fine), primitive_from_shape_mesh({}, fine).surfaces[0]));
}

TEST(SubdividedSphere, DeterministicAndClamped) {
  const ShapeMesh a = shape_mesh_create_subdivided_sphere(2), b = shape_mesh_create_subdivided_sphere(2);
  EXPECT_EQ(a.points, b.points);
  EXPECT_EQ(a.triangles, b.triangles);
  LogCapture log;
  // A count below the range is clamped to 0 and logged, which gives the 12 points of the plain
  // icosahedron.
  EXPECT_EQ(shape_mesh_create_subdivided_sphere(-4).point_count(), 12u);
  EXPECT_TRUE(log.contains("-4 subdivisions is outside 0..10"));
}

TEST(ShapeMeshConversion, CopiesPointsTrianglesAndNormals) {
  const ShapeMesh shape = shape_mesh_create_subdivided_sphere(1);
  const PrimitiveMesh mesh = primitive_from_shape_mesh(PrimitiveAttributes{}, shape);
  EXPECT_FALSE(mesh.attributes.uv0) << "no texture coordinates are produced";
  EXPECT_TRUE(mesh.uv0.empty());
  ASSERT_EQ(mesh.vertex_count(), shape.point_count());
  ASSERT_EQ(mesh.surfaces.size(), 1u);
  EXPECT_EQ(mesh.surfaces[0].indices, shape.triangles);
  for (uint32_t i = 0; i < mesh.vertex_count(); ++i) {
    expect_vec3_near(mesh.positions[i], {shape.points[3 * i], shape.points[3 * i + 1], shape.points[3 * i + 2]}, 0,
                     "position");
    expect_vec3_near(mesh.normals[i], {shape.normals[3 * i], shape.normals[3 * i + 1], shape.normals[3 * i + 2]}, 0,
                     "normal copied");
    expect_vec3_near(mesh.albedo[i], {1, 1, 1}, 0, "albedo");
  }
  // Asking for uv0 still yields an empty array, because the shape has no texture coordinates to
  // copy.
  const PrimitiveMesh bare = primitive_from_shape_mesh({.normals = false, .albedo = false, .uv0 = true}, shape);
  EXPECT_TRUE(bare.normals.empty());
  EXPECT_TRUE(bare.albedo.empty());
  EXPECT_TRUE(bare.uv0.empty());
}

TEST(ShapeMeshConversion, RebuildsMissingNormals) {
  // A tetrahedron without normals.
  ShapeMesh shape;
  shape.points = {1, 1, 1, 1, -1, -1, -1, 1, -1, -1, -1, 1};
  // The winding is outward: triangle 0, 1, 2 has the cross product (4, 4, -4), which points the
  // same way as its centre (1/3, 1/3, -1/3).
  shape.triangles = {0, 1, 2, 0, 3, 1, 0, 2, 3, 1, 3, 2};
  const PrimitiveMesh mesh = primitive_from_shape_mesh(PrimitiveAttributes{}, shape);
  EXPECT_TRUE(closed_and_consistent(mesh.surfaces[0]));
  EXPECT_TRUE(faces_away_from_origin(mesh, mesh.surfaces[0]));
  for (uint32_t i = 0; i < 4; ++i) {
    // The mean of three unit face normals around a tetrahedron corner points at the corner.
    const vec3 dir = vec3_normalize(mesh.positions[i]);
    EXPECT_NEAR(dot(vec3_normalize(mesh.normals[i]), dir), 1.0f, 1e-6f) << i;
    // At (1, 1, 1) the three unit normals add up to (1, 1, 1) / sqrt(3), of length 1, and the mean
    // divides that by 3.
    EXPECT_NEAR(vec3_length(mesh.normals[i]), 1.0f / 3.0f, 1e-6f) << "not normalised again";
  }
  // Normals of the wrong count are not trusted either.
  LogCapture log;
  ShapeMesh odd = shape;
  // Three floats where four points need twelve.
  odd.normals = {0, 0, 1};
  EXPECT_TRUE(meshes_identical(primitive_from_shape_mesh({}, odd), mesh));
  EXPECT_TRUE(log.contains("normals are rebuilt"));
}

TEST(ShapeMeshConversion, TrianglesPastThePointsAreLeftOut) {
  LogCapture log;
  ShapeMesh shape;
  shape.points = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  // Index 3 is the first one past points 0 to 2, so the middle triangle goes. The last one is the
  // first reversed and must survive with its order unchanged.
  shape.triangles = {0, 1, 2, 0, 1, 3, 2, 1, 0};
  const PrimitiveMesh mesh = primitive_from_shape_mesh({}, shape);
  EXPECT_EQ(mesh.surfaces[0].indices, (std::vector<uint32_t>{0, 1, 2, 2, 1, 0}));
  EXPECT_TRUE(log.contains("1 of 3 triangles name a point past the 3 points"));
}

}  // namespace

}  // namespace shape_mesh_test
