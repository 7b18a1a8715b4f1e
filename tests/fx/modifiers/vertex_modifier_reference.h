// CPU references for the vertex-modifier suites: the unit sphere the fixture
// draws (the same split icosahedron), deformed on the CPU by a mirror of a
// modifier's GLSL, and ray-cast triangle by triangle into view-space depths
// per pixel, to compare with the G-buffer depth the GPU drew.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "engine/scene/shape_mesh.h"
#include "modifier_test_env.h"

namespace modtest {

inline float dot3(vec3 a, vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline vec3 mul3(vec3 a, vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
inline float length3(vec3 a) { return std::sqrt(dot3(a, a)); }
// The point through the affine engine matrix (row-major, translation in the fourth column).
inline vec3 transform_point(const Matrix& m, vec3 p) {
  return {m.m[0] * p.x + m.m[1] * p.y + m.m[2] * p.z + m.m[3], m.m[4] * p.x + m.m[5] * p.y + m.m[6] * p.z + m.m[7],
          m.m[8] * p.x + m.m[9] * p.y + m.m[10] * p.z + m.m[11]};
}
inline vec3 transform_vector(const Matrix& m, vec3 v) {
  return {m.m[0] * v.x + m.m[1] * v.y + m.m[2] * v.z, m.m[4] * v.x + m.m[5] * v.y + m.m[6] * v.z,
          m.m[8] * v.x + m.m[9] * v.y + m.m[10] * v.z};
}

// A vertex of the sphere in its own space: moved by the CPU mirror of a modifier.
using Deform = std::function<vec3(vec3 position, vec3 normal)>;

class VertexModifierRenderTest : public ModifierTest {
 protected:
  // The sphere's vertices deformed and placed where the renderer draws them
  // (its position (0, 0, kSphereDistance), no rotation; the camera's view is the world).
  std::vector<vec3> deformed_sphere(const Deform& deform) const {
    const ShapeMesh mesh = shape_mesh_create_subdivided_sphere(4);
    std::vector<vec3> points(mesh.point_count());
    for (uint32_t i = 0; i < mesh.point_count(); ++i) {
      const vec3 p{mesh.points[3 * i], mesh.points[3 * i + 1], mesh.points[3 * i + 2]};
      const vec3 n{mesh.normals[3 * i], mesh.normals[3 * i + 1], mesh.normals[3 * i + 2]};
      const vec3 d = deform ? deform(p, n) : p;
      points[i] = {d.x, d.y, d.z + kSphereDistance};
    }
    return points;
  }

  // The view ray through the centre of read-back pixel (x, y). The depth read back
  // holds its rows the other way up from pixel_ray's y (which only the
  // fixture's symmetric sphere checks could overlook), so the row is turned over.
  vec3 row_ray(int x, int y) const { return pixel_ray(x, kHeight - 1 - y); }

  // View z of the nearest triangle through each pixel's centre ray (NaN where none).
  std::vector<float> reference_depths(const std::vector<vec3>& points) const {
    const ShapeMesh mesh = shape_mesh_create_subdivided_sphere(4);
    std::vector<float> depth(kWidth * kHeight, std::numeric_limits<float>::quiet_NaN());
    const float* p = camera_.projection.m;
    auto pixel_of = [&](vec3 v, float* px, float* py) {
      const float nx = (p[0] * v.x / v.z + p[2]) / p[14];
      const float ny = (p[5] * v.y / v.z + p[6]) / p[14];
      *px = (nx + 1.0f) * 0.5f * kWidth - 0.5f;
      *py = static_cast<float>(kHeight - 1) - ((ny + 1.0f) * 0.5f * kHeight - 0.5f);
    };
    for (uint32_t t = 0; t < mesh.triangle_count(); ++t) {
      const vec3 a = points[mesh.triangles[3 * t]];
      const vec3 b = points[mesh.triangles[3 * t + 1]];
      const vec3 c = points[mesh.triangles[3 * t + 2]];
      float xs[3], ys[3];
      pixel_of(a, &xs[0], &ys[0]);
      pixel_of(b, &xs[1], &ys[1]);
      pixel_of(c, &xs[2], &ys[2]);
      const int x0 = std::max(0, static_cast<int>(std::floor(std::min({xs[0], xs[1], xs[2]}))) - 1);
      const int x1 = std::min(kWidth - 1, static_cast<int>(std::ceil(std::max({xs[0], xs[1], xs[2]}))) + 1);
      const int y0 = std::max(0, static_cast<int>(std::floor(std::min({ys[0], ys[1], ys[2]}))) - 1);
      const int y1 = std::min(kHeight - 1, static_cast<int>(std::ceil(std::max({ys[0], ys[1], ys[2]}))) + 1);
      const vec3 e1 = b - a, e2 = c - a;
      for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
          // Moeller-Trumbore from the eye at the origin.
          const vec3 d = row_ray(x, y);
          const vec3 h = cross(d, e2);
          const double det = dot3(e1, h);
          if (std::fabs(det) < 1e-12) continue;
          const vec3 s = vec3{0, 0, 0} - a;
          const double u = dot3(s, h) / det;
          if (u < 0.0 || u > 1.0) continue;
          const vec3 q = cross(s, e1);
          const double v = dot3(d, q) / det;
          if (v < 0.0 || u + v > 1.0) continue;
          const double tt = dot3(e2, q) / det;
          if (tt <= 0.0) continue;
          const float z = static_cast<float>(tt * d.z);
          float& out = depth[static_cast<std::size_t>(y * kWidth + x)];
          if (std::isnan(out) || z < out) out = z;
        }
      }
    }
    return depth;
  }

  struct DepthComparison {
    int compared = 0;  // pixels covered by both, away from the silhouette
    int changed = 0;   // of those, pixels where the reference left the undeformed sphere by more than 5 x tolerance
  };
  // Every pixel away from the reference's silhouette (all four neighbours agree
  // on coverage) is covered by both with depths within `tolerance`, or by neither.
  DepthComparison expect_depths(const std::vector<float>& reference, float tolerance) {
    const std::vector<float> got = view_depths();
    const std::vector<float> sphere = reference_depths(deformed_sphere(nullptr));
    DepthComparison out;
    auto covered = [&](int x, int y) {
      return !std::isnan(reference[static_cast<std::size_t>(std::clamp(y, 0, kHeight - 1) * kWidth +
                                                            std::clamp(x, 0, kWidth - 1))]);
    };
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const bool c = covered(x, y);
        if (covered(x - 1, y) != c || covered(x + 1, y) != c || covered(x, y - 1) != c || covered(x, y + 1) != c) {
          continue;
        }
        const std::size_t i = static_cast<std::size_t>(y * kWidth + x);
        if (!c) {
          EXPECT_TRUE(std::isnan(got[i])) << "pixel " << x << ", " << y << " should be empty, z " << got[i];
          continue;
        }
        ++out.compared;
        EXPECT_NEAR(got[i], reference[i], tolerance) << "pixel " << x << ", " << y;
        if (std::isnan(sphere[i]) || std::fabs(sphere[i] - reference[i]) > 5.0f * tolerance) ++out.changed;
      }
    }
    return out;
  }
};

}  // namespace modtest
