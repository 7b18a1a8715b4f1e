// Helpers shared by the scene-model tests: matrix comparison, lights that release
// their face lights, and mesh topology checks. The suites capture their log with
// testenv::LogCapture.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "engine/scene/light.h"
#include "engine/scene/import/primitive_mesh.h"
#include "support/math_test_util.h"
#include "support/test_env.h"
#include "system/log.h"
#include "system/mathlib.h"

namespace scenetest {

// The matrix helpers of support/math_test_util.h, by the names these suites use.
using mathtest::expect_matrix_near;
using mathtest::expect_vec3_near;
using mathtest::rows;

inline bool matrix_all_finite(const Matrix& M) {
  for (float v : M.m) {
    if (!std::isfinite(v)) {
      return false;
    }
  }
  return true;
}

// M * (x, y, z, 1) divided by its w.
inline vec3 project_point(const Matrix& M, vec3 p) {
  const vec4 r = matrix_transform_vec4({p.x, p.y, p.z, 1.0f}, M);
  return {r.x / r.w, r.y / r.w, r.z / r.w};
}

// ---- lights -----------------------------------------------------------------

// Point lights borrow their face lights; a test's light releases both.
struct LightDeleter {
  void operator()(Light* light) const {
    if (!light) return;
    for (Light* face : light->face_light_list) delete face;
    delete light;
  }
};
using LightPtr = std::unique_ptr<Light, LightDeleter>;

// ---- meshes -----------------------------------------------------------------

inline vec3 triangle_normal(const PrimitiveMesh& mesh, const uint32_t* t) {
  const vec3 a = mesh.positions[t[0]], b = mesh.positions[t[1]], c = mesh.positions[t[2]];
  return cross(b - a, c - a);
}

inline vec3 triangle_centroid(const PrimitiveMesh& mesh, const uint32_t* t) {
  return (mesh.positions[t[0]] + mesh.positions[t[1]] + mesh.positions[t[2]]) * (1.0f / 3.0f);
}

// Every index is a vertex of the mesh, and every surface's list is whole triangles.
inline ::testing::AssertionResult indices_valid(const PrimitiveMesh& mesh) {
  for (size_t s = 0; s < mesh.surfaces.size(); ++s) {
    const auto& indices = mesh.surfaces[s].indices;
    if (indices.size() % 3 != 0) {
      return ::testing::AssertionFailure() << "surface " << s << " has " << indices.size() << " indices";
    }
    for (uint32_t i : indices) {
      if (i >= mesh.vertex_count()) {
        return ::testing::AssertionFailure() << "surface " << s << " names vertex " << i << " of "
                                             << mesh.vertex_count();
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Closed and consistently wound: every directed edge of the surface occurs once
// and its reverse occurs once too (so every edge is shared by exactly two
// triangles that traverse it in opposite directions).
inline ::testing::AssertionResult closed_and_consistent(const PrimitiveSurface& surface) {
  std::map<std::pair<uint32_t, uint32_t>, int> directed;
  for (size_t t = 0; t < surface.indices.size(); t += 3) {
    for (int e = 0; e < 3; ++e) {
      const uint32_t a = surface.indices[t + e], b = surface.indices[t + (e + 1) % 3];
      if (a == b) {
        return ::testing::AssertionFailure() << "triangle " << t / 3 << " repeats vertex " << a;
      }
      ++directed[{a, b}];
    }
  }
  for (const auto& [edge, uses] : directed) {
    if (uses != 1) {
      return ::testing::AssertionFailure() << "edge " << edge.first << "->" << edge.second << " used " << uses
                                           << " times";
    }
    if (!directed.count({edge.second, edge.first})) {
      return ::testing::AssertionFailure() << "edge " << edge.first << "->" << edge.second
                                           << " has no opposite (open or inconsistent winding)";
    }
  }
  return ::testing::AssertionSuccess();
}

// Sum over the triangles of p0 . (p1 x p2) / 6: the enclosed volume of a closed
// surface, positive when it faces outward.
inline double signed_volume(const PrimitiveMesh& mesh, const PrimitiveSurface& surface) {
  double volume = 0.0;
  for (size_t t = 0; t < surface.indices.size(); t += 3) {
    const vec3 a = mesh.positions[surface.indices[t]], b = mesh.positions[surface.indices[t + 1]],
               c = mesh.positions[surface.indices[t + 2]];
    volume += static_cast<double>(dot(a, cross(b, c))) / 6.0;
  }
  return volume;
}

// Every triangle of area above `min_area` faces away from the point that
// `centre_of` gives for its centroid.
template <class CentreOf>
::testing::AssertionResult faces_outward(const PrimitiveMesh& mesh, const PrimitiveSurface& surface,
                                         CentreOf centre_of, float min_area = 1e-9f) {
  for (size_t t = 0; t < surface.indices.size(); t += 3) {
    const vec3 n = triangle_normal(mesh, &surface.indices[t]);
    if (vec3_length(n) / 2.0f <= min_area) {
      continue;
    }
    const vec3 c = triangle_centroid(mesh, &surface.indices[t]);
    if (dot(n, c - centre_of(c)) <= 0.0f) {
      return ::testing::AssertionFailure() << "triangle " << t / 3 << " faces inward";
    }
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult faces_away_from_origin(const PrimitiveMesh& mesh, const PrimitiveSurface& surface,
                                                         float min_area = 1e-9f) {
  return faces_outward(mesh, surface, [](vec3) { return vec3{0.0f, 0.0f, 0.0f}; }, min_area);
}

inline bool meshes_identical(const PrimitiveMesh& a, const PrimitiveMesh& b) {
  auto same3 = [](const std::vector<vec3>& x, const std::vector<vec3>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (std::memcmp(&x[i], &y[i], sizeof(vec3)) != 0) return false;
    }
    return true;
  };
  if (!same3(a.positions, b.positions) || !same3(a.normals, b.normals) || !same3(a.albedo, b.albedo)) return false;
  if (a.uv0.size() != b.uv0.size()) return false;
  for (size_t i = 0; i < a.uv0.size(); ++i) {
    if (std::memcmp(&a.uv0[i], &b.uv0[i], sizeof(vec2)) != 0) return false;
  }
  if (a.surfaces.size() != b.surfaces.size()) return false;
  for (size_t s = 0; s < a.surfaces.size(); ++s) {
    if (a.surfaces[s].indices != b.surfaces[s].indices) return false;
  }
  return true;
}

}  // namespace scenetest
